/*
 * Keeps a REPORT notification's user, channel, three arguments and list of further values, and
 * passes all of them to the client's onReport when executed.
 */
#include "push/pipwell/ReportNotify.h"

#include "push/pipwell/IPipwellClient.h"

ReportNotify::ReportNotify(IPipwellClient* client, const QByteArray& user, const QByteArray& channel,
    const QByteArray& arg1, const QByteArray& arg2, const QByteArray& arg3, const QList<QByteArray>& rest) :
    INotify(client), m_user(user), m_channel(channel), m_arg1(arg1), m_arg2(arg2), m_arg3(arg3), m_rest(rest)
{
}

void ReportNotify::execute()
{
    client->onReport(m_user, m_channel, m_arg1, m_arg2, m_arg3, m_rest);
}
