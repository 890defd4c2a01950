/*
 * Keeps a numbered message's source, number, second argument and text, with the number already
 * converted by the factory, for one onNmsg call.
 */
#include "push/pipwell/NMsgNotify.h"

#include "push/pipwell/IPipwellClient.h"

NMsgNotify::NMsgNotify(IPipwellClient* client, const QByteArray& source, int number, const QByteArray& arg2,
    const QByteArray& text) :
    INotify(client), m_source(source), m_number(number), m_arg2(arg2), m_text(text)
{
}

void NMsgNotify::execute()
{
    client->onNmsg(m_source, m_number, m_arg2, m_text);
}
