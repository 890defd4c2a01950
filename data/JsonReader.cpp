/*
 * Reads JSON by recursive descent over a QString, with an int cursor that every step advances in
 * place. peekToken runs nextToken on a copy of the cursor to choose a branch, and the chosen step
 * then consumes the token itself: parseObject and parseArray consume their opening bracket, and
 * parseString its quote. A failure clears the shared ok flag, and each caller then returns at once
 * with an empty result of its own type, so the first error ends the parse. Depth grows by one per
 * nested container and is checked before the bracket is consumed.
 */
#include "data/JsonReader.h"

#include <QVariantList>
#include <QVariantMap>

namespace JsonReader {

namespace {

bool isWhitespace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
        || c == QLatin1Char('\r');
}

// Accepts any character that may appear in a number, in any order, so a run such as '1-2e' is
// taken whole.
bool isNumberChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || u == u'+' || u == u'-' || u == u'.' || u == u'e'
        || u == u'E';
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Four hexadecimal digits as one UTF-16 unit; anything else counts as 0.
char16_t hexUnit(const QString& text, int position)
{
    // Example: '00e9' builds 0, 0, 14 and then 233, giving U+00E9. A surrogate unit is kept on its
    // own, so an escaped pair rebuilds its character once both units have been appended.
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(text.at(position + i));
        if (digit < 0)
            return 0;
        value = value * 16 + digit;
    }
    return char16_t(value);
}

enum class Next { Item, Closed, Broken };

// Skips the commas before the next member or element; consumes the closing
// token when the container ends here.
Next nextItem(const QString& text, int& position, JsonToken close)
{
    for (;;) {
        // Only a peek, so a token that belongs to the next value stays in place for its parser.
        const JsonToken token = peekToken(text, position);
        if (token == JsonToken::None)
            return Next::Broken;
        // Any token other than a comma or the closer starts the next item, so missing commas are
        // accepted. Leading, doubled and trailing commas are all consumed here: '[1,,2,]' reads as
        // two elements.
        if (token != JsonToken::Comma && token != close)
            return Next::Item;
        nextToken(text, position);
        if (token == close)
            return Next::Closed;
    }
}

bool wordAt(const QString& text, int position, QLatin1String word)
{
    return QStringView(text).mid(position, word.size()) == word;
}

} // namespace

QVariant parse(const QString& text, bool& ok)
{
    ok = true;
    // Empty text gives an invalid result with ok left true; text of only whitespace fails in
    // parseValue.
    if (text.isEmpty())
        return QVariant();
    int position = 0;
    return parseValue(text, position, ok);
}

QVariant parse(const QString& text)
{
    bool ok = true;
    return parse(text, ok);
}

void skipWhitespace(const QString& text, int& position)
{
    while (position < text.size() && isWhitespace(text.at(position)))
        ++position;
}

JsonToken nextToken(const QString& text, int& position)
{
    skipWhitespace(text, position);
    if (position >= text.size())
        return JsonToken::None;
    const char16_t c = text.at(position).unicode();
    ++position;
    switch (c) {
    case u'{': return JsonToken::ObjectOpen;
    case u'}': return JsonToken::ObjectClose;
    case u'[': return JsonToken::ArrayOpen;
    case u']': return JsonToken::ArrayClose;
    case u':': return JsonToken::Colon;
    case u',': return JsonToken::Comma;
    // Only the quote or the first digit is consumed here; after a peek, parseString and
    // parseNumber read from that same character.
    case u'"': return JsonToken::String;
    case u'-': return JsonToken::Number;
    default:
        if (c >= u'0' && c <= u'9')
            return JsonToken::Number;
        break;
    }
    // Words are matched exactly and with case, with no check of what follows, so 'trueX' yields
    // True and leaves the cursor at 'X'.
    --position;
    const int left = text.size() - position;
    if (left > 3 && wordAt(text, position, QLatin1String("true"))) {
        position += 4;
        return JsonToken::True;
    }
    if (left > 4 && wordAt(text, position, QLatin1String("false"))) {
        position += 5;
        return JsonToken::False;
    }
    if (left > 3 && wordAt(text, position, QLatin1String("null"))) {
        position += 4;
        return JsonToken::Null;
    }
    return JsonToken::None;
}

JsonToken peekToken(const QString& text, int position)
{
    // position is a copy, so the caller's cursor stays where it was.
    return nextToken(text, position);
}

