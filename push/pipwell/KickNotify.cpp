/*
 * Keeps a KICK notification's source and two arguments, the second already unescaped, for one
 * onKick call on execute.
 */
#include "push/pipwell/KickNotify.h"

#include "push/pipwell/IPipwellClient.h"

KickNotify::KickNotify(
    IPipwellClient* client, const QByteArray& source, const QByteArray& arg1, const QByteArray& arg2) :
    INotify(client), m_source(source), m_arg1(arg1), m_arg2(arg2)
{
}

void KickNotify::execute()
{
    client->onKick(m_source, m_arg1, m_arg2);
}
