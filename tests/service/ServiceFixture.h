#pragma once
#include "service/CloudService.h"

#include <memory>

// What most service tests start from: a fresh in-process service with two
// accounts, "tester" (me) and "friend", both with the password "secret".
class ServiceFixture {
protected:
    bool startService(bool ownThread = false);
    void stopService();
    // Points every host setting of the client at the service and signs the
    // tester in.
    bool signIn();
    CloudModel& drive() { return service->drive(); }
    QString root() { return drive().account(me).rootId; }

    std::unique_ptr<CloudService> service;
    CloudModel::Account me = 0;
    CloudModel::Account friendAccount = 0;
};
