#include "app/SyncThread.h"
#include "app/FolderWalk.h"
#include "data/LocalDatabase.h"
#include "platform/FileSystem.h"
#include "platform/posix/ShellIpc.h"
#include "platform/posix/ShellIpcClient.h"
#include "push/SyncVelkoOnThread.h"
#include "app/SyncHashChecker.h"
#include "support/EngineDatabase.h"
#include "support/HungFolder.h"
#include "support/LogCapture.h"
#include "support/RecordingShellSink.h"
#include "support/RuntimeScope.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"
#include "sync/SyncManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QtTest>
#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <thread>
#include <utility>

namespace {

struct Pass {
    bool full, dirty, push;
};

// What the scripted engine answers and what it saw. Shared with the sync
// thread: every field is read and written under the mutex.
struct Script {
    QMutex mutex;
    QString root;
    int initCode = 0;
    int initHttp = 200;
    QSemaphore* initGate = nullptr; // init waits for it when set
    QList<int> codes;               // per pass; 0 once used up
    QString failurePath;
    bool failureUnreadable = false; // the pass left failurePath out as unreadable
    bool failureFolder = false;     // ... a folder it could not look into
    int passMs = 0;                 // each pass spends this long in its nested loop
    std::function<void()> inPass;   // runs on the sync thread inside the pass
    QList<Pass> passes;
    int overlaps = 0;
    bool inside = false;
    int fetches = 0;

    void reset(const QString& rootPath)
    {
        QMutexLocker l(&mutex);
        root = rootPath;
        initCode = 0;
        initHttp = 200;
        initGate = nullptr;
        codes.clear();
        failurePath.clear();
        failureUnreadable = false;
        failureFolder = false;
        passMs = 0;
        inPass = nullptr;
        passes.clear();
        overlaps = 0;
        inside = false;
        fetches = 0;
    }
    int passCount()
    {
        QMutexLocker l(&mutex);
        return passes.size();
    }
    Pass pass(int i)
    {
        QMutexLocker l(&mutex);
        return passes.value(i);
    }
};
Script script;

class ScriptedEngine : public SyncManager {
public:
    bool init() override
    {
        QSemaphore* gate;
        {
            QMutexLocker l(&script.mutex);
            diskId = engine::disk;
            syncId = engine::device;
            rootPath = script.root;
            accountInfoTime = QDateTime::currentDateTime();
            result.setCode(script.initCode);
            protocol.lastHttpStatus = script.initHttp;
            gate = script.initGate;
        }
        if (gate)
            gate->acquire();
        return result.code == 0;
    }
    bool sync(bool full, bool dirty, bool pushSync) override
    {
        int ms;
        std::function<void()> hook;
        {
            QMutexLocker l(&script.mutex);
            script.overlaps += script.inside;
            script.inside = true;
            script.passes << Pass{full, dirty, pushSync};
            ms = script.passMs;
            hook = std::exchange(script.inPass, nullptr); // once
        }
        qDebug("scripted pass %d", script.passCount());
        QEventLoop loop;
        connect(this, &SyncManager::needToStop, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        if (hook)
            QTimer::singleShot(0, hook);
        loop.exec();
        QMutexLocker l(&script.mutex);
        script.inside = false;
        const int code = script.codes.isEmpty() ? 0 : script.codes.takeFirst();
        result.setError(code, code ? script.failurePath : QString(), script.failureFolder);
        if (code && script.failureUnreadable && script.failureFolder)
            result.addUnreadableFolder(script.failurePath, true);
        else if (code && script.failureUnreadable)
            result.addUnreadableFile(script.failurePath, true);
        return code == 0 && !stopRequested;
    }
    bool fetchNotifications() override
    {
        QMutexLocker l(&script.mutex);
        ++script.fetches;
        return true;
    }
};

// The push listener: connected and staying so, or failing at once; told to
// end, it waits for listenerEnd when that is set.
std::atomic<bool> listenersConnect{false};
std::atomic<int> listenersMade{0};
std::atomic<SyncVelkoOnThread*> lastListener{nullptr};
std::atomic<QSemaphore*> listenerEnd{nullptr};

class FakeListener : public SyncVelkoOnThread {
public:
    FakeListener() { ++listenersMade, lastListener = this; }
    ~FakeListener() override { lastListener.compare_exchange_strong(self, nullptr); }

protected:
    void run() override
    {
        if (!listenersConnect) {
            emit disconnected();
            return;
        }
        emit connected();
        exec();
        if (QSemaphore* end = listenerEnd)
            end->acquire();
    }

private:
    SyncVelkoOnThread* self = this;
};

// stop() on a thread of its own, so the test can look on while it waits;
// unblock runs before the join, whatever the test found.
class BackgroundStop {
public:
    BackgroundStop(SyncThread* thread, std::function<void()> unblock)
        : unblock(std::move(unblock)), worker([this, thread] {
              thread->stop(false);
              stopped = true;
          })
    {
    }
    ~BackgroundStop()
    {
        unblock();
        worker.join();
    }
    std::atomic<bool> stopped{false};

private:
    std::function<void()> unblock;
    std::thread worker;
};

// Files in use, or that this user may not read, as the test says.
class HeldFiles : public FileSystem {
public:
    QStringList held;
    QStringList unreadable;
    QMutex mutex;
    int openUnused(const QString& path, qint64* size) override
    {
        {
            QMutexLocker l(&mutex);
            if (held.contains(path))
                return -1;
            if (unreadable.contains(path)) {
                errno = EACCES;
                return -1;
            }
        }
        return FileSystem::openUnused(path, size);
    }
};

// What the scheduler told its owner, recorded on its own thread.
struct Told {
    QMutex mutex;
    int syncing = 0;
    QList<int> synced;
    QList<int> initFailed;
    int syncSelect = 0;
};

} // namespace

class TestSyncThread : public QObject {
    Q_OBJECT
    std::unique_ptr<LogCapture> capture;
    std::unique_ptr<SyncThread> thread;
    Told told;
    HeldFiles held;
    QString root;

