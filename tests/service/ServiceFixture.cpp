/*
 * Gives each test a fresh in-process service with two accounts, then points the client's host
 * settings and protocol host at it and logs the tester in through the client's own session.
 * startService() has to run before signIn(), which reads the service's host.
 */
#include "service/ServiceFixture.h"

#include "data/ConfigStore.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"

bool ServiceFixture::startService(bool ownThread)
{
    // A new service replaces any earlier one, and its drive starts with no accounts.
    service = std::make_unique<CloudService>();
    me = drive().addAccount("tester", "secret");
    friendAccount = drive().addAccount("friend", "secret");
    return service->start(0, ownThread);
}

void ServiceFixture::stopService()
{
    service.reset();
}

bool ServiceFixture::signIn()
{
    for (const char* key : {"LoginServer", "LogoutServer", "WebServer", "StatServer", "ClickServer", "DownloadServer",
                            "UploadServer"})
        ConfigStore::instance()->setValue(QString::fromLatin1(key), service->host());
    SyncProtocol::serverHost = service->host();
    return VelkoSession::instance()->login("tester", "secret", true);
}
