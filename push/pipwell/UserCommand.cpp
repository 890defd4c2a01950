/*
 * Builds a USER request line from seven tokens, then reads the reply lines that answer it. A list
 * header clears the collected users, and each item line adds one. The closing line carries the
 * caller's own user, and the client then gets everything in one callback. Each known refusal code
 * maps to its own client callback.
 */
#include "push/pipwell/UserCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"
#include "push/pipwell/StringUtil.h"

UserCommand::UserCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    const char* name = "UserCommand";
    // Tokens are: 0 the command word, 1 user, 2 user key, 3 channel, 4 channel key, 5 nickname, 6
    // profile. Only the nickname may hold text that needs escaping.
    require(tokens.size() == 7, name);
    for (int i : {1, 2, 3, 4, 6})
        require(isRaw(tokens.at(i)), name);
    require(isEscapable(tokens.at(5)), name);

    // An empty user becomes "guest", and an empty key drops its ":". So
    // {"USER","","","c1","","n","p"} gives "USER guest@c1 ", then the escaped nickname, then " p".
    QByteArray words = tokens.at(0) + ' ' + (tokens.at(1).isEmpty() ? QByteArray("guest") : tokens.at(1));
    if (!tokens.at(2).isEmpty())
        words += ':' + tokens.at(2);
    words += '@' + tokens.at(3);
    if (!tokens.at(4).isEmpty())
        words += ':' + tokens.at(4);
    words += ' ' + StringUtil::instance()->escape(tokens.at(5)) + ' ' + tokens.at(6);
    setLine(words);
}

int UserCommand::onResponse(const QList<QByteArray>& tokens)
{
    using Code = PipwellReplyCode;
    if (codeIs(tokens, Code::UserListFollows) && tokens.size() == 3) {
        users.clear();
        return CommandResult::MoreLines;
    }
    if (codeIs(tokens, Code::UserListItem) && tokens.size() == 5) {
        users.append(userFrom(tokens));
        return CommandResult::MoreLines;
    }
    if (codeIs(tokens, Code::Done) && tokens.size() == 5) {
        ownUser = userFrom(tokens);
        client->onReqUser(ownUser, channel, users);
        return CommandResult::Finished;
    }
    // A list or closing line with the wrong token count also falls through to here, and an unknown
    // code returns whatever notExpected gives.
    const QByteArray& code = tokens.first();
    if (code == Code::Duplicate)
        client->onReqUserDuplicate();
    else if (code == Code::ChannelKeyWrong)
        client->onReqUserNotMatchCHKey();
    else if (code == Code::UserKeyWrong)
        client->onReqUserNotMatchUserKey();
    else if (code == Code::Kicked)
        client->onReqUserKicked();
    else if (code == Code::TempServerError)
        client->onReqUserTempServerError();
    else if (code == Code::OverCount)
        client->onReqUserOverCount();
    else
        return notExpected(CommandWord::USER);
    return CommandResult::FinishedWithError;
}
