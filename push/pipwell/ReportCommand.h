#pragma once
#include "push/pipwell/ICommand.h"

// REPORT and two opaque arguments.
class ReportCommand : public ICommand {
public:
    ReportCommand(IPipwellClient* client, const QList<QByteArray>& tokens);
    int onResponse(const QList<QByteArray>& tokens) override;
};
