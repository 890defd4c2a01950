#pragma once
#include <QString>
#include <QVariant>

// Token codes of the JSON reader, in this order.
enum class JsonToken {
    None = 0,
    ObjectOpen = 1,
    ObjectClose = 2,
    ArrayOpen = 3,
    ArrayClose = 4,
    Colon = 5,
    Comma = 6,
    String = 7,
    Number = 8,
    True = 9,
    False = 10,
    Null = 11,
};

// A lenient reader for the service's JSON replies: objects become QVariantMap,
// arrays QVariantList, strings QString, numbers the QString of their exact
// characters, true/false bool and null an invalid QVariant. Separators may be
// missing or doubled and text after the first value is ignored. Pure
// functions; safe on any thread.
namespace JsonReader {

// Containers nested deeper than this fail the parse like malformed text, so a
// hostile reply cannot exhaust the stack.
constexpr int maxDepth = 256;

QVariant parse(const QString& text, bool& ok);
QVariant parse(const QString& text);

// The steps of the reader; position is an index into text (UTF-16 units).
// depth counts the containers already open around the value.
QVariant parseValue(const QString& text, int& position, bool& ok, int depth = 0);
QVariant parseObject(const QString& text, int& position, bool& ok, int depth = 0);
QVariant parseArray(const QString& text, int& position, bool& ok, int depth = 0);
QVariant parseString(const QString& text, int& position, bool& ok);
QVariant parseNumber(const QString& text, int& position);
JsonToken nextToken(const QString& text, int& position);
JsonToken peekToken(const QString& text, int position);
void skipWhitespace(const QString& text, int& position);
int numberEnd(const QString& text, int start);

} // namespace JsonReader
