/*
 * Carries no data; executing it only calls the client's onEOEH.
 */
#include "push/pipwell/EOEHNotify.h"

#include "push/pipwell/IPipwellClient.h"

EOEHNotify::EOEHNotify(IPipwellClient* client) : INotify(client)
{
}

void EOEHNotify::execute()
{
    client->onEOEH();
}
