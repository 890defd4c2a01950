/*
 * Sends MSG with three arguments and maps the reply: Done goes to onReqMsg, the over-count code to
 * onReqMsgOverCount, and any other code to an unexpected-reply report.
 */
#include "push/pipwell/MsgCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

MsgCommand::MsgCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    require(tokens.size() == 4 && isRaw(tokens.at(1)) && isRaw(tokens.at(2)) && isRaw(tokens.at(3)),
            "MsgCommand");
    setLine(tokens.join(' '));
}

int MsgCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (codeIs(tokens, PipwellReplyCode::Done)) {
        client->onReqMsg();
        return CommandResult::Finished;
    }
    // Over count still finishes the request, but returns FinishedWithError after the callback.
    if (codeIs(tokens, PipwellReplyCode::MsgOverCount)) {
        client->onReqMsgOverCount();
        return CommandResult::FinishedWithError;
    }
    return notExpected(CommandWord::MSG);
}
