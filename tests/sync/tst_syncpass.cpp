#include "StandInFixture.h"

#include "platform/RegularFileReader.h"
#include "platform/ShellNotifyThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

using namespace engine;
using namespace localtree;

namespace {


const QString accountPath = QStringLiteral("/disk/api/0/account/info");
const QString historyPath = QStringLiteral("/disk/api/1/history*");
const QString countPath = QStringLiteral("/disk/api/0/history/cnt*");
const QString checkPath = QStringLiteral("/disk/api/0/history/current/check");

// Moves into a folder outside the sync folder fail from the n-th on; a
// move back into the sync folder always works.
class FailingSetAside : public FileSystem {
public:
    FailingSetAside(QString syncRoot, int failFrom) : syncRoot(std::move(syncRoot)), failFrom(failFrom) {}
    MoveResult move(const QString& source, const QString& target) override
    {
        if (!target.startsWith(syncRoot + QLatin1Char('/')) && ++moves >= failFrom)
            return MoveResult::Failed;
        return FileSystem::move(source, target);
    }

private:
    const QString syncRoot;
    const int failFrom;
    int moves = 0;
};

// Counts the reads of folders' names that resolving makes.
class CountedNameReads : public FileSystem {
public:
    std::atomic<int> reads{0};

protected:
    int readNames(int folder, QList<QByteArray>* names) override
    {
        ++reads;
        return FileSystem::readNames(folder, names);
    }
};

} // namespace

class TestSyncPass : public QObject, StandInAccount {
    Q_OBJECT

    std::unique_ptr<EngineThread> engine;

