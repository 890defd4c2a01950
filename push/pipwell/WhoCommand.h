#pragma once
#include "push/pipwell/ICommand.h"
#include "push/pipwell/User.h"

// WHO escaped-name, answered by "211" user lines and "200".
class WhoCommand : public ICommand {
public:
    WhoCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;

private:
    QList<User> users;
};