    void startThread(bool connectListeners = false)
    {
        listenersConnect = connectListeners;
        thread = std::make_unique<SyncThread>();
        SyncThread* t = thread.get();
        connect(t, &SyncThread::syncing, t, [this] { QMutexLocker l(&told.mutex); ++told.syncing; },
                Qt::DirectConnection);
        connect(t, &SyncThread::synced, t, [this](SyncResult r) { QMutexLocker l(&told.mutex); told.synced << r.code; },
                Qt::DirectConnection);
        connect(t, &SyncThread::initFailed, t, [this](int c) { QMutexLocker l(&told.mutex); told.initFailed << c; },
                Qt::DirectConnection);
        connect(t, &SyncThread::showSyncSelect, t, [this] { QMutexLocker l(&told.mutex); ++told.syncSelect; },
                Qt::DirectConnection);
        thread->start();
    }
    // Runs on the sync thread, in its loop.
    void onThread(std::function<void(SyncThread*)> call)
    {
        SyncThread* t = thread.get();
        QMetaObject::invokeMethod(t, [t, call] { call(t); }, Qt::QueuedConnection);
    }
    int syncedCount()
    {
        QMutexLocker l(&told.mutex);
        return told.synced.size();
    }
    bool waitPasses(int n, int ms = OutcomeWaitMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (script.passCount() < n || syncedCount() < n) {
            if (clock.elapsed() > ms)
                return false;
            QTest::qWait(5);
        }
        return true;
    }
    // The retries the scheduler armed, unscaled, in order.
    QList<int> retries()
    {
        QList<int> out;
        static const QRegularExpression re("^sync retry in (\\d+) ms$");
        for (const QString& line : capture->lines()) {
            const QRegularExpressionMatch m = re.match(line);
            if (m.hasMatch())
                out << m.captured(1).toInt();
        }
        return out;
    }
    int logged(const QString& line) { return capture->lines().count(line); }

private slots:
    void initTestCase()
    {
        capture = std::make_unique<LogCapture>();
        SyncThread::setEngineFactory([] { return new ScriptedEngine; });
        SyncVelkoOnThread::setFactory([] { return new FakeListener; });
        FileSystem::setInstance(&held);
    }
    void cleanupTestCase()
    {
        FileSystem::setInstance(nullptr);
        SyncThread::setEngineFactory(nullptr);
        SyncVelkoOnThread::setFactory(nullptr);
        SyncThread::setClock(nullptr);
        SyncThread::setTimeScale(1.0);
    }
    void init()
    {
        static int counter = 0;
        root = freshDir(QStringLiteral("sync%1").arg(++counter));
        engine::freshDatabase(root);
        script.reset(root);
        {
            QMutexLocker l(&told.mutex);
            told.syncing = 0;
            told.synced.clear();
            told.initFailed.clear();
            told.syncSelect = 0;
        }
        held.held.clear();
        held.unreadable.clear();
        listenersMade = 0;
        listenerEnd = nullptr;
        SyncThread::setTimeScale(0.01);
        SyncThread::setClock(nullptr);
        capture->clear();
    }
    void cleanup()
    {
        if (thread)
            thread->stop(false);
        thread.reset();
    }

