/*
 * Keeps a SET notification's user, channel, key and value, and passes them to the client's onSet
 * when executed.
 */
#include "push/pipwell/SetNotify.h"

#include "push/pipwell/IPipwellClient.h"

SetNotify::SetNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
    const QByteArray& key, const QByteArray& value) :
    INotify(client), m_user(user), m_channel(channel), m_key(key), m_value(value)
{
}

void SetNotify::execute()
{
    client->onSet(m_user, m_channel, m_key, m_value);
}
