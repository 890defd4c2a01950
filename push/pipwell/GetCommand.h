#pragma once
#include "push/pipwell/ICommand.h"

// GET key, answered by "200" and two values.
class GetCommand : public ICommand {
public:
    GetCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;

private:
    QByteArray key;
};
