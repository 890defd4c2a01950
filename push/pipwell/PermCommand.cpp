/*
 * PERM request: exactly two raw arguments, sent as the tokens joined by spaces. A 200 reply calls
 * onReqPerm and finishes the request; any other code is handed to notExpected.
 */
#include "push/pipwell/PermCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

PermCommand::PermCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    require(tokens.size() == 3 && isRaw(tokens.at(1)) && isRaw(tokens.at(2)), "PermCommand");
    setLine(tokens.join(' '));
}

int PermCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::PERM);
    client->onReqPerm();
    return CommandResult::Finished;
}
