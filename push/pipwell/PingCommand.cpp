/*
 * PING request: the tokens are ignored and the line is the word alone. Only a 200 reply calls
 * onReqPing and finishes the request; other codes go to notExpected.
 */
#include "push/pipwell/PingCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

PingCommand::PingCommand(IPipwellClient* client, const QList<QByteArray>&) : ICommand(client)
{
    setLine(CommandWord::PING);
}

int PingCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::PING);
    client->onReqPing();
    return CommandResult::Finished;
}
