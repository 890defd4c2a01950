#pragma once
// What the tests of the local pass and of uploads start from: the stand-in
// service on a thread of its own, the signed-in tester with a device, a
// real sync folder and a database of the test's own, and an engine thread
// whose manager is pointed at them.
#include "LocalTree.h"
#include "StandInAccount.h"

#include "data/ConfigStore.h"
#include "platform/FileSystem.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"
#include "sync/UploadReport.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QtTest>
#include <algorithm>

// Content of a given size that differs with the seed.
inline QByteArray pattern(int size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 % 61);
    return data;
}

// Files that another program holds open, as the platform reports them.
class HeldFiles : public FileSystem {
public:
    HeldFiles() { setInstance(this); }
    ~HeldFiles() override { setInstance(nullptr); }
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    bool canOpenExclusively(const QString& path) override
    {
        return !held.contains(QDir::cleanPath(path)) && FileSystem::canOpenExclusively(path);
    }
    QSet<QString> held;
};

class LocalPassTest : protected StandInAccount {
protected:

    void startLocalPassTest()
    {
        startStandInAccount(QStringLiteral("lp"));
    }

    void point(EngineThread& engine, bool dirty = false)
    {
        engine.call([&] {
            SyncManager* m = engine.manager;
            pointEngine(m);
            m->notiCount = drive().account(me).notiCount;
            SyncManager::StepSetup setup;
            setup.compareModifiedTime = dirty;
            m->startStep(setup);
        });
    }
    // The server pass over the whole tree, as a full pass runs it.
    bool serverPass(EngineThread& engine)
    {
        point(engine);
        bool ok = false;
        engine.call([&] {
            ok = engine.manager->syncServerFolder(engine::folderItem(root(), QString(), QStringLiteral("/")));
        });
        return ok;
    }
    // The local pass from the root.
    bool localPass(EngineThread& engine, bool dirty = false)
    {
        point(engine, dirty);
        bool ok = false;
        engine.call([&] {
            SyncItem top = engine::folderItem(root(), QString(), QStringLiteral("/"));
            ok = engine.manager->syncLocalFolder(top);
        });
        return ok;
    }

    static QByteArray header(const ServiceRequest& r, const char* name)
    {
        for (const auto& h : r.headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }
    // A file the service holds and this PC has synced.
    QString syncedFile(EngineThread& engine, const QString& parentId, const QString& name, const QByteArray& data)
    {
        const QString id = drive().seedFile(me, parentId, name, data);
        if (!serverPass(engine))
            return QString();
        service->clearRequests();
        return id;
    }
};
