#include "app/SyncThread.h"
#include "push/SyncVelkoOnThread.h"
#include "net/CookieValue.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "sync/StandInFixture.h"

#include <QMutex>
#include <QtTest>
#include <atomic>
#include <thread>

namespace {

// The real engine with what the scheduler asked of it recorded; after each
// pass the account information may be made to look more than an hour old,
// with a channel key that a listener loading it would send.
struct EngineHands {
    QMutex mutex;
    QList<bool> fullPasses; // per pass
    std::atomic<bool> ageAccountInfo{false};
    std::atomic<int> finished{0};

    int passes()
    {
        QMutexLocker l(&mutex);
        return int(fullPasses.size());
    }
};
EngineHands hands;

class RecordedEngine : public SyncManager {
public:
    bool sync(bool full, bool dirty, bool pushSync) override
    {
        {
            QMutexLocker l(&hands.mutex);
            hands.fullPasses << full;
        }
        const bool ok = SyncManager::sync(full, dirty, pushSync);
        if (hands.ageAccountInfo) {
            accountInfoTime = QDateTime::currentDateTime().addSecs(-3601);
            pushChannel = QStringLiteral("stale");
        }
        ++hands.finished;
        return ok;
    }
};

} // namespace

// The scheduler with its real push listener, engine and watcher against the
// stand-in service and push server; the scheduler's and the listener's
// intervals shortened a hundredfold (polling every 600 ms, the subscription
// time-out 300 ms).
class TestSyncThreadPush : public QObject, StandInAccount {
    Q_OBJECT
    std::unique_ptr<SyncThread> thread;
    CloudPushServer* push = nullptr;
    QByteArray userLine; // what this PC subscribes with

    void startScheduler()
    {
        thread = std::make_unique<SyncThread>();
        thread->start();
    }
    bool subscribed(int connection)
    {
        return push->subscribers(diskId().toUtf8()).contains(connection);
    }
    int logged(const QString& line) { return int(capture->lines().count(line)); }
    QList<bool> fullPasses()
    {
        QMutexLocker l(&hands.mutex);
        return hands.fullPasses;
    }

private slots:
    void initTestCase()
    {
        SyncThread::setEngineFactory([] { return new RecordedEngine; });
        // The subscription's time-out 1.5 s, polling every 3 s: a loaded
        // machine can take longer than 300 ms to answer USER, and a timed-out
        // first subscription would shift every connection these tests count.
        SyncThread::setTimeScale(0.05);
    }
    void cleanupTestCase()
    {
        SyncThread::setEngineFactory(nullptr);
        SyncThread::setTimeScale(1.0);
    }
    void init()
    {
        startObserving();
        startStandInAccount();
        QVERIFY(service->startPush());
        push = service->push();
        const QString device = sqlRows(dbFile, QStringLiteral("SELECT SYNCID FROM DISKUSER")).value(0);
        const QString cookie = cookieValue(&VelkoSession::instance()->cookieJar, httpsUrl(webHost(), "/"), "RZ_CU");
        userLine = ("USER pc_" + cookie + "_" + device + "@" + diskId() + ":nimbrel disk disk_profile\n").toUtf8();
        QMutexLocker l(&hands.mutex);
        hands.fullPasses.clear();
        hands.ageAccountInfo = false;
        hands.finished = 0;
        capture->clear();
    }
    void cleanup()
    {
        if (thread)
            thread->stop(false);
        thread.reset();
        stopService();
        stopObserving();
    }

