#pragma once
// The engine against the stand-in service, with the tester signed in, a
// real sync folder and a database of the test's own holding the account and
// a device. Two ways to drive it:
// - StandInAccount runs single steps (the server pass, the local pass, any
//   step) on an engine thread of the test's own;
// - ScenarioFixture runs whole passes end to end: the test acts as the local
//   user on the disk and as another device on the drive; after a scenario
//   the passes run until one asks the service to change nothing, and no
//   content that existed along the way may have gone missing.
#include "EngineFixture.h"
#include "support/QtTestDefaults.h"

#include "data/ConfigStore.h"
#include "data/NamingRules.h"
#include "platform/FileSystem.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"
#include "support/NothingLostOracle.h"
#include "sync/SyncResultCode.h"
#include "sync/UploadReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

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

    int openUnused(const QString& path, qint64* size) override
    {
        return held.contains(QDir::cleanPath(path)) ? -1 : FileSystem::openUnused(path, size);
    }
    QSet<QString> held;
};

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

    // ---- one step at a time, outside sync() ----

    // The account's state in place, the notice count the service asks for
    // and a fresh pass state (dirty: times decide, too).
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
    // A file the service holds and this PC has synced.
    QString syncedFile(EngineThread& engine, const QString& parentId, const QString& name, const QByteArray& data)
    {
        const QString id = drive().seedFile(me, parentId, name, data);
        if (!serverPass(engine))
            return QString();
        service->clearRequests();
        return id;
    }

    // ---- what the service saw ----

    QList<ServiceRequest> requestsTo(const QString& endpoint)
    {
        QList<ServiceRequest> found = service->requests();
        found.removeIf([&](const ServiceRequest& r) { return r.endpoint != endpoint; });
        return found;
    }
    int callsTo(const QString& endpoint) { return int(requestsTo(endpoint).size()); }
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
    static QByteArray header(const ServiceRequest& r, const char* name)
    {
        for (const auto& h : r.headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }

    QString syncRoot;
    QString dbFile;
};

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
        readNoteAsAStartDoes();
    }
    // A scene played once, or with `sweep` once for each kill point n = 1,
    // 2, ... on a fresh scenario each time, until the scene's pass was not
    // cut (the scene clears or sets `cut`) or the test failed.
    template <typename Scene>
    void eachKillPoint(bool sweep, Scene scene)
    {
        for (int n = 1;; ++n) {
            if (n > 1) {
                stopScenario();
                startScenario();
            }
            if (sweep)
                qInfo("killed at write %d", n);
            bool cut = false;
            scene(n, cut);
            if (!cut || QTest::currentTestFailed())
                break;
        }
    }
    // The sync folder's own name; what is set aside goes next to it.
    QString folderName() const { return QFileInfo(syncRoot).fileName(); }
    void stopScenario()
    {
        engine.reset();
        stopService();
        QDir(target()).removeRecursively();
        QDir(away()).removeRecursively();
    }
    // Beside the sync folder: where a linked folder leads, and where what a
    // test takes out of the sync folder waits (a volume's content while it
    // is unmounted, a link's target moved off).
    QString target() const { return syncRoot + QStringLiteral(".target"); }
    QString away() const { return syncRoot + QStringLiteral(".away"); }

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

    // A pass of a new engine killed at its database write number kill
    // (counting from 1, reads not counted): the engine stops there and no
    // write goes through after it, as the process's end would leave the
    // database; the engine is gone afterwards. killed tells whether the pass
    // got that far. onWrite, when given, sees each write before it goes;
    // dirty: a pass the watcher asked for (times decide, too).
    PassRun passKilledAtWrite(int kill, bool full, bool* killed,
                              const std::function<void(const QString& sql)>& onWrite = {}, bool dirty = false)
    {
        *killed = false;
        PassRun run;
        bool started = false;
        [&] { QVERIFY(started = startEngine()); }();
        if (!started)
            return run;
        SyncManager* manager = engine->manager;
        int writes = 0;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (*killed)
                return true;
            if (step != LocalDatabase::Step::Execute || sql.startsWith(QLatin1String("SELECT")))
                return false;
            if (onWrite)
                onWrite(sql);
            if (++writes < kill)
                return false;
            *killed = true;
            manager->stop();
            return true;
        });
        run = pass(full, dirty);
        engine.reset();
        LocalDatabase::setFailHook({});
        return run;
    }

    // A pass whose database write number n (reads not counted) fails, the
    // others going through; failed tells whether it got that far.
    PassRun passFailingWrite(int n, bool full, bool* failed)
    {
        *failed = false;
        int writes = 0;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (step != LocalDatabase::Step::Execute || sql.startsWith(QLatin1String("SELECT")) || ++writes != n)
                return false;
            *failed = true;
            return true;
        });
        const PassRun run = pass(full);
        LocalDatabase::setFailHook({});
        return run;
    }

    // Starts a pass and returns at once; finishPass() waits for it.
    void startPass(bool full = false)
    {
        if (!engine)
            QVERIFY(startEngine());
        service->clearRequests();
        passDone = false;
        engine->post([this, full] {
            running.ok = engine->manager->sync(full, false, false);
            running.result = engine->manager->result;
            passDone = true;
        });
    }
    PassRun finishPass()
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(passDone, OutcomeWaitMs); }();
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
    // Content the user wrote while a pass ran: it must survive as well.
    void mustSurvive(const QString& path, const QByteArray& content)
    {
        oracle.recordBefore({TreeEntry{path, false, localtree::sha1Hex(content), content.size()}}, {});
    }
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
    // What the status server answers: the letter of the path's row ('X':
    // none).
    char letter(const QString& path, bool dir)
    {
        SyncItem row;
        return LocalDatabase::instance()->getItemByPath(diskId(), path, dir, row) ? ::statusLetter(row.status) : 'X';
    }
    // The folders above a path, up to "/".
    static QStringList foldersAbove(const QString& rel)
    {
        QStringList out;
        for (QString folder = rel.section(QLatin1Char('/'), 0, -2); !folder.isEmpty();
             folder = folder.section(QLatin1Char('/'), 0, -2))
            out << folder;
        return out << QStringLiteral("/");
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
    // Every path of the service's tree with its id.
    QHash<QString, QString> idsNow()
    {
        QHash<QString, QString> ids;
        for (const CloudEntry& e : drive().snapshot(me))
            ids.insert(e.path, e.id);
        return ids;
    }
    QByteArray serverContent(const QString& path)
    {
        const QString id = idAt(path);
        return id.isEmpty() ? QByteArray("<missing>") : drive().content(id);
    }
    // A folder the passes leave out while another device changes what it
    // holds there (changed.txt rewritten, gone.txt deleted, fresh.txt added)
    // and the rest of the drive goes on (a file from the laptop, one of the
    // user's): the service's tree as it was, and the contents.
    struct LeftOutFolder {
        QString folder;
        QHash<QString, QString> ids;
        QByteArray before;
        QByteArray theirs = content("changed there while it was left out", 333);
        QByteArray fresh = content("added there while it was left out", 444);
        QByteArray laptop = content("from the laptop, elsewhere", 555);
        QByteArray mine = content("the user's, elsewhere", 666);
    };
    // Before the folder goes out: the other device's losses allowed.
    LeftOutFolder startLeftOut(const QString& folder)
    {
        LeftOutFolder s;
        s.folder = folder;
        s.ids = idsNow();
        s.before = serverContent(folder + "/changed.txt");
        deletedOnPurpose(s.before);
        deletedOnPurpose(serverContent(folder + "/gone.txt"));
        remember();
        return s;
    }
    void changeWhileLeftOut(const LeftOutFolder& s)
    {
        QVERIFY(drive().overwrite(me, idAt(s.folder + "/changed.txt"), s.theirs).ok());
        QVERIFY(drive().remove(me, idAt(s.folder + "/gone.txt")).ok());
        upload(s.folder + "/fresh.txt", s.fresh);
        upload("/Other/laptop.txt", s.laptop);
        QVERIFY(put("/Other/mine.txt", s.mine));
    }
    // A pass while it is out: failed with code 4 naming it, told by the
    // first pass only, nothing of the service's tree gone or moved, what the
    // other device did there kept as it did it, the rest of the sync gone
    // on, F up to the sync folder.
    void checkLeftOutPass(const LeftOutFolder& s, const PassRun& run, bool first)
    {
        const QString path = local(s.folder);
        QVERIFY2(!run.ok, qPrintable(describe(run)));
        QCOMPARE(run.code(), int(ResultAccessError));
        QCOMPARE(run.result.path, path);
        QVERIFY(run.result.flag);
        QCOMPARE(run.result.lists[SyncResult::UnreadableFolders].paths, QStringList{path});
        QCOMPARE(run.result.lists[SyncResult::UnreadableFoldersToTell].paths, first ? QStringList{path} : QStringList());
        const QHash<QString, QString> now = idsNow();
        for (auto it = s.ids.cbegin(); it != s.ids.cend(); ++it) {
            if (it.key() != s.folder + "/gone.txt")
                QVERIFY2(now.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        QCOMPARE(serverContent(s.folder + "/changed.txt"), s.theirs);
        QCOMPARE(serverContent(s.folder + "/fresh.txt"), s.fresh);
        QCOMPARE(serverContent("/Other/mine.txt"), s.mine);
        QCOMPARE(get("/Other/laptop.txt"), s.laptop);
        for (const QString& f : QStringList{s.folder} + foldersAbove(s.folder))
            QVERIFY2(letter(f, true) == 'F', qPrintable(f));
        QCOMPARE(sqlRows(dbFile, QStringLiteral("SELECT STATUS FROM DISKUSER")), QStringList{"F"});
    }
    // Back and settled: the other device's changes carried here (behind a
    // link, a deletion there leaves the file where it leads, to go up anew),
    // the same ids, no copy, G up to the sync folder.
    void checkBack(const LeftOutFolder& s, bool behindLink)
    {
        QCOMPARE(get(s.folder + "/changed.txt"), s.theirs);
        QCOMPARE(get(s.folder + "/fresh.txt"), s.fresh);
        if (!behindLink)
            QVERIFY(!exists(s.folder + "/gone.txt"));
        const QHash<QString, QString> after = idsNow();
        for (auto it = s.ids.cbegin(); it != s.ids.cend(); ++it) {
            if (it.key() != s.folder + "/gone.txt")
                QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        QCOMPARE(conflictCopiesIn(s.folder), QStringList());
        for (const QString& f : QStringList{s.folder} + foldersAbove(s.folder))
            QVERIFY2(letter(f, true) == 'G', qPrintable(f));
    }

    // The entries the settings note as owed a full pass, a line each.
    QStringList note() const
    {
        const QStringList rows = sqlRows(dbFile, QStringLiteral("SELECT VALUE FROM CONFIG WHERE KEY = 'LeftOutLooks'"));
        return rows.isEmpty() ? QStringList() : rows.first().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The note as the process's settings hold it.
    static QStringList noteInMemory()
    {
        return ConfigStore::instance()->value(QStringLiteral("LeftOutLooks")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The settings live as long as the process, across the engines a test
    // starts: a start of the program reads the note from the database.
    void readNoteAsAStartDoes()
    {
        const QStringList rows = sqlRows(dbFile, QStringLiteral("SELECT VALUE FROM CONFIG WHERE KEY = 'LeftOutLooks'"));
        ConfigStore* config = ConfigStore::instance();
        QMutexLocker lock(&config->mutex);
        if (rows.isEmpty())
            config->values.remove(QStringLiteral("LeftOutLooks"));
        else
            config->values.insert(QStringLiteral("LeftOutLooks"), rows.first());
    }
    // A quit and a start of the program.
    void restartProgram()
    {
        engine.reset();
        readNoteAsAStartDoes();
    }
    // The account's row: its status letter and history id.
    QString statusLetterStored() const { return sqlRows(dbFile, QStringLiteral("SELECT STATUS FROM DISKUSER")).value(0); }
    QString historyIdStored() const { return sqlRows(dbFile, QStringLiteral("SELECT HISTID FROM DISKUSER")).value(0); }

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