int numberEnd(const QString& text, int start)
{
    int i = start;
    while (i < text.size() && isNumberChar(text.at(i)))
        ++i;
    // Returns the index of the last number character, not one past it: for '12.5e3,' from 0 the
    // scan stops at the comma at index 6 and returns 5. A start on no number character returns
    // start - 1.
    return i - 1;
}

QVariant parseValue(const QString& text, int& position, bool& ok, int depth)
{
    switch (peekToken(text, position)) {
    case JsonToken::ObjectOpen:
        return parseObject(text, position, ok, depth);
    case JsonToken::ArrayOpen:
        return parseArray(text, position, ok, depth);
    case JsonToken::String:
        return parseString(text, position, ok);
    case JsonToken::Number:
        return parseNumber(text, position);
    case JsonToken::True:
        nextToken(text, position);
        return true;
    case JsonToken::False:
        nextToken(text, position);
        return false;
    case JsonToken::Null:
        nextToken(text, position);
        return QVariant();
    // A closing bracket, a colon or a comma where a value belongs fails the parse, as does the end
    // of the text.
    case JsonToken::None:
    case JsonToken::ObjectClose:
    case JsonToken::ArrayClose:
    case JsonToken::Colon:
    case JsonToken::Comma:
        break;
    }
    ok = false;
    return QVariant();
}

QVariant parseObject(const QString& text, int& position, bool& ok, int depth)
{
    // Checked before the '{' is consumed: the 257th nested container, at depth 256, fails.
    if (depth >= maxDepth) {
        ok = false;
        return QVariantMap();
    }
    nextToken(text, position);
    QVariantMap map;
    for (;;) {
        const Next next = nextItem(text, position, JsonToken::ObjectClose);
        if (next == Next::Closed)
            return map;
        if (next == Next::Broken) {
            ok = false;
            return QVariantMap();
        }
        // The key is read as a string wherever it stands, since parseString takes whatever
        // character comes first as its quote.
        const QString key = parseString(text, position, ok).toString();
        if (!ok)
            return QVariantMap();
        if (nextToken(text, position) != JsonToken::Colon) {
            ok = false;
            return QVariantMap();
        }
        const QVariant value = parseValue(text, position, ok, depth + 1);
        if (!ok)
            return QVariantMap();
        // A repeated key keeps its last value, because insert replaces the earlier one.
        map.insert(key, value);
    }
}

QVariant parseArray(const QString& text, int& position, bool& ok, int depth)
{
    if (depth >= maxDepth) {
        ok = false;
        return QVariantList();
    }
    nextToken(text, position);
    QVariantList list;
    for (;;) {
        const Next next = nextItem(text, position, JsonToken::ArrayClose);
        if (next == Next::Closed)
            return list;
        if (next == Next::Broken) {
            ok = false;
            return QVariantList();
        }
        const QVariant value = parseValue(text, position, ok, depth + 1);
        if (!ok)
            return QVariantList();
        list.append(value);
    }
}

QVariant parseString(const QString& text, int& position, bool& ok)
{
    skipWhitespace(text, position);
    ++position; // the opening quote, whatever character stands there
    QString result;
    while (position < text.size()) {
        const QChar c = text.at(position++);
        if (c == QLatin1Char('"'))
            return result;
        if (c != QLatin1Char('\\')) {
            result.append(c);
            continue;
        }
        // A backslash as the last character leaves the string unterminated, which fails below.
        if (position >= text.size())
            break;
        const char16_t escape = text.at(position++).unicode();
        switch (escape) {
        case u'"': result.append(QLatin1Char('"')); break;
        case u'\\': result.append(QLatin1Char('\\')); break;
        case u'/': result.append(QLatin1Char('/')); break;
        case u'b': result.append(QChar(8)); break;
        case u'f': result.append(QChar(12)); break;
        case u'n': result.append(QChar(10)); break;
        case u'r': result.append(QChar(13)); break;
        case u't': result.append(QChar(9)); break;
        case u'u':
            if (text.size() - position < 4) {
                ok = false;
                return QVariant();
            }
            result.append(QChar(hexUnit(text, position)));
            position += 4;
            break;
        default:
            break; // unknown escapes are dropped
        }
    }
    ok = false;
    return QVariant();
}

QVariant parseNumber(const QString& text, int& position)
{
    skipWhitespace(text, position);
    const int last = numberEnd(text, position);
    const QString number = text.mid(position, last - position + 1);
    // The number is kept as its exact text, so its range and form are left to the caller: '1e999'
    // stays '1e999'.
    position = last + 1;
    return number;
}

} // namespace JsonReader
