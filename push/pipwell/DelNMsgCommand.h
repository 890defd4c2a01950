#pragma once
#include "push/pipwell/ICommand.h"

// DELNMSG and one or more ids.
class DelNMsgCommand : public ICommand {
public:
    DelNMsgCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
