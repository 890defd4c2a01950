/*
 * Tests how SyncManager fetches notifications: the first call only records where the account's
 * history stands, and later calls list the entries after that id, emit notify for each, oldest
 * first, and move notifyHistoryId to the newest. Each test starts the service and signs in through
 * init, runs the call through fetch, then checks what NoticeLog caught and which requests the
 * service recorded. Faults and a scripted server on the list path cover a history that keeps
 * growing, rejected sign-ins that ask for a restart, two callers at once, and a stop during a
 * fetch.
 */
#include "EngineFixture.h"

#include "data/ConfigStore.h"
#include "service/ServiceFixture.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>
#include <memory>

using namespace engine;

namespace {

// Faults and the request filter in listRequests both match on this path.
const QString listPath = "/disk/api/1/history";

// Collects notify() from whichever thread emits it.
class NoticeLog {
public:
    // The direct connection runs the lambda on whichever thread emits, so the mutex guards the
    // lists against reads from the test thread; the private context object ends the connection
    // when the log is destroyed.
    explicit NoticeLog(SyncManager* m)
    {
        QObject::connect(
            m, &SyncManager::notify, &context,
            [this](const QVariantMap& entry) {
                QMutexLocker lock(&mutex);
                ids << entry.value("histid").toString();
                messages << entry.value("message").toString();
            },
            Qt::DirectConnection);
    }
    // Returns a copy taken under the lock, so a test may compare it while notify can still fire.
    QStringList taken() const
    {
        QMutexLocker lock(&mutex);
        return ids;
    }
    QStringList texts() const
    {
        QMutexLocker lock(&mutex);
        return messages;
    }

private:
    QObject context;
    mutable QMutex mutex;
    QStringList ids;
    QStringList messages;
};

// nth defaults to 1; rejectedSignIn passes 2 so that the first list request succeeds and the
// second one fails.
ServiceFault faultOnList(int status, int nth = 1)
{
    ServiceFault fault;
    fault.path = listPath;
    fault.status = status;
    fault.nth = nth;
    return fault;
}

} // namespace

class TestNotifications : public QObject, ServiceFixture {
    Q_OBJECT
    std::unique_ptr<FakeController> controller;
    std::unique_ptr<LogCapture> capture;
    // Counts across every addNotices call in a test and is reset in init, so addNotices(2)
    // followed by addNotices(3) gives the messages "notice 3" to "notice 5".
    int noticeCount = 0;

    bool fetch(EngineThread& engine)
    {
        bool ok = false;
        engine.call([&] { ok = engine.manager->fetchNotifications(); });
        return ok;
    }
    // New notices for the account, oldest first; their ids.
    QStringList addNotices(int count)
    {
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            // Each notice's id is read right after it is added, so the list returned is in the
            // order the notices were added.
            drive().addNotice(me, {{"message", QStringLiteral("notice %1").arg(++noticeCount)}});
            ids << drive().currentHistoryId(me);
        }
        return ids;
    }
    // A request counts as a list request if it matches either the endpoint name or the path.
    QList<ServiceRequest> listRequests()
    {
        QList<ServiceRequest> out;
        for (const ServiceRequest& request : service->requests())
            if (request.endpoint == "history" || request.path == listPath.toUtf8())
                out << request;
        return out;
    }

