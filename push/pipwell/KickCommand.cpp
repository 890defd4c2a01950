/*
 * Sends KICK with a name and one more argument, and takes a Done reply as success and anything
 * else as unexpected.
 */
#include "push/pipwell/KickCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

KickCommand::KickCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    // Exactly two arguments, neither with a line break or NUL; their values are not checked.
    require(tokens.size() == 3 && isRaw(tokens.at(1)) && isRaw(tokens.at(2)), "KickCommand");
    setLine(tokens.join(' '));
}

int KickCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::KICK);
    client->onReqKick();
    return CommandResult::Finished;
}