    // Each row starts the scheduler, whose first pass the failing listener
    // starts, and acts from there.
    void triggers_data()
    {
        using Act = std::function<void(TestSyncThread*)>;
        QTest::addColumn<Act>("act");
        QTest::newRow("a trigger during a pass: no second pass, one retry") << Act([](TestSyncThread* t) {
            {
                QMutexLocker l(&script.mutex);
                script.passMs = 200;
                script.inPass = [] {
                    SyncThread* s = qobject_cast<SyncThread*>(QThread::currentThread());
                    s->syncOnVelkoOn();
                    s->directoryChanged(QString());
                    s->syncOnVelkoOn();
                };
            }
            t->startThread();
            QVERIFY(t->waitPasses(2));
            QTest::qWait(300);
            QCOMPARE(script.passCount(), 2);
            QCOMPARE(script.overlaps, 0);
            QVERIFY(t->logged("register sync later") >= 1);
            QCOMPARE(t->retries().value(0), 3000);
        });
        QTest::newRow("a change during a 60 s retry keeps it") << Act([](TestSyncThread* t) {
            script.codes = {4};
            t->startThread();
            QVERIFY(t->waitPasses(1));
            QTRY_COMPARE(t->retries(), QList<int>{60000});
            t->onThread([](SyncThread* s) { s->directoryChanged(QString()); });
            QVERIFY(t->waitPasses(2));
            QCOMPARE(t->retries(), QList<int>{60000});
            QCOMPARE(script.pass(1).dirty, true);
        });
        // The minute waits for what the watcher cannot see (a volume come
        // back); a change it sees, the folder's mode, does not wait.
        QTest::newRow("a folder that could not be looked into, its mode changed: the settle")
            << Act([](TestSyncThread* t) {
            const QString folder = t->root + "/보관함";
            QVERIFY(QDir().mkpath(folder));
            script.codes = {4};
            script.failurePath = folder;
            script.failureUnreadable = true;
            script.failureFolder = true;
            t->startThread();
            QVERIFY(t->waitPasses(1));
            QTRY_COMPARE(t->retries(), QList<int>{60000});
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(t->waitPasses(2));
            // The mode change reaches the watcher twice (the folder and its
            // parent); the second report comes after the watcher's quiet
            // time, which the scaled settle here is shorter than.
            QCOMPARE(t->retries().mid(0, 2), QList<int>({60000, 5000}));
            QCOMPARE(script.pass(1).dirty, true);
        });
        // Nor does another device's change wait for that minute.
        QTest::newRow("a folder that could not be looked into, a push: a pass at once")
            << Act([](TestSyncThread* t) {
            script.codes = {4};
            script.failurePath = t->root + "/보관함";
            script.failureUnreadable = true;
            script.failureFolder = true;
            // The minute as it is: the push must not wait for it.
            SyncThread::setTimeScale(1.0);
            t->startThread();
            QVERIFY(t->waitPasses(1));
            QTRY_COMPARE(t->retries(), QList<int>{60000});
            t->onThread([](SyncThread* s) { s->syncOnVelkoOn(); });
            // Well before the minute is up, however loaded the machine.
            QTRY_VERIFY_WITH_TIMEOUT(script.passCount() >= 2, 30000);
            QCOMPARE(script.pass(1).push, true);
        });
        QTest::newRow("a change during the settle restarts it") << Act([](TestSyncThread* t) {
            t->startThread();
            QVERIFY(t->waitPasses(1));
            t->onThread([](SyncThread* s) {
                s->directoryChanged(QString());
                s->directoryChanged(QString());
            });
            QVERIFY(t->waitPasses(2));
            QTest::qWait(200);
            QCOMPARE(t->retries(), QList<int>({5000, 5000}));
            QCOMPARE(script.passCount(), 2);
        });
        QTest::newRow("sync-now during a back-off: a full pass at once") << Act([](TestSyncThread* t) {
            script.codes = {3};
            // The back-off is then at least 6 s: half of it is far from
            // what "at once" takes even on a loaded machine.
            SyncThread::setTimeScale(0.1);
            t->startThread();
            QVERIFY(t->waitPasses(1));
            t->onThread([](SyncThread* s) { s->requestFullSync(); });
            QVERIFY(t->waitPasses(2, 3000));
            QCOMPARE(script.pass(1).full, true);
            QCOMPARE(t->logged("sync later"), 0);
        });
        QTest::newRow("a history-only push request clears a pending full pass") << Act([](TestSyncThread* t) {
            script.codes = {5};
            t->startThread();
            QVERIFY(t->waitPasses(1));
            t->onThread([](SyncThread* s) { s->onRequestSync(false); });
            QVERIFY(t->waitPasses(2));
            QCOMPARE(script.pass(1).full, false);
        });
        QTest::newRow("syncing() only for dirty or push passes") << Act([](TestSyncThread* t) {
            t->startThread();
            QVERIFY(t->waitPasses(1));
            t->onThread([](SyncThread* s) { s->requestFullSync(); });
            QVERIFY(t->waitPasses(2));
            t->onThread([](SyncThread* s) { s->syncOnVelkoOn(); });
            QVERIFY(t->waitPasses(3));
            QCOMPARE(script.pass(0).dirty, true);
            QCOMPARE(script.pass(1).dirty || script.pass(1).push, false);
            QCOMPARE(script.pass(2).push, true);
            QMutexLocker l(&t->told.mutex);
            QCOMPARE(t->told.syncing, 2);
        });
    }
    void triggers()
    {
        using Act = std::function<void(TestSyncThread*)>;
        QFETCH(Act, act);
        act(this);
    }

