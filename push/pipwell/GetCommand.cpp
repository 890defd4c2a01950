/*
 * Sends GET with one key and, on a Done reply carrying exactly two values, reports the key
 * together with both values.
 */
#include "push/pipwell/GetCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

GetCommand::GetCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    // Exactly one key, which must travel as given.
    require(tokens.size() == 2 && isRaw(tokens.at(1)), "GetCommand");
    key = tokens.at(1);
    setLine(tokens.at(0) + ' ' + key);
}

int GetCommand::onResponse(const QList<QByteArray>& tokens)
{
    // A Done line with a value missing or extra, e.g. "200 a", also counts as unexpected.
    if (!codeIs(tokens, PipwellReplyCode::Done) || tokens.size() != 3)
        return notExpected(CommandWord::GET);
    client->onReqGet(key, tokens.at(1), tokens.at(2));
    return CommandResult::Finished;
}
