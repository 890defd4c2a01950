/*
 * Exercises SyncStartup, which signs in, starts, restarts and stops the sync thread and unlinks
 * this PC, against the fixture's fake service and a fake sync thread. Tests drive it through
 * start, restart, stop, unsync and the thread's signals. They then check its state, the starts and
 * probes the fixture records as scheduled, the calls the service received, the log, and the files
 * left on disk. RealSyncThreads swaps in the real thread for one scope. FileSystem instances such
 * as HungFolder and ChangeAfterLook hold or change a path during a look, which tests the work done
 * off the GUI thread. Every test gets a fresh SyncStartup from init, and cleanup destroys it
 * before the fixture tears the PC down.
 */
#include "StartupFixture.h"

#include "app/FolderWalk.h"
#include "app/SyncHashChecker.h"
#include "app/UnlinkRemoval.h"

#include "data/SyncItem.h"
#include "support/EngineDatabase.h"
#include "support/GuiHoldBreaker.h"
#include "support/HungFolder.h"
#include "support/RecordingProgram.h"
#include "support/ScratchFiles.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <climits>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Listens on a port the system picks, only to learn a free number. The server closes when it goes
// out of scope, so nothing listens at the returned host:port, which makes a server that never
// answers.
QString closedPortHost()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("127.0.0.1:%1").arg(probe.serverPort()); // closed again on return
}

// The real sync thread and engine, for as long as it lives.
struct RealSyncThreads {
    // A null factory selects the real sync thread. The destructor restores the fake factory, so
    // tests after a failed one still get fakes.
    RealSyncThreads() { SyncThread::setFactory(nullptr); }
    ~RealSyncThreads() { SyncThread::setFactory([] { return new FakeSyncThread; }); }
};

// Changes what stands at one path the moment the removal has first looked
// at it or opened it: the user's move and link, made while the removal is
// between its look and what it does after.
class ChangeAfterLook : public FileSystem {
public:
    ChangeAfterLook(const QString& path, std::function<void()> change) : path(path), change(std::move(change)) {}
    // Atomic because the removal may look at the path from a thread other than the one that reads
    // this flag.
    std::atomic<bool> changed{false};

protected:
    int lookAt(const QByteArray& native, struct stat* st, bool follow) override
    {
        // The real look runs first, so the caller gets what stood at the path before the change.
        // Its return value is passed back unchanged.
        const int error = FileSystem::lookAt(native, st, follow);
        after(QFile::decodeName(native));
        return error;
    }

public:
    int openFolderIn(int folder, const QByteArray& name, const QString& at) override
    {
        return opened(at, FileSystem::openFolderIn(folder, name, at));
    }
    int openFileIn(int folder, const QByteArray& name, const QString& at) override
    {
        return opened(at, FileSystem::openFileIn(folder, name, at));
    }

private:
    void after(const QString& at)
    {
        // exchange() lets the change run once, on the first look or open of exactly this path,
        // even if two threads reach it together.
        if (at == path && !changed.exchange(true))
            change();
    }
    // An open's result, its errno kept across the change.
    int opened(const QString& at, int fd)
    {
        // The change renames, makes links and copies files, which can overwrite errno. The caller
        // of a failed open reads errno afterwards, so it is saved and put back.
        const int error = errno;
        after(at);
        errno = error;
        return fd;
    }
    const QString path;
    const std::function<void()> change;
};

SyncResult resultWithCode(int code)
{
    SyncResult result;
    result.setCode(code);
    return result;
}

} // namespace

class TestSyncStartup : public QObject, StartupFixture {
    Q_OBJECT
    std::unique_ptr<SyncStartup> startup;

    // Signed in and syncing with a fake thread.
    void startSyncing()
    {
        // Ends with state StateSynced and exactly one fake thread alive. Most later tests start
        // from here.
        startup->start();
        QCOMPARE(startup->state(), int(SyncStartup::StateSynced));
        QCOMPARE(FakeSyncThread::live, 1);
    }

private slots:
    void initTestCase() { startFixture(); }
    void cleanupTestCase() { endFixture(); }
    void init()
    {
        setUpPc();
        startup = std::make_unique<SyncStartup>();
    }
    void cleanup()
    {
        startup.reset();
        tearDownPc();
    }

