#include "push/pipwell/StringUtil.h"

#include <cctype>
#include <cstdint>
#include <limits>

StringUtil* StringUtil::instance()
{
    static StringUtil util;
    return &util;
}

void StringUtil::split(const QByteArray& text, char separator, QList<QByteArray>& tokens) const
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text.indexOf(separator, start);
        if (at < 0)
            break;
        tokens.append(text.mid(start, at - start));
        start = at + 1;
    }
    tokens.append(text.mid(start));
}

QByteArray StringUtil::join(const QList<QByteArray>& tokens, const QByteArray& separator, int first) const
{
    QByteArray out;
    const qsizetype start = qMax(first, 0);
    for (qsizetype i = start; i < tokens.size(); ++i) {
        if (i > start)
            out += separator;
        out += tokens.at(i);
    }
    return out;
}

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
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<int>::max()) + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i)
        value = qMin(value * 10 + (text.at(i) - '0'), limit);
    if (negative)
        return int(-value);
    return int(qMin(value, limit - 1));
}
