/*
 * Tests SyncManager's set-up against a scripted cloud service and database, and also its stop
 * handling, item storing, status changes, path-length checks, progress forwarding and maintenance
 * reporting. Set-up cases are table-driven: each Arrange lambda edits a SetUpScene with service
 * faults, device state, the account row's disk id or whether that row exists. freshDatabase then
 * builds the database from the scene, and init() runs through an EngineThread. Before each test,
 * init() points the fixture at the raw test server, clears its requests and the log capture, and
 * makes unrouted requests answer 404; cleanup() stops the service after each test. Results are
 * read back as database rows, recorded service requests, captured log lines and signal spies.
 */
#include "EngineFixture.h"

#include "data/ConfigStore.h"
#include "platform/ShellNotifyThread.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"
#include "support/LogCapture.h"
#include "support/RecordingShellSink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

using namespace engine;
using Account = CloudModel::Account;

// What a set-up row changes on the service and in the database before the
// engine looks.
struct SetUpScene {
    // The signed-in service and its model, which an Arrange lambda may change; account and
    // deviceId say whose device is meant.
    CloudService& service;
    CloudModel& drive;
    Account account;
    QString deviceId;
    // storedDiskId and withUser are read after the arrange step to build the database, so a row
    // can make the stored disk id differ from the service's or leave the account row out.
    QString storedDiskId; // the account row's disk id
    bool withUser = true; // the account row exists
};
using Arrange = std::function<void(SetUpScene&)>;

Q_DECLARE_METATYPE(TestHttpReply)
Q_DECLARE_METATYPE(SyncItem)
Q_DECLARE_METATYPE(Arrange)

namespace {

// Routes on the raw test server, used where accountValues answers init() without the scripted
// service.
const QByteArray accountPath = "/disk/api/0/account/info";
const QByteArray devicePath = "/disk/api/0/device/info";

// extra is pasted in just before the closing brace, so it must begin with a comma; any key it
// repeats appears twice in the text.
QByteArray accountBody(const QByteArray& diskId = "DISK-1", const QByteArray& extra = QByteArray())
{
    return "{\"server\":\"push.example\",\"port\":\"7070\",\"channel\":\"ch-1\",\"rootId\":\"ROOT\","
           "\"notiCount\":\"3\",\"diskId\":\"" + diskId + "\"" + extra + "}";
}

TestHttpReply deviceReply(const QByteArray& status)
{
    return TestHttpReply::json("{\"status\":\"" + status + "\",\"name\":\"Desk PC\"}");
}

// Counts the recorded requests whose endpoint matches exactly, e.g. "account/info".
int callsTo(const QList<ServiceRequest>& requests, const QString& endpoint)
{
    return int(std::count_if(requests.cbegin(), requests.cend(),
                             [&](const ServiceRequest& r) { return r.endpoint == endpoint; }));
}

// Every item row of the disk as "path|status", folders and files together.
QStringList itemRows(const QString& file, const QString& diskId = disk)
{
    // UNION ALL keeps a folder row and a file row even when they hold the same values, and ORDER
    // BY 1 sorts the merged list by path. The status comes back as text such as "0".
    return sqlRows(file, QStringLiteral("SELECT FULLPATH, STATUS FROM FOLDER WHERE DISKID='%1' UNION ALL "
                                        "SELECT FULLPATH, STATUS FROM DISKFILE WHERE DISKID='%1' ORDER BY 1")
                             .arg(diskId));
}


// The device must exist for the account, since its entry is fetched, changed and written back
// whole.
void setDeviceStatus(SetUpScene& s, const QString& status)
{
    CloudModel::Device device = *s.drive.device(s.account, s.deviceId);
    device.status = status;
    s.drive.updateDevice(s.account, device);
}

} // namespace

class TestSyncManager : public QObject, ServiceFixture, ScriptedEngineTest {
    Q_OBJECT