    // situation chooses what to change before start(). state is the expected value of state(),
    // page is the single wizard call traced, and retryMs is the single scheduled start, as the
    // column comments say.
    void startRouting_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("page"); // what the wizard shows; empty: nothing
        QTest::addColumn<qint64>("retryMs"); // the scheduled start; -1: none
        QTest::newRow("not set up") << "not set up" << 0 << "SyncWizardBaseDialog::showWizard" << qint64(-1);
        QTest::newRow("no saved login") << "no saved login" << 2 << "SyncWizardBaseDialog::showLogin tester"
                                        << qint64(-1);
        QTest::newRow("unknown id (404)") << "unknown id" << 2 << "SyncWizardBaseDialog::showLogin tester"
                                          << qint64(-1);
        QTest::newRow("wrong password (405)") << "wrong password" << 2
                                              << "SyncWizardBaseDialog::showLogin tester" << qint64(-1);
        // A login answer of 203 shows no wizard and schedules one start 60000 ms ahead.
        QTest::newRow("login service down (203)") << "login service down" << 3 << "" << qint64(60000);
        QTest::newRow("signed in") << "signed in" << 6 << "" << qint64(-1);
    }
    void startRouting()
    {
        QFETCH(QString, situation);
        QFETCH(int, state);
        QFETCH(QString, page);
        QFETCH(qint64, retryMs);
        // The account is read first and written back for every situation, including those that
        // change only a setting.
        CloudModel::AccountInfo info = drive().account(me);
        if (situation == "not set up") {
            setting("SyncState", "false");
        } else if (situation == "no saved login") {
            QVERIFY(dropSavedPassword());
        } else if (situation == "unknown id") {
            setting("VelkoId", "stranger");
        } else if (situation == "wrong password") {
            info.password = "changed";
        } else if (situation == "login service down") {
            info.loginCode = 203;
        }
        drive().setAccount(me, info);
        QSignalSpy auth(startup.get(), &SyncStartup::authRequest);

        startup->start();
        QCOMPARE(startup->state(), state);
        // authRequest fires once, and only in the rows that end in state 2.
        QCOMPARE(auth.size(), state == 2 ? 1 : 0);
        const QStringList pages = trace().filter("SyncWizardBaseDialog::");
        QCOMPARE(pages, page.isEmpty() ? QStringList() : QStringList{page});
        // Only state 6 leaves a live thread and the hourly check running, and only then are the
        // daily log click and the one host lookup expected.
        QCOMPARE(FakeSyncThread::live, state == 6 ? 1 : 0);
        QCOMPARE(startup->hourlyCheckRunning(), state == 6);
        QCOMPARE(scheduledStarts(), retryMs < 0 ? QList<qint64>() : QList<qint64>{retryMs});
        QCOMPARE(startup->pendingStartMs() >= 0, retryMs >= 0);
        if (state == 6) {
            QVERIFY(trace().contains("SorvexLog::clickOncePerDay TimeUserLog user DAV"));
            QCOMPARE(callsTo("info/host"), 1);
        }
        // Where a retry was scheduled, the login is made to succeed, and the scheduled start must
        // then reach StateSynced on its own.
        if (retryMs >= 0) {
            info.loginCode = 200;
            drive().setAccount(me, info);
            QTRY_COMPARE(startup->state(), int(SyncStartup::StateSynced));
            QCOMPARE(FakeSyncThread::live, 1);
        }
    }

    void hostPrefixNamesTheApiHost()
    {
        service->setHostPrefix("u7");
        startSyncing();
        // serverHost is the prefix, a dot and the service host. With an empty prefix it is the
        // bare host, so a second start clears what the first one set.
        QCOMPARE(SyncProtocol::hostPrefix, QString("u7"));
        QCOMPARE(SyncProtocol::serverHost, "u7." + service->host());
        service->setHostPrefix("");
        startSyncing();
        QCOMPARE(SyncProtocol::hostPrefix, QString());
        QCOMPARE(SyncProtocol::serverHost, service->host());
    }

    void withoutNetworkProbesBackOffUntilAnswered()
    {
        const QString closed = closedPortHost();
        setting("LoginServer", closed);
        setting("WebServer", closed);
        // Both servers point at the closed port, so start() stops in StateNoNetwork. Probes are
        // spaced 3000 ms and doubling up to 96000 ms, which then repeats: 3000, 6000, 12000,
        // 24000, 48000, 96000, 96000. No thread is made and the probe endpoint gets nothing while
        // unreachable.
        startup->start();
        QCOMPARE(startup->state(), int(SyncStartup::StateNoNetwork));
        QTRY_VERIFY(probes().size() >= 7);
        QCOMPARE(probes().mid(0, 7), (QList<qint64>{3000, 6000, 12000, 24000, 48000, 96000, 96000}));
        QCOMPARE(FakeSyncThread::made, 0);
        QCOMPARE(callsTo("probe"), 0);

        // With the live host restored, the next probe reaches the service. Exactly one probe
        // request arrives, and it must carry the app's User-Agent header.
        setting("LoginServer", service->host());
        setting("WebServer", service->host());
        QTRY_COMPARE_WITH_TIMEOUT(startup->state(), int(SyncStartup::StateSynced), OutcomeWaitMs);
        QCOMPARE(FakeSyncThread::live, 1);
        const QList<ServiceRequest> probe = requestsTo("probe");
        QCOMPARE(probe.size(), 1);
        bool agent = false;
        for (const auto& header : probe.first().headers)
            agent = agent || (header.first.compare("User-Agent", Qt::CaseInsensitive) == 0
                              && header.second == "Nimbrel/1.0.0.105");
        QVERIFY(agent);
    }

    // code is the pass result the fake thread reports. state, threads and restartMs are what
    // SyncStartup should show once it has acted on it.
    void passResults_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("threads");
        QTest::addColumn<qint64>("restartMs");
        QTest::newRow("0 ok") << 0 << 6 << 1 << qint64(-1);
        // Code 1 drops the thread and starts probing at 3000 ms, as the probe comparison below
        // expects.
        QTest::newRow("1 network") << 1 << 4 << 0 << qint64(-1);
        for (int code : {2, 6, 7, 8})
            QTest::addRow("%d failed", code) << code << 7 << 1 << qint64(-1);
        // Code 11 drops the thread and schedules a fresh start 3000 ms later.
        QTest::newRow("11 unauthorized") << 11 << 3 << 0 << qint64(3000);
        // A full pass follows at once.
        QTest::newRow("15 full pass next") << 15 << 5 << 1 << qint64(-1);
        // The thread retries these itself; meanwhile nothing runs.
        for (int code : {3, 4, 5, 9, 10, 12, 13, 42})
            QTest::addRow("%d failed, left to the thread", code) << code << 7 << 1 << qint64(-1);
    }
    void passResults()
    {
        QFETCH(int, code);
        QFETCH(int, state);
        QFETCH(int, threads);
        QFETCH(qint64, restartMs);
        SyncStartup::setTimeScale(1);
        startSyncing();
        emit FakeSyncThread::last->syncing();
        QTRY_COMPARE(startup->state(), int(SyncStartup::StateSyncing));
        int stateWhenPassedOn = -1;
        // Records state() at the moment syncResult is emitted. StateSyncing is expected there, so
        // the result is passed on before SyncStartup changes state.
        connect(startup.get(), &SyncStartup::syncResult, this, [&] { stateWhenPassedOn = startup->state(); });
        capture->clear();

        emit FakeSyncThread::last->synced(resultWithCode(code));
        QTRY_COMPARE(stateWhenPassedOn, int(SyncStartup::StateSyncing)); // passed on before it acts
        QCOMPARE(startup->state(), state);
        QCOMPARE(FakeSyncThread::live, threads);
        QCOMPARE(scheduledStarts(), restartMs < 0 ? QList<qint64>() : QList<qint64>{restartMs});
        QCOMPARE(probes(), code == 1 ? QList<qint64>{3000} : QList<qint64>());
    }

    void guardsOfPendingStates()
    {
        SyncStartup::setTimeScale(1);
        startSyncing();
        // While a 600000 ms restart is pending, results 1, 3 and 11, a service-unavailable notice
        // and a shorter restart all leave it pending with the one original start.
        startup->restart(600000);
        QCOMPARE(startup->state(), int(SyncStartup::StateRestartPending));
        for (int code : {1, 3, 11})
            startup->synced(resultWithCode(code));
        startup->onServiceUnavailable(QDateTime(), QDateTime(), QString());
        startup->restart(1000);
        QCOMPARE(startup->state(), int(SyncStartup::StateRestartPending));
        QCOMPARE(scheduledStarts(), QList<qint64>{600000});

        // syncing() announces state 5 every time, but never leaves state 4.
        QSignalSpy changes(startup.get(), &SyncStartup::syncStateChanged);
        startup->syncing();
        startup->syncing();
        startup->setState(5);
        // Two signals in all, from the two syncing() calls; setState(5) adds none.
        QCOMPARE(changes.size(), 2);
        // After waitForNetwork, a syncing() call leaves the state at StateNoNetwork.
        startup->waitForNetwork();
        startup->syncing();
        QCOMPARE(startup->state(), int(SyncStartup::StateNoNetwork));
        startup->stop();
    }

    // Codes sent as initFailed: 9 and 10 unlink this PC, 11 retries after 3000 ms, 12 asks for a
    // login, and 3 retries after 10000 ms.
    void startFailures_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("state");
        QTest::addColumn<qint64>("restartMs");
        QTest::newRow("9 database") << 9 << 0 << qint64(-1);
        QTest::newRow("10 device gone") << 10 << 0 << qint64(-1);
        QTest::newRow("11 unauthorized") << 11 << 3 << qint64(3000);
        QTest::newRow("12 login required") << 12 << 1 << qint64(-1);
        QTest::newRow("3 other") << 3 << 3 << qint64(10000);
    }
    void startFailures()
    {
        QFETCH(int, code);
        QFETCH(int, state);
        QFETCH(qint64, restartMs);
        SyncStartup::setTimeScale(1);
        startSyncing();
        QSignalSpy unsyncRequests(startup.get(), &SyncStartup::unsyncRequest);
        QSignalSpy auth(startup.get(), &SyncStartup::authRequest);
        capture->clear();
        clearTrace();

        // Each row ends with no live thread. Only code 10 asks for an unsync, and only code 12
        // asks for a login and shows the login page.
        emit FakeSyncThread::last->initFailed(code);
        QTRY_COMPARE(startup->state(), state);
        QCOMPARE(FakeSyncThread::live, 0);
        QCOMPARE(scheduledStarts(), restartMs < 0 ? QList<qint64>() : QList<qint64>{restartMs});
        QCOMPARE(unsyncRequests.size(), code == 10 ? 1 : 0);
        QCOMPARE(auth.size(), code == 12 ? 1 : 0);
        QCOMPARE(trace().contains("SyncWizardBaseDialog::showLogin tester"), code == 12);

        // Unlinking (codes 9 and 10) sets SyncState to false and marks the service's device N with
        // one device/update call. The user row and the device name stay in every row.
        const bool unlinked = code == 9 || code == 10;
        QString disk, sync, history, status, path;
        QVERIFY(LocalDatabase::instance()->getUser("tester", disk, sync, history, status, path));
        QCOMPARE(setting("SyncState"), unlinked ? QString("false") : QString("true"));
        // The server's word never deletes the user's files.
        QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
        const auto device = drive().device(me, deviceId);
        QVERIFY(device);
        QCOMPARE(device->status, unlinked ? QString("N") : QString("Y"));
        QCOMPARE(device->name, QString("Desk PC"));
        QCOMPARE(callsTo("device/update"), unlinked ? 1 : 0);
    }

    void aDeviceAlreadyUnlinkedIsNotUpdated()
    {
        // The device is already recorded on the service as not linked. unsync looks it up once and
        // sends no update, yet still clears the session's user id and the stored id.
        drive().updateDevice(me, CloudModel::Device{deviceId, "Desk PC", "W", "n"});
        startup->unsync(false);
        QCOMPARE(callsTo("device/info"), 1);
        QCOMPARE(callsTo("device/update"), 0);
        QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));
        QCOMPARE(VelkoSession::instance()->userId, QString());
        QCOMPARE(setting("VelkoId"), QString());
        // Nothing to look up without a user: still unlinked.
        startup->unsync(true);
        QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));
        QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
    }

    void removalGuard_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("removable");
        // mayRemoveSyncFolder is expected to refuse an empty or relative path, the root, home
        // however it is written, anything above home and a system path. It is expected to accept a
        // folder below the test temp directory or below home.
        const QString home = QDir::homePath();
        QTest::newRow("empty: the working folder") << "" << false;
        QTest::newRow("relative") << "a/b" << false;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("home") << home << false;
        // "sub/.." resolves back to home, so the check has to normalise the path before comparing.
        QTest::newRow("home, untidy") << home + "/sub/../" << false;
        QTest::newRow("above home") << QFileInfo(home).absolutePath() << false;
        QTest::newRow("system folder") << "/usr/x" << false;
        QTest::newRow("a real sync folder") << testTempDir() + "/guarded" << true;
        QTest::newRow("a folder in home") << home + "/Nimbrel" << true;
    }
    void removalGuard()
    {
        QFETCH(QString, path);
        QFETCH(bool, removable);
        QCOMPARE(SyncStartup::mayRemoveSyncFolder(path), removable);
    }

    void unlinkingWithClearRemovesOnlyAGuardedFolder()
    {
        // The home folder as the stored sync folder: refused.
        QVERIFY(writeFile(QDir::homePath() + "/keep.txt", "mine"));
        // Stores home as the sync folder. unsync(true) must log the refusal and keep home's file,
        // and the state still ends not set up.
        QVERIFY(LocalDatabase::instance()->setUserPath(diskId(), QDir::homePath()));
        startup->unsync(true);
        QTRY_VERIFY(capture->contains("unsync: refused to remove " + QDir::homePath()));
        QVERIFY(QFile::exists(QDir::homePath() + "/keep.txt"));
        QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));

        // A real sync folder: removed with its synced content.
        QVERIFY(signIn());
        // Signed in again with the real sync folder and a synced row, the next unsync(true)
        // removes the folder.
        QVERIFY(LocalDatabase::instance()->addUser(diskId(), "tester", deviceId, syncRoot));
        QVERIFY(recordSynced("/notes.txt"));
        startup->unsync(true);
        // The removal runs beside the GUI thread, which a held look must not hold.
        QTRY_VERIFY(!QFileInfo::exists(syncRoot));
    }

    void maintenance_data()
    {
        // endInSeconds places the maintenance end relative to now. minimumMs is the earliest start
        // expected: 1000 for an end already past, otherwise the time left in ms.
        QTest::addColumn<qint64>("endInSeconds"); // from now
        QTest::addColumn<qint64>("minimumMs");
        QTest::newRow("ended") << qint64(-3600) << qint64(1000);
        QTest::newRow("two hours ahead") << qint64(7200) << qint64(7200) * 1000;
        QTest::newRow("40 days ahead") << qint64(40) * 86400 << qint64(40) * 86400 * 1000;
    }
    void maintenance()
    {
        QFETCH(qint64, endInSeconds);
        QFETCH(qint64, minimumMs);
        SyncStartup::setTimeScale(1);
        startSyncing();
        QSignalSpy announced(startup.get(), &SyncStartup::serviceUnavailable);
        capture->clear();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        emit FakeSyncThread::last->serviceUnavailable(now.addSecs(-60), now.addSecs(endInSeconds),
                                                      "https://127.0.0.1/notice");
        QTRY_COMPARE(startup->state(), int(SyncStartup::StateRestartPending));
        QCOMPARE(announced.size(), 1);
        QCOMPARE(FakeSyncThread::live, 0);
        const QList<qint64> starts = scheduledStarts();
        QCOMPARE(starts.size(), 1);
        // One to 3600 random seconds on top; a second of slack for the clock.
        QVERIFY2(starts.first() >= minimumMs - 1000 && starts.first() <= minimumMs + 3600 * 1000,
                 qPrintable(QString::number(starts.first())));
        // The stored start time may lag behind the recorded value by no more than 5000 ms.
        QVERIFY(startup->pendingStartMs() > starts.first() - 5000);
        // Firing early (the timer's longest wait) arms it again, starting nothing.
        QVERIFY(QMetaObject::invokeMethod(startup.get(), "startTimerFired"));
        QCOMPARE(startup->state(), int(SyncStartup::StateRestartPending));
        QCOMPARE(FakeSyncThread::made, 1);
        // The timer is armed for no longer than the time left, capped at INT_MAX because QTimer
        // takes an int of milliseconds. For 40 days that is 3456000000 ms, above 2147483647, so
        // the cap itself is expected; the same holds past 30 days.
        QVERIFY(startup->pendingStartTimerMs() <= int(qMin<qint64>(starts.first(), INT_MAX)));
        QVERIFY(startup->pendingStartTimerMs() > 0);
        if (endInSeconds > 30 * 86400)
            QCOMPARE(startup->pendingStartTimerMs(), INT_MAX);
        startup->stop();
        // A stop clears the pending start to -1.
        QCOMPARE(startup->pendingStartMs(), qint64(-1));
    }

    void aStopCancelsThePendingStart()
    {
        startSyncing();
        // Waiting 300 ms passes the 200 ms start. The state staying stopped, with still one thread
        // made, shows that stop() cancelled it.
        startup->restart(200000); // 200 ms at the test's time scale
        QVERIFY(startup->pendingStartMs() >= 0);
        startup->stop();
        QTest::qWait(300);
        QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
        QCOMPARE(FakeSyncThread::made, 1);
    }

    // A sync thread that a stop() left running (a pass held in a look): no
    // second one starts beside it, and unlinking's rows wait for its end;
    // both follow once it has ended.
    void aSyncThreadLeftRunning_data()
    {
        QTest::addColumn<bool>("unlink");
        QTest::newRow("restart") << false;
        QTest::newRow("unlink") << true;
    }
    void aSyncThreadLeftRunning()
    {
        QFETCH(bool, unlink);
        QSemaphore gate;
        // With hold set, the fake's thread blocks on the semaphore and outlives stop(). The guard
        // frees it on any exit and waits for at most one live thread, so later tests never inherit
        // a held one.
        FakeSyncThread::hold = &gate;
        const auto released = qScopeGuard([&gate] {
            FakeSyncThread::hold = nullptr;
            gate.release();
            QTRY_VERIFY_WITH_TIMEOUT(FakeSyncThread::live <= 1, OutcomeWaitMs);
        });
        startSyncing();
        QVERIFY(LocalDatabase::instance()->saveItem(diskId(), engine::fileItem("F1", "R", "/notes.txt")));
        // True while the row for "/notes.txt" still exists; unlinking's deletion of rows is what
        // this watches.
        const auto linked = [this] {
            SyncItem item;
            return LocalDatabase::instance()->getItemByPath(diskId(), "/notes.txt", false, item);
        };
        if (unlink) {
            startup->unsync(false);
            QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));
        } else {
            startup->restart(1000); // 1 ms at the test's time scale
            QTRY_VERIFY(capture->contains(
                "SyncStartup: the last sync thread is still ending; starting once it has ended"));
            // Held by what holds the pass: told as syncing, as the pass was.
            QCOMPARE(startup->state(), int(SyncStartup::StateSyncing));
        }
        // A 100 ms pause shows that nothing moves while the thread is held: one thread made and
        // alive, and the row still there.
        QTest::qWait(100);
        QCOMPARE(FakeSyncThread::made, 1);
        QCOMPARE(FakeSyncThread::live, 1);
        QCOMPARE(linked(), true);

        // Releasing the gate ends the old thread. Only then does unlinking delete the rows, or the
        // restart make its second thread.
        FakeSyncThread::hold = nullptr;
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(capture->contains("SyncStartup: the sync thread left running has ended"),
                                 OutcomeWaitMs);
        if (unlink) {
            QCOMPARE(linked(), false);
            QCOMPARE(FakeSyncThread::live, 0);
        } else {
            // The new thread reports StateSyncing until its first pass reports code 0.
            QTRY_COMPARE(FakeSyncThread::made, 2);
            QCOMPARE(FakeSyncThread::live, 1);
            // Not synced until a pass of the new thread says so.
            QCOMPARE(startup->state(), int(SyncStartup::StateSyncing));
            emit FakeSyncThread::last->synced(resultWithCode(0));
            QTRY_COMPARE(startup->state(), int(SyncStartup::StateSynced));
        }
    }

    // A mount inside the sync folder stops answering once a pass has
    // settled: unlinking sends the service's part and returns, whether it
    // deletes the folder or not (the redraw and the removal each held on a
    // thread of their own); the rows go at once and the folder's part once
    // the look returns; a start meanwhile waits for the removal.
    void unlinkingWithAHeldFolder_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("the folder kept") << false;
        QTest::newRow("the folder deleted") << true;
    }
    void unlinkingWithAHeldFolder()
    {
        QFETCH(bool, clear);
        QVERIFY(QDir().mkpath(syncRoot + "/hung"));
        QVERIFY(writeFile(syncRoot + "/hung/deep.txt", "behind the mount"));
        QSignalSpy results(startup.get(), &SyncStartup::syncResult);
        {
            // A real pass inside this scope uploads "/hung/deep.txt" before anything is held. The
            // scope then puts the fake factory back.
            const RealSyncThreads real;
            startup->start();
            QVERIFY(results.wait(OutcomeWaitMs));
        }
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QVERIFY(!drive().idAt(me, "/hung/deep.txt").isEmpty());
        HungFolder hung(syncRoot + "/hung");
        FileSystem::setInstance(&hung);
        // Declared after hung, so it runs before hung is destroyed. It releases every held look
        // and waits for all walks and hash checkers to end before the default FileSystem returns,
        // so no thread is left using the HungFolder.
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running() + SyncHashChecker::walking(), 0, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });
        // The update count before unsync, so exactly one more update call can be checked.
        const int updates = callsTo("device/update");

        // unsync returns while the folder is held: the state is not set up, one device update has
        // been sent and the rows are already gone.
        startup->unsync(clear);
        QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));
        QCOMPARE(callsTo("device/update"), updates + 1);
        SyncItem item;
        QVERIFY(!LocalDatabase::instance()->getItemByPath(diskId(), "/notes.txt", false, item));
        // Held on threads of their own: the redraw and the folder's icon, or
        // the removal.
        QTRY_VERIFY_WITH_TIMEOUT(hung.held() >= 1, OutcomeWaitMs);
        QVERIFY(FolderWalk::running() >= 1);
        if (clear) {
            // With clear, the held removal has not yet touched "/hung/deep.txt". A start now is
            // deferred to StateRestartPending and logged, and shows no wizard yet.
            QVERIFY(QFile::exists(syncRoot + "/hung/deep.txt"));
            startup->start();
            QCOMPARE(startup->state(), int(SyncStartup::StateRestartPending));
            QVERIFY(capture->contains(
                "SyncStartup: unlinking's work on the folder still runs; starting once it has ended"));
            QVERIFY(!trace().contains("SyncWizardBaseDialog::showWizard"));
        }

        hung.release();
        // Once released, every walk ends. With clear, the folder goes and the waiting start then
        // shows the wizard, because the PC is no longer set up; without clear, every file stays.
        QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running(), 0, OutcomeWaitMs);
        if (clear) {
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(syncRoot), OutcomeWaitMs);
            // The start that waited: this PC is no longer set up.
            QTRY_VERIFY(trace().contains("SyncWizardBaseDialog::showWizard"));
            QCOMPARE(startup->state(), int(SyncStartup::StateNotSetUp));
        } else {
            QCOMPARE(readFile(syncRoot + "/hung/deep.txt"), QByteArray("behind the mount"));
            QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
        }
    }

    // The folder set up again at once, as the wizard does, while unlinking's
    // removal of it is held in a look: the removal takes only what the sync
    // held, never what the user puts in meanwhile nor the folder the new
    // set-up chose, and the new start's first pass syncs the folder.
    void aNewSetUpWhileTheRemovalIsHeld_data()
    {
        QTest::addColumn<bool>("putIn");
        QTest::newRow("a file put in meanwhile") << true;
        QTest::newRow("nothing put in") << false;
    }
    void aNewSetUpWhileTheRemovalIsHeld()
    {
        QFETCH(bool, putIn);
        QVERIFY(QDir().mkpath(syncRoot + "/hung"));
        QVERIFY(writeFile(syncRoot + "/hung/deep.txt", "behind the mount"));
        const RealSyncThreads real;
        QSignalSpy results(startup.get(), &SyncStartup::syncResult);
        startup->start();
        QVERIFY(results.wait(OutcomeWaitMs));
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QVERIFY(!drive().idAt(me, "/hung/deep.txt").isEmpty());
        HungFolder hung(syncRoot + "/hung");
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            // Besides releasing, this stops the real thread without waiting, so the walks it
            // started can end before FileSystem is restored.
            startup->stop(false);
            QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running() + SyncHashChecker::walking(), 0, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });

        startup->unsync(true);
        QTRY_VERIFY_WITH_TIMEOUT(hung.held() >= 1, OutcomeWaitMs);
        // folderWork counts unlinking's work on the folder still in progress; it must be above
        // zero while the look is held.
        QVERIFY(startup->folderWork() > 0);
        // The wizard's completion on the same folder: the device and the
        // login recorded, the folder claimed before it is looked at, found
        // there, and syncing started.
        QVERIFY(signIn());
        VelkoSession::instance()->saveLogin("tester", "secret");
        QVERIFY(drive().updateDevice(me, CloudModel::Device{deviceId, "Desk PC", "W", "Y"}));
        QVERIFY(LocalDatabase::instance()->addUser(diskId(), "tester", deviceId, syncRoot));
        UnlinkRemoval::claim(syncRoot);
        QVERIFY(QFileInfo(syncRoot).isDir());
        setting("SyncState", "true");
        results.clear();
        // Told as syncing from here, and synced only once the first pass
        // has said so.
        QList<int> statesBeforeResult;
        // Records each state announced before the first result, to show that neither StateSynced
        // nor StateRestartPending is reported early.
        connect(startup.get(), &SyncStartup::syncStateChanged, this, [&](int state) {
            if (results.isEmpty())
                statesBeforeResult << state;
        });
        startup->start();
        QCOMPARE(startup->state(), int(SyncStartup::StateSyncing));
        if (putIn)
            QVERIFY(writeFile(syncRoot + "/mine.txt", "put in after the unlink"));

        // After release the removal ends, and the first pass of the new thread succeeds. The
        // folder, its held file and any file put in meanwhile all stay, and the new file is
        // uploaded.
        hung.release();
        QVERIFY(results.wait(OutcomeWaitMs));
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QVERIFY2(!statesBeforeResult.contains(SyncStartup::StateSynced),
                 qPrintable(QDebug::toString(statesBeforeResult)));
        QVERIFY(!statesBeforeResult.contains(SyncStartup::StateRestartPending));
        QCOMPARE(startup->state(), int(SyncStartup::StateSynced));
        QVERIFY(QFileInfo(syncRoot).isDir());
        QCOMPARE(readFile(syncRoot + "/hung/deep.txt"), QByteArray("behind the mount"));
        if (putIn) {
            QCOMPARE(readFile(syncRoot + "/mine.txt"), QByteArray("put in after the unlink"));
            QVERIFY(!drive().idAt(me, "/mine.txt").isEmpty());
        }
    }

    // What the removal takes is what the rows prove synced: a file whose
    // bytes changed since, by size, time or content alone, and a file
    // without a row stay with their folders.
    void theRemovalTakesOnlyWhatTheRowsProve()
    {
        QVERIFY(QDir().mkpath(syncRoot + "/Docs/Deep"));
        QVERIFY(QDir().mkpath(syncRoot + "/Gone/Deeper"));
        // Every file starts as the same 12 bytes and gets a synced row, as do "/notes.txt" and the
        // four folders.
        for (const char* name : {"/same.txt", "/grown.txt", "/touched.txt", "/swapped.txt", "/Gone/a.txt",
                                 "/Gone/Deeper/b.txt", "/Docs/Deep/c.txt"})
            QVERIFY(writeFile(syncRoot + name, "synced bytes"));
        QList<SyncItem> folders;
        for (const char* name : {"/same.txt", "/grown.txt", "/touched.txt", "/swapped.txt", "/Gone/a.txt",
                                 "/Gone/Deeper/b.txt", "/Docs/Deep/c.txt", "/notes.txt"})
            QVERIFY(recordSynced(name));
        for (const char* name : {"/Gone", "/Gone/Deeper", "/Docs", "/Docs/Deep"}) {
            const SyncItem folder(QFileInfo(name).fileName(), true, QString(), QString("row-") + name, QString(), 0,
                                  ShareNone, QString(), StatusSynced, QDateTime(), QString(), name);
            QVERIFY(LocalDatabase::instance()->saveItem(diskId(), folder));
        }
        // The time stamp comes from a file not yet rewritten. grown changes size. touched keeps
        // its bytes but moves its time back 60 s. swapped keeps its time and its 12-byte size
        // ("other  bytes" has two spaces) but changes its content.
        const QDateTime stamp = QFileInfo(syncRoot + "/swapped.txt").lastModified();
        QVERIFY(writeFile(syncRoot + "/grown.txt", "synced bytes and more"));
        QVERIFY(writeFile(syncRoot + "/touched.txt", "synced bytes"));
        QFile touched(syncRoot + "/touched.txt");
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(stamp.addSecs(-60), QFileDevice::FileModificationTime));
        touched.close();
        QVERIFY(writeFile(syncRoot + "/swapped.txt", "other  bytes"));
        QFile swapped(syncRoot + "/swapped.txt");
        QVERIFY(swapped.open(QIODevice::ReadWrite));
        QVERIFY(swapped.setFileTime(stamp, QFileDevice::FileModificationTime));
        swapped.close();
        QVERIFY(writeFile(syncRoot + "/Docs/mine.txt", "never synced"));

        startup->unsync(true);
        QTRY_COMPARE_WITH_TIMEOUT(startup->folderWork(), 0, OutcomeWaitMs);
        // Removed: the rows' unchanged files, "/Gone" with its whole subtree, and "/Docs/Deep".
        // "/Docs" stays for the never-synced "mine.txt".
        for (const char* name : {"/same.txt", "/notes.txt", "/Gone", "/Docs/Deep"})
            QVERIFY2(!QFileInfo::exists(syncRoot + name), name);
        QCOMPARE(readFile(syncRoot + "/grown.txt"), QByteArray("synced bytes and more"));
        QCOMPARE(readFile(syncRoot + "/touched.txt"), QByteArray("synced bytes"));
        QCOMPARE(readFile(syncRoot + "/swapped.txt"), QByteArray("other  bytes"));
        QCOMPARE(readFile(syncRoot + "/Docs/mine.txt"), QByteArray("never synced"));
        QVERIFY(capture->contains("unsync: kept 3 entries the rows do not prove synced in " + syncRoot));
    }

    // The removal never reaches outside the sync folder: a synced folder the
    // user moved out and replaced by a link, or by another folder, once the
    // removal has looked at it, and a synced file replaced by a link to it
    // moved out, keep what they lead to; a synced file that is also a name
    // outside (a hard link) stays, as its bytes are not the sync's alone.
    void theRemovalNeverReachesOutside_data()
    {
        QTest::addColumn<QString>("synced"); // the synced entry changed
        QTest::addColumn<QString>("change");
        QTest::newRow("a folder replaced by a link after its look") << "/Docs" << "link";
        QTest::newRow("a folder replaced by another after its look") << "/Docs" << "other folder";
        QTest::newRow("a file replaced by a link after its look") << "/a.txt" << "link";
        QTest::newRow("a file that is a hard link to one outside") << "/a.txt" << "hard link";
    }
    void theRemovalNeverReachesOutside()
    {
        QFETCH(QString, synced);
        QFETCH(QString, change);
        // A sibling directory outside the sync folder, which receives the moved entry.
        const QString outside = syncRoot + "-keep";
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QDir().mkpath(syncRoot + "/Docs"));
        for (const char* name : {"/Docs/a.txt", "/a.txt", "/same.txt"}) {
            QVERIFY(writeFile(syncRoot + name, "synced bytes"));
            QVERIFY(recordSynced(name));
        }
        const SyncItem docs("Docs", true, QString(), "row-/Docs", QString(), 0, ShareNone, QString(), StatusSynced,
                            QDateTime(), QString(), "/Docs");
        QVERIFY(LocalDatabase::instance()->saveItem(diskId(), docs));
        const QString place = syncRoot + synced;
        const QString moved = outside + synced;
        // For "/Docs" the file checked afterwards is "/a.txt" below it; for "/a.txt" it is the
        // path itself.
        const QString file = synced == "/Docs" ? "/a.txt" : QString(); // below the moved place
        if (change == "hard link")
            QCOMPARE(::link(QFile::encodeName(place).constData(), QFile::encodeName(moved).constData()), 0);
        ChangeAfterLook user(place, [&] {
            if (change == "hard link")
                return;
            QDir().rename(place, moved);
            if (change == "link") {
                QFile::link(moved, place);
            } else {
                // The same bytes and time as the synced file, in a folder
                // the removal never looked at (another volume mounted there).
                QDir().mkpath(place);
                QFile::copy(moved + file, place + file);
                QFile copy(place + file);
                copy.open(QIODevice::ReadWrite);
                copy.setFileTime(QFileInfo(moved + file).lastModified(), QFileDevice::FileModificationTime);
            }
        });
        FileSystem::setInstance(&user);
        const auto restore = qScopeGuard([] { FileSystem::setInstance(nullptr); });

        startup->unsync(true);
        QTRY_COMPARE_WITH_TIMEOUT(startup->folderWork(), 0, OutcomeWaitMs);
        // Each row except the hard link expects the change to have fired during the removal.
        QVERIFY(change == "hard link" || user.changed);
        // The unchanged "/same.txt" is removed in every row, while what was moved or linked
        // outside keeps its bytes.
        QVERIFY(!QFileInfo::exists(syncRoot + "/same.txt"));
        QCOMPARE(readFile(moved + file), QByteArray("synced bytes"));
        // The link is left pointing outside, and a replacement folder's copied file keeps its
        // bytes.
        if (change == "link")
            QCOMPARE(QFileInfo(place).symLinkTarget(), moved);
        else
            QCOMPARE(readFile(place + file), QByteArray("synced bytes"));
    }

    // Rows that cannot be read prove nothing: the folder keeps all it holds.
    void aRemovalWhoseRowsCannotBeReadTakesNothing()
    {
        QVERIFY(recordSynced("/notes.txt"));
        // Fails only the SELECT that reads this disk's file rows; every other statement runs.
        LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
            return sql.startsWith(QLatin1String("SELECT")) && sql.endsWith(QLatin1String("FROM DISKFILE WHERE DISKID=?"));
        });
        const auto unhook = qScopeGuard([] { LocalDatabase::setFailHook(nullptr); });
        startup->unsync(true);
        QTRY_COMPARE_WITH_TIMEOUT(startup->folderWork(), 0, OutcomeWaitMs);
        // "only here" is the fixture's content of "/notes.txt", which the failed read leaves in
        // place.
        QCOMPARE(readFile(syncRoot + "/notes.txt"), QByteArray("only here"));
        QVERIFY(capture->contains("unsync: the rows could not be read: the folder's content stays " + syncRoot));
    }

    // A start whose set-up is held in a look (a mount inside the folder that
    // does not answer the watcher's listing): within seconds it tells that it
    // is syncing, not the synced set at login; once the look returns, the
    // first pass syncs all and tells so.
    void aStartWhoseSetUpIsHeld()
    {
        QVERIFY(QDir().mkpath(syncRoot + "/hung"));
        QVERIFY(writeFile(syncRoot + "/hung/deep.txt", "behind the mount"));
        HungFolder hung(syncRoot + "/hung");
        FileSystem::setInstance(&hung);
        const RealSyncThreads real;
        // Declared last, so it runs first at scope end: it releases the look and stops the real
        // thread without waiting, before RealSyncThreads and hung are destroyed.
        const auto restore = qScopeGuard([&] {
            hung.release();
            startup->stop(false);
            FileSystem::setInstance(nullptr);
        });
        QSignalSpy results(startup.get(), &SyncStartup::syncResult);
        startup->start();
        // With the set-up held in its listing, the state turns to StateSyncing and is logged as
        // such. The thread's event loop has not started and no result has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);
        QTRY_COMPARE(startup->state(), int(SyncStartup::StateSyncing));
        QVERIFY(capture->contains("SyncStartup: the sync thread is still setting up: told as syncing"));
        QVERIFY(!capture->contains("start sync thread event loop"));
        QCOMPARE(results.size(), 0);

        // Once released, the first pass uploads both the root file and the file behind the held
        // folder.
        hung.release();
        QVERIFY(results.wait(OutcomeWaitMs));
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QCOMPARE(startup->state(), int(SyncStartup::StateSynced));
        QVERIFY(!drive().idAt(me, "/notes.txt").isEmpty());
        const QString deep = drive().idAt(me, "/hung/deep.txt");
        QVERIFY(!deep.isEmpty());
        QCOMPARE(drive().content(deep), QByteArray("behind the mount"));
    }

    // A start whose login is still waiting when something else runs in the
    // nested event loop.
    void duringTheLoginWait_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("threads");
        // stop ends in state 1 and unsync in state 0, neither with a thread, and unsync keeps the
        // files. A second start ends in state 6 with exactly one thread made.
        QTest::newRow("stop") << "stop" << 1 << 0;
        QTest::newRow("unsync") << "unsync" << 0 << 0;
        QTest::newRow("a second start") << "start" << 6 << 1;
    }
    void duringTheLoginWait()
    {
        QFETCH(QString, action);
        QFETCH(int, state);
        QFETCH(int, threads);
        // The login answers 400 ms late, so the 100 ms timer fires inside start()'s nested wait.
        // acted is already true when start() returns.
        ServiceFault slowLogin;
        slowLogin.path = "/accounts/login.do";
        slowLogin.delayMs = 400;
        slowLogin.times = 0;
        service->addFault(slowLogin);
        bool acted = false;
        QTimer::singleShot(100, startup.get(), [&] {
            acted = true;
            if (action == "stop")
                startup->stop();
            else if (action == "unsync")
                startup->unsync(false);
            else
                startup->start();
        });
        startup->start();
        QVERIFY(acted);
        QTRY_COMPARE(startup->state(), state);
        QTest::qWait(50);
        QCOMPARE(FakeSyncThread::live, threads);
        QCOMPARE(FakeSyncThread::made, threads);
        if (action == "unsync")
            QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
    }

    void updateCheck()
    {
        QString offered = "1.0.0.106";
        int stopFlag = 0;
        bool launches = false;
        // Rebuilds the service's version answer from offered and stopFlag; it is called again
        // after each change.
        const auto offer = [&] {
            service->setVersionInfo(QString("{\"updateInfos\":[{\"channel\":\"win\",\"curver\":\"%1\","
                                            "\"updateurl\":\"https://127.0.0.1/setup.exe\",\"stop\":%2}]}")
                                        .arg(offered)
                                        .arg(stopFlag)
                                        .toUtf8());
        };
        offer();
        // The launch stub returns launches, which stays false, so the updater never starts here.
        UpdateInfo::startDetached = [&](const QString&, const QStringList&) { return launches; };
        QSignalSpy requests(startup.get(), &SyncStartup::updateRequest);

        // The first start tries the updater; when it does not start, syncing goes on.
        startSyncing();
        QCOMPARE(trace().filter("UpdateInfo::launchUpdater").size(), 1);
        QCOMPARE(requests.size(), 0);
        // Later starts and the hourly check announce each version once.
        startSyncing();
        startup->checkUpdate();
        QCOMPARE(requests.size(), 1);
        offered = "1.0.0.107";
        offer();
        startup->checkUpdate();
        startSyncing();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(trace().filter("UpdateInfo::launchUpdater").size(), 1);
        // The hourly check tells the service this device is alive.
        const QList<ServiceRequest> feeds = requestsTo("device/feed");
        // Two device/feed requests, one for each checkUpdate so far, each carrying this device's
        // id.
        QCOMPARE(feeds.size(), 2);
        QCOMPARE(feeds.first().query.value("id"), deviceId);

        // The stop flag: nothing starts, and the hourly check stops syncing.
        stopFlag = 1;
        // With the stop flag set, the hourly check stops syncing, and a later start() also stays
        // stopped with no thread.
        offer();
        startup->checkUpdate();
        QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
        QCOMPARE(FakeSyncThread::live, 0);
        startup->start();
        QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
        QCOMPARE(FakeSyncThread::live, 0);
    }

    void theFirstStartLaunchesTheUpdater()
    {
        service->setVersionInfo("{\"updateInfos\":[{\"channel\":\"WIN\",\"curver\":\"1.0.1\",\"updateurl\":\"https://127.0.0.1/u\"}]}");
        // A program that records its arguments sits where the updater is looked for. updaterFolder
        // is cleared right after start() so no later test finds it.
        const QString updater = testTempDir() + "/app/NimbrelUpdater";
        QVERIFY(writeRecordingProgram(updater));
        UpdateInfo::updaterFolder = QFileInfo(updater).path();
        startup->start();
        UpdateInfo::updaterFolder.clear();
        QTRY_VERIFY(hasRun(updater));
        // The updater is run with "-url" and the offered URL, and syncing stops: no thread made,
        // no login sent.
        QCOMPARE(recordedArguments(updater), QStringList({"-url", "https://127.0.0.1/u"}));
        QVERIFY(startup->updateInfo().updaterLaunched);
        QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
        QCOMPARE(FakeSyncThread::made, 0);
        QCOMPARE(callsTo("login"), 0);
    }

    void syncDirection_data()
    {
        QTest::addColumn<bool>("fromServer");
        QTest::addColumn<QString>("folder"); // "kept", "missing", "blocked"
        QTest::addColumn<bool>("rowsKept");
        QTest::addColumn<bool>("starts");
        QTest::newRow("to the server") << false << "kept" << true << true;
        QTest::newRow("from the server") << true << "kept" << false << true;
        QTest::newRow("missing folder is made") << false << "missing" << true << true;
        QTest::newRow("a file in its parent's place") << false << "blocked" << true << false;
    }
    void syncDirection()
    {
        QFETCH(bool, fromServer);
        QFETCH(QString, folder);
        QFETCH(bool, rowsKept);
        QFETCH(bool, starts);
        // Row f1, whose survival shows which way the choice went.
        const SyncItem item("a.txt", false, QString(40, 'a'), "f1", root(), 1, 0, QString(), StatusSynced,
                            QDateTime::currentDateTimeUtc(), "r1", "/a.txt");
        QVERIFY(LocalDatabase::instance()->saveItem(diskId(), item));
        QString path = syncRoot;
        // "missing" names a folder that does not exist yet. "blocked" names one whose parent is a
        // regular file, so it cannot be made.
        if (folder == "missing") {
            path = testTempDir() + "/made/" + QTest::currentDataTag();
        } else if (folder == "blocked") {
            QVERIFY(writeFile(testTempDir() + "/blocker", "a file"));
            path = testTempDir() + "/blocker/sync";
        }
        QVERIFY(LocalDatabase::instance()->setUserPath(diskId(), path));
        startup->stop();
        if (fromServer)
            startup->onSyncFromServer();
        else
            startup->onSyncToServer();

        SyncItem found;
        // Syncing from the server drops the rows, while syncing to the server keeps them.
        QCOMPARE(LocalDatabase::instance()->getItemById(diskId(), "f1", false, found), rowsKept);
        // The folder is looked at off this thread: the outcome follows.
        if (starts)
            QTRY_COMPARE(startup->state(), int(SyncStartup::StateSynced));
        else
            QTRY_VERIFY(capture->contains("sync failed: mkpath " + path));
        QCOMPARE(startup->state(), starts ? int(SyncStartup::StateSynced) : int(SyncStartup::StateStopped));
        QCOMPARE(QFileInfo(path).isDir(), starts);
        QString disk, sync, history, status, stored;
        QVERIFY(LocalDatabase::instance()->getUser("tester", disk, sync, history, status, stored));
        // A folder that cannot be made is logged with its path, and the user's stored status
        // becomes "F".
        if (!starts) {
            QVERIFY(capture->contains("sync failed: mkpath " + path));
            QCOMPARE(status, QString("F"));
        }
    }

    // The sync folder lies on a mount that does not answer when the user
    // picks a sync direction: the choice returns at once and the program
    // stays live; syncing starts once the look answers, unless a stop came
    // meanwhile, which then holds.
    void syncDirectionWithTheFolderHeld_data()
    {
        QTest::addColumn<bool>("stopMeanwhile");
        QTest::newRow("the look answers: syncing starts") << false;
        QTest::newRow("a stop meanwhile: nothing starts") << true;
    }
    void syncDirectionWithTheFolderHeld()
    {
        QFETCH(bool, stopMeanwhile);
        HungFolder hung(syncRoot);
        // The breaker sets heldOnGui if a held look happens on the GUI thread.
        GuiHoldBreaker breaker(hung, 3000);
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTest::qWaitFor([] { return FolderWalk::running() == 0; }, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });
        startup->stop();
        QElapsedTimer took;
        took.start();
        // The choice must return within 1000 ms and without a look on the GUI thread.
        startup->onSyncToServer();
        QVERIFY2(!breaker.heldOnGui, "the folder was looked at on the GUI thread");
        QVERIFY(took.elapsed() < 1000);
        QTRY_COMPARE(hung.held(), 1);
        // While the look is held, nothing starts: still stopped after 200 ms.
        QTest::qWait(200);
        QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
        if (stopMeanwhile)
            startup->stop();
        hung.release();
        QTRY_COMPARE(FolderWalk::running(), 0);
        // A stop made during the look wins: after release the state stays stopped and the log says
        // so. Otherwise the start completes.
        if (stopMeanwhile) {
            QTest::qWait(200);
            QCOMPARE(startup->state(), int(SyncStartup::StateStopped));
            QVERIFY(capture->mentions("sync direction: a start or a stop came while the folder was looked at"));
        } else {
            QTRY_COMPARE(startup->state(), int(SyncStartup::StateSynced));
        }
    }

    void relays()
    {
        startSyncing();
        QSignalSpy full(startup.get(), &SyncStartup::fullSyncRequested);
        QSignalSpy notices(startup.get(), &SyncStartup::syncNotify);
        QSignalSpy resets(startup.get(), &SyncStartup::reset);
        QSignalSpy select(startup.get(), &SyncStartup::showSyncSelect);
        // The request is relayed as fullSyncRequested. The disconnect succeeds only if that signal
        // was connected to the last thread's requestFullSync.
        startup->requestFullSync();
        QCOMPARE(full.size(), 1);
        // The fake's thread has ended, so the request cannot arrive: the
        // connection is what is checked.
        QVERIFY(QObject::disconnect(startup.get(), &SyncStartup::fullSyncRequested, FakeSyncThread::last,
                                    &SyncThread::requestFullSync));
        // Each thread signal is re-emitted by SyncStartup exactly once.
        emit FakeSyncThread::last->notify(QVariantMap{{"acttype", "S3"}});
        emit FakeSyncThread::last->reset();
        emit FakeSyncThread::last->showSyncSelect();
        QTRY_COMPARE(resets.size(), 1);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(select.size(), 1);
    }

    // The real scheduler: its first pass, started when the push channel
    // turns out to be closed, brings the sync folder's file up.
    void realPassThroughTheScheduler()
    {
        SyncThread::setFactory(nullptr);
        QSignalSpy results(startup.get(), &SyncStartup::syncResult);
        startup->start();
        QVERIFY(results.wait(OutcomeWaitMs));
        // The fake factory is put back once the first result has arrived, before the checks below.
        SyncThread::setFactory([] { return new FakeSyncThread; });
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QCOMPARE(startup->state(), int(SyncStartup::StateSynced));
        const QString id = drive().idAt(me, "/notes.txt");
        QVERIFY(!id.isEmpty());
        QCOMPARE(drive().content(id), QByteArray("only here"));
        // Stopping without waiting still lets the real thread log its finish.
        startup->stop(false);
        QVERIFY(capture->contains("finish sync thread"));
    }
};

QTEST_MAIN(TestSyncStartup)
#include "tst_syncstartup.moc"
