#pragma once
#include "push/pipwell/ICommand.h"

// MSG and three opaque arguments.
class MsgCommand : public ICommand {
public:
    MsgCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
