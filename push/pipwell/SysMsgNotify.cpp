/*
 * Holds one server message and passes it to the client's onSysmsg when executed.
 */
#include "push/pipwell/SysMsgNotify.h"

#include "push/pipwell/IPipwellClient.h"

SysMsgNotify::SysMsgNotify(IPipwellClient* client, const QByteArray& text) : INotify(client), m_text(text)
{
}

void SysMsgNotify::execute()
{
    client->onSysmsg(m_text);
}
