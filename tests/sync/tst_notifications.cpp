#include "EngineFixture.h"

#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>
#include <memory>

using namespace engine;

namespace {

const QByteArray currentPath = "/disk/api/0/history/current";
const QByteArray listPath = "/disk/api/1/history";

QUrlQuery queryOf(const TestHttpRequest& request)
{
    return QUrlQuery(QString::fromLatin1(request.query()));
}

QList<TestHttpRequest> requestsTo(const TestHttpServer& server, const QByteArray& path)
{
    QList<TestHttpRequest> out;
    for (const TestHttpRequest& request : server.requests())
        if (request.path() == path)
            out << request;
    return out;
}

// The account's notification history as the service keeps it: ids grow,
// a list answer gives the newest entries after the asked id, newest first.
class NotificationHistory {
public:
    void add(int count)
    {
        QMutexLocker lock(&mutex);
        for (int i = 0; i < count; ++i)
            ids << QStringLiteral("N%1").arg(100001 + ids.size());
    }
    QString current() const
    {
        QMutexLocker lock(&mutex);
        return ids.isEmpty() ? QStringLiteral("N100000") : ids.last();
    }
    TestHttpReply answer(const TestHttpRequest& request)
    {
        QByteArray body;
        std::function<void()> hook;
        {
            QMutexLocker lock(&mutex);
            const QUrlQuery query = queryOf(request);
            const QString after = query.queryItemValue("histid");
            const int length = query.queryItemValue("length").toInt();
            QStringList newer;
            for (const QString& id : std::as_const(ids))
                if (id > after)
                    newer.prepend(id);
            QStringList entries;
            for (const QString& id : newer.mid(0, length))
                entries << QStringLiteral("{\"histid\":\"%1\",\"message\":\"notice %1\"}").arg(id);
            body = QStringLiteral("{\"totalCnt\":\"%1\",\"list\":[%2]}")
                       .arg(newer.size())
                       .arg(entries.join(QLatin1Char(',')))
                       .toUtf8();
            std::swap(hook, afterAnswer);
        }
        if (hook)
            hook();
        // Slow enough for a second caller to arrive while this one waits.
        return TestHttpReply::pieces({body.left(10), body.mid(10)}, delayMs, false);
    }

    // Runs once, after the next answer is made (may set itself again).
    void setAfterAnswer(std::function<void()> hook)
    {
        QMutexLocker lock(&mutex);
        afterAnswer = std::move(hook);
    }
    int delayMs = 0;

private:
    mutable QMutex mutex;
    QStringList ids;
    std::function<void()> afterAnswer;
};

// Collects notify() from whichever thread emits it.
class NoticeLog {
public:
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

QStringList range(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QStringLiteral("N%1").arg(100000 + i);
    return out;
}

} // namespace

class TestNotifications : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<FakeController> controller;
    std::unique_ptr<LogCapture> capture;
    std::shared_ptr<NotificationHistory> history;

    bool fetch(EngineThread& engine)
    {
        bool ok = false;
        engine.call([&] { ok = engine.manager->fetchNotifications(); });
        return ok;
    }

private slots:
    void initTestCase()
    {
        server = std::make_unique<TestHttpServer>(TestHttpServer::Tls::Trusted);
        QVERIFY(server->listen());
        server->runOnOwnThread();
        pointAt(*server);
        controller = std::make_unique<FakeController>();
        capture = std::make_unique<LogCapture>();
        freshDatabase(testTempDir() + "/root");
    }
    void cleanupTestCase()
    {
        capture.reset();
        server.reset();
    }
    void init()
    {
        history = std::make_shared<NotificationHistory>();
        std::weak_ptr<NotificationHistory> model = history;
        server->clearRequests();
        server->addRoute("GET", currentPath, [model](const TestHttpRequest&) {
            return TestHttpReply::json("\"" + model.lock()->current().toUtf8() + "\"");
        });
        server->addRoute("GET", listPath,
                         [model](const TestHttpRequest& request) { return model.lock()->answer(request); });
    }

