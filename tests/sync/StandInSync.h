#pragma once
// What the tests of local moves and shared-folder moves start from: the
// stand-in service with the signed-in account, a sync folder and a database
// of the test's own, a server pass that brings disk and rows in line with
// the service, and the service calls that asked to change something.
#include "EngineFixture.h"
#include "LocalTree.h"

#include "data/ConfigStore.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"

#include <QDir>
#include <QStringList>
#include <QtTest>

class StandInSyncTest : protected ServiceFixture, protected ObservedEngineTest {
protected:
    // For init(): a fresh service, sign-in, sync folder and database.
    void startStandIn()
    {
        QVERIFY(startService(true));
        for (const char* key : {"LoginServer", "LogoutServer", "WebServer", "StatServer", "DownloadServer",
                                "UploadServer"})
            ConfigStore::instance()->setValue(QString::fromLatin1(key), service->host());
        SyncProtocol::serverHost = service->host();
        QVERIFY(VelkoSession::instance()->login("tester", "secret", true));
        static int counter = 0;
        syncRoot = testTempDir() + QStringLiteral("/root%1").arg(++counter);
        QVERIFY(QDir().mkpath(syncRoot));
        const QString device = drive().addDevice(me, "Desk PC");
        dbFile = engine::freshDatabase(syncRoot, true, QString(), diskId(), device);
        service->clearRequests();
    }

    QString diskId() { return drive().account(me).diskId; }

    // Runs one engine step on the engine's thread with the account's state
    // in place and a cleared result.
    template <typename Step> bool run(EngineThread& engine, Step step)
    {
        bool ok = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            m->result.clear();
            m->diskId = diskId();
            m->rootPath = syncRoot;
            m->rootFolderId = root();
            m->deviceName = QStringLiteral("Desk PC");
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

    SyncItem row(const QString& id, bool isDir)
    {
        SyncItem item;
        LocalDatabase::instance()->getItemById(diskId(), id, isDir, item);
        return item;
    }
    SyncItem rowAt(const QString& path, bool isDir)
    {
        SyncItem item;
        LocalDatabase::instance()->getItemByPath(diskId(), path, isDir, item);
        return item;
    }

    QString syncRoot;
    QString dbFile;
};
