/*
 * Keeps a MSG notification's source, kind and text and hands them to the client's onMsg when
 * executed.
 */
#include "push/pipwell/MsgNotify.h"

#include "push/pipwell/IPipwellClient.h"

MsgNotify::MsgNotify(
    IPipwellClient* client, const QByteArray& source, const QByteArray& arg1, const QByteArray& text) :
    INotify(client), m_source(source), m_arg1(arg1), m_text(text)
{
}

void MsgNotify::execute()
{
    client->onMsg(m_source, m_arg1, m_text);
}
