/*
 * Declares the KICK request, which takes exactly two arguments sent as given.
 */
#pragma once
#include "push/pipwell/ICommand.h"

// KICK name TRUE|FALSE.
class KickCommand : public ICommand {
public:
    KickCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
