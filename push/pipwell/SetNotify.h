/*
 * Declares the SET notification: its user, channel, key and value are stored at construction and
 * handed to the client by execute.
 */
#pragma once
#include "push/pipwell/INotify.h"

#include <QByteArray>

// SET: a user or channel setting changed.
class SetNotify : public INotify {
public:
    SetNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
        const QByteArray& key, const QByteArray& value);
    void execute() override;

private:
    QByteArray m_user;
    QByteArray m_channel;
    QByteArray m_key;
    QByteArray m_value;
};
