/*
 * Keeps a PART's number and source and hands both to the client's onPart when run.
 */
#include "push/pipwell/PartNotify.h"

#include "push/pipwell/IPipwellClient.h"

PartNotify::PartNotify(IPipwellClient* client, int number, const QByteArray& source) :
    INotify(client), m_number(number), m_source(source)
{
}

void PartNotify::execute()
{
    client->onPart(m_number, m_source);
}
