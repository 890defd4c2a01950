#include "service/ServiceFixture.h"

bool ServiceFixture::startService(bool ownThread)
{
    service = std::make_unique<CloudService>();
    me = drive().addAccount("tester", "secret");
    friendAccount = drive().addAccount("friend", "secret");
    return service->start(0, ownThread);
}

void ServiceFixture::stopService()
{
    service.reset();
}