    // On disk: /A/x.txt and /B/y.txt. In the database: folder /A (fA) with
    // its file x. Returns the database file.
    QString seedTree()
    {
        QDir(syncRoot).removeRecursively();
        for (const char* path : {"/A/x.txt", "/B/y.txt"}) {
            QDir().mkpath(QFileInfo(syncRoot + path).path());
            QFile f(syncRoot + path);
            if (!f.open(QIODevice::WriteOnly))
                return QString();
        }
        const QString file = freshDatabase(syncRoot);
        LocalDatabase* db = LocalDatabase::instance();
        if (!db->saveItem(disk, folderItem("fA", "ROOT", "/A")) || !db->saveItem(disk, fileItem("x", "fA", "/A/x.txt")))
            return QString();
        return file;
    }

private slots:
    void initTestCase()
    {
        startScripted();
        ShellNotifyThread::instance()->setTimings(5, 20);
    }
    void cleanupTestCase() { stopScripted(); }
    void cleanup() { stopService(); }
    void init()
    {
        pointAt(*server);
        server->clearRequests();
        // Any request without a route gets an empty JSON object with status 404.
        server->setFallback([](const TestHttpRequest&) { return TestHttpReply::json("{}", 404); });
        capture->clear();
    }

    // The service signed in to as "tester", with a registered device and
    // the account values the table checks.
    void startSignedIn(QString& deviceId)
    {
        QVERIFY(startService(true));
        QVERIFY(signIn());
        CloudModel::AccountInfo info = drive().account(me);
        info.pushServer = "push.example";
        info.pushPort = 7070;
        info.pushChannel = "ch-1";
        info.notiCount = 3;
        drive().setAccount(me, info);
        // addDevice returns the new device's id, which is handed back through deviceId so the
        // caller can store it in the database.
        deviceId = drive().addDevice(me, "Desk PC");
    }

