#pragma once
// The start of the engine tests against the stand-in: the client pointed at
// it with the tester signed in, a sync folder and a database of the test's
// own holding the account and a device, and the look-ups the tests share.
#include "EngineFixture.h"

#include "service/ServiceFixture.h"

#include <QDir>
#include <QtTest>
#include <algorithm>

class StandInAccount : protected ServiceFixture, protected ObservedEngineTest {
protected:
    // For init(): a fresh service, sign-in, sync folder and database.
    void startStandInAccount(const QString& folderPrefix = QStringLiteral("root"))
    {
        QVERIFY(startService(true));
        QVERIFY(signIn());
        static int counter = 0;
        syncRoot = testTempDir() + QStringLiteral("/%1%2").arg(folderPrefix).arg(++counter);
        QVERIFY(QDir().mkpath(syncRoot));
        const QString device = drive().addDevice(me, "Desk PC");
        dbFile = engine::freshDatabase(syncRoot, true, QString(), diskId(), device);
        service->clearRequests();
    }

    QString diskId() { return drive().account(me).diskId; }

    // On the engine's thread: the account's state in place, a cleared result.
    void pointEngine(SyncManager* m)
    {
        m->result.clear();
        m->diskId = diskId();
        m->rootPath = syncRoot;
        m->rootFolderId = root();
        m->deviceName = QStringLiteral("Desk PC");
    }

    SyncItem row(const QString& id, bool isDir)
    {
        SyncItem item;
        LocalDatabase::instance()->getItemById(diskId(), id, isDir, item);
        return item;
    }
    SyncItem fileRow(const QString& id) { return row(id, false); }
    SyncItem rowAt(const QString& path, bool isDir = false)
    {
        SyncItem item;
        LocalDatabase::instance()->getItemByPath(diskId(), path, isDir, item);
        return item;
    }
    bool liveOnServer(const QString& id)
    {
        const auto e = drive().entry(me, id);
        return e && !e->deleted;
    }
    QList<ServiceRequest> requestsTo(const QString& endpoint)
    {
        QList<ServiceRequest> found = service->requests();
        found.removeIf([&](const ServiceRequest& r) { return r.endpoint != endpoint; });
        return found;
    }
    int callsTo(const QString& endpoint) { return int(requestsTo(endpoint).size()); }

    QString syncRoot;
    QString dbFile;
};