    // The first call notes where the history stands and shows nothing old.
    void firstCallOnlyRecords()
    {
        history->add(4);
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("N100004"));
        QCOMPARE(notices.taken(), QStringList());
        const QList<TestHttpRequest> current = requestsTo(*server, currentPath);
        QCOMPARE(current.size(), 1);
        QVERIFY(!queryOf(current.first()).hasQueryItem("histid"));
        QCOMPARE(requestsTo(*server, listPath).size(), 0);
    }

    void newEntriesComeOldestFirst()
    {
        history->add(2);
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        history->add(3);
        QVERIFY(fetch(engine));
        QCOMPARE(notices.taken(), range(3, 5));
        QCOMPARE(notices.texts().first(), QStringLiteral("notice N100003"));
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("N100005"));
        const QList<TestHttpRequest> lists = requestsTo(*server, listPath);
        QCOMPARE(lists.size(), 1);
        QVERIFY(lists.first().query().startsWith("hmode=NS&histid=N100002&length=10&cd=DAV&v="));

        // Nothing new: nothing shown, the id stays.
        QVERIFY(fetch(engine));
        QCOMPARE(notices.taken().size(), 3);
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("N100005"));
    }

    // More than one page: the whole list is asked for at once.
    void longHistoryIsAskedWhole()
    {
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        history->add(25);
        QVERIFY(fetch(engine));
        QCOMPARE(notices.taken(), range(1, 25));
        const QList<TestHttpRequest> lists = requestsTo(*server, listPath);
        QCOMPARE(lists.size(), 2);
        QCOMPARE(queryOf(lists.at(0)).queryItemValue("length"), QStringLiteral("10"));
        QCOMPARE(queryOf(lists.at(1)).queryItemValue("length"), QStringLiteral("25"));
    }

    // A history that grows on every request is given up, nothing shown.
    void growingHistoryGivesUp()
    {
        EngineThread engine;
        NoticeLog notices(engine.manager);
        QVERIFY(fetch(engine));
        history->add(11);
        // Each answer is followed by one more entry.
        std::function<void()> grow;
        grow = [this, &grow] {
            history->add(1);
            history->setAfterAnswer(grow);
        };
        history->setAfterAnswer(grow);
        QVERIFY(!fetch(engine));
        history->setAfterAnswer(nullptr);
        QCOMPARE(notices.taken(), QStringList());
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("N100000"));
        QStringList lengths;
        for (const TestHttpRequest& request : requestsTo(*server, listPath))
            lengths << queryOf(request).queryItemValue("length");
        QCOMPARE(lengths, (QStringList{"10", "11", "12", "13"}));
    }

    // A rejected sign-in on a list request asks for one restart.
    void rejectedSignIn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("onRefetch");
        QTest::addColumn<int>("restarts");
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
        history->add(onRefetch ? 12 : 1);
        std::weak_ptr<NotificationHistory> model = history;
        int calls = 0;
        server->addRoute("GET", listPath, [&, model](const TestHttpRequest& request) {
            if (onRefetch && calls++ == 0)
                return model.lock()->answer(request);
            return TestHttpReply::json("{}", status);
        });
        QVERIFY(!fetch(engine));
        QCOMPARE(restart.count(), restarts);
        if (restarts)
            QCOMPARE(restart.first().first().toInt(), 1000);
        QCOMPARE(notices.taken(), QStringList());
        QCOMPARE(engine.manager->notifyHistoryId, QStringLiteral("N100000"));
    }

    // The first call's failure is no reason to restart.
    void firstCallFailureAsksNoRestart()
    {
        server->addRoute("GET", currentPath, TestHttpReply::json("{}", 410));
        EngineThread engine;
        QSignalSpy restart(engine.manager, &SyncManager::restartRequest);
        QVERIFY(!fetch(engine));
        QCOMPARE(restart.count(), 0);
        QCOMPARE(engine.manager->notifyHistoryId, QString());
    }

    // The sync thread and the push thread at once: every entry shown once,
    // in order, including one that arrives while the first call runs.
    void twoThreadsAtOnce()
    {
        history->add(1);
        EngineThread engine;
        SyncManager* m = engine.manager;
        NoticeLog notices(m);
        QVERIFY(fetch(engine));
        history->add(3);
        history->delayMs = 150;
        history->setAfterAnswer([this] { history->add(2); });
        std::atomic<int> good{0};
        runOnThreads(2, [&](int index) {
            bool ok = false;
            if (index == 0)
                engine.call([&] { ok = m->fetchNotifications(); });
            else
                ok = m->fetchNotifications();
            good += ok;
        });
        QCOMPARE(good.load(), 2);
        QCOMPARE(notices.taken(), range(2, 6));
        QCOMPARE(m->notifyHistoryId, QStringLiteral("N100006"));
        QCOMPARE(requestsTo(*server, listPath).size(), 2);
    }

    // A stop ends a fetch in flight and keeps later ones from starting.
    void stopEndsFetch()
    {
        EngineThread engine;
        SyncManager* m = engine.manager;
        QVERIFY(fetch(engine));
        TestHttpReply stall = TestHttpReply::json("{\"totalCnt\":\"0\",\"list\":[]}");
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        server->addRoute("GET", listPath, stall);
        std::atomic<int> outcome{-1};
        engine.post([&] { outcome = m->fetchNotifications() ? 1 : 0; });
        QTRY_COMPARE(requestsTo(*server, listPath).size(), 1);
        m->stop();
        QTRY_COMPARE(outcome.load(), 0);

        server->clearRequests();
        QVERIFY(!fetch(engine));
        QVERIFY(server->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestNotifications)
#include "tst_notifications.moc"
