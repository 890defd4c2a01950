/*
 * REPORT request: exactly two raw arguments, sent as the tokens joined by spaces. A 200 reply
 * calls onReqReport and finishes the request; any other code goes to notExpected.
 */
#include "push/pipwell/ReportCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

ReportCommand::ReportCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    require(tokens.size() == 3 && isRaw(tokens.at(1)) && isRaw(tokens.at(2)), "ReportCommand");
    setLine(tokens.join(' '));
}

int ReportCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::REPORT);
    client->onReqReport();
    return CommandResult::Finished;
}
