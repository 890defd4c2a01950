/*
 * Keeps the six values of a JOIN notification, with the number and flag already converted by the
 * factory, and passes them unchanged to the client's onJoin when executed.
 */
#include "push/pipwell/JoinNotify.h"

#include "push/pipwell/IPipwellClient.h"

JoinNotify::JoinNotify(IPipwellClient* client, int number, const QByteArray& source,
    const QByteArray& nickname, const QByteArray& arg3, const QByteArray& arg4, bool flag) :
    INotify(client),
    m_number(number),
    m_source(source),
    m_nickname(nickname),
    m_arg3(arg3),
    m_arg4(arg4),
    m_flag(flag)
{
}

void JoinNotify::execute()
{
    client->onJoin(m_number, m_source, m_nickname, m_arg3, m_arg4, m_flag);
}
