/*
 * Keeps a PERM notification's user, channel and three arguments, and passes all five to the
 * client's onPerm when executed.
 */
#include "push/pipwell/PermNotify.h"

#include "push/pipwell/IPipwellClient.h"

PermNotify::PermNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
    const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3) :
    INotify(client), m_user(user), m_channel(channel), m_arg1(arg1), m_arg2(arg2), m_arg3(arg3)
{
}

void PermNotify::execute()
{
    client->onPerm(m_user, m_channel, m_arg1, m_arg2, m_arg3);
}
