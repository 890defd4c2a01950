// main() in process, after the application object, against the stand-in.
#include "StartupFixture.h"

#include "ChannelFixture.h"

#include "app/NimbrelMain.h"
#include "platform/posix/InstanceMarker.h"
#include "support/RuntimeScope.h"
#include "support/ScratchFiles.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTimer>

namespace {

// The tests acquire a marker under this key and the instance lock to stand as a running instance,
// and later to check that main() let go of its own, so it has to name the same marker main()
// takes.
const char* const MarkerKey = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

// The lock file the program's running instance holds.
std::string instanceLock()
{
    // QFile::encodeName gives the path in the file system's 8-bit encoding, which the std::string
    // InstanceMarker takes needs.
    return QFile::encodeName(instanceLockPath()).toStdString();
}

int runMain(const QStringList& arguments)
{
    // Runs main() inside this test process against the one QApplication that QTEST_MAIN made, and
    // hands back its exit code unchanged.
    return nimbrelMain(*qApp, arguments);
}

} // namespace

// Stands for the tray owner window: records what reaches it.
class FakeMainDialog : public QObject {
    Q_OBJECT
public:
    // Static so the record outlives each dialog and can be compared after main() returns; each
    // test that reads it clears it first.
    static inline QStringList calls;
    // A final "destroyed" in the record shows that main() deleted the tray window before
    // returning.
    ~FakeMainDialog() override { calls << "destroyed"; }
signals:
    // The test emits these itself, as the tray window would, to reach whatever main() connected to
    // them.
    void SyncToServer();
    void SyncFromServer();
public slots:
    void onShowEnv() { calls << "onShowEnv"; }
    void onShowDuplicateToast() { calls << "onShowDuplicateToast"; }
};

class TestNimbrelMain : public QObject, StartupFixture {
    Q_OBJECT

    // Once main()'s own event loop runs (not a nested wait of its start),
    // calls then and quits.
    QTimer* quitInMainLoop(std::function<void()> then, bool quit = true)
    {
        // Parented to qApp because it has to outlive this call and keep firing until main()'s loop
        // is up.
        auto* timer = new QTimer(qApp);
        QObject::connect(timer, &QTimer::timeout, qApp, [this, timer, then, quit] {
            // A loop at level 1 could also be a local loop main() runs while starting, so the
            // captured "main eventloop starting" line is what tells the real loop apart; until
            // both hold, each 5 ms tick does nothing.
            if (QThread::currentThread()->loopLevel() != 1 || !capture->contains("main eventloop starting"))
                return;
            // deleteLater, not delete, because this runs inside the timer's own timeout; it also
            // makes the callback run once.
            timer->deleteLater();
            then();
            // With quit false the callback ends the loop itself, possibly later, after
            // asynchronous work.
            if (quit)
                QCoreApplication::quit();
        });
        timer->start(5);
        // Returned so a caller whose loop never starts can delete the still-pending timer.
        return timer;
    }

private slots:
    void initTestCase() { startFixture(); }
    void cleanupTestCase() { endFixture(); }
    void init() { setUpPc(); }
    void cleanup() { tearDownPc(); }