    // What init() makes of each answer of the service and the database.
    void setUpResult_data()
    {
        QTest::addColumn<Arrange>("arrange");
        // code is the result code init() leaves. The letters in statusAfter are only compared, and
        // the letter is empty where no account row exists.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("deviceAsked");
        // The account row's status letter once the manager is gone.
        QTest::addColumn<QString>("statusAfter");

        const QString account = "/disk/api/0/account/info";
        const QString device = "/disk/api/0/device/info";
        QTest::newRow("registered device") << Arrange([](SetUpScene&) {}) << 0 << true << "X";
        QTest::newRow("empty device status") << Arrange([](SetUpScene& s) { setDeviceStatus(s, ""); }) << 0 << true
                                             << "X";
        // Sessions refused with 401 end with code 11, and with 402, 407 or 410 with code 12; in
        // all four cases the device is never asked.
        for (int status : {401, 402, 407, 410})
            QTest::addRow("account %d", status)
                << Arrange([status](SetUpScene& s) { s.service.refuseSessions(s.account, status); })
                << (status == 401 ? 11 : 12) << false << "G";
        // Server errors, maintenance, a dropped connection, an answer that is a list instead of a
        // map, and an answer without a root all end with code 3 before the device is asked.
        QTest::newRow("account 500") << Arrange([=](SetUpScene& s) { s.service.addFault(faultOn(account, 500)); })
                                     << 3 << false << "G";
        QTest::newRow("maintenance") << Arrange([](SetUpScene& s) { s.service.setMaintenance(true); }) << 3 << false
                                     << "G";
        QTest::newRow("account network error")
            << Arrange([=](SetUpScene& s) { s.service.addFault(droppedOn(account)); }) << 3 << false << "G";
        QTest::newRow("account not a map")
            << Arrange([=](SetUpScene& s) { s.service.addFault(faultOn(account, 200, "[\"DK7000001\"]")); }) << 3
            << false << "G";
        QTest::newRow("account without a root")
            << Arrange([=](SetUpScene& s) {
                   // The answer carries only the disk id stored in the database and none of the
                   // other account fields.
                   s.service.addFault(faultOn(account, 200, "{\"diskId\":\"" + s.storedDiskId.toUtf8() + "\"}"));
               })
            << 3 << false << "G";
        // A missing account row, and a stored disk id that differs from the service's only in
        // letter case, both end with code 9.
        QTest::newRow("no account row") << Arrange([](SetUpScene& s) { s.withUser = false; }) << 9 << false << "";
        QTest::newRow("disk id differs in case")
            << Arrange([](SetUpScene& s) { s.storedDiskId = s.storedDiskId.toLower(); }) << 9 << false << "G";
        // A removed device, or one whose status is "N" in either case, ends with code 10 after the
        // device was asked; other device failures end with code 3.
        QTest::newRow("device unknown")
            << Arrange([](SetUpScene& s) { s.drive.removeDevice(s.account, s.deviceId); }) << 10 << true << "X";
        QTest::newRow("device 500") << Arrange([=](SetUpScene& s) { s.service.addFault(faultOn(device, 500)); }) << 3
                                    << true << "X";
        QTest::newRow("device network error")
            << Arrange([=](SetUpScene& s) { s.service.addFault(droppedOn(device)); }) << 3 << true << "X";
        QTest::newRow("device status N") << Arrange([](SetUpScene& s) { setDeviceStatus(s, "N"); }) << 10 << true
                                         << "X";
        QTest::newRow("device status n") << Arrange([](SetUpScene& s) { setDeviceStatus(s, "n"); }) << 10 << true
                                         << "X";
    }
    void setUpResult()
    {
        QFETCH(Arrange, arrange);
        QFETCH(int, code);
        QFETCH(bool, deviceAsked);
        QFETCH(QString, statusAfter);

        QString deviceId;
        startSignedIn(deviceId);
        const CloudModel::AccountInfo info = drive().account(me);
        SetUpScene scene{*service, drive(), me, deviceId, info.diskId};
        arrange(scene);
        const QString file = freshDatabase(syncRoot, scene.withUser, "H-000123", scene.storedDiskId, deviceId);
        LocalDatabase* db = LocalDatabase::instance();
        // Rows without an id are leftovers that a set-up clears away.
        QVERIFY(db->saveItem(scene.storedDiskId, folderItem("", info.rootId, "/ghost")));
        QVERIFY(db->saveItem(scene.storedDiskId, fileItem("", info.rootId, "/ghost.txt")));
        QVERIFY(db->saveItem(scene.storedDiskId, fileItem("f1", info.rootId, "/kept.txt")));
        // Cleared so the request checks below count only what init() sent.
        service->clearRequests();

        bool ok = false;
        int resultCode = -1;
        QString resultPath = "x";
        {
            EngineThread engine;
            ok = engine.init();
            SyncManager* m = engine.manager;
            // Code and path are copied out while the manager still exists, for the checks after
            // the scope.
            resultCode = m->result.code;
            resultPath = m->result.path;
            if (ok) {
                QCOMPARE(m->diskId, info.diskId);
                QCOMPARE(m->syncId, deviceId);
                QCOMPARE(m->historyId, QStringLiteral("H-000123"));
                QCOMPARE(m->rootPath, syncRoot);
                QCOMPARE(m->pushServer, QStringLiteral("push.example"));
                QCOMPARE(m->pushPort, 7070);
                QCOMPARE(m->pushChannel, QStringLiteral("ch-1"));
                QCOMPARE(m->rootFolderId, info.rootId);
                QCOMPARE(m->notiCount, 3);
                QCOMPARE(m->deviceName, QStringLiteral("Desk PC"));
                QVERIFY(m->accountInfoTime.isValid());
                // On success the stored and service disk ids are equal, so the rows are listed
                // under info.diskId.
                QCOMPARE(itemRows(file, info.diskId), QStringList{"/kept.txt|0"});
            } else {
                QCOMPARE(itemRows(file, scene.storedDiskId).size(), 3);
            }
        }
        QCOMPARE(ok, code == 0);
        QCOMPARE(resultCode, code);
        // No row puts a path into the result.
        QCOMPARE(resultPath, QString());
        const QList<ServiceRequest> requests = service->requests();
        // Requiring at least one call means that extra account requests do not fail the test.
        QVERIFY(callsTo(requests, "account/info") >= 1);
        QCOMPARE(callsTo(requests, "device/info") > 0, deviceAsked);
        for (const ServiceRequest& request : requests)
            if (request.endpoint == "device/info")
                QCOMPARE(request.query.value("device_id"), deviceId);
        // value(0) gives an empty string when the query finds no row, which matches the "no
        // account row" row.
        QCOMPARE(sqlRows(file, "SELECT STATUS FROM DISKUSER WHERE VELKOID='tester'").value(0), statusAfter);
    }

