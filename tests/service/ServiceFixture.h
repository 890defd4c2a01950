#pragma once
#include "service/CloudService.h"

#include <memory>

// What most service tests start from: a fresh in-process service with two
// accounts, "tester" (me) and "friend", both with the password "secret".
class ServiceFixture {
protected:
    bool startService(bool ownThread = false);
    void stopService();
    // Points the program's host settings at the service and signs "tester"
    // in through its login form, as the program does at start.
    bool signInProgram();
    CloudModel& drive() { return service->drive(); }
    QString root() { return drive().account(me).rootId; }

    std::unique_ptr<CloudService> service;
    CloudModel::Account me = 0;
    CloudModel::Account friendAccount = 0;
};
