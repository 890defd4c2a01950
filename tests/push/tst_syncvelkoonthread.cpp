#include "StderrCapture.h"
#include "data/ConfigStore.h"
#include "net/CookieValue.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "push/SubscriberMask.h"
#include "push/SyncVelkoOnThread.h"
#include "service/ServiceFixture.h"
#include "support/LogCapture.h"
#include "sync/SyncManager.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTcpServer>
#include <QtTest>
#include <memory>

using Bytes = QList<QByteArray>;

namespace {

// What a listener emitted, with the time since it was started.
struct Heard {
    // Signal name with its argument folded in, as events() and at() compare it.
    QString what;
    // Milliseconds on the Recorder's clock, so comparable with Recorder::elapsed().
    qint64 atMs;
};

// Signals arrive on the listener's thread while the test thread reads, so every access to the log
// takes the mutex.
class Recorder {
public:
    explicit Recorder(SyncVelkoOnThread* listener)
    {
        // Started before any connection, so every timestamp counts from the recorder's creation,
        // just before the listener starts.
        clock.start();
        // Direct connections run the lambdas on the emitting thread at once; no event loop of the
        // test thread is needed for an event to be logged.
        auto on = Qt::DirectConnection;
        QObject::connect(listener, &SyncVelkoOnThread::connected, listener, [this] { add("connected"); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::sync, listener, [this] { add("sync"); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::notify, listener, [this] { add("notify"); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::disconnected, listener, [this] { add("disconnected"); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::error, listener,
                         [this](int code) { add(QStringLiteral("error %1").arg(code)); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::showNotification, listener,
                         [this](QString id, QString url) { add("show " + id + " " + url); }, on);
        QObject::connect(listener, &SyncVelkoOnThread::requestSync, listener,
                         [this](bool full) { add(full ? "request full" : "request history"); }, on);
    }
    // Returns a copy so the caller never holds the lock.
    QStringList events() const
    {
        QMutexLocker l(&mutex);
        QStringList out;
        for (const Heard& h : heard)
            out << h.what;
        return out;
    }
    // When the event was first heard; -1: never.
    qint64 at(const QString& what) const
    {
        // Returns the first match, so a repeated event reports its earliest time.
        QMutexLocker l(&mutex);
        for (const Heard& h : heard)
            if (h.what == what)
                return h.atMs;
        return -1;
    }
    // Same clock as the timestamps, so test-side times such as ping arrivals compare with event
    // times.
    qint64 elapsed() const { return clock.elapsed(); }

private:
    void add(const QString& what)
    {
        QMutexLocker l(&mutex);
        heard.append({what, clock.elapsed()});
    }
    // mutable so the const readers can lock it.
    mutable QMutex mutex;
    QList<Heard> heard;
    QElapsedTimer clock;
};

// Ends a listener as the scheduler does, from another thread than its own.
struct EndListener {
    // quit before wait lets the thread's event loop return; Qt treats deleting a QThread that is
    // still running as an error, so wait comes before delete.
    void operator()(SyncVelkoOnThread* listener) const
    {
        listener->quit();
        listener->wait();
        delete listener;
    }
};
using Listener = std::unique_ptr<SyncVelkoOnThread, EndListener>;

} // namespace

// The listener against the push stand-in, signed in at the stand-in service
// so the session's jar holds its login cookie; the listener's intervals
// shortened a hundredfold (the subscription time-out is 300 ms, the ping
// 600 ms, the history notice's delay 100 ms).
class TestSyncVelkoOnThread : public QObject, ServiceFixture {
    Q_OBJECT
    std::unique_ptr<LogCapture> capture;
    // Source of the connection details that loadConnectionInfo reads, filled in initTestCase; some
    // tests change a field only around that call.
    SyncManager engine;
    CloudPushServer* push = nullptr;
    // RZ_CU from the session jar after sign-in, the value the subscription line and masking must
    // carry or hide.
    QString cookie;
    std::unique_ptr<Recorder> recorder;
    int connection = 0; // the listener's connection at the stand-in

    // A listener with the engine's details, started; waits for its
    // connection to reach the stand-in when it is expected to.
    Listener start(bool reaches = true)
    {
        // Counted before the start so a new connection shows as a rise in the count.
        const int before = push->connectionCount();
        Listener listener(new SyncVelkoOnThread);
        listener->loadConnectionInfo(&engine);
        recorder = std::make_unique<Recorder>(listener.get());
        listener->start();
        // Waits up to OutcomeWaitMs for the count to rise; for an unreachable server there is
        // nothing to wait for.
        if (reaches) {
            QElapsedTimer waited;
            waited.start();
            while (push->connectionCount() == before && waited.elapsed() < OutcomeWaitMs)
                QTest::qWait(5);
            // The connection is taken to be the newest one, numbered by the count.
            connection = push->connectionCount();
        }
        return listener;
    }
    // Polls every 5 ms; true once the event was heard at all, within ms.
    bool waitFor(const QString& what, int ms = OutcomeWaitMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (recorder->at(what) < 0 && waited.elapsed() < ms)
            QTest::qWait(5);
        return recorder->at(what) >= 0;
    }
    // Only warnings starting with "VelkoOn", so other parts' warnings do not change a row's
    // result.
    QStringList warnings()
    {
        QStringList out = capture->lines(QtWarningMsg);
        out.removeIf([](const QString& line) { return !line.startsWith("VelkoOn"); });
        return out;
    }

private slots:
    void initTestCase()
    {
        // Created first so logging from service start-up and sign-in is captured too.
        capture = std::make_unique<LogCapture>();
        QVERIFY(startService(true));
        QVERIFY(service->startPush());
        push = service->push();
        QVERIFY(signIn());
        // The jar holds the cookie for the web host's root once signIn succeeds; the subscription
        // is built from it.
        cookie = cookieValue(&VelkoSession::instance()->cookieJar, httpsUrl(webHost(), "/"), "RZ_CU");
        QVERIFY(!cookie.isEmpty());
        engine.pushServer = "127.0.0.1";
        engine.pushPort = push->port();
        engine.pushChannel = "ck";
        engine.syncId = "S1";
        engine.diskId = "D1";
        // Shortens every listener interval a hundredfold, as the class comment gives.
        SyncVelkoOnThread::setTimeScale(0.01);
    }
    void cleanupTestCase()
    {
        engine.diskId.clear(); // no row of the test's to mark
        SyncVelkoOnThread::setTimeScale(1.0);
        stopService();
    }
    void init()
    {
        push->setUserAnswer(PushUserAnswer::ok());
        push->setPingAnswered(true);
        ConfigStore::instance()->setValue("LastNotiId", "N7");
        SyncVelkoOnThread::setTimeScale(0.01);
        capture->clear();
    }

    // A subscriber id is "pc_", a cookie part and a device part after a further '_'; the cookie
    // part may hold '.', '=' and '_'. The prefix matches in any letter case but not inside a word,
    // and without a device part nothing is masked. The given cookie is also masked wherever it
    // appears.
    void maskingSubscriberIds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("cookie");
        QTest::addColumn<QByteArray>("masked");
        QTest::newRow("an id") << QByteArray("pc_c00k1e_S1") << QByteArray() << QByteArray("pc_***_S1");
        QTest::newRow("between separators") << QByteArray("onJoin:7:pc_a.b=c_S1:disk x@pc_q_D")
                                            << QByteArray() << QByteArray("onJoin:7:pc_***_S1:disk x@pc_***_D");
        QTest::newRow("underscores in the cookie") << QByteArray("pc_a_b_S1 MSG") << QByteArray()
                                                   << QByteArray("pc_***_S1 MSG");
        QTest::newRow("in an address") << QByteArray("https://a/?u=pc_abc_S1") << QByteArray()
                                       << QByteArray("https://a/?u=pc_***_S1");
        QTest::newRow("an empty cookie") << QByteArray("pc__S1") << QByteArray() << QByteArray("pc_***_S1");
        QTest::newRow("any letter case") << QByteArray("PC_abc_S1") << QByteArray() << QByteArray("PC_***_S1");
        QTest::newRow("inside a word: left") << QByteArray("npc_abc_S1") << QByteArray() << QByteArray("npc_abc_S1");
        QTest::newRow("no device part: left") << QByteArray("pc_abc") << QByteArray() << QByteArray("pc_abc");
        QTest::newRow("the cookie anywhere") << QByteArray("x=secret;npc_secret_S1") << QByteArray("secret")
                                             << QByteArray("x=***;npc_***_S1");
    }
    void maskingSubscriberIds()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, cookie);
        QFETCH(QByteArray, masked);
        QCOMPARE(maskSubscriberIds(text, cookie), masked);
    }

    // The subscription line is "USER pc_<cookie>_<syncId>@<diskId>", then ":<channel key>" when
    // one is set, then "disk disk_profile".
    void subscriptionLine_data()
    {
        QTest::addColumn<QString>("channelKey");
        QTest::addColumn<bool>("withCookie");
        QTest::addColumn<QByteArray>("line"); // "<cookie>" stands for the jar's RZ_CU
        QTest::newRow("channel key") << "ck" << true << QByteArray("USER pc_<cookie>_S1@D1:ck disk disk_profile\n");
        QTest::newRow("no channel key") << "" << true << QByteArray("USER pc_<cookie>_S1@D1 disk disk_profile\n");
        QTest::newRow("empty cookie") << "ck" << false << QByteArray("USER pc__S1@D1:ck disk disk_profile\n");
    }
    void subscriptionLine()
    {
        QFETCH(QString, channelKey);
        QFETCH(bool, withCookie);
        QFETCH(QByteArray, line);
        // loadConnectionInfo reads the channel key at call time, so it is set just around that
        // call and put back for later tests.
        engine.pushChannel = channelKey;
        Listener listener(new SyncVelkoOnThread);
        listener->loadConnectionInfo(&engine);
        engine.pushChannel = "ck";
        // loadConnectionInfo takes the login cookie from the session jar.
        QCOMPARE(listener->loginCookie, cookie);
        if (!withCookie)
            listener->loginCookie.clear();
        recorder = std::make_unique<Recorder>(listener.get());
        listener->start();
        QVERIFY(waitFor("connected"));
        connection = push->connectionCount();
        QCOMPARE(push->lines(connection).value(0), line.replace("<cookie>", cookie.toUtf8()));
    }

    // connected() only for a "200" of five tokens; else the time-out reports
    // the channel down and the connection stays open.
    void subscriptionAnswer_data()
    {
        // PushUserAnswer::ok takes list lines to send before its 200; error sends one line, and
        // silence answers nothing.
        QTest::addColumn<PushUserAnswer>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("200 me disk x y") << PushUserAnswer::ok({"210 a b", "211 u n x y"}) << true;
        QTest::newRow("200 of four tokens") << PushUserAnswer::error("200 me disk x") << false;
        QTest::newRow("refused: duplicate") << PushUserAnswer::error("511") << false;
        QTest::newRow("refused: server error") << PushUserAnswer::error("500") << false;
        QTest::newRow("no answer") << PushUserAnswer::silence() << false;
    }
    void subscriptionAnswer()
    {
        QFETCH(PushUserAnswer, answer);
        QFETCH(bool, accepted);
        push->setUserAnswer(answer);
        Listener listener = start();
        // 500 ms exceeds the 300 ms time-out, so an accepted subscription is shown to cancel it.
        if (accepted) {
            QVERIFY(waitFor("connected"));
            QTest::qWait(500);
            QCOMPARE(recorder->events(), QStringList{"connected"});
            return;
        }
        QVERIFY(waitFor("disconnected"));
        // At least 250 ms: the scaled 300 ms time-out with some slack for timer coarseness.
        QVERIFY2(recorder->at("disconnected") >= 250, qPrintable(QString::number(recorder->at("disconnected"))));
        QTest::qWait(200);
        QCOMPARE(recorder->events(), QStringList{"disconnected"});
        // The time-out only reports the channel down; the socket is left open.
        QVERIFY(push->isOpen(connection));
        QVERIFY(capture->contains("VelkoOn connection timeout"));
    }

    // One PING an interval after the subscription, then one an interval,
    // answered or not.
    void pings()
    {
        // Twice the usual scale, so the ping interval is 1200 ms.
        SyncVelkoOnThread::setTimeScale(0.02); // 1200 ms
        // Unanswered pings still follow each other.
        push->setPingAnswered(false);
        Listener listener = start();
        QVERIFY(waitFor("connected"));
        QList<qint64> arrivals;
        QElapsedTimer waited;
        waited.start();
        int seen = 1;
        while (arrivals.size() < 3 && waited.elapsed() < OutcomeWaitMs) {
            const Bytes lines = push->lines(connection);
            for (; seen < lines.size(); ++seen) {
                QCOMPARE(lines.at(seen), QByteArray("PING\n"));
                arrivals << recorder->elapsed();
            }
            QTest::qWait(5);
        }
        // Seen no earlier than sent: the n-th PING is seen n intervals on at
        // the soonest, however late the test looks.
        QCOMPARE(arrivals.size(), 3);
        // 1150 is 1200 ms times n less 50 ms of slack for the first ping, per n.
        for (int n = 1; n <= 3; ++n)
            QVERIFY2(arrivals[n - 1] >= n * 1150, qPrintable(QString::number(arrivals[n - 1])));
    }

    // MSG notifications as the stand-in sends them after the subscription;
    // a SYNC for another client ends each row, so every line before it has
    // been handled when it has been.
    void messages_data()
    {
        // HIST in any letter case is a sync each time, with one notify later. A NOTI needs id,
        // target and address; it is shown only when the id differs from LastNotiId, compared in
        // any letter case, and the target is ALL or DAV, also in any case. SYNC takes F or H with
        // a target: F asks for a full sync, H for history, and another letter is warned about.
        QTest::addColumn<Bytes>("lines");
        QTest::addColumn<QStringList>("heard");
        QTest::addColumn<QStringList>("warned");
        QTest::newRow("three HIST: three sync, one notify")
            << Bytes{":pc_x_S2 MSG HIST a", ":pc_x_S2 MSG hist", ":pc_x_S2 MSG HIST c"}
            << QStringList{"sync", "sync", "sync", "notify"} << QStringList{};
        QTest::newRow("NOTI with the last id shown")
            << Bytes{":s MSG NOTI N7 all https://a/n", ":s MSG NOTI n7 DAV https://a/n"} << QStringList{}
            << QStringList{};
        QTest::newRow("NOTI with a new id, ALL")
            << Bytes{":s MSG NOTI N8 ALL https://a/n8"} << QStringList{"show N8 https://a/n8"} << QStringList{};
        QTest::newRow("NOTI with a new id, dav")
            << Bytes{":s MSG Noti N9 dav https://a/n9"} << QStringList{"show N9 https://a/n9"} << QStringList{};
        QTest::newRow("NOTI for the web") << Bytes{":s MSG NOTI N8 WEB https://a/n8"} << QStringList{}
                                          << QStringList{};
        QTest::newRow("NOTI of two parts") << Bytes{":s MSG NOTI N8 all"} << QStringList{}
                                           << QStringList{"VelkoOn invalid parameter(Noti)"};
        QTest::newRow("SYNC f all") << Bytes{":s MSG SYNC f all"} << QStringList{"request full"} << QStringList{};
        QTest::newRow("SYNC H dav") << Bytes{":s MSG SYNC H dav"} << QStringList{"request history"}
                                    << QStringList{};
        QTest::newRow("SYNC X DAV") << Bytes{":s MSG SYNC X DAV"} << QStringList{}
                                    << QStringList{"VelkoOn invalid sync parameter"};
        QTest::newRow("SYNC of one part") << Bytes{":s MSG SYNC F"} << QStringList{}
                                          << QStringList{"VelkoOn invalid parameter(Sync)"};
        QTest::newRow("another kind") << Bytes{":s MSG CHAT hello there"} << QStringList{} << QStringList{};
    }
    void messages()
    {
        QFETCH(Bytes, lines);
        QFETCH(QStringList, heard);
        QFETCH(QStringList, warned);
        Listener listener = start();
        QVERIFY(waitFor("connected"));
        for (const QByteArray& line : lines)
            push->sendLine(connection, line);
        // The web-targeted SYNC is ignored; the one for all gives "request full" and marks the end
        // of the row.
        push->sendLine(connection, ":s MSG SYNC F web");
        push->sendLine(connection, ":s MSG SYNC F all");
        QVERIFY(waitFor("request full"));
        if (heard.contains("notify"))
            QVERIFY(waitFor("notify")); // a history notice comes 100 ms after the first
        // 300 ms leaves time for a delayed notify or a late show that should not appear.
        QTest::qWait(300); // room for anything not due to show
        QStringList events = recorder->events();
        QCOMPARE(events.takeFirst(), QString("connected"));
        // The end marker is not part of the row's expectation.
        events.removeOne("request full");
        QCOMPARE(events, heard);
        QCOMPARE(warnings(), warned);
        if (heard.contains("notify"))
            QVERIFY(recorder->at("notify") - recorder->at("sync") >= 90);
    }

    // The cookie never leaves the PC when the connection is not the push
    // server's: nothing is sent, no event loop runs.
    void unreachable_data()
    {
        QTest::addColumn<bool>("untrusted");
        QTest::newRow("closed port") << false;
        QTest::newRow("untrusted certificate") << true;
    }
    void unreachable()
    {
        QFETCH(bool, untrusted);
        CloudPushServer impostor(TestCertificate::Untrusted);
        if (untrusted) {
            QVERIFY(impostor.listen());
            engine.pushPort = impostor.port();
        } else {
            QTcpServer probe; // a port that was free a moment ago
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            engine.pushPort = probe.serverPort();
            // Closed again, so a connection to that port is refused.
            probe.close();
        }
        Listener listener = start(false);
        // Put back at once; the listener has already read the port.
        engine.pushPort = push->port();
        // The thread ends without quit being called.
        QVERIFY(listener->wait(OutcomeWaitMs)); // ended by itself
        QVERIFY(recorder->events().contains("disconnected"));
        QVERIFY(!recorder->events().contains("connected"));
        QVERIFY(capture->contains("VelkoOn error : can't connect"));
        if (untrusted) {
            QTest::qWait(100);
            // Nothing arrived on the impostor's first connection, so no subscription line and with
            // it no cookie.
            QCOMPARE(impostor.received(1), QByteArray());
        }
    }

    // A "200" after the time-out: the channel was reported down, so no
    // connected() follows; the connection stays until the listener ends.
    void lateAcceptance()
    {
        PushUserAnswer late = PushUserAnswer::ok();
        // Longer than the 300 ms time-out, so the 200 comes after the channel is reported down.
        late.delayMs = 1000;
        push->setUserAnswer(late);
        push->setPingAnswered(false); // its "200" would be taken for the USER's
        Listener listener = start();
        QVERIFY(waitFor("disconnected"));
        // The acceptance is still logged, though no connected() is emitted.
        QTRY_VERIFY(capture->contains("VelkoOn connected"));
        QTest::qWait(100);
        QCOMPARE(recorder->events(), QStringList{"disconnected"});
        QVERIFY(capture->contains("VelkoOn subscription accepted after the channel was reported down"));
        QVERIFY(push->isOpen(connection));
        // Ending the listener is what closes the connection.
        listener.reset();
        QTRY_VERIFY(!push->isOpen(connection));
    }

    // A server that echoes subscriber ids gets neither onto stderr nor into
    // the log.
    void cookieNeverWrittenOut()
    {
        // Captures stderr for the whole test, up to the listener's end.
        StderrCapture err;
        // The subscription answer itself echoes the subscriber id in a list line.
        push->setUserAnswer(PushUserAnswer::ok({"211 pc_" + cookie.toUtf8() + "_S1 disk x y"}));
        Listener listener = start();
        QVERIFY(waitFor("connected"));
        const QByteArray id = "pc_" + cookie.toUtf8() + "_S1";
        push->sendLine(connection, ":" + id + " JOIN 7 disk x y true");
        push->sendLine(connection, ":" + id + " MSG HIST");
        push->sendLine(connection, ":" + id + " MSG NOTI N8 all https://a/?u=" + id);
        // An unknown word with the raw cookie as argument, and a SYSMSG with the cookie inside
        // text.
        push->sendLine(connection, ":" + id + " SPEAK " + cookie.toUtf8());
        push->sendLine(connection, ":" + id + " SYSMSG hello " + cookie.toUtf8() + " there");
        QVERIFY(waitFor("notify"));
        // Ends the thread first so all its stderr output is written before it is read.
        listener.reset();
        const QByteArray written = err.text();
        // Callbacks reach stderr with the subscriber id masked and the cookie replaced by ***.
        QVERIFY2(written.contains("onJoin:7:pc_***_S1:disk:x:y:1\n"), written.constData());
        QVERIFY(written.contains("onMsg:pc_***_S1:HIST:\n"));
        QVERIFY(written.contains("onSysmsg:hello *** there\n"));
        QVERIFY(!written.contains(cookie.toUtf8()));
        QVERIFY(capture->contains("VelkoOn msg pc_***_S1 HIST "));
        QVERIFY(!capture->mentions(cookie));
    }

    // Timers of the push thread that are still running when the listener
    // ends are stopped there, not on the deleting thread.
    void endsWithTimersRunning()
    {
        // Full scale, so the time-out and the notice's delay are still running when the listener
        // ends.
        SyncVelkoOnThread::setTimeScale(1.0);
        push->setUserAnswer(PushUserAnswer::silence()); // the time-out runs
        Listener listener = start();
        // A HIST gives a sync at once and starts the delay before the notify.
        push->sendLine(connection, ":s MSG HIST"); // so does the notice's delay
        QVERIFY(waitFor("sync"));
        listener.reset();
        for (QtMsgType type : {QtWarningMsg, QtCriticalMsg})
            QCOMPARE(capture->lines(type).filter("imer"), QStringList());
        // The listener ended before the delay ran out, so no notify came.
        QVERIFY(!recorder->events().contains("notify"));
    }
};

// Runs the tests without a GUI application; the moc include is needed for the Q_OBJECT class
// declared in this file.
QTEST_GUILESS_MAIN(TestSyncVelkoOnThread)
#include "tst_syncvelkoonthread.moc"