private slots:
    void initTestCase()
    {
        controller = std::make_unique<FakeController>();
        capture = std::make_unique<LogCapture>();
        // The database is created once for the whole case, while the service is started again
        // before each test.
        freshDatabase(testTempDir() + "/root");
    }
    void cleanupTestCase() { capture.reset(); }
    void init()
    {
        QVERIFY(startService(true));
        QVERIFY(signIn());
        noticeCount = 0;
        // Clearing here keeps the sign-in's requests out of every count a test makes.
        service->clearRequests();
    }
    void cleanup() { stopService(); }

    // The first call notes where the history stands and shows nothing old.
    void firstCallOnlyRecords()
    {
        addNotices(4);
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        // The first call sends a single request to the "current" endpoint without any histid,
        // records the id it gets back, and emits nothing for the four older notices.
        QCOMPARE(engine.manager->notifyHistoryId, drive().currentHistoryId(me));
        QCOMPARE(notices.taken(), QStringList());
        const QList<ServiceRequest> requests = service->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, QByteArray("/disk/api/0/history/current"));
        QVERIFY(!requests.first().query.contains("histid"));
    }

    void newEntriesComeOldestFirst()
    {
        addNotices(2);
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        const QString seen = engine.manager->notifyHistoryId;
        const QStringList added = addNotices(3);
        service->clearRequests();
        QVERIFY(fetch(engine));
        QCOMPARE(notices.taken(), added);
        QCOMPARE(notices.texts(), (QStringList{"notice 3", "notice 4", "notice 5"}));
        QCOMPARE(engine.manager->notifyHistoryId, added.last());
        const QList<ServiceRequest> lists = listRequests();
        QCOMPARE(lists.size(), 1);
        // The list request starts from the recorded id, in NS mode, with a page of 10.
        QCOMPARE(lists.first().query.value("hmode"), QStringLiteral("NS"));
        QCOMPARE(lists.first().query.value("histid"), seen);
        QCOMPARE(lists.first().query.value("length"), QStringLiteral("10"));

        // Nothing new: nothing shown, the id stays.
        QVERIFY(fetch(engine));
        // Still 3: the second fetch finds nothing after the newest id and emits nothing.
        QCOMPARE(notices.taken().size(), 3);
        QCOMPARE(engine.manager->notifyHistoryId, added.last());
    }

    // More than one page: the whole list is asked for at once.
    void longHistoryIsAskedWhole()
    {
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        const QStringList added = addNotices(25);
        service->clearRequests();
        QVERIFY(fetch(engine));
        QCOMPARE(notices.taken(), added);
        QStringList lengths;
        for (const ServiceRequest& request : listRequests())
            lengths << request.query.value("length");
        // With 25 new entries, the first page of 10 falls short, so the second request asks for
        // all 25 at once.
        QCOMPARE(lengths, (QStringList{"10", "25"}));
    }

    // A history that grows on every request is given up, nothing shown. The
    // service cannot grow that fast on cue, so the answers are scripted.
    void growingHistoryGivesUp()
    {
        TestHttpServer scripted(TestHttpServer::Tls::Trusted);
        QVERIFY(scripted.listen());
        scripted.runOnOwnThread();
        pointAt(scripted);
        std::atomic<int> calls{0};
        scripted.addRoute("GET", listPath.toUtf8(), [&](const TestHttpRequest&) {
            // The reported total grows by one on each request (11, 12, 13, ...), so the requested
            // length never matches the total.
            const int total = 11 + calls++;
            return TestHttpReply::json(QStringLiteral("{\"totalCnt\":\"%1\",\"list\":[{\"histid\":\"9%1\"}]}")
                                           .arg(total)
                                           .toUtf8());
        });
        EngineThread engine;
        NoticeLog notices(engine.manager);
        // With an id already set, the call goes straight to listing; after four list requests it
        // fails, emits nothing and leaves the id as it was.
        engine.manager->notifyHistoryId = "1000500";
        QVERIFY(!fetch(engine));
        QCOMPARE(notices.taken(), QStringList());
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("1000500"));
        QStringList lengths;
        for (const TestHttpRequest& request : scripted.requests())
            lengths << QUrlQuery(QString::fromLatin1(request.query())).queryItemValue("length");
        QCOMPARE(lengths, (QStringList{"10", "11", "12", "13"}));
    }

    // A rejected sign-in on a list request asks for one restart.
    void rejectedSignIn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("onRefetch");
        QTest::addColumn<int>("restarts");
        // Session refusals with these statuses each expect one restart; 500 and 404 expect none.
        for (int status : {401, 402, 407, 410})
            QTest::addRow("%d", status) << status << false << 1;
        QTest::newRow("410 on the second request") << 410 << true << 1;
        QTest::newRow("500") << 500 << false << 0;
        QTest::newRow("404") << 404 << false << 0;
    }
    void rejectedSignIn()
    {
        QFETCH(int, status);
        QFETCH(bool, onRefetch);
        QFETCH(int, restarts);
        EngineThread engine;
        QSignalSpy restart(engine.manager, &SyncManager::restartRequest);
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        const QString seen = engine.manager->notifyHistoryId;
        addNotices(onRefetch ? 12 : 1);
        // Statuses from 401 to 410 are produced by refusing the account's sessions; the other
        // statuses, and the refetch case, use a fault on the list path. The 12 notices in the
        // refetch case make a second list request happen, and nth 2 targets it.
        if (!onRefetch && status >= 401 && status <= 410)
            service->refuseSessions(me, status);
        else
            service->addFault(faultOnList(status, onRefetch ? 2 : 1));
        QVERIFY(!fetch(engine));
        QCOMPARE(restart.count(), restarts);
        if (restarts)
            QCOMPARE(restart.first().first().toInt(), 1000);
        QCOMPARE(notices.taken(), QStringList());
        QCOMPARE(engine.manager->notifyHistoryId, seen);
    }

    // The first call's failure is no reason to restart.
    void firstCallFailureAsksNoRestart()
    {
        // The sessions are refused before the first call is made, so the call that would record
        // the id is the one that fails.
        service->refuseSessions(me, 410);
        EngineThread engine;
        QSignalSpy restart(engine.manager, &SyncManager::restartRequest);
        QVERIFY(!fetch(engine));
        QCOMPARE(restart.count(), 0);
        // The id stays empty when the first call fails.
        QCOMPARE(engine.manager->notifyHistoryId, QString());
    }

    // The sync thread and the push thread at once: every entry shown once,
    // in order, including those that arrive while the first call runs.
    void twoThreadsAtOnce()
    {
        addNotices(1);
        EngineThread engine;
        SyncManager* m = engine.manager;
        NoticeLog notices(m);
        QVERIFY(fetch(engine));
        QStringList expected = addNotices(3);
        // The list request is delayed by 300 ms so that the push thread's call overlaps the sync
        // thread's.
        ServiceFault slow;
        slow.path = listPath;
        slow.delayMs = 300;
        service->addFault(slow);
        service->clearRequests();
        std::atomic<int> good{0};
        runOnThreads(2, [&](int index) {
            bool ok = false;
            if (index == 0) {
                engine.call([&] { ok = m->fetchNotifications(); });
            } else {
                // Once the sync thread's call is under way, two more notices
                // arrive and the push thread asks too.
                QDeadlineTimer deadline(OutcomeWaitMs);
                // Waits, no longer than OutcomeWaitMs, until the sync thread's list request has
                // been recorded.
                while (listRequests().isEmpty() && !deadline.hasExpired())
                    QThread::msleep(5);
                expected << addNotices(2);
                ok = m->fetchNotifications();
            }
            good += ok;
        });
        // Both calls succeed, all five new entries are emitted once each in order, and only two
        // list requests are sent.
        QCOMPARE(good.load(), 2);
        QCOMPARE(notices.taken(), expected);
        QCOMPARE(m->notifyHistoryId, expected.last());
        QCOMPARE(listRequests().size(), 2);
    }

    // A stop ends a fetch in flight and keeps later ones from starting.
    void stopEndsFetch()
    {
        EngineThread engine;
        SyncManager* m = engine.manager;
        QVERIFY(fetch(engine));
        ServiceFault silent;
        silent.path = listPath;
        silent.delayMs = -1;
        silent.times = 0;
        service->addFault(silent);
        service->clearRequests();
        std::atomic<int> outcome{-1};
        // The call is posted rather than waited on, so the test thread stays free to call stop
        // while the list request is pending.
        engine.post([&] { outcome = m->fetchNotifications() ? 1 : 0; });
        QTRY_COMPARE(listRequests().size(), 1);
        m->stop();
        // The fetch in flight must return false once stop is called.
        QTRY_COMPARE(outcome.load(), 0);

        service->clearRequests();
        // After the stop, a new fetch fails without sending any request.
        QVERIFY(!fetch(engine));
        QVERIFY(service->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
