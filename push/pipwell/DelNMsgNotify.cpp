/*
 * Keeps a DELNMSG notification's source and ids and hands them unchanged to the client's onDelNmsg
 * when executed.
 */
#include "push/pipwell/DelNMsgNotify.h"

#include "push/pipwell/IPipwellClient.h"

DelNMsgNotify::DelNMsgNotify(
    IPipwellClient* client, const QByteArray& source, const QList<QByteArray>& args) :
    INotify(client), m_source(source), m_args(args)
{
}

void DelNMsgNotify::execute()
{
    client->onDelNmsg(m_source, m_args);
}
