/*
 * Builds a DELNMSG request line from its ids and takes a Done reply as success; any other reply is
 * reported as unexpected.
 */
#include "push/pipwell/DelNMsgCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"

#include <algorithm>

DelNMsgCommand::DelNMsgCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    // At least one id, and every id must travel as given; e.g. {DELNMSG, 7, 9} becomes "DELNMSG 7
    // 9" and LF.
    require(tokens.size() >= 2 && std::all_of(tokens.cbegin() + 1, tokens.cend(), isRaw), "DelNMsgCommand");
    setLine(tokens.join(' '));
}

int DelNMsgCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::DELNMSG);
    client->onReqDelNMsg();
    return CommandResult::Finished;
}
