#pragma once
#include "push/pipwell/ICommand.h"
#include "push/pipwell/Channel.h"
#include "push/pipwell/User.h"

// USER user[:key]@channel[:key] nickname profile: subscribes to a channel.
class UserCommand : public ICommand {
public:
    UserCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;

private:
    User ownUser;
    Channel channel; // never filled from the wire
    QList<User> users;
};
