/*
 * Sends WHO with the escaped name, collects each five-token user line until the closing code, then
 * passes the list to onReqWho.
 */
#include "push/pipwell/WhoCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"
#include "push/pipwell/StringUtil.h"

WhoCommand::WhoCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    require(tokens.size() == 2 && isEscapable(tokens.at(1)), "WhoCommand");
    setLine(tokens.at(0) + ' ' + StringUtil::instance()->escape(tokens.at(1)));
}

int WhoCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (codeIs(tokens, PipwellReplyCode::UserListItem) && tokens.size() == 5) {
        users.append(userFrom(tokens));
        return CommandResult::MoreLines;
    }
    // The closing line is accepted with any token count. A user line of another length goes to
    // notExpected, like any other code.
    if (codeIs(tokens, PipwellReplyCode::Done)) {
        client->onReqWho(users);
        return CommandResult::Finished;
    }
    return notExpected(CommandWord::WHO);
}