    // The first pass ends with the codes; further passes are started by the
    // push channel.
    void results_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QList<int>>("retryMin"); // per armed retry, exclusive
        QTest::addColumn<QList<int>>("retryMax"); // inclusive
        QTest::addColumn<int>("fullPass");        // index of the pass that must be full; -1 none
        QTest::addColumn<int>("syncSelect");
        QTest::newRow("4: a minute") << QList<int>{4} << QList<int>{59999} << QList<int>{60000} << -1 << 0;
        QTest::newRow("14, the sync folder's disk away: a minute")
            << QList<int>{14} << QList<int>{59999} << QList<int>{60000} << -1 << 0;
        QTest::newRow("3: one to two minutes, then two to three")
            << QList<int>{3, 3} << QList<int>{60000, 120000} << QList<int>{120000, 180000} << -1 << 0;
        QTest::newRow("5: the next pass full") << QList<int>{5} << QList<int>{60000} << QList<int>{120000} << 1 << 0;
        // Own changes too many to replay: the full pass after the settle
        // time, and a failure after it backs off as a first one.
        QTest::newRow("15: the next pass full, after the settle time")
            << QList<int>{15} << QList<int>{4999} << QList<int>{5000} << 1 << 0;
        QTest::newRow("15, then 3: one to two minutes")
            << QList<int>{15, 3} << QList<int>{4999, 60000} << QList<int>{5000, 120000} << 1 << 0;
        QTest::newRow("13: the folder asked for, no retry") << QList<int>{13} << QList<int>{} << QList<int>{} << -1
                                                            << 1;
        QTest::newRow("1: the controller's business") << QList<int>{1} << QList<int>{} << QList<int>{} << -1 << 0;
    }
    void results()
    {
        QFETCH(QList<int>, codes);
        QFETCH(QList<int>, retryMin);
        QFETCH(QList<int>, retryMax);
        QFETCH(int, fullPass);
        QFETCH(int, syncSelect);
        script.codes = codes;
        startThread();
        QVERIFY(waitPasses(codes.size() + (retryMin.isEmpty() ? 0 : 1)));
        QTest::qWait(100);
        if (retryMin.size() > 1)
            QTRY_COMPARE(retries().size(), retryMin.size());
        const QList<int> armed = retries();
        QCOMPARE(armed.size(), retryMin.size());
        for (int i = 0; i < armed.size(); ++i)
            QVERIFY2(armed[i] > retryMin[i] && armed[i] <= retryMax[i], qPrintable(QString::number(armed[i])));
        for (int i = 0; i < script.passCount(); ++i)
            QCOMPARE(script.pass(i).full, i == fullPass);
        QMutexLocker l(&told.mutex);
        QCOMPARE(told.syncSelect, syncSelect);
        QCOMPARE(told.synced.mid(0, codes.size()), codes);
    }