    void unsyncAsksOnly_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("answer"); // "checked", "clear", "cancelled"
        QTest::addColumn<int>("exitCode");
        // Expected codes: a checked box gives 1, a clear box 2, and a cancel 0. "-UNSYNC" and
        // "-Unsync" show the switch is matched without regard to case; the last row shows it is
        // handled before a following "-remove".
        QTest::newRow("accepted, box checked") << QStringList{"-unsync"} << "checked" << 1;
        QTest::newRow("accepted, box clear") << QStringList{"-UNSYNC"} << "clear" << 2;
        QTest::newRow("cancelled") << QStringList{"-unsync"} << "cancelled" << 0;
        QTest::newRow("before -remove") << QStringList{"x", "-Unsync", "-remove", "1"} << "clear" << 2;
    }
    void unsyncAsksOnly()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, answer);
        QFETCH(int, exitCode);
        // Replaces the confirmation dialog; the reference captures stay valid because runMain
        // returns before this test does.
        UserInterface::hooks().confirmRemoval = [&](bool& checked) {
            checked = answer == "checked";
            return answer != "cancelled";
        };
        QCOMPARE(runMain(arguments), exitCode);
        // Asking is all it does: one dialog, SyncState still "true", no device update, files kept,
        // no remove click logged, no main window.
        QCOMPARE(trace().filter("removepopupdlg").size(), 1);
        QCOMPARE(setting("SyncState"), QString("true"));
        QCOMPARE(callsTo("device/update"), 0);
        QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
        QVERIFY(trace().filter("SorvexLog::click remove").isEmpty());
        QVERIFY(!trace().contains("MainDialog"));
    }

    void removeUnlinks_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("folderKept");
        // "-remove 0" unlinks but keeps the folder, while "-remove" alone or with "1" deletes the
        // synced files. A refused login exits 2 and leaves the device at "Y".
        QTest::newRow("-remove 0 keeps the folder") << QStringList{"-remove", "0"} << "" << 0 << true;
        QTest::newRow("-remove alone removes it") << QStringList{"-REMOVE"} << "" << 0 << false;
        QTest::newRow("-remove 1 removes it") << QStringList{"-remove", "1"} << "" << 0 << false;
        QTest::newRow("not set up") << QStringList{"-remove"} << "not set up" << 0 << true;
        QTest::newRow("login refused") << QStringList{"-remove"} << "refused" << 2 << true;
    }
    void removeUnlinks()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, situation);
        QFETCH(int, exitCode);
        QFETCH(bool, folderKept);
        // A set-up that is not there gives exit 0 with nothing unlinked.
        if (situation == "not set up")
            setting("SyncState", "false");
        if (situation == "refused") {
            CloudModel::AccountInfo info = drive().account(me);
            info.password = "changed";
            drive().setAccount(me, info);
        }
        // The removal takes what the sync held, never what exists only here.
        QVERIFY(recordSynced("/notes.txt"));
        QVERIFY(writeFile(syncRoot + "/unsynced.txt", "never went up"));
        QCOMPARE(runMain(arguments), exitCode);
        QCOMPARE(trace().filter("SorvexLog::click remove remove wait").size(), 1);
        QCOMPARE(QFile::exists(syncRoot + "/notes.txt"), folderKept);
        QCOMPARE(readFile(syncRoot + "/unsynced.txt"), QByteArray("never went up"));
        // Only when nothing interferes is the device marked "N" and SyncState set to "false".
        const bool unlinked = situation.isEmpty();
        QCOMPARE(drive().device(me, deviceId)->status, unlinked ? QString("N") : QString("Y"));
        QCOMPARE(drive().device(me, deviceId)->name, QString("Desk PC"));
        QCOMPARE(setting("SyncState"), situation == "not set up" || unlinked ? QString("false") : QString("true"));
        QCOMPARE(FakeSyncThread::made, 0);
        QVERIFY(!trace().contains("MainDialog"));
    }

    void removeWithoutSavedLogin()
    {
        // With no saved password, "-remove" fails with 1 before any login is tried and deletes
        // nothing.
        QVERIFY(dropSavedPassword());
        QCOMPARE(runMain({"-remove"}), 1);
        QCOMPARE(callsTo("login"), 0);
        QVERIFY(QFile::exists(syncRoot + "/notes.txt"));
    }

    void theFirstStartIsRecordedOnce()
    {
        // Any FirstRun value other than "true" (here "FALSE") makes the start log the install
        // click and store "true" with the program path. The second run, finding "true", logs no
        // click.
        setting("FirstRun", "FALSE");
        QCOMPARE(runMain({"-close"}), 0);
        QCOMPARE(trace().filter("SorvexLog::click").join('|'), QString("SorvexLog::click install total"));
        QCOMPARE(setting("FirstRun"), QString("true"));
        QCOMPARE(setting("AppPath"), QCoreApplication::applicationFilePath());
        clearTrace();
        QCOMPARE(runMain({"-close"}), 0);
        QVERIFY(trace().filter("SorvexLog::click").isEmpty());
    }

    void aSecondStartForwardsItsArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("emitted");
        // What the running side emits for each forwarded argument list: none gives the duplicate
        // toast, "-env" gives showEnv, "-close" gives quitRequested.
        QTest::newRow("none") << QStringList() << "showDuplicateToast";
        QTest::newRow("-env") << QStringList{"-env"} << "showEnv";
        QTest::newRow("-close") << QStringList{"-close"} << "quitRequested";
    }
    void aSecondStartForwardsItsArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, emitted);
        // A fresh runtime folder keeps channels left by earlier tests from taking the forwarded
        // words.
        useFreshRuntimeFolder();
        InstanceMarker running(MarkerKey, instanceLock());
        // The test now holds the marker, so main() must act as a second start.
        QCOMPARE(running.acquire(), InstanceMarker::State::Created);
        NotedReceiver receiver;
        QVERIFY(receiver.start());
        QCOMPARE(runMain(arguments), 0);
        // QTRY because the receiver gets the words asynchronously after runMain returned.
        QTRY_COMPARE(receiver.noted, QStringList{emitted});
        QVERIFY(!capture->mentions("SyncStartup initialize"));
        QCOMPARE(callsTo("login"), 0);
    }

    // No runtime folder to be had (here a file stands in its place): main()
    // names it and why and fails, never ending quietly as a second start.
    void withoutARuntimeFolderItSaysSo()
    {
        const QString base = testTempDir() + "/runtime-blocked";
        QVERIFY(QDir().mkpath(base));
        // A plain file where the runtime folder "nimbrel" should be made.
        QFile blocker(base + "/nimbrel");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base));
        const int result = runMain({});
        // Restored before the comparisons: a failing QCOMPARE returns at once and would leave
        // XDG_RUNTIME_DIR pointing at the blocker for later tests.
        useFreshRuntimeFolder();
        QCOMPARE(result, 1);
        QVERIFY(capture->mentions("instance marker failed: runtime folder " + base + "/nimbrel: not a folder"));
        QVERIFY(!capture->mentions("SyncStartup initialize"));
    }

    void firstInstanceRunsTheLoop()
    {
        FakeMainDialog::calls.clear();
        UserInterface::hooks().createMainDialog = [] {
            // Records whether the sync controller already existed when main() asked for the tray
            // window; the expected order is after it.
            FakeMainDialog::calls << (SyncStartup::instance() ? "after the controller" : "before the controller");
            return new FakeMainDialog;
        };
        int stateInLoop = -1;
        // A second start's words reach the tray, and "-close" ends the loop.
        quitInMainLoop(
            [&] {
                stateInLoop = SyncStartup::instance()->state();
                // Plays a second start. If sending fails the loop is ended here so the test cannot
                // hang, and the comparisons below then fail.
                if (!InvokeThread().sendArguments({"-env", "-close"}))
                    QCoreApplication::quit();
            },
            false);
        QCOMPARE(runMain({}), 0);
        QCOMPARE(stateInLoop, int(SyncStartup::StateSynced));
        QCOMPARE(FakeMainDialog::calls, (QStringList{"after the controller", "onShowEnv", "destroyed"}));
        QCOMPARE(FakeSyncThread::made, 1);
        // made 1 with live 0: main() started exactly one sync thread and it was gone by the time
        // main() returned.
        QCOMPARE(FakeSyncThread::live, 0);
        QVERIFY(!channelUp());
        QVERIFY(trace().contains("SorvexLog::saveCookies"));
        QVERIFY(capture->contains("main start"));
        QVERIFY(capture->contains("main eventloop starting"));
        QVERIFY(capture->contains("main end"));
        // The marker went with main().
        QCOMPARE(InstanceMarker(MarkerKey, instanceLock()).acquire(), InstanceMarker::State::Created);
    }

    void theTrayIsWiredToTheController()
    {
        FakeMainDialog* dialog = nullptr;
        UserInterface::hooks().createMainDialog = [&] { return dialog = new FakeMainDialog; };
        const QString missing = testTempDir() + "/gone";
        // Points the account's sync folder at a path that does not exist, so the first start
        // cannot sync.
        QVERIFY(LocalDatabase::instance()->setUserPath(diskId(), missing));
        // The folder is made off the GUI thread: the loop ends once the new
        // start came, or after a bound that fails the comparison below.
        quitInMainLoop(
            [&] {
                emit dialog->SyncToServer(); // makes the missing folder and starts again
                // On the heap because the polling lambda outlives this callback; the lambda
                // deletes it when it ends the loop.
                auto* waited = new QElapsedTimer;
                waited->start();
                auto* poll = new QTimer(qApp);
                QObject::connect(poll, &QTimer::timeout, qApp, [poll, waited] {
                    // Waits for a second sync thread, meaning the new start came, or 10000 ms;
                    // after a timeout made is still 1 and the comparison after runMain fails.
                    if (FakeSyncThread::made < 2 && waited->elapsed() < 10000)
                        return;
                    poll->deleteLater();
                    delete waited;
                    QCoreApplication::quit();
                });
                poll->start(5);
            },
            false);
        QCOMPARE(runMain({}), 0);
        QVERIFY(QFileInfo(missing).isDir());
        QCOMPARE(FakeSyncThread::made, 2);
    }

    void anUpdaterLaunchedAtStartSkipsTheLoop()
    {
        service->setVersionInfo(
            "{\"updateInfos\":[{\"channel\":\"win\",\"curver\":\"1.0.0.106\",\"updateurl\":\"https://127.0.0.1/setup.exe\"}]}");
        // Reports the updater as launched without starting any process; main() should then return
        // 0 before its loop.
        UpdateInfo::startDetached = [](const QString&, const QStringList&) { return true; };
        bool loopRan = false;
        // QPointer because the timer deletes itself only if the loop runs; if the loop never runs
        // it is still alive and is deleted below, and if it already went the pointer is null and
        // the delete does nothing.
        QPointer<QTimer> quitter = quitInMainLoop([&] { loopRan = true; });
        QCOMPARE(runMain({}), 0);
        QVERIFY(!loopRan);
        QVERIFY(!capture->contains("main eventloop starting"));
        QCOMPARE(FakeSyncThread::made, 0);
        delete quitter;
    }
};

// Makes the QApplication that runMain hands to main() through qApp.
QTEST_MAIN(TestNimbrelMain)
#include "tst_nimbrelmain.moc"