    // Values of the account answer that need converting.
    void accountValues_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("notiCount");
        QTest::addColumn<int>("port");
        // A notiCount that is null, missing, zero or negative comes out as 1, and a port that is
        // null or not wholly digits comes out as 0; "80a" is not read as 80.
        QTest::newRow("as sent") << QByteArray(",\"notiCount\":\"7\",\"port\":\"8080\"") << 7 << 8080;
        QTest::newRow("missing") << QByteArray(",\"notiCount\":null,\"port\":null") << 1 << 0;
        QTest::newRow("zero count, port not a number") << QByteArray(",\"notiCount\":\"0\",\"port\":\"80a\"") << 1 << 0;
        QTest::newRow("negative count") << QByteArray(",\"notiCount\":\"-4\",\"port\":\"x\"") << 1 << 0;
    }
    void accountValues()
    {
        QFETCH(QByteArray, extra);
        QFETCH(int, notiCount);
        QFETCH(int, port);
        // Only the database is needed here; both answers come from routes on the raw server.
        freshDatabase(syncRoot);
        // Later keys win in the reader's map.
        server->addRoute("GET", accountPath, TestHttpReply::json(accountBody("DISK-1", extra)));
        server->addRoute("GET", devicePath, deviceReply("Y"));
        EngineThread engine;
        QVERIFY(engine.init());
        QCOMPARE(engine.manager->notiCount, notiCount);
        QCOMPARE(engine.manager->pushPort, port);
    }

    // A stored history id too short to be real starts over with a full pass;
    // the stored value is left for the next history id to replace.
    void shortHistoryId_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("kept");
        // The boundary lies between five and six characters: "12345" gives an empty history id,
        // while "123456" is kept.
        QTest::newRow("five characters") << "12345" << "";
        QTest::newRow("six characters") << "123456" << "123456";
    }
    void shortHistoryId()
    {
        QFETCH(QString, stored);
        QFETCH(QString, kept);
        QString deviceId;
        startSignedIn(deviceId);
        const QString file = freshDatabase(syncRoot, true, stored, drive().account(me).diskId, deviceId);
        {
            EngineThread engine;
            QVERIFY(engine.init());
            QCOMPARE(engine.manager->historyId, kept);
        }
        // Even the dropped value stays in the database after the manager is gone.
        QCOMPARE(sqlRows(file, "SELECT HISTID FROM DISKUSER"), QStringList{stored});
    }

    // stop() from the controller's thread ends a server call the engine's
    // thread is blocked in, and the manager stays stopped.
    void stopEndsCallInFlight()
    {
        QString deviceId;
        startSignedIn(deviceId);
        freshDatabase(syncRoot, true, QString(), drive().account(me).diskId, deviceId);
        // This fault on the account endpoint is what leaves init() waiting for an answer.
        ServiceFault silent;
        silent.path = "/disk/api/0/account/info";
        silent.delayMs = -1;
        silent.times = 0;
        service->addFault(silent);
        service->clearRequests();

        EngineThread engine;
        SyncManager* m = engine.manager;
        QSignalSpy stopSpy(m, &SyncManager::needToStop);
        std::atomic<int> outcome{-1};
        // post hands the set-up to the engine's thread without waiting, so the test thread stays
        // free to call stop().
        engine.post([&] {
            // With a 60-second timeout, init() ending within QTRY's default five-second wait can
            // only come from stop().
            m->protocol.timeoutMs = 60000;
            outcome = m->init() ? 1 : 0;
        });
        // Waiting until the request has reached the service makes stop() hit a call in flight; an
        // outcome still at -1 shows init() is blocked in it.
        QTRY_COMPARE(callsTo(service->requests(), "account/info"), 1);
        QCOMPARE(outcome.load(), -1);
        // stop() is called straight from the test thread, not through the engine.
        m->stop();
        QTRY_COMPARE(outcome.load(), 0);
        // needToStop fires once, stopRequested and wasInterrupted are set, and init() fails with
        // ResultProtocolError.
        QCOMPARE(stopSpy.count(), 1);
        QVERIFY(m->stopRequested);
        QVERIFY(m->protocol.wasInterrupted);
        QCOMPARE(m->result.code, int(ResultProtocolError));
        QVERIFY(capture->contains("stop sync"));

        // The hasher is cancelled too.
        const QString big = testTempDir() + "/hash-me";
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(64 * 1024, 'a'));
        }
        QString digest = "x";
        // The stopped manager's hasher gives an empty digest for the 64 KiB file instead of a
        // hash.
        engine.call([&] { digest = m->hasher.hashHex(big, -1, 1); });
        QVERIFY(digest.isEmpty());

        // The client stays interrupted: another init gives up at once even
        // though the server would never answer.
        bool again = true;
        // Nothing clears the interruption, so a second init() fails at once with the same code.
        engine.call([&] { again = m->init(); });
        QVERIFY(!again);
        QCOMPARE(m->result.code, int(ResultProtocolError));
    }

    // A stop that arrives before set-up is not forgotten by it.
    void stopBeforeInitHolds()
    {
        QString deviceId;
        startSignedIn(deviceId);
        freshDatabase(syncRoot, true, QString(), drive().account(me).diskId, deviceId);
        EngineThread engine;
        SyncManager* m = engine.manager;
        QVERIFY(!m->stopRequested);
        // stop() before init() sets stopRequested; init() must then fail and leave it set.
        m->stop();
        QVERIFY(!engine.init());
        QVERIFY(m->stopRequested);
    }

    // Each store operation: what the database holds afterwards and whether
    // the file manager hears of the item.
    void storeItem_data()
    {
        QTest::addColumn<SyncItem>("item");
        QTest::addColumn<uint>("op");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("redrawn"); // relative to the sync folder; empty: none

        // failed keeps path /A with a new status; moved keeps fA's id under the new path /B.
        SyncItem failed = folderItem("fA", "ROOT", "/A");
        failed.status = StatusFailed;
        SyncItem moved = folderItem("fA", "ROOT", "/B");
        moved.status = StatusSynced;
        // Ops 0 and 1 save the one row, and 2 and 3 also move the rows below, so x.txt becomes
        // /B/x.txt. Op 4 removes the folder and everything below it, and op 5 writes nothing. Ops
        // 1 and 3 also tell the file manager the full path.
        QTest::newRow("0 save") << failed << 0u << QStringList{"/A|2", "/A/x.txt|0"} << "";
        QTest::newRow("1 save, redraw") << failed << 1u << QStringList{"/A|2", "/A/x.txt|0"} << "/A";
        QTest::newRow("2 save tree") << moved << 2u << QStringList{"/B|0", "/B/x.txt|0"} << "";
        QTest::newRow("3 save tree, redraw") << moved << 3u << QStringList{"/B|0", "/B/x.txt|0"} << "/B";
        QTest::newRow("4 delete tree") << moved << 4u << QStringList{} << "";
        QTest::newRow("5 nothing") << failed << 5u << QStringList{"/A|0", "/A/x.txt|0"} << "";
    }
    void storeItem()
    {
        QFETCH(SyncItem, item);
        QFETCH(uint, op);
        QFETCH(QStringList, rows);
        QFETCH(QString, redrawn);
        const QString file = seedTree();
        QVERIFY(!file.isEmpty());

        RecordingShellSink sink;
        EngineThread engine;
        SyncManager* m = engine.manager;
        QSignalSpy modified(m, &SyncManager::modified);
        engine.call([&] {
            m->diskId = disk;
            m->rootPath = syncRoot;
            // Storing twice shows that repeats add no rows and raise modified only once per pass.
            m->storeItem(item, op);
            m->storeItem(item, op);
        });
        QCOMPARE(m->result.code, 0);
        QCOMPARE(itemRows(file), rows);
        QCOMPARE(modified.count(), 1);
        if (redrawn.isEmpty()) {
            // A notice arrives later than the call, so the test waits before claiming that none
            // came.
            QTest::qWait(100);
            QCOMPARE(sink.notices(), QStringList());
        } else {
            QTRY_VERIFY(sink.notices().contains(syncRoot + redrawn));
        }
        // A later pass announces its first change again.
        engine.call([&] {
            // startStep begins a new pass; after it, even op 5, which writes nothing, raises
            // modified again.
            m->startStep(SyncManager::StepSetup());
            m->storeItem(item, 5);
        });
        QCOMPARE(modified.count(), 2);
    }

    // A failed write ends the pass with code 9 and the step carries on.
    void storeItemFailure_data()
    {
        QTest::addColumn<uint>("op");
        QTest::addColumn<int>("failFrom");
        QTest::newRow("save") << 1u << 1;
        QTest::newRow("save tree, second write") << 3u << 2;
        QTest::newRow("delete tree, second write") << 4u << 2;
    }
    void storeItemFailure()
    {
        QFETCH(uint, op);
        QFETCH(int, failFrom);
        const QString file = seedTree();
        QVERIFY(!file.isEmpty());
        const QStringList before = itemRows(file);

        RecordingShellSink sink;
        EngineThread engine;
        SyncManager* m = engine.manager;
        SyncItem item = folderItem("fA", "ROOT", "/B");
        {
            // While in scope, DbWriteFault makes database writes fail from the failFrom-th write
            // on, and writes counts the attempts.
            DbWriteFault fault(failFrom);
            engine.call([&] {
                m->diskId = disk;
                m->rootPath = syncRoot;
                m->storeItem(item, op);
            });
            // Confirms that the failing write was reached, so the error came from the injected
            // fault.
            QVERIFY(fault.writes >= failFrom);
        }
        QCOMPARE(m->result.code, int(ResultDatabaseError));
        if (op == 3)
            QCOMPARE(itemRows(file), before); // the re-path is all or nothing
        // Ops 1 and 3 still notify the file manager after a failed write.
        if (op == 1 || op == 3)
            QTRY_VERIFY(sink.notices().contains(syncRoot + "/B"));
        QVERIFY(capture->mentions("injected failure"));

        // Later writes go through; the code stays for the pass to see.
        SyncItem other = fileItem("n", "ROOT", "/n.txt");
        engine.call([&] { m->storeItem(other, SyncManager::StoreSave); });
        QVERIFY(itemRows(file).contains("/n.txt|0"));
        QCOMPARE(m->result.code, int(ResultDatabaseError));
    }

    void unknownStatusIsStored()
    {
        const QString file = freshDatabase(syncRoot);
        EngineThread engine;
        SyncManager* m = engine.manager;
        // StatusUnknown is stored in the row as 7, and a warning naming the path is logged.
        SyncItem item = fileItem("u", "ROOT", "/u.txt", StatusUnknown);
        engine.call([&] {
            m->diskId = disk;
            m->storeItem(item, SyncManager::StoreSave);
        });
        QCOMPARE(itemRows(file), QStringList{"/u.txt|7"});
        QVERIFY(capture->contains("warning"));
        QVERIFY(capture->contains("unknown file status /u.txt"));
    }

    void setItemStatus()
    {
        const QString file = freshDatabase(syncRoot);
        EngineThread engine;
        SyncManager* m = engine.manager;
        QSignalSpy modified(m, &SyncManager::modified);
        SyncItem item = fileItem("s", "ROOT", "/s.txt", StatusSynced);
        // Used here only for its count of writes, so 0 shows that a status equal to the item's own
        // is not written.
        DbWriteFault counter;
        engine.call([&] {
            m->diskId = disk;
            m->setItemStatus(item, StatusSynced);
        });
        QCOMPARE(counter.writes.load(), 0);
        QCOMPARE(modified.count(), 0);
        // A different status is written, updates the passed item in place and raises modified
        // once.
        engine.call([&] { m->setItemStatus(item, StatusUploadPending); });
        QCOMPARE(item.status, int(StatusUploadPending));
        QCOMPARE(itemRows(file), QStringList{"/s.txt|4"});
        QCOMPARE(modified.count(), 1);
    }

    void pathLimits_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("tooLong");
        // Components of 50 letters, then what makes up the length.
        auto ofLength = [](int length) {
            QString path;
            while (path.size() + 51 < length)
                path += "/" + QString(50, QLatin1Char('n'));
            return path + "/" + QString(length - path.size() - 1, QLatin1Char('n'));
        };
        // Files are too long from 260 characters on, and folders from 248.
        QTest::newRow("file 259") << ofLength(259) << false << false;
        QTest::newRow("file 260") << ofLength(260) << false << true;
        QTest::newRow("folder 247") << ofLength(247) << true << false;
        QTest::newRow("folder 248") << ofLength(248) << true << true;
        // The file system's limit is on one name's bytes.
        QTest::newRow("name of 255 bytes") << "/" + QString(255, QLatin1Char('n')) << false << false;
        QTest::newRow("name of 256 bytes") << "/" + QString(256, QLatin1Char('n')) << false << true;
        QTest::newRow("86 Hangul syllables, 258 bytes") << "/d/" + QString(86, QChar(0xD55C)) << false << true;
    }
    void pathLimits()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(bool, tooLong);
        // isPathTooLong is static and needs neither a manager nor an engine.
        QCOMPARE(SyncManager::isPathTooLong(DiskEntry(path), isDir), tooLong);
    }

    // Transfer progress reaches the controller on its own thread.
    void progressReachesController()
    {
        freshDatabase(syncRoot);
        controller->clear();
        EngineThread engine;
        engine.call([&] {
            SyncManager::StepSetup setup;
            // The transfer path set for the step is the one each progress entry carries.
            setup.currentTransferPath = "/r/f.bin";
            engine.manager->startStep(setup);
            engine.manager->onDownloadProgress(10, 100, 5);
            engine.manager->onUploadProgress(20, 200, 6);
        });
        // The first field is 0 for the download call and 1 for the upload call, followed by the
        // path and the three values in the order passed.
        QTRY_COMPARE(controller->progress(), (QStringList{"0|/r/f.bin|10|100|5", "1|/r/f.bin|20|200|6"}));
        QVERIFY(controller->onThread);
    }

    // The engine passes the service's maintenance window on.
    void serviceUnavailablePassesThrough()
    {
        QString deviceId;
        startSignedIn(deviceId);
        freshDatabase(syncRoot, true, QString(), drive().account(me).diskId, deviceId);
        service->setMaintenance(true, "202401010100", "202401010300", "https://admin.example/");
        EngineThread engine;
        QSignalSpy spy(engine.manager, &SyncManager::serviceUnavailable);
        QVERIFY(!engine.init());
        QTRY_COMPARE(spy.count(), 1);
        // The window's end arrives as the signal's second argument and the address as its third.
        QCOMPARE(spy.at(0).at(1).toDateTime(), QDateTime(QDate(2024, 1, 1), QTime(3, 0)));
        QCOMPARE(spy.at(0).at(2).toString(), QStringLiteral("https://admin.example/"));
        // The client keeps the HTTP status the maintenance answer came with, and init() fails with
        // ResultProtocolError.
        QCOMPARE(engine.manager->protocol.lastHttpStatus, 550);
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
    }
};

QTEST_GUILESS_MAIN(TestSyncManager)
#include "tst_syncmanager.moc"
