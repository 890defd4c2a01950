#pragma once
#include "push/pipwell/ICommand.h"

// SET key value [more values]: the value escaped for NICKNAME and TITLE.
class SetCommand : public ICommand {
public:
    SetCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;

private:
    QByteArray key;
};