    // Subscribed, the first pass runs; a full-sync message runs a full pass;
    // when the server closes the connection polling starts and a new
    // subscription follows, with the account information fetched afresh
    // once it is more than an hour old.
    void subscriptionDrivesPasses()
    {
        hands.ageAccountInfo = true;
        startScheduler();
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(1), OutcomeWaitMs);
        QCOMPARE(push->lines(1).value(0), userLine);
        QTRY_VERIFY_WITH_TIMEOUT(hands.passes() >= 1, OutcomeWaitMs);
        QTest::qWait(500); // a pass the first one's own writes may bring
        QVERIFY(!fullPasses().contains(true));
        const int before = hands.passes();
        push->sendLine(1, ":pc_x_OTHER MSG SYNC F all");
        QTRY_VERIFY_WITH_TIMEOUT(fullPasses().mid(before).contains(true), OutcomeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(hands.finished == hands.passes(), OutcomeWaitMs);

        service->clearRequests();
        push->close(1);
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(2), OutcomeWaitMs);
        QVERIFY(logged("polling") >= 1);
        QCOMPARE(callsTo("account/info"), 1);
        // Fetched afresh: the key the service gives, not the stale one.
        QCOMPARE(push->lines(2).value(0), userLine);
    }

    // A poll whose fetch of the connection details fails starts no
    // listener; polling goes on and tries again.
    void failedFetchStartsNoListener()
    {
        hands.ageAccountInfo = true;
        startScheduler();
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(1), OutcomeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(hands.passes() >= 1 && hands.finished == hands.passes(), OutcomeWaitMs);
        service->addFault(faultOn("/disk/api/0/account/info", 500));
        service->clearRequests();
        push->close(1);
        QTRY_VERIFY_WITH_TIMEOUT(callsTo("account/info") >= 2, OutcomeWaitMs);
        QCOMPARE(push->connectionCount(), 1);
        QCOMPARE(logged("start VelkoOn thread"), 1);
        service->clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(2), OutcomeWaitMs);
    }

    // The subscription is accepted only after the time-out, while the sync
    // thread is busy and cannot yet end the listener: the late acceptance
    // must not stop polling, and the next poll subscribes.
    void lateAcceptanceKeepsPolling()
    {
        SyncThread::setTimeScale(0.02); // the time-out 600 ms, polling every 1200 ms
        PushUserAnswer late = PushUserAnswer::ok();
        late.delayMs = 1200;
        push->setUserAnswer(late);
        push->setPingAnswered(false); // a "200" of its would be taken for the USER's
        startScheduler();
        QTRY_VERIFY_WITH_TIMEOUT(push->lines(1).size() == 1, OutcomeWaitMs);
        // The sync thread hears of the time-out only after the late
        // acceptance has reached the listener.
        QMetaObject::invokeMethod(thread.get(), [] { QThread::msleep(2500); }, Qt::QueuedConnection);
        push->setUserAnswer(PushUserAnswer::ok());
        QTRY_VERIFY_WITH_TIMEOUT(capture->contains("VelkoOn connected"), OutcomeWaitMs); // the late one
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(2), OutcomeWaitMs);
        QTRY_COMPARE(logged("velkoOnConnected"), 1);
        QCOMPARE(logged("VelkoOn connected"), 2);
    }

    // The push listener's delayed history notice comes while the sync
    // thread's own history fetch waits for a slow answer, and the push
    // connection closes meanwhile, so the sync thread ends the listener from
    // inside that wait. Neither thread waits for the other: stop() returns,
    // and every notice reaches the tray once, as when the connection stays.
    void historyNoticeDuringASlowFetch_data()
    {
        QTest::addColumn<bool>("drop");
        QTest::newRow("connection kept") << false;
        QTest::newRow("connection closed") << true;
    }
    void historyNoticeDuringASlowFetch()
    {
        QFETCH(bool, drop);
        std::atomic<int> notices{0};
        startScheduler();
        connect(thread.get(), &SyncThread::notify, thread.get(), [&notices] { ++notices; }, Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(subscribed(1), OutcomeWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(hands.passes() >= 1 && hands.finished == hands.passes(), OutcomeWaitMs);
        QTest::qWait(500); // a pass the first one's own writes may bring
        QTRY_VERIFY_WITH_TIMEOUT(hands.finished == hands.passes(), OutcomeWaitMs);

        for (int i = 0; i < 2; ++i)
            drive().addNotice(me, {{"message", QStringLiteral("before %1").arg(i)}});
        ServiceFault slow;
        slow.path = QStringLiteral("/disk/api/1/history");
        slow.delayMs = 4000;
        service->addFault(slow);
        service->clearRequests();
        QMetaObject::invokeMethod(thread.get(), "syncOnTime", Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(callsTo("history") == 1, OutcomeWaitMs);
        // Only a fetch that begins after this can show these.
        for (int i = 0; i < 3; ++i)
            drive().addNotice(me, {{"message", QStringLiteral("after %1").arg(i)}});

        // The sync thread is kept busy inside the fetch's wait while the
        // listener's notice falls due (half a second after the message) and,
        // when dropped, the connection's end is reported.
        std::atomic<bool> busy{false};
        QMetaObject::invokeMethod(
            thread.get(),
            [&busy] {
                busy = true;
                QThread::msleep(1500);
            },
            Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(busy, OutcomeWaitMs);
        push->sendLine(1, ":s MSG HIST");
        if (drop)
            push->close(1);
        QTRY_VERIFY_WITH_TIMEOUT(capture->mentions("VelkoOn msg s HIST"), OutcomeWaitMs);

        QDeadlineTimer shown(OutcomeWaitMs);
        while (notices < 5 && !shown.hasExpired())
            QTest::qWait(50);
        stopWithin(OutcomeWaitMs);
        QCOMPARE(notices.load(), 5);
        QCOMPARE(logged("notify by VelkoOn"), 1);
    }

private:
    // stop() from a thread of its own; the test process ends when it has
    // not returned in time, since the scheduler can no longer be let go of.
    void stopWithin(int ms)
    {
        std::atomic<bool> stopped{false};
        std::thread stopper([this, &stopped] {
            thread->stop(false);
            stopped = true;
        });
        QDeadlineTimer limit(ms);
        while (!stopped && !limit.hasExpired())
            QTest::qWait(20);
        if (!stopped)
            qFatal("stop() has not returned after %d ms", ms);
        stopper.join();
    }
};

QTEST_GUILESS_MAIN(TestSyncThreadPush)
#include "tst_syncthreadpush.moc"