    bool startEngine()
    {
        engine = std::make_unique<EngineThread>();
        return engine->init();
    }
    bool pass(bool full = false, bool dirty = false, bool push = false)
    {
        bool ok = false;
        engine->call([&] { ok = engine->manager->sync(full, dirty, push); });
        return ok;
    }
    // The engine started and one good pass made; the request log emptied.
    bool syncedStart()
    {
        if (!startEngine())
            return false;
        if (!pass()) {
            qWarning("first pass failed: %d", engine->manager->result.code);
            return false;
        }
        service->clearRequests();
        return true;
    }
    int resultCode() const { return engine->manager->result.code; }
    QString statusLetter() { return sqlRows(dbFile, "SELECT STATUS FROM DISKUSER WHERE VELKOID='tester'").value(0); }
    QString storedHistory() { return sqlRows(dbFile, "SELECT HISTID FROM DISKUSER WHERE VELKOID='tester'").value(0); }
    QString currentHistory() { return drive().currentHistoryId(me); }
    QStringList endpoints()
    {
        QStringList out;
        for (const ServiceRequest& r : service->requests())
            out << r.endpoint;
        return out;
    }
    // The full server pass lists the root folder; a replay never does.
    bool rootListed()
    {
        const QList<ServiceRequest> listings = requestsTo("metadata");
        return std::any_of(listings.cbegin(), listings.cend(),
                           [&](const ServiceRequest& r) { return r.path.contains(root().toUtf8()); });
    }
    // account/info and the history calls in order, "/async" marked "~".
    QStringList historyCalls()
    {
        QStringList out;
        for (const ServiceRequest& r : service->requests()) {
            if (r.endpoint.startsWith(QLatin1String("history")) || r.endpoint == QLatin1String("account/info"))
                out << r.endpoint + (r.path.contains("/async") ? "~" : "");
        }
        return out;
    }
    // account/info as the service answers it, with some values replaced.
    QByteArray accountBody(const QString& rootId, const QString& disk)
    {
        const CloudModel::AccountInfo info = drive().account(me);
        const QJsonObject body{{"server", info.pushServer}, {"port", info.pushPort},
                               {"channel", info.pushChannel}, {"rootId", rootId},
                               {"notiCount", info.notiCount}, {"diskId", disk}};
        return QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    // Folders beside the sync folder named after it.
    QStringList besideSyncFolder()
    {
        const QString prefix = QFileInfo(syncRoot).fileName() + QLatin1Char(' ');
        QStringList names = localNames(QFileInfo(syncRoot).path());
        names.removeIf([&](const QString& name) { return !name.startsWith(prefix); });
        return names;
    }
    // What the sync folder holds, the folder look left out.
    QStringList syncFolderNames()
    {
        QStringList names = localNames(syncRoot);
        names.removeAll(QStringLiteral("desktop.ini"));
        return names;
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init()
    {
        startStandInAccount(QStringLiteral("lp"));
        capture->clear();
    }
    void cleanup()
    {
        engine.reset();
        FileSystem::setInstance(nullptr);
        RegularFileReader::setReadFunction(nullptr);
        stopService();
    }

    // How a pass that stops before the server pass ends: its code, the
    // status letter it leaves and the history it keeps trusting.
    void earlyOutcome_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("push");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("letter");

        QTest::newRow("nothing to do") << "none" << false << false << 0 << "G";
        QTest::newRow("full, nothing to do") << "none" << true << false << 0 << "G";
        QTest::newRow("sync folder missing") << "no folder" << false << false << 13 << "F";
        QTest::newRow("account 500") << "account 500" << true << false << 2 << "F";
        QTest::newRow("account unreachable") << "account dropped" << true << false << 1 << "F";
        QTest::newRow("account 401") << "account 401" << true << false << 11 << "F";
        QTest::newRow("account 402") << "account 402" << true << false << 12 << "F";
        QTest::newRow("account 407") << "account 407" << true << false << 12 << "F";
        QTest::newRow("account 410") << "account 410" << true << false << 12 << "F";
        QTest::newRow("root id changed") << "new root" << true << false << 3 << "F";
        QTest::newRow("root id missing") << "no root" << true << false << 3 << "F";
        QTest::newRow("disk id changed") << "new disk" << true << false << 9 << "S";
        QTest::newRow("current id, full pass") << "check 500" << true << false << 2 << "F";
        QTest::newRow("current id, pushed pass") << "check 500" << false << true << 2 << "F";
        QTest::newRow("stopped") << "stop" << false << false << 7 << "G";
    }
    void earlyOutcome()
    {
        QFETCH(QString, scene);
        QFETCH(bool, full);
        QFETCH(bool, push);
        QFETCH(int, code);
        QFETCH(QString, letter);
        const QString other = drive().seedFolder(me, root(), "other");
        QVERIFY(syncedStart());
        const QString history = storedHistory();
        QVERIFY(!history.isEmpty());

        if (scene == "no folder")
            QVERIFY(QDir(syncRoot).removeRecursively());
        else if (scene.startsWith("account ") && scene != "account dropped")
            service->addFault(faultOn(accountPath, scene.mid(8).toInt()));
        else if (scene == "account dropped")
            service->addFault(droppedOn(accountPath));
        else if (scene == "new root")
            service->addFault(faultOn(accountPath, 200, accountBody(other, diskId())));
        else if (scene == "no root")
            service->addFault(faultOn(accountPath, 200, accountBody(QString(), diskId())));
        else if (scene == "new disk")
            service->addFault(faultOn(accountPath, 200, accountBody(root(), "DK-OTHER")));
        else if (scene == "check 500")
            service->addFault(faultOn(checkPath, 500));
        else if (scene == "stop") {
            engine->call([&] { engine->manager->result.setCode(7); });
            engine->manager->stop();
        }

        QCOMPARE(pass(full, false, push), code == 0);
        QCOMPARE(resultCode(), code);
        QCOMPARE(statusLetter(), letter);
        QCOMPARE(storedHistory(), history);
        SyncManager* m = engine->manager;
        QVERIFY(m->lastFullSyncOk);
        QCOMPARE(m->rootFolderId, scene == "new root" ? other : root());
        QCOMPARE(m->diskId, scene == "new disk" ? QString() : diskId());
        if (scene == "stop")
            QVERIFY(endpoints().isEmpty());
    }

    // A pass that may trust the history replays it and runs no full pass;
    // only a pushed pass asks for the current id first.
    void historyReplayChosen_data()
    {
        QTest::addColumn<bool>("push");
        QTest::addColumn<bool>("serverAsync");
        QTest::addColumn<QStringList>("calls");
        // The download is the pass's only change, and it leaves no entry.
        QTest::newRow("scheduled") << false << false << QStringList{"history~", "history/cnt~"};
        QTest::newRow("pushed, plain endpoints")
            << true << false << QStringList{"history/current/check", "history", "history/cnt~"};
        QTest::newRow("pushed, async endpoints")
            << true << true << QStringList{"history/current/check", "history~", "history/cnt~"};
    }
    void historyReplayChosen()
    {
        QFETCH(bool, push);
        QFETCH(bool, serverAsync);
        QFETCH(QStringList, calls);
        drive().setAsyncHistory(serverAsync);
        QVERIFY(syncedStart());
        QVERIFY(drive().upload(me, root(), "remote.txt", "from elsewhere").ok());

        QVERIFY(pass(false, false, push));
        QCOMPARE(historyCalls(), calls);
        QCOMPARE(resultCode(), 0);
        QCOMPARE(statusLetter(), QStringLiteral("G"));
        QCOMPARE(readFile(syncRoot + "/remote.txt"), QByteArray("from elsewhere"));
        QVERIFY(!rootListed());
        QCOMPARE(storedHistory(), currentHistory());
    }

    // More entries than one replay takes: the full pass in the same pass.
    void manyPendingEntries()
    {
        const QString id = drive().seedFile(me, root(), "busy.txt", "v0");
        QVERIFY(syncedStart());
        for (int i = 1; i <= 101; ++i)
            QVERIFY(drive().overwrite(me, id, "v" + QByteArray::number(i)).ok());

        QVERIFY(pass());
        QCOMPARE(resultCode(), 0);
        const QStringList calls = historyCalls();
        QCOMPARE(calls.mid(0, 3), (QStringList{"history~", "account/info", "history/current/check"}));
        QVERIFY(rootListed());
        for (const ServiceRequest& r : service->requests()) {
            if (r.endpoint == "history") {
                QCOMPARE(r.query.value("length"), QStringLiteral("100"));
                break;
            }
        }
        QCOMPARE(readFile(syncRoot + "/busy.txt"), QByteArray("v101"));
        QCOMPARE(storedHistory(), currentHistory());
        QCOMPARE(statusLetter(), QStringLiteral("G"));
    }

    // What a failed replay leads to: the full pass, or the end of the pass.
    void replayFailure_data()
    {
        QTest::addColumn<int>("status"); // 0: the connection drops
        QTest::addColumn<bool>("fullPass");
        QTest::addColumn<int>("code");
        QTest::newRow("history gone (518)") << 518 << true << 0;
        QTest::newRow("refused (400)") << 400 << true << 0;
        QTest::newRow("server error (500)") << 500 << false << 3;
        QTest::newRow("unavailable (503)") << 503 << false << 3;
        QTest::newRow("maintenance (550)") << 550 << false << 3;
        QTest::newRow("signed out (401)") << 401 << false << 11;
        QTest::newRow("sign-in needed (402)") << 402 << false << 12;
        QTest::newRow("network") << 0 << false << 1;
    }
    void replayFailure()
    {
        QFETCH(int, status);
        QFETCH(bool, fullPass);
        QFETCH(int, code);
        QVERIFY(syncedStart());
        const QString before = storedHistory();
        QVERIFY(drive().upload(me, root(), "remote.txt", "from elsewhere").ok());
        if (status == 550) {
            ServiceFault fault;
            fault.path = historyPath;
            fault.maintenance = true;
            service->addFault(fault);
        } else if (status == 0) {
            ServiceFault fault = droppedOn(historyPath);
            fault.times = 2;
            service->addFault(fault);
        } else {
            service->addFault(faultOn(historyPath, status, QByteArray(), 1));
        }

        QCOMPARE(pass(), fullPass);
        QCOMPARE(resultCode(), code);
        QCOMPARE(statusLetter(), QString(fullPass ? "G" : "F"));
        QCOMPARE(callsTo("account/info") > 0, fullPass);
        QCOMPARE(QFileInfo::exists(syncRoot + "/remote.txt"), fullPass);
        QCOMPARE(storedHistory(), fullPass ? currentHistory() : before);
        QVERIFY(engine->manager->lastFullSyncOk);
    }

    // After a failed full pass the history is not trusted: account/info is
    // read, and the server pass runs only when the server moved on or the
    // caller asks for it.
    void distrustedHistory_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("nothing new on the server") << false;
        QTest::newRow("full pass asked for") << true;
    }
    void distrustedHistory()
    {
        QFETCH(bool, full);
        QVERIFY(syncedStart());
        // Seeding records no history: only a server pass finds the file.
        drive().seedFile(me, root(), "quiet.txt", "unannounced");
        engine->call([&] { engine->manager->lastFullSyncOk = false; });

        QVERIFY(pass(full));
        QCOMPARE(resultCode(), 0);
        QCOMPARE(callsTo("account/info"), 1);
        QCOMPARE(callsTo("history"), 0);
        QCOMPARE(rootListed(), full);
        QCOMPARE(QFileInfo::exists(syncRoot + "/quiet.txt"), full);
        QVERIFY(engine->manager->lastFullSyncOk);
    }