    // The last pass failed on a file. One that another program holds open
    // keeps every pass waiting, sync-now too, until it is let go; one this
    // user may not read is nobody's: the next request runs a pass, and no
    // minute's retry is armed for it.
    void heldOrUnreadableFile_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("held by another program") << false;
        QTest::newRow("not readable by this user") << true;
    }
    void heldOrUnreadableFile()
    {
        QFETCH(bool, unreadable);
        const QString file = root + "/비밀.txt";
        QVERIFY(writeFile(file));
        script.codes = {4};
        script.failurePath = file;
        script.failureUnreadable = unreadable;
        (unreadable ? held.unreadable : held.held) << file;
        startThread();
        QVERIFY(waitPasses(1));
        onThread([](SyncThread* s) { s->requestFullSync(); });
        if (unreadable) {
            QVERIFY(waitPasses(2));
            QCOMPARE(logged(file + " file is using"), 0);
            QCOMPARE(retries(), QList<int>());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(logged(file + " file is using") >= 2, OutcomeWaitMs);
        QCOMPARE(script.passCount(), 1);
        {
            QMutexLocker l(&held.mutex);
            held.held.clear();
        }
        QVERIFY(waitPasses(2));
    }

    // Passes 1 to n fail with the code (the last with lastCode); passes are
    // started one after another by the push channel.
    void fullAfterFailures_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("lastCode");
        QTest::addColumn<QList<int>>("full"); // passes that are full, from 0
        QTest::newRow("after 9") << 9 << 1 << QList<int>{9};
        QTest::newRow("after 19") << 19 << 1 << QList<int>{9, 19};
        QTest::newRow("after 9, the last an access error") << 9 << 4 << QList<int>{};
    }
    void fullAfterFailures()
    {
        QFETCH(int, failures);
        QFETCH(int, lastCode);
        QFETCH(QList<int>, full);
        SyncThread::setTimeScale(0.0001);
        script.codes = QList<int>(failures - 1, 1) << lastCode;
        startThread();
        for (int n = 1; n <= failures; ++n) {
            QVERIFY(waitPasses(n));
            if (n < failures)
                onThread([](SyncThread* s) { s->syncOnVelkoOn(); });
        }
        if (lastCode != 4)
            onThread([](SyncThread* s) { s->syncOnVelkoOn(); });
        QVERIFY(waitPasses(failures + 1));
        for (int i = 0; i <= failures; ++i)
            QCOMPARE(script.pass(i).full, full.contains(i));
    }

    void protocolErrorDelay_data()
    {
        QTest::addColumn<quint32>("r");
        QTest::addColumn<int>("failCount");
        QTest::addColumn<int>("delay");
        QTest::newRow("first") << quint32(59999) << 1 << 119999 + 1;
        QTest::newRow("r wraps at a minute") << quint32(60000) << 1 << 60001;
        QTest::newRow("35,791 failures still fit") << quint32(0) << 35791 << 35791 * 60000 + 1;
        QTest::newRow("35,792 clamped") << quint32(0) << 35792 << INT_MAX;
        QTest::newRow("INT_MAX failures clamped") << quint32(4294967295u) << INT_MAX << INT_MAX;
    }
    void protocolErrorDelay()
    {
        QFETCH(quint32, r);
        QFETCH(int, failCount);
        QFETCH(int, delay);
        QCOMPARE(SyncThread::protocolErrorDelay(r, failCount), delay);
    }

    // Without a push channel every poll tries a listener and every fifth
    // idle one runs a pass.
    void pollingWhileThePushChannelIsDown()
    {
        SyncThread::setTimeScale(0.001);
        startThread();
        QVERIFY(waitPasses(1));
        // Counted, not timed: a loaded machine polls less often.
        QTRY_VERIFY_WITH_TIMEOUT(listenersMade >= 11, OutcomeWaitMs);
        thread->stop(false);
        // A poll during a pass finds the scheduler busy and does nothing.
        const int idlePolls = listenersMade - 1;
        QVERIFY(idlePolls >= 10);
        QVERIFY(logged("polling") >= idlePolls);
        // Every fifth poll syncs. Under load a poll can come while the last
        // listener's end is still queued: it counts but makes no listener,
        // so listeners bound the polls from below and log lines from above.
        // The last fifth poll's pass may be cut off by the stop.
        const int polls = logged("polling");
        QVERIFY2(script.passCount() >= idlePolls / 5 && script.passCount() <= 1 + polls / 5,
                 qPrintable(QStringLiteral("%1 passes, %2 to %3 polls").arg(script.passCount()).arg(idlePolls).arg(polls)));
    }

    void hourlyChainEndsWhileDown()
    {
        SyncThread::setTimeScale(0.0005); // an hour is 1.8 s
        startThread(true);
        QVERIFY(waitPasses(1));
        listenersConnect = false;
        QTRY_VERIFY(lastListener.load());
        emit lastListener.load()->disconnected();
        QTRY_VERIFY_WITH_TIMEOUT(logged("sync by timer") == 1, OutcomeWaitMs);
        QTest::qWait(2500);
        QCOMPARE(logged("sync by timer"), 1);
    }

    void hourlyRunsAfterAnHourOrAClockSetBack()
    {
        SyncThread::setTimeScale(0.0005);
        startThread(true);
        QVERIFY(waitPasses(1));
        QTRY_VERIFY_WITH_TIMEOUT(logged("sync by timer") == 1, OutcomeWaitMs);
        QTest::qWait(100);
        QCOMPARE(script.passCount(), 1);
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 100000;
        SyncThread::setClock([past] { return past; });
        QTRY_VERIFY_WITH_TIMEOUT(logged("sync by timer") == 2, OutcomeWaitMs);
        QVERIFY(waitPasses(2));
    }

    void initFailure_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("http");
        QTest::addColumn<bool>("told");
        QTest::newRow("3 after maintenance") << 3 << 550 << false;
        QTest::newRow("3") << 3 << 500 << true;
        QTest::newRow("9") << 9 << 200 << true;
        QTest::newRow("10") << 10 << 200 << true;
        QTest::newRow("11") << 11 << 401 << true;
    }
    void initFailure()
    {
        QFETCH(int, code);
        QFETCH(int, http);
        QFETCH(bool, told);
        script.initCode = code;
        script.initHttp = http;
        startThread();
        QVERIFY(thread->wait(5000));
        QCOMPARE(logged("syncmanager init failed"), 1);
        QCOMPARE(logged("start sync thread event loop"), 0);
        QMutexLocker l(&this->told.mutex);
        QCOMPARE(this->told.initFailed, told ? QList<int>{code} : QList<int>{});
    }

    void stopWhileInitBlocks()
    {
        RecordingShellSink sink;
        QSemaphore gate;
        script.initGate = &gate;
        startThread();
        QTRY_VERIFY(logged("start sync thread") == 1);
        std::thread opener([&gate] {
            QThread::msleep(200);
            gate.release();
        });
        thread->stop(true);
        opener.join();
        QVERIFY(thread->isFinished());
        QCOMPARE(syncedCount(), 0);
        QCOMPARE(script.passCount(), 0);
        QVERIFY(sink.notices().contains(root));
    }

    void stopCutsAPassShort()
    {
        script.passMs = 60000;
        startThread();
        QTRY_COMPARE(script.passCount(), 1);
        thread->stop(false);
        QVERIFY(thread->isFinished());
        QCOMPARE(syncedCount(), 0);
        QCOMPARE(logged("finish sync thread"), 1);
    }

    // After a good pass with local changes the checker runs; a file it
    // finds changed brings a pass 5 s later, one in use a second check a
    // minute later.
    void checkerAfterAPass_data()
    {
        QTest::addColumn<bool>("inUse");
        QTest::newRow("changed") << false;
        QTest::newRow("in use") << true;
    }
    void checkerAfterAPass()
    {
        QFETCH(bool, inUse);
        QVERIFY(writeFile(root + "/f.txt", "new"));
        SyncItem item = engine::fileItem("F1", "R", "/f.txt");
        item.size = 3;
        item.hash = QString::fromLatin1(QCryptographicHash::hash("old", QCryptographicHash::Sha1).toHex());
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, engine::folderItem("R", "", "/")));
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, item));
        if (inUse)
            held.held << root + "/f.txt";
        startThread();
        QVERIFY(waitPasses(1));
        if (inUse) {
            QTRY_VERIFY_WITH_TIMEOUT(logged("hash checker begin") == 2, OutcomeWaitMs);
            QVERIFY(logged("checker skipped some file") >= 1);
            QCOMPARE(script.passCount(), 1);
        } else {
            QVERIFY(waitPasses(2));
            QCOMPARE(logged("checker found modification"), 1);
            QCOMPARE(retries(), QList<int>{5000});
        }
    }

    // The file manager sees the sync folder while the thread runs, and no
    // longer once it stopped.
    void publishesTheSyncFolderWhileRunning()
    {
        useFreshRuntimeFolder();
        QVERIFY(!ShellIpcClient::isSyncing());
        startThread();
        QVERIFY(waitPasses(1));
        std::vector<std::u16string> roots;
        QVERIFY(ShellIpcClient::readRoots(roots));
        QCOMPARE(roots, std::vector<std::u16string>{ShellIpc::fromUtf8(root.toStdString())});
        thread->stop(false);
        QVERIFY(!ShellIpcClient::isSyncing());
    }

    // A start whose watcher's set-up is held in a look (a mount inside the
    // folder that stopped answering before the program started): the file
    // manager's questions are answered all the same, within seconds; the
    // held folder, synced before, as failed.
    void aStartHeldInTheWatchersSetUpAnswers()
    {
        useFreshRuntimeFolder();
        QVERIFY(QDir().mkpath(root + "/hung"));
        QVERIFY(writeFile(root + "/a.txt"));
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(engine::disk, engine::folderItem("R", "", "/")));
        QVERIFY(db->saveItem(engine::disk, engine::folderItem("H", "R", "/hung")));
        QVERIFY(db->saveItem(engine::disk, engine::fileItem("A", "R", "/a.txt")));
        HungFolder hung(root + "/hung");
        FileSystem::setInstance(&hung);
        // Stopped once the look returns: a thread still setting up must
        // not be deleted.
        const auto restore = qScopeGuard([&] {
            hung.release();
            if (thread)
                thread->stop(false);
            FileSystem::setInstance(&held);
        });
        startThread();
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);
        QVERIFY(thread->settingUp());
        const auto ask = [](const QString& path) {
            QProcess client;
            client.start(SHELLIPC_CLIENT, {"ask", "F", path});
            client.waitForFinished(OutcomeWaitMs);
            return QString::fromUtf8(client.readAllStandardOutput()).trimmed();
        };
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(ask(root + "/a.txt"), QStringLiteral("G"));
        QCOMPARE(ask(root + "/hung"), QStringLiteral("F"));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(logged("start file system watcher"), 0);

        hung.release();
        QVERIFY(waitPasses(1));
        QCOMPARE(logged("start file system watcher"), 1);
    }

    // A process of the user stopped while it holds the status protocol's
    // mutex (a debugger, a frozen file manager): the thread waits to publish
    // without holding what stop() needs, so stop() stops the engine at once,
    // from the owner's thread, and returns once the holder goes.
    void stopWhileAStoppedProcessHoldsTheStatusMutex()
    {
        useFreshRuntimeFolder();
        QProcess holder;
        holder.start(SHELLIPC_CLIENT, {"hold", "600000"});
        QVERIFY(holder.waitForReadyRead(OutcomeWaitMs));
        QCOMPARE(holder.readLine(), QByteArray("held\n"));
        ::kill(pid_t(holder.processId()), SIGSTOP);
        startThread();
        QTRY_COMPARE(logged("start file system watcher"), 1);

        // Whatever is found, the holder goes and the stop ends.
        BackgroundStop stop(thread.get(), [&holder] {
            holder.kill();
            holder.waitForFinished(OutcomeWaitMs);
        });
        QTRY_VERIFY_WITH_TIMEOUT(capture->contains("stop sync"), OutcomeWaitMs);
        QCOMPARE(holder.state(), QProcess::Running);
        holder.kill();
        QTRY_VERIFY_WITH_TIMEOUT(stop.stopped, OutcomeWaitMs);
        QCOMPARE(logged("finish sync thread"), 1);
    }

    // A pass held in a look the system does not return (a mount whose
    // server does not answer): stop() gives up after its bound, the file
    // manager no longer sees the folder, and the thread, counted as left
    // running, ends by itself once the look returns.
    void aPassHeldInALook()
    {
        useFreshRuntimeFolder();
        HungFolder hung(root + "/hung");
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            if (thread)
                thread->wait(OutcomeWaitMs);
            FileSystem::setInstance(&held);
        });
        script.inPass = [this] { FileSystem::instance()->attributes(root + "/hung/deep"); };
        startThread();
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(ShellIpcClient::isSyncing(), OutcomeWaitMs);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!thread->stop(true));
        QVERIFY(clock.elapsed() < SyncThread::StopWaitMs + OutcomeWaitMs);
        QVERIFY(thread->isRunning());
        QCOMPARE(SyncThread::leftRunning(), 1);
        QCOMPARE(logged("sync thread still ending after 5000 ms: the engine is stuck; left running"), 1);
        QVERIFY(!ShellIpcClient::isSyncing());

        hung.release();
        QVERIFY(thread->wait(OutcomeWaitMs));
        QCOMPARE(SyncThread::leftRunning(), 0);
        QCOMPARE(syncedCount(), 0); // a stopped pass tells nothing
        QCOMPARE(logged("finish sync thread"), 1);
    }

    // Idle, then a mount inside the folder stops answering: a stop that
    // ended in time still redraws the folder's items, but by a walk on a
    // thread of its own, waited for a bounded time; the walk ends by itself
    // once the look returns.
    void aRedrawHeldInALook()
    {
        QVERIFY(QDir().mkpath(root + "/hung/deep"));
        startThread();
        QVERIFY(waitPasses(1));
        RecordingShellSink sink;
        HungFolder hung(root + "/hung");
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running(), 0, OutcomeWaitMs);
            FileSystem::setInstance(&held);
        });

        QVERIFY(thread->stop(true));
        QCOMPARE(hung.held(), 1);
        QCOMPARE(FolderWalk::running(), 1);
        QCOMPARE(logged("the icon refresh walk did not end within 1000 ms: held in a look; left running"), 1);
        QVERIFY(!sink.notices().contains(root));

        hung.release();
        QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running(), 0, OutcomeWaitMs);
        QVERIFY(sink.notices().contains(root + "/hung"));
        QVERIFY(sink.notices().contains(root));
    }

    // A hash check held in a look: the next pass never runs beside it and
    // waits for its end, which brings it; or the thread ends without it, and
    // the check, left running, is deleted once it ends.
    void aCheckHeldInALook_data()
    {
        QTest::addColumn<bool>("stopTheThread");
        QTest::newRow("the look returns") << false;
        QTest::newRow("the thread stops meanwhile") << true;
    }
    void aCheckHeldInALook()
    {
        QFETCH(bool, stopTheThread);
        // A file: the watcher's set-up lists folders only, and holds none.
        QVERIFY(writeFile(root + "/hung"));
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, engine::folderItem("R", "", "/")));
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, engine::fileItem("H", "R", "/hung")));
        HungFolder hung(root + "/hung");
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTRY_COMPARE_WITH_TIMEOUT(SyncHashChecker::walking(), 0, OutcomeWaitMs);
            FileSystem::setInstance(&held);
        });
        startThread();
        QVERIFY(waitPasses(1));
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);

        onThread([](SyncThread* t) { t->requestFullSync(); });
        QTRY_VERIFY_WITH_TIMEOUT(capture->contains("the pass waits for the hash checker"), OutcomeWaitMs);
        QCOMPARE(script.passCount(), 1);
        onThread([](SyncThread* t) { t->requestFullSync(); }); // not waited for again
        if (stopTheThread) {
            QVERIFY(thread->stop(false));
            QCOMPARE(logged("hash checker thread did not end within 0 ms; left running"), 1);
            QCOMPARE(SyncHashChecker::walking(), 1);
            hung.release();
            QTRY_COMPARE_WITH_TIMEOUT(SyncHashChecker::walking(), 0, OutcomeWaitMs);
        } else {
            QTest::qWait(100);
            hung.release();
            QVERIFY(waitPasses(2));
            QVERIFY(script.pass(1).full);
            QCOMPARE(script.overlaps, 0);
        }
        QCOMPARE(script.passCount(), stopTheThread ? 1 : 2);
    }

    // A push listener that does not end when told to is not waited for
    // without a limit: stop() returns, and the listener is deleted once it
    // has ended.
    void aListenerThatDoesNotEnd()
    {
        QSemaphore end;
        listenerEnd = &end;
        startThread(true);
        QVERIFY(waitPasses(1));
        QVERIFY(lastListener != nullptr);
        BackgroundStop stop(thread.get(), [&end] { end.release(); });
        QTRY_VERIFY_WITH_TIMEOUT(stop.stopped, OutcomeWaitMs);
        // The stop's bound and the shut-down's wait for the listener run out
        // at about the same time: whichever first, both are told.
        QTRY_COMPARE_WITH_TIMEOUT(logged("VelkoOn thread did not end within 5000 ms; left running"), 1, OutcomeWaitMs);
        QVERIFY(!capture->mentions("the engine is stuck"));
        QVERIFY(lastListener != nullptr);
        end.release();
        QTRY_VERIFY_WITH_TIMEOUT(lastListener == nullptr, OutcomeWaitMs);
    }
};

QTEST_GUILESS_MAIN(TestSyncThread)
#include "tst_syncthread.moc"
