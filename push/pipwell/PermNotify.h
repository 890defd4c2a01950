/*
 * Declares the PERM notification: its constructor stores the user, channel and three arguments,
 * and execute passes them on to the client.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// PERM: a permission changed.
class PermNotify : public INotify {
public:
    PermNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
        const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3);
    void execute() override;

private:
    QByteArray m_user;
    QByteArray m_channel;
    QByteArray m_arg1;
    QByteArray m_arg2;
    QByteArray m_arg3;
};
