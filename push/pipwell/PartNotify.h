#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// PART: a user left the channel.
class PartNotify : public INotify {
public:
    PartNotify(IPipwellClient* client, int number, const QByteArray& source);
    void execute() override;

private:
    int m_number;
    QByteArray m_source;
};
