#pragma once
// End-to-end scenarios: the real engine, signed in and on a thread of its
// own, against the stand-in service, with a real sync folder. The test acts
// as the local user on the disk and as another device on the drive; after a
// scenario the passes run until one asks the service to change nothing, and
// no content that existed along the way may have gone missing.
#include "LocalTree.h"
#include "StandInAccount.h"

#include "data/NamingRules.h"
#include "support/DbInspect.h"
#include "support/NothingLostOracle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>

// One pass as the service saw it.
struct PassRun {
    bool ok = false;
    SyncResult result;
    QList<ServiceRequest> requests;

    int code() const { return result.code; }
    bool mutating() const { return CloudService::anyMutating(requests); }
    int calls(const QString& endpoint) const
    {
        return int(std::count_if(requests.cbegin(), requests.cend(),
                                 [&](const ServiceRequest& r) { return r.endpoint == endpoint; }));
    }
    // A pass that compared every server folder reads account/info first.
    bool fullPass() const { return calls(QStringLiteral("account/info")) > 0; }
};

class ScenarioFixture : protected StandInAccount {
protected:
    static constexpr const char* deviceName = "Desk PC";

    QString deviceId;
    std::unique_ptr<EngineThread> engine;
    NothingLostOracle oracle;

    // ---- set-up, from the test's init() and cleanup() ----

    // A fresh service with "tester" signed in, this PC registered, an empty
    // sync folder and a database holding only the account's row. The engine
    // is started by the first pass (or startEngine()).
    void startScenario()
    {
        startStandInAccount(QStringLiteral("scenario"));
        const QStringList device = sqlRows(dbFile, QStringLiteral("SELECT SYNCID FROM DISKUSER"));
        QCOMPARE(device.size(), 1);
        deviceId = device.first();
        oracle = NothingLostOracle();
        capture->clear();
    }
    // The sync folder's own name; what is set aside goes next to it.
    QString folderName() const { return QFileInfo(syncRoot).fileName(); }
    void stopScenario()
    {
        engine.reset();
        stopService();
    }

    // A new engine, as the scheduler builds one after a stop or a restart.
    bool startEngine()
    {
        engine.reset();
        engine = std::make_unique<EngineThread>();
        return engine->init();
    }

    // ---- passes ----

    PassRun pass(bool full = false, bool dirty = false, bool pushSync = false)
    {
        PassRun run;
        if (!engine && !startEngine()) {
            run.result = engine->manager->result;
            return run;
        }
        service->clearRequests();
        engine->call([&] {
            run.ok = engine->manager->sync(full, dirty, pushSync);
            run.result = engine->manager->result;
        });
        run.requests = service->requests();
        return run;
    }

