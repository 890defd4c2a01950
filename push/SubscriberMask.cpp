/*
 * Scans the text byte by byte, copying it out and replacing the middle of each subscriber token as
 * it goes, then replaces every remaining occurrence of the cookie.
 */
#include "push/SubscriberMask.h"

#include <cctype>

namespace {

const QByteArray hidden = QByteArrayLiteral("***");

bool endsToken(char c)
{
    // Bytes 0x80 and above do not end a token, so UTF-8 text stays inside one.
    return static_cast<unsigned char>(c) <= ' ' || c == ':' || c == '@' || c == ',' || c == 0x7f;
}

bool startsSubscriber(const QByteArray& text, qsizetype at)
{
    return at + 3 <= text.size() && (text[at] == 'p' || text[at] == 'P') && (text[at + 1] == 'c' || text[at + 1] == 'C')
        && text[at + 2] == '_' && (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1])));
}

} // namespace

QByteArray maskSubscriberIds(const QByteArray& text, const QByteArray& cookie)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        if (!startsSubscriber(text, at)) {
            out += text[at++];
            continue;
        }
        qsizetype end = at + 3;
        while (end < text.size() && !endsToken(text[end]))
            ++end;
        // For "pc_abc_dev1:" the last "_" before the colon is found and "pc_***_dev1" is written;
        // "pc_abc" has no "_" past "pc_" and is copied unchanged.
        const qsizetype lastSeam = text.lastIndexOf('_', end - 1);
        if (lastSeam >= at + 3)
            out += text.mid(at, 3) + hidden + text.mid(lastSeam, end - lastSeam);
        else
            out += text.mid(at, end - at);
        at = end;
    }
    if (!cookie.isEmpty())
        out.replace(cookie, hidden);
    return out;
}