    // A pass that died leaves "S"; the next start runs the full pass.
    void interruptedPassAtStart_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<bool>("fullPass");
        QTest::newRow("died during a pass") << "S" << true;
        QTest::newRow("stopped cleanly") << "X" << false;
        QTest::newRow("last pass good") << "G" << false;
        QTest::newRow("last pass failed") << "F" << false;
    }
    void interruptedPassAtStart()
    {
        QFETCH(QString, left);
        QFETCH(bool, fullPass);
        QVERIFY(syncedStart());
        const QString history = storedHistory();
        engine.reset();
        drive().seedFile(me, root(), "quiet.txt", "unannounced");
        QVERIFY(LocalDatabase::instance()->setUserStatus(diskId(), left));

        QVERIFY(startEngine());
        QCOMPARE(engine->manager->historyId, fullPass ? QString() : history);
        service->clearRequests();
        QVERIFY(pass());
        QCOMPARE(callsTo("account/info") > 0, fullPass);
        QCOMPARE(QFileInfo::exists(syncRoot + "/quiet.txt"), fullPass);
        QCOMPARE(storedHistory(), currentHistory());
        QCOMPARE(statusLetter(), QStringLiteral("G"));
    }

    // The history entries of the pass's own changes are replayed at its
    // end; how many there are decides.
    void ownChanges_data()
    {
        QTest::addColumn<int>("newFiles");
        QTest::addColumn<QByteArray>("countBody"); // null: the service's own count
        QTest::addColumn<int>("countStatus");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("listCalls"); // history lists after the count
        QTest::newRow("nothing written") << 0 << QByteArray() << 200 << 0 << -1;
        QTest::newRow("own uploads") << 2 << QByteArray() << 200 << 0 << 1;
        QTest::newRow("1000 counted") << 1 << QByteArray("1000") << 200 << 0 << 1;
        // Too many to replay: a full pass takes their place, no failure.
        QTest::newRow("1001 counted") << 1 << QByteArray("1001") << 200 << int(ResultFullPassNext) << 0;
        QTest::newRow("count fails") << 1 << QByteArray() << 500 << 3 << 0;
        // The history grew under the replay: the full pass takes its place.
        QTest::newRow("more arrived than counted") << 2 << QByteArray("1") << 200 << int(ResultFullPassNext) << 1;
    }
    void ownChanges()
    {
        QFETCH(int, newFiles);
        QFETCH(QByteArray, countBody);
        QFETCH(int, countStatus);
        QFETCH(int, code);
        QFETCH(int, listCalls);
        QVERIFY(syncedStart());
        for (int i = 0; i < newFiles; ++i)
            QVERIFY(writeFile(syncRoot + QStringLiteral("/mine%1.txt").arg(i), "local " + QByteArray::number(i)));
        if (!countBody.isNull() || countStatus != 200)
            service->addFault(faultOn(countPath, countStatus, countBody));

        QCOMPARE(pass(), code == 0);
        QCOMPARE(resultCode(), code);
        QCOMPARE(statusLetter(), QString(code == 0 ? "G" : "F"));
        QCOMPARE(engine->manager->lastFullSyncOk, code == 0);
        const QStringList calls = historyCalls();
        QCOMPARE(calls.count("history/cnt~"), listCalls < 0 ? 0 : 1);
        if (listCalls >= 0)
            QCOMPARE(calls.mid(calls.indexOf("history/cnt~") + 1).count("history~"), listCalls);
        QCOMPARE(drive().children(me, root()).size(), newFiles);
    }

    // A server pass that records a failure and goes on: the local pass and
    // the purge still run, the history id stays, the pass fails.
    void serverPassRecordsFailure()
    {
        QByteArray content(4000, 'z');
        const QString big = drive().seedFile(me, root(), "big.bin", content);
        QVERIFY(syncedStart());
        const QString history = storedHistory();
        QVERIFY(drive().upload(me, root(), "later.txt", "moves the history on").ok());
        // The state an interrupted download leaves: the first part on disk,
        // the row describing that part.
        QFile f(syncRoot + "/big.bin");
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(1000));
        f.close();
        SyncItem row;
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->getItemById(diskId(), big, false, row));
        row.size = 1000;
        row.hash = sha1Hex(content.left(1000));
        QVERIFY(db->saveItem(diskId(), row));
        QVERIFY(db->saveItem(diskId(), fileItem("GONE", root(), "/gone.txt", StatusDeleted)));
        QVERIFY(writeFile(syncRoot + "/mine.txt", "made here"));
        service->addFault(faultOn("/file/d/*" + big + "*", 500));

        QVERIFY(!pass(true));
        QCOMPARE(resultCode(), int(ResultAccessError));
        QCOMPARE(statusLetter(), QStringLiteral("F"));
        QCOMPARE(storedHistory(), history);
        QVERIFY(!engine->manager->lastFullSyncOk);
        QCOMPARE(callsTo("upload"), 1); // the local pass ran
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS=3"), QStringList{"0"});
        QCOMPARE(callsTo("history/cnt"), 0);
    }

    // A local pass that fails without naming a reason (a file that cannot
    // be read) still fails with a code, the sync folder's.
    void failureAlwaysCarriesCode()
    {
        drive().seedFile(me, root(), "known.txt", "12345");
        QVERIFY(syncedStart());
        // Of a known size, so it is read for its hash.
        QVERIFY(writeFile(syncRoot + "/other.txt", "abcde"));
        RegularFileReader::setReadFunction([](int, void*, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        });
        const bool ok = pass();
        RegularFileReader::setReadFunction(nullptr);
        QVERIFY(!ok);
        QCOMPARE(resultCode(), int(ResultAccessError));
        QCOMPARE(engine->manager->result.path, syncRoot);
        QCOMPARE(statusLetter(), QStringLiteral("F"));
        QVERIFY(!engine->manager->lastFullSyncOk);
    }

    // A new root over two passes: the first fails with 3, the second sets
    // the old contents aside beside the sync folder, unsent edits included,
    // and brings the new root down; nothing set aside goes up.
    void rootChange()
    {
        drive().makePath(me, "/docs");
        drive().seedFile(me, drive().idAt(me, "/docs"), "b.txt", "server b");
        drive().seedFile(me, root(), "a.txt", "server a");
        QVERIFY(syncedStart());
        const QString newRoot = drive().seedFolder(me, root(), "elsewhere");
        drive().seedFile(me, newRoot, "x.txt", "new root's file");
        QVERIFY(writeFile(syncRoot + "/a.txt", "edited here, never sent"));
        QVERIFY(writeFile(syncRoot + "/new.txt", "made here, never sent"));
        service->addFault(faultOn(accountPath, 200, accountBody(newRoot, diskId())));
        QSignalSpy resets(engine->manager, &SyncManager::reset);

        QVERIFY(!pass(true));
        QCOMPARE(resultCode(), int(ResultProtocolError));
        QCOMPARE(engine->manager->rootFolderId, newRoot);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(syncFolderNames(), (QStringList{"a.txt", "docs", "new.txt"}));

        QVERIFY(pass());
        QCOMPARE(resultCode(), 0);
        QCOMPARE(resets.count(), 1);
        QCOMPARE(syncFolderNames(), QStringList{"x.txt"});
        QCOMPARE(readFile(syncRoot + "/x.txt"), QByteArray("new root's file"));
        const QStringList aside = besideSyncFolder();
        QCOMPARE(aside.size(), 1);
        const QRegularExpression dated(QRegularExpression::escape(QFileInfo(syncRoot).fileName()) +
                                       " \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d$");
        QVERIFY2(dated.match(aside.first()).hasMatch(), qPrintable(aside.first()));
        const QString asidePath = QFileInfo(syncRoot).path() + "/" + aside.first();
        QCOMPARE(readFile(asidePath + "/a.txt"), QByteArray("edited here, never sent"));
        QCOMPARE(readFile(asidePath + "/new.txt"), QByteArray("made here, never sent"));
        QCOMPARE(readFile(asidePath + "/docs/b.txt"), QByteArray("server b"));
        QCOMPARE(callsTo("upload"), 0);
        QVERIFY(capture->mentions("set aside"));
        QCOMPARE(sqlRows(dbFile, "SELECT FOLDERID FROM FOLDER WHERE FULLPATH='/'"), QStringList{newRoot});
        QCOMPARE(sqlRows(dbFile, "SELECT FULLPATH FROM DISKFILE"), QStringList{"/x.txt"});
        QCOMPARE(storedHistory(), currentHistory());
        QCOMPARE(drive().content(drive().idAt(me, "/a.txt")), QByteArray("server a"));

        service->clearRequests();
        QVERIFY(pass());
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(besideSyncFolder().size(), 1);
    }

    // Setting the old contents aside fails half way: what went comes back,
    // nothing is removed, the rows stay and the pass fails with 4; the next
    // pass tries again.
    void setAsideFails()
    {
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(diskId(), folderItem("OLDROOT", QString(), "/")));
        QVERIFY(db->saveItem(diskId(), fileItem("OLDFILE", "OLDROOT", "/one.txt")));
        for (const char* name : {"one.txt", "two.txt", "three/four.txt"})
            QVERIFY(writeFile(syncRoot + "/" + name, name));
        const QStringList before = localNames(syncRoot);
        QVERIFY(startEngine());
        service->clearRequests();
        QSignalSpy resets(engine->manager, &SyncManager::reset);

        FailingSetAside fs(syncRoot, 2);
        FileSystem::setInstance(&fs);
        QVERIFY(!pass());
        FileSystem::setInstance(nullptr);
        QCOMPARE(resultCode(), int(ResultAccessError));
        QCOMPARE(engine->manager->result.path, syncRoot);
        QCOMPARE(statusLetter(), QStringLiteral("F"));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(localNames(syncRoot), before);
        QCOMPARE(readFile(syncRoot + "/three/four.txt"), QByteArray("three/four.txt"));
        QCOMPARE(besideSyncFolder(), QStringList());
        QCOMPARE(sqlRows(dbFile, "SELECT FOLDERID FROM FOLDER WHERE FULLPATH='/'"), QStringList{"OLDROOT"});
        QCOMPARE(sqlRows(dbFile, "SELECT FILEID FROM DISKFILE"), QStringList{"OLDFILE"});
        QVERIFY(endpoints().isEmpty());

        QVERIFY(pass());
        QCOMPARE(resets.count(), 1);
        QCOMPARE(syncFolderNames(), QStringList());
        QCOMPARE(besideSyncFolder().size(), 1);
        QCOMPARE(callsTo("upload"), 0);
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE"), QStringList{"0"});
    }

    // The names a pass read to resolve new names without regard to case
    // (here, a large folder coming down) are let go as the pass ends.
    void folderNamesLetGoWithThePass()
    {
        const QString big = drive().seedFolder(me, root(), "big");
        const int files = 300;
        for (int i = 0; i < files; ++i)
            QVERIFY(!drive().seedFile(me, big, QStringLiteral("File %1.txt").arg(i), QByteArray::number(i)).isEmpty());
        QVERIFY(startEngine());
        // The file manager's notices come after the pass, in work of their
        // own: none is announced while this one is measured.
        ShellNotifyThread::instance()->setTimings(100, 600000);
        const auto announceAgain = qScopeGuard([] { ShellNotifyThread::instance()->setTimings(100, 500); });
        CountedNameReads fs;
        FileSystem::setInstance(&fs);
        bool synced = false;
        qsizetype kept = -1;
        engine->call([&] {
            synced = engine->manager->sync(true, false, false);
            kept = fs.folderNamesKept();
        });
        FileSystem::setInstance(nullptr);
        QVERIFY(synced);
        QCOMPARE(localNames(syncRoot + "/big").size(), files);
        // Read once and kept while the pass made the files, not once a file.
        QVERIFY(fs.reads > 0);
        QVERIFY2(fs.reads < files / 10, qPrintable(QString::number(fs.reads)));
        QCOMPARE(kept, qsizetype(0));
    }

    // Shared folders that could not be reconciled: for the rest of that
    // pass nothing is deleted on the server and no move is detected, while
    // new files still go up; the pass fails with the share's code.
    void sharedFoldersFail_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("history replay") << false;
        QTest::newRow("full pass") << true;
    }
    void sharedFoldersFail()
    {
        QFETCH(bool, full);
        const QString team = drive().seedFolder(me, root(), "team");
        drive().seedFile(me, team, "plan.txt", "shared plan");
        QVERIFY(drive().share(me, team).ok());
        drive().seedFile(me, root(), "a.txt", "plain a");
        QVERIFY(syncedStart());
        QVERIFY(QFileInfo::exists(syncRoot + "/team/.nbinfo"));
        QVERIFY(QDir().rename(syncRoot + "/team", syncRoot + "/team2"));
        QVERIFY(QDir().rename(syncRoot + "/a.txt", syncRoot + "/b.txt"));
        QVERIFY(writeFile(syncRoot + "/fresh.txt", "new here"));
        service->addFault(faultOn("/disk/api/0/folder/rename", 500));

        const QString history = storedHistory();

        QVERIFY(!pass(full));
        QCOMPARE(rootListed(), full);
        QCOMPARE(storedHistory(), history);
        QCOMPARE(resultCode(), int(ResultProtocolError));
        QCOMPARE(statusLetter(), QStringLiteral("F"));
        QCOMPARE(callsTo("fileops/delete"), 0);
        QCOMPARE(callsTo("file/rename"), 0);
        QCOMPARE(callsTo("file/move"), 0);
        QCOMPARE(callsTo("fileops/move"), 0);
        QVERIFY(drive().entry(me, team) && !drive().entry(me, team)->deleted);
        QCOMPARE(drive().content(drive().idAt(me, "/a.txt")), QByteArray("plain a"));
        QVERIFY(!drive().idAt(me, "/fresh.txt").isEmpty());
        // The share in its new place is not sent up as a copy of itself, so
        // the next pass can carry the rename.
        QVERIFY(drive().idAt(me, "/team2").isEmpty());
        service->clearFaults();
        service->clearRequests();
        QVERIFY(pass(full));
        QCOMPARE(callsTo("folder/rename"), 1);
        QCOMPARE(drive().idAt(me, "/team2"), team);
        QCOMPARE(drive().content(drive().idAt(me, "/team2/plan.txt")), QByteArray("shared plan"));
    }
};

QTEST_GUILESS_MAIN(TestSyncPass)
#include "tst_syncpass.moc"