    // Starts a pass and returns at once; finishPass() waits for it.
    void startPass()
    {
        if (!engine)
            QVERIFY(startEngine());
        service->clearRequests();
        passDone = false;
        engine->post([this] {
            running.ok = engine->manager->sync(false, false, false);
            running.result = engine->manager->result;
            passDone = true;
        });
    }
    PassRun finishPass()
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(passDone, 60000); }();
        running.requests = service->requests();
        return running;
    }

    // Passes until one asks the service to change nothing, at most three.
    QList<PassRun> runUntilQuiet()
    {
        QList<PassRun> runs;
        do {
            runs << pass();
        } while (runs.size() < 3 && runs.last().mutating());
        return runs;
    }

    // The closing check of every scenario: the passes settle, the two trees
    // agree (but for skips), and nothing is lost, set-aside folders and
    // extra trees (another account's) counting as places content survives.
    void checkSettled(const QStringList& skips = QStringList(),
                      const QList<QList<TreeEntry>>& extraTrees = QList<QList<TreeEntry>>())
    {
        const QList<PassRun> runs = runUntilQuiet();
        const PassRun& last = runs.last();
        QVERIFY2(last.ok, qPrintable(QStringLiteral("last pass failed with code %1 (%2)")
                                         .arg(last.code())
                                         .arg(last.result.path)));
        QVERIFY2(!last.mutating(), qPrintable(QStringLiteral("still changing the service after %1 passes: %2")
                                                  .arg(runs.size())
                                                  .arg(mutatingCalls(last).join(QStringLiteral(", ")))));
        QCOMPARE(treeDifferences(scanLocalTree(syncRoot), drive().tree(me), skips), QStringList());
        QCOMPARE(lost(extraTrees), QStringList());
    }

    // ---- the oracle ----

    // Every content present now, locally and on the service, must survive.
    void remember() { oracle.recordBefore(scanLocalTree(syncRoot), drive().tree(me)); }
    void deletedOnPurpose(const QByteArray& content) { oracle.allowLoss(localtree::sha1Hex(content)); }
    QStringList lost(const QList<QList<TreeEntry>>& extraTrees = QList<QList<TreeEntry>>()) const
    {
        QList<QList<TreeEntry>> trees{scanLocalTree(syncRoot), service->drive().tree(me)};
        for (const QString& aside : setAside())
            trees << scanLocalTree(aside);
        trees << extraTrees;
        return oracle.lost(trees);
    }
    // Folders next to the sync folder that the engine moved things into:
    // its name, a space and more.
    QStringList setAside() const
    {
        QStringList out;
        const QDir parent = QFileInfo(syncRoot).dir();
        for (const QString& name : parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (name.startsWith(folderName() + QLatin1Char(' ')))
                out << parent.filePath(name);
        return out;
    }

    // ---- the local user ----

    QString local(const QString& rel) const { return syncRoot + rel; }
    bool put(const QString& rel, const QByteArray& data) { return localtree::writeFile(local(rel), data); }
    QByteArray get(const QString& rel) const { return localtree::readFile(local(rel)); }
    bool exists(const QString& rel) const { return QFileInfo::exists(local(rel)); }
    bool removeLocal(const QString& rel)
    {
        const QFileInfo info(local(rel));
        return info.isDir() ? QDir(local(rel)).removeRecursively() : QFile::remove(local(rel));
    }
    bool moveLocal(const QString& from, const QString& to)
    {
        QDir().mkpath(QFileInfo(local(to)).path());
        return QDir().rename(local(from), local(to));
    }
    bool copyLocal(const QString& from, const QString& to) { return QFile::copy(local(from), local(to)); }
    // Names in a local folder that the sync carries (no look or marker files).
    QStringList namesIn(const QString& rel) const
    {
        QStringList names = localtree::localNames(local(rel));
        names.removeIf([&](const QString& name) { return isIgnoredName(name, QFileInfo(local(rel) + '/' + name).isDir()); });
        return names;
    }
    QStringList conflictCopiesIn(const QString& rel) const
    {
        return namesIn(rel).filter(QStringLiteral("(") + QLatin1String(deviceName) + QLatin1Char('-'));
    }

    // ---- another device and the service ----

    QString idAt(const QString& path) { return drive().idAt(me, path); }
    QString folderAt(const QString& path) { return drive().makePath(me, path); }
    QString seed(const QString& path, const QByteArray& content)
    {
        const QString folder = path.section(QLatin1Char('/'), 0, -2);
        const QString parent = folder.isEmpty() ? root() : drive().makePath(me, folder);
        return drive().seedFile(me, parent, path.section(QLatin1Char('/'), -1), content);
    }
    // Another device uploads a new file.
    QString upload(const QString& path, const QByteArray& content)
    {
        const QString folder = path.section(QLatin1Char('/'), 0, -2);
        const QString parent = folder.isEmpty() ? root() : idAt(folder);
        return drive().upload(me, parent, path.section(QLatin1Char('/'), -1), content).id;
    }
    QByteArray serverContent(const QString& path)
    {
        const QString id = idAt(path);
        return id.isEmpty() ? QByteArray("<missing>") : drive().content(id);
    }
    // A failed pass, for a failure message.
    static QString describe(const PassRun& run)
    {
        return QStringLiteral("pass %1, code %2 (%3), changing calls: %4")
            .arg(run.ok ? "ok" : "failed")
            .arg(run.code())
            .arg(run.result.path, mutatingCalls(run).join(QStringLiteral(", ")));
    }
    static QStringList mutatingCalls(const PassRun& run)
    {
        QStringList out;
        for (const ServiceRequest& r : run.requests)
            if (r.mutating)
                out << r.endpoint;
        return out;
    }

    // A content of a size no other file of a scenario has.
    static QByteArray content(const char* text, int size = 0)
    {
        QByteArray data(text);
        while (data.size() < size)
            data += QByteArray(" ") + text;
        return data;
    }

private:
    PassRun running;
    std::atomic<bool> passDone{false};
};
