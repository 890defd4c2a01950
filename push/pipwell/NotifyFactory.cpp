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

#include <QList>

namespace {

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
    QList<QByteArray> tokens;
    util->split(text, ' ', tokens);
    if (tokens.size() < 2)
        return nullptr;
    const QByteArray& source = tokens.at(0);
    const QByteArray& word = tokens.at(1);
    const qsizetype args = tokens.size() - 2;
    auto arg = [&](int n) -> const QByteArray& { return tokens.at(n + 1); }; // A1 is arg(1)
    QByteArray user;
    QByteArray channel;

    if (word == NotifyWord::SET) {
        if (args < 2)
            return nullptr;
        splitSource(source, user, channel);
        const bool escaped = arg(1) == "NICKNAME" || arg(1) == "TITLE";
        return new SetNotify(client, user, channel, arg(1), escaped ? util->unescape(arg(2)) : arg(2));
    }
    if (word == NotifyWord::MSG) {
        if (args < 1)
            return nullptr;
        return new MsgNotify(client, source, arg(1), util->join(tokens, " ", 3));
    }
    if (word == NotifyWord::NMSG) {
        if (args < 2)
            return nullptr;
        return new NMsgNotify(client, source, util->toNumber(arg(1)), arg(2), util->join(tokens, " ", 4));
    }
    if (word == NotifyWord::DELNMSG) {
        if (args < 1)
            return nullptr;
        return new DelNMsgNotify(client, source, tokens.mid(2));
    }
    if (word == NotifyWord::JOIN) {
        if (args != 5)
            return nullptr;
        return new JoinNotify(client, util->toNumber(arg(1)), source, util->unescape(arg(2)), arg(3), arg(4),
                              arg(5) == "true");
    }
    if (word == NotifyWord::PERM) {
        if (args != 3)
            return nullptr;
        splitSource(source, user, channel);
        return new PermNotify(client, user, channel, arg(1), util->unescape(arg(2)), arg(3));
    }
    if (word == NotifyWord::REPORT) {
        if (args < 4)
            return nullptr;
        splitSource(source, user, channel);
        return new ReportNotify(client, user, channel, arg(1), util->unescape(arg(2)), arg(3), tokens.mid(5));
    }
    if (word == NotifyWord::PART) {
        if (args != 1)
            return nullptr;
        return new PartNotify(client, util->toNumber(arg(1)), source);
    }
    if (word == NotifyWord::KICK) {
        if (args != 2)
            return nullptr;
        return new KickNotify(client, source, arg(1), util->unescape(arg(2)));
    }
    if (word == NotifyWord::SYSMSG)
        return new SysMsgNotify(client, util->join(tokens, " ", 2));
    if (word == NotifyWord::EOEH)
        return new EOEHNotify(client);
    return nullptr;
}
