/*
 * Byte-string helpers for the protocol: splitting and joining tokens, escaping a value so it holds
 * no space, tab, CR or LF, and reading a bounded integer. One shared instance serves all callers,
 * and the methods keep no state.
 */
#include "push/pipwell/StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <limits>

// Built on first call; C++ makes that first construction thread-safe.
StringUtil* StringUtil::instance()
{
    static StringUtil util;
    return &util;
}

// Appends to tokens without clearing it; n separators give n + 1 tokens, so 'a  b' gives a, an
// empty token and b, and empty text gives one empty token.
void StringUtil::split(const QByteArray& text, char separator, QList<QByteArray>& tokens) const
{
    const char* const begin = text.constData();
    const char* const end = begin + text.size();
    tokens.reserve(tokens.size() + std::count(begin, end, separator) + 1);
    const char* start = begin;
    for (;;) {
        const auto* at = static_cast<const char*>(std::memchr(start, separator, size_t(end - start)));
        if (!at)
            break;
        tokens.append(QByteArray(start, at - start));
        start = at + 1;
    }
    tokens.append(QByteArray(start, end - start));
}

// Tokens from first on, a negative first counting as 0; empty when first is past the end. Example:
// [a, b, c], first 1, separator ' ' reserves 1 + 2 = 3 bytes and gives 'b c'.
QByteArray StringUtil::join(const QList<QByteArray>& tokens, const QByteArray& separator, int first) const
{
    const qsizetype start = qMax(first, 0);
    if (start >= tokens.size())
        return QByteArray();
    qsizetype size = separator.size() * (tokens.size() - start - 1);
    for (qsizetype i = start; i < tokens.size(); ++i)
        size += tokens.at(i).size();
    QByteArray out;
    out.reserve(size);
    for (qsizetype i = start; i < tokens.size(); ++i) {
        if (i > start)
            out += separator;
        out += tokens.at(i);
    }
    return out;
}

// Example: 'a b' becomes 'a\sb'; the reserved size is only a lower bound, as each escaped byte
// grows to two.
QByteArray StringUtil::escape(const QByteArray& text) const
{
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += "\\s"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

QByteArray StringUtil::unescape(const QByteArray& text) const
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        // A backslash as the last byte has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        switch (text.at(++i)) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 's': out += ' '; break;
        case 't': out += '\t'; break;
        default: break; // an unknown escape drops both bytes
        }
    }
    return out;
}

int StringUtil::toNumber(const QByteArray& text) const
{
    qsizetype i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text.at(i))))
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == '+' || text.at(i) == '-'))
        negative = text.at(i++) == '-';
    // Capped at INT_MAX + 1, so the 64-bit value never overflows however many digits come; the cap
    // lets '-2147483648' return INT_MIN, while a positive result is held to INT_MAX. Reading stops
    // at the first non-digit: '12ab' gives 12, and no digits give 0.
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<int>::max()) + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i)
        value = qMin(value * 10 + (text.at(i) - '0'), limit);
    if (negative)
        return int(-value);
    return int(qMin(value, limit - 1));
}
