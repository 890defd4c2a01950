#pragma once
// What the tests of local moves and shared-folder moves start from: the
// stand-in service with the signed-in account, a sync folder and a database
// of the test's own, a server pass that brings disk and rows in line with
// the service, and the service calls that asked to change something.
#include "LocalTree.h"
#include "StandInAccount.h"

#include "data/ConfigStore.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"

#include <QDir>
#include <QStringList>
#include <QtTest>

class StandInSyncTest : protected StandInAccount {
protected:
    // For init(): a fresh service, sign-in, sync folder and database.
    void startStandIn()
    {
        startStandInAccount();
    }

    // Runs one engine step on the engine's thread with the account's state
    // in place and a cleared result.
    template <typename Step> bool run(EngineThread& engine, Step step)
    {
        bool ok = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            pointEngine(m);
            ok = step(m);
        });
        return ok;
    }

    // The server pass over the whole tree, then a clean request log.
    bool serverPass(EngineThread& engine)
    {
        const bool ok = run(engine, [this](SyncManager* m) {
            return m->syncServerFolder(engine::folderItem(root(), QString(), QStringLiteral("/")));
        });
        service->clearRequests();
        return ok;
    }

    // The endpoints of the calls that asked to change the drive, in order.
    QStringList mutatingCalls() const
    {
        QStringList calls;
        for (const ServiceRequest& r : service->requests()) {
            if (r.mutating)
                calls << r.endpoint;
        }
        return calls;
    }

};
