/*
 * Builds a SET request and reports success with the key it set. The line is the word, the key and
 * the value, escaped when the key is NICKNAME or TITLE, then any further tokens raw.
 */
#include "push/pipwell/SetCommand.h"

#include "push/pipwell/CommandResult.h"
#include "push/pipwell/CommandWord.h"
#include "push/pipwell/IPipwellClient.h"
#include "push/pipwell/PipwellReplyCode.h"
#include "push/pipwell/StringUtil.h"

SetCommand::SetCommand(IPipwellClient* client, const QList<QByteArray>& tokens) : ICommand(client)
{
    const char* name = "SetCommand";
    require(tokens.size() >= 3, name);
    key = tokens.at(1);
    const bool escaped = key == "NICKNAME" || key == "TITLE";
    for (int i = 1; i < tokens.size(); ++i)
        require(i == 2 && escaped ? isEscapable(tokens.at(i)) : isRaw(tokens.at(i)), name);

    const StringUtil* util = StringUtil::instance();
    QByteArray words = tokens.at(0) + ' ' + key + ' ' + (escaped ? util->escape(tokens.at(2)) : tokens.at(2));
    if (tokens.size() > 3)
        words += ' ' + util->join(tokens, " ", 3);
    setLine(words);
}

int SetCommand::onResponse(const QList<QByteArray>& tokens)
{
    if (!codeIs(tokens, PipwellReplyCode::Done))
        return notExpected(CommandWord::SET);
    client->onReqSet(key);
    return CommandResult::Finished;
}
