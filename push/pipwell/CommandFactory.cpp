/*
 * Turns a token list into a request by matching its first token exactly against the request words
 * and calling that request's constructor with the factory's client. A constructor that refuses its
 * tokens throws, and that throw becomes a null result here, so callers only ever see a request or
 * null.
 */
#include "push/pipwell/CommandFactory.h"

#include "push/pipwell/CommandWord.h"
#include "push/pipwell/DelNMsgCommand.h"
#include "push/pipwell/GetCommand.h"
#include "push/pipwell/KickCommand.h"
#include "push/pipwell/MsgCommand.h"
#include "push/pipwell/PermCommand.h"
#include "push/pipwell/PingCommand.h"
#include "push/pipwell/ReportCommand.h"
#include "push/pipwell/SetCommand.h"
#include "push/pipwell/UserCommand.h"
#include "push/pipwell/WhoCommand.h"

namespace {

template <typename Command>
ICommand* make(IPipwellClient* client, const QList<QByteArray>& tokens)
{
    return new Command(client, tokens);
}

} // namespace

ICommand* CommandFactory::createCommand(const QList<QByteArray>& tokens) const
{
    // Nothing to match, and tokens.first() below needs at least one token.
    if (tokens.isEmpty())
        return nullptr;
    using Maker = ICommand* (*)(IPipwellClient*, const QList<QByteArray>&);
    // Word and maker pairs; the words are distinct, so at most one pair matches and the order only
    // affects how soon it is found.
    const std::pair<const QByteArray&, Maker> makers[] = {
        {CommandWord::SET, make<SetCommand>},
        {CommandWord::GET, make<GetCommand>},
        {CommandWord::MSG, make<MsgCommand>},
        {CommandWord::USER, make<UserCommand>},
        {CommandWord::WHO, make<WhoCommand>},
        {CommandWord::KICK, make<KickCommand>},
        {CommandWord::DELNMSG, make<DelNMsgCommand>},
        {CommandWord::PING, make<PingCommand>},
        {CommandWord::PERM, make<PermCommand>},
        {CommandWord::REPORT, make<ReportCommand>},
    };
    for (const auto& [word, maker] : makers) {
        if (tokens.first() != word)
            continue;
        // Any exception from the constructor, CommandRejected or another, is swallowed and turned
        // into null.
        try {
            return maker(client, tokens);
        } catch (...) {
            return nullptr;
        }
    }
    // An unknown word, or a known one in another case such as "user", gives null.
    return nullptr;
}
