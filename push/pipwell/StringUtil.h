#pragma once
#include <QByteArray>
#include <QList>

// The push channel's text rules: tokens cut at single separator bytes, fields
// escaped so they stay one token, numbers read leniently. Holds no state, so
// the one instance serves every thread.
class StringUtil {
public:
    static StringUtil* instance();

    // Appends the tokens of text, cutting at every separator: n separators
    // give n+1 tokens, empty ones included.
    void split(const QByteArray& text, char separator, QList<QByteArray>& tokens) const;
    // The tokens from index first on, each but the last followed by separator.
    QByteArray join(const QList<QByteArray>& tokens, const QByteArray& separator, int first) const;
    QByteArray escape(const QByteArray& text) const;
    QByteArray unescape(const QByteArray& text) const;
    // Leading white space, an optional sign and the digits after it; 0 without
    // digits, the rest ignored; saturates at the bounds of a 32-bit int.
    int toNumber(const QByteArray& text) const;

private:
    StringUtil() = default;
};
