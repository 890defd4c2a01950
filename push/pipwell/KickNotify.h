#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// KICK: a user was put out of the channel.
class KickNotify : public INotify {
public:
    KickNotify(
        IPipwellClient* client, const QByteArray& source, const QByteArray& arg1, const QByteArray& arg2);
    void execute() override;

private:
    QByteArray m_source;
    QByteArray m_arg1;
    QByteArray m_arg2;
};
