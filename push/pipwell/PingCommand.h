#pragma once
#include "push/pipwell/ICommand.h"

// PING, whatever else the tokens hold.
class PingCommand : public ICommand {
public:
    PingCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
