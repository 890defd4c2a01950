/*
 * Holds the helpers all requests share: refusing tokens by throwing, reporting an unexpected
 * reply, and building a user from reply tokens.
 */
#include "push/pipwell/ICommand.h"

#include "push/pipwell/CommandRejected.h"
#include "push/pipwell/CommandResult.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/StringUtil.h"
#include "push/pipwell/User.h"

ICommand::~ICommand()
{
    client = nullptr;
}

int ICommand::notExpected(const QByteArray& word)
{
    client->onNotExpectedResponseError(word);
    return CommandResult::NotExpected;
}

void ICommand::require(bool ok, const char* className)
{
    if (!ok)
        throw CommandRejected(className);
}

User ICommand::userFrom(const QList<QByteArray>& tokens)
{
    // Needs at least five tokens; only the third is unescaped.
    return User(tokens.at(1), StringUtil::instance()->unescape(tokens.at(2)), tokens.at(3), tokens.at(4));
}
