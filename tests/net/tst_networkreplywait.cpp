/*
 * Tests NetworkReplyWait against a local test HTTP server. A wait returns true once its reply
 * finishes, and false on a time-out, an interrupt or a null reply; a time-out or an interrupt
 * leaves the reply aborted with OperationCanceledError. initTestCase registers the routes, creates
 * the shared manager and opens a connection with one warm-up request. Only after that does it
 * install a message handler, so each test can check which debug lines its own waits wrote.
 */
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "support/StopSignal.h"
#include "support/TestHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QtTest>

namespace {

// Debug lines written while a test runs, passed on to QtTest as well.
QStringList debugLines;
// Handler that was in place before captureMessages; cleanupTestCase puts it back.
QtMessageHandler previousHandler = nullptr;

// Records debug text and always forwards every message to the previous handler, so
// QTest::ignoreMessage still sees each line.
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg)
        debugLines << text;
    previousHandler(type, context, text);
}

} // namespace

class TestNetworkReplyWait : public QObject {
    Q_OBJECT
    TestHttpServer server;
    // Created in initTestCase with the test object as parent.
    QNetworkAccessManager* manager = nullptr;

    // Sends a GET for the given path on the test server through the shared manager; the caller
    // owns the returned reply.
    QNetworkReply* get(const QByteArray& target)
    {
        return manager->get(createNetworkRequest(server.url(target)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        server.addRoute("GET", "/quick", TestHttpReply::json("ok"));
        server.addRoute("GET", "/slow", TestHttpReply::pieces({"a", "b", "c", "d"}, 20));
        // A reply to this route never finishes on its own, so only a time-out or an interrupt can
        // end a wait on it.
        TestHttpReply stall = TestHttpReply::json("never");
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        server.addRoute("GET", "/stall", stall);
        // Slower than the first wait's time-out below, which is far above what a
        // quick answer takes even on a loaded machine.
        server.addRoute("GET", "/slower", TestHttpReply::pieces({"a", "b", "c", "d"}, 1000));
        manager = createNetworkManager(this);
        // An open connection keeps the first timed wait free of set-up costs.
        std::unique_ptr<QNetworkReply> warmUp(get("/quick"));
        QVERIFY(NetworkReplyWait(warmUp.get()).wait(OutcomeWaitMs));
        // Installed after the warm-up, so the warm-up's lines are never recorded.
        previousHandler = qInstallMessageHandler(captureMessages);
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    // Each test checks only the lines written during that test.
    void init() { debugLines.clear(); }

    void finishesBeforeTimeOut()
    {
        QNetworkReply* first = get("/quick");
        auto early = std::make_unique<NetworkReplyWait>(first);
        QVERIFY(early->wait(2000));
        QCOMPARE(first->readAll(), QByteArray("ok"));
        // The caller releases its reply while the wait object still lives on;
        // a later, slower call must outlast the first wait's time-out untouched.
        delete first;
        QNetworkReply* second = get("/slower");
        NetworkReplyWait later(second);
        QElapsedTimer clock;
        clock.start();
        // OutcomeWaitMs must exceed the 2000 ms the first wait allowed; the elapsed check proves
        // the reply really ran past that point, and the missing time-out line shows that the first
        // wait's timer never acted on it.
        QVERIFY(later.wait(OutcomeWaitMs));
        QVERIFY(clock.elapsed() >= 2000);
        QCOMPARE(second->error(), QNetworkReply::NoError);
        QCOMPARE(second->readAll(), QByteArray("abcd"));
        QVERIFY(!debugLines.contains("timeout network reply waiting"));
        delete second;
    }

    // The reply has already finished before the wait object exists, and the wait must still report
    // success.
    void finishedBeforeWaitStarts()
    {
        QNetworkReply* reply = get("/quick");
        QTRY_VERIFY(reply->isFinished());
        NetworkReplyWait wait(reply);
        QVERIFY(wait.wait(OutcomeWaitMs));
        QCOMPARE(reply->readAll(), QByteArray("ok"));
        reply->deleteLater();
    }

    void interruptFromAnotherThread()
    {
        QNetworkReply* reply = get("/stall");
        NetworkReplyWait wait(reply);
        StopSignal stopper;
        // stop is emitted on the worker thread, so Qt queues this connection and interrupt runs on
        // the waiting thread.
        connect(&stopper, &StopSignal::stop, &wait, &NetworkReplyWait::interrupt);
        std::unique_ptr<QThread> thread(QThread::create([&stopper] {
            QThread::msleep(20);
            emit stopper.stop();
        }));
        thread->start();
        QTest::ignoreMessage(QtDebugMsg, "interrupt network reply waiting");
        QTest::ignoreMessage(QtDebugMsg, "NetworkReplyWait interrupted");
        // The 60 s limit is far above the 20 ms sleep, so the false result must come from the
        // interrupt; the check below confirms that no time-out fired.
        QVERIFY(!wait.wait(60000));
        QVERIFY(thread->wait(OutcomeWaitMs));
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(!debugLines.contains("NetworkReplyWait timeout"));
        reply->deleteLater();
    }

    void timeOutAbortsReply()
    {
        QNetworkReply* reply = get("/stall");
        NetworkReplyWait wait(reply);
        QTest::ignoreMessage(QtDebugMsg, "timeout network reply waiting");
        QTest::ignoreMessage(QtDebugMsg, "NetworkReplyWait timeout");
        // Against the stalled route, a 30 ms limit must end the wait, and the wait must also
        // finish the reply by aborting it.
        QVERIFY(!wait.wait(30));
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        reply->deleteLater();
    }

    // Both rows expect no limit at all, so the slow four-piece reply completes.
    void noTimeLimit_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -1;
    }
    void noTimeLimit()
    {
        QFETCH(int, timeoutMs);
        QNetworkReply* reply = get("/slow");
        NetworkReplyWait wait(reply);
        QVERIFY(wait.wait(timeoutMs));
        QCOMPARE(reply->readAll(), QByteArray("abcd"));
        QVERIFY(!debugLines.contains("timeout network reply waiting"));
        reply->deleteLater();
    }

    void nullReply()
    {
        // Without a reply the wait fails at once, and interrupt still writes its debug line even
        // though there is nothing to abort.
        NetworkReplyWait wait(nullptr);
        QTest::ignoreMessage(QtDebugMsg, "NetworkReplyWait no reply");
        QVERIFY(!wait.wait(10));
        QTest::ignoreMessage(QtDebugMsg, "interrupt network reply waiting");
        wait.interrupt();
    }
};

QTEST_GUILESS_MAIN(TestNetworkReplyWait)
#include "tst_networkreplywait.moc"
