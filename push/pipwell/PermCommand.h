#pragma once
#include "push/pipwell/ICommand.h"

// PERM and two opaque arguments.
class PermCommand : public ICommand {
public:
    PermCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
