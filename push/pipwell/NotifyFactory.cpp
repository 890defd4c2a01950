/*
 * Turns one notification text into a notification object. The text is split at single blanks: the
 * first token is the source, the second picks the kind, and the later tokens are the arguments.
 * Each kind checks its argument count, unescapes the fields it chooses and copies them out;
 * trailing text fields keep their inner blanks. An unknown word or a wrong count gives null.
 */
#include "push/pipwell/NotifyFactory.h"

#include "push/pipwell/DelNMsgNotify.h"
#include "push/pipwell/EOEHNotify.h"
#include "push/pipwell/JoinNotify.h"
#include "push/pipwell/KickNotify.h"
#include "push/pipwell/MsgNotify.h"
#include "push/pipwell/NMsgNotify.h"
#include "push/pipwell/NotifyWord.h"
#include "push/pipwell/PartNotify.h"
#include "push/pipwell/PermNotify.h"
#include "push/pipwell/ReportNotify.h"
#include "push/pipwell/SetNotify.h"
#include "push/pipwell/StringUtil.h"
#include "push/pipwell/SysMsgNotify.h"

#include <QByteArrayView>
#include <QList>
#include <QVarLengthArray>
#include <cstring>

namespace {

// The tokens of a notification text as views into it: most are copied out
// only when a notification keeps them, and an argument run joined by single
// blanks is the text from the run's first token on.
class Tokens {
public:
    // Splits at every blank, so two blanks in a row give an empty token and a text with no blank
    // gives one token; e.g. "a  b" gives a, an empty token, then b.
    explicit Tokens(const QByteArray& text) : text(text)
    {
        const char* const begin = text.constData();
        const char* const end = begin + text.size();
        const char* start = begin;
        for (;;) {
            // After a trailing blank, start equals end, the search length is zero and an empty
            // last token is added.
            const auto* at = static_cast<const char*>(std::memchr(start, ' ', size_t(end - start)));
            views.append(QByteArrayView(start, (at ? at : end) - start));
            if (!at)
                break;
            start = at + 1;
        }
    }
    qsizetype size() const { return views.size(); }
    QByteArray at(qsizetype i) const { return views.at(i).toByteArray(); }
    bool is(qsizetype i, QByteArrayView word) const { return views.at(i) == word; }
    // Tokens from i on joined by single blanks; empty when there are none.
    QByteArray from(qsizetype i) const
    {
        if (i >= views.size())
            return QByteArray();
        // Token i's offset in the text; everything from there to the end is returned with blanks
        // intact, e.g. from(3) of "u MSG k hello  world" is "hello  world".
        const qsizetype offset = views.at(i).data() - text.constData();
        return QByteArray(text.constData() + offset, text.size() - offset);
    }
    QList<QByteArray> listFrom(qsizetype i) const
    {
        QList<QByteArray> out;
        // Guards the reservation against going negative when i is past the end.
        out.reserve(qMax<qsizetype>(0, views.size() - i));
        for (; i < views.size(); ++i)
            out.append(at(i));
        return out;
    }

private:
    // The caller's text, not a copy: the views point into it, so it must outlive this object.
    const QByteArray& text;
    QVarLengthArray<QByteArrayView, 16> views;
};

// "user@channel": the first two parts; the channel empty without "@".
void splitSource(const QByteArray& source, QByteArray& user, QByteArray& channel)
{
    QList<QByteArray> parts;
    StringUtil::instance()->split(source, '@', parts);
    user = parts.at(0);
    channel = parts.size() > 1 ? parts.at(1) : QByteArray();
}

} // namespace

INotify* NotifyFactory::createNotify(const QByteArray& text) const
{
    const StringUtil* util = StringUtil::instance();
    const Tokens tokens(text);
    // An empty text or a lone word has no kind word.
    if (tokens.size() < 2)
        return nullptr;
    // Tokens after the source and the word, e.g. "u@c SET NICKNAME bob" has 2.
    const qsizetype args = tokens.size() - 2;
    // A1 is token 2.
    auto arg = [&](int n) { return tokens.at(n + 1); };
    auto source = [&] { return tokens.at(0); };
    QByteArray user;
    QByteArray channel;

    if (tokens.is(1, NotifyWord::SET)) {
        if (args < 2)
            return nullptr;
        splitSource(source(), user, channel);
        const QByteArray key = arg(1);
        // Only NICKNAME and TITLE values are unescaped; any other key's value passes through as
        // sent, and arguments past the second are ignored.
        const bool escaped = key == "NICKNAME" || key == "TITLE";
        return new SetNotify(client, user, channel, key, escaped ? util->unescape(arg(2)) : arg(2));
    }
    if (tokens.is(1, NotifyWord::MSG)) {
        if (args < 1)
            return nullptr;
        // The kind is token 2 and the text is everything from token 3, empty when there is none.
        return new MsgNotify(client, source(), arg(1), tokens.from(3));
    }
    if (tokens.is(1, NotifyWord::NMSG)) {
        if (args < 2)
            return nullptr;
        // Number from token 2, token 3 kept, and the text is the rest of the line from token 4,
        // empty when absent.
        return new NMsgNotify(client, source(), util->toNumber(arg(1)), arg(2), tokens.from(4));
    }
    if (tokens.is(1, NotifyWord::DELNMSG)) {
        if (args < 1)
            return nullptr;
        // Every argument as a separate token; at least one is guaranteed.
        return new DelNMsgNotify(client, source(), tokens.listFrom(2));
    }
    if (tokens.is(1, NotifyWord::JOIN)) {
        // Exactly five arguments; the flag is true only for the exact lowercase token "true".
        if (args != 5)
            return nullptr;
        return new JoinNotify(client, util->toNumber(arg(1)), source(), util->unescape(arg(2)), arg(3), arg(4),
                              tokens.is(6, "true"));
    }
    if (tokens.is(1, NotifyWord::PERM)) {
        if (args != 3)
            return nullptr;
        splitSource(source(), user, channel);
        // Source split into user and channel, and the second argument unescaped.
        return new PermNotify(client, user, channel, arg(1), util->unescape(arg(2)), arg(3));
    }
    if (tokens.is(1, NotifyWord::REPORT)) {
        if (args < 4)
            return nullptr;
        splitSource(source(), user, channel);
        // The first three arguments are fixed, the second unescaped; the fourth and later go to
        // rest as separate tokens, at least one.
        return new ReportNotify(client, user, channel, arg(1), util->unescape(arg(2)), arg(3), tokens.listFrom(5));
    }
    if (tokens.is(1, NotifyWord::PART)) {
        if (args != 1)
            return nullptr;
        // Exactly one argument, read as the number.
        return new PartNotify(client, util->toNumber(arg(1)), source());
    }
    if (tokens.is(1, NotifyWord::KICK)) {
        if (args != 2)
            return nullptr;
        // Exactly two arguments, and the second is unescaped.
        return new KickNotify(client, source(), arg(1), util->unescape(arg(2)));
    }
    // Any argument count, even none: the text is everything after the word.
    if (tokens.is(1, NotifyWord::SYSMSG))
        return new SysMsgNotify(client, tokens.from(2));
    // Any arguments after EOEH are ignored.
    if (tokens.is(1, NotifyWord::EOEH))
        return new EOEHNotify(client);
    // An unknown word, including a differently cased known one, gives null.
    return nullptr;
}
