/*
 * Drives one CloudPushServer from the peer side over raw TLS sockets. The server is started once
 * in initTestCase and shared by all slots. open() connects and waits until the server's connection
 * count rises, and the new count serves as that connection's number for received(), lines(),
 * sendLine(), sendPieces() and close(). The slots script the USER and PING replies, push bytes to
 * the peer, and check that stopping or destroying a server releases its sockets. A slot that
 * changes a server setting puts it back before returning, because the next slot uses the same
 * server.
 */
#include "service/CloudService.h"
#include "service/PushLines.h"
#include "service/ServiceClient.h"
#include "support/TestTls.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

using Bytes = QList<QByteArray>;

// The push stand-in as a peer sees it, over a bare TLS socket: what it
// records, how it answers by script, what it sends on command.
class TestCloudPush : public QObject {
    Q_OBJECT

    CloudPushServer server;

    // A TLS connection to the stand-in; its number there in connection.
    std::unique_ptr<QSslSocket> open(int& connection)
    {
        auto socket = std::make_unique<QSslSocket>();
        // The count is read before connecting; once it rises, the new value is taken as this
        // connection's number.
        const int before = server.connectionCount();
        socket->connectToHostEncrypted("127.0.0.1", server.port());
        if (!socket->waitForEncrypted(OutcomeWaitMs))
            return nullptr;
        QElapsedTimer waited;
        waited.start();
        // The client finishing its handshake does not mean the server has registered the
        // connection, so this polls in 5 ms steps for up to OutcomeWaitMs; on timeout the
        // unchanged count is returned.
        while (server.connectionCount() == before && waited.elapsed() < OutcomeWaitMs)
            QTest::qWait(5);
        connection = server.connectionCount();
        return socket;
    }

    static Bytes linesWithin(QSslSocket* socket, int ms) { return pushLinesWithin(socket, ms); }

private slots:
    void initTestCase()
    {
        useTestNetwork();
        QVERIFY(server.listen());
    }

    void recordsEveryByteInOrder()
    {
        int connection = 0;
        auto socket = open(connection);
        QVERIFY(socket);
        // The length is passed explicitly because the literal holds a NUL: 6 ("PING\r\n") + 4
        // ("A\0B\n") + 13 ("USER u@c n p\n") + 7 ("partial") = 30.
        socket->write(QByteArray("PING\r\nA\0B\nUSER u@c n p\npartial", 30));
        socket->flush();
        QTRY_COMPARE(server.received(connection).size(), 30);
        // Lines are cut after each '\n' and keep their terminators, including a CR; an
        // unterminated tail is kept as the last piece.
        QCOMPARE(server.lines(connection), (Bytes{"PING\r\n", QByteArray("A\0B\n", 4), "USER u@c n p\n", "partial"}));
        // The server's thread records the bytes before it answers the line.
        QTRY_COMPARE(server.subscribers("c"), QList<int>{connection});
        // Dropping the socket must close the connection on the server and remove its subscription.
        socket.reset();
        QTRY_VERIFY(!server.isOpen(connection));
        QCOMPARE(server.subscribers("c"), QList<int>());
    }

    void answersUserByScript_data()
    {
        QTest::addColumn<PushUserAnswer>("answer");
        QTest::addColumn<Bytes>("lines");
        QTest::addColumn<int>("atLeastMs");
        // "late" holds back only the final 200 line by 300 ms, while "delayed" holds back the
        // whole answer by 300 ms; the atLeastMs column checks each delay.
        PushUserAnswer late = PushUserAnswer::ok({"210 a b"});
        late.lastLineDelayMs = 300;
        PushUserAnswer delayed = PushUserAnswer::error("412");
        delayed.delayMs = 300;
        // An ok answer sends the scripted lines first and then a 200 line that the server adds
        // itself.
        QTest::newRow("ok with users") << PushUserAnswer::ok({"210 a b", "211 u n x y"})
                                       << Bytes{"210 a b", "211 u n x y", "200 me disk x y"} << 0;
        QTest::newRow("error") << PushUserAnswer::error("515") << Bytes{"515"} << 0;
        // An error answer is sent exactly as given, even when it looks like a 200 line, and
        // nothing is added after it.
        QTest::newRow("four tokens") << PushUserAnswer::error("200 me disk x") << Bytes{"200 me disk x"} << 0;
        QTest::newRow("silence") << PushUserAnswer::silence() << Bytes{} << 0;
        QTest::newRow("200 after a while") << late << Bytes{"210 a b", "200 me disk x y"} << 300;
        QTest::newRow("delay") << delayed << Bytes{"412"} << 300;
    }
    void answersUserByScript()
    {
        QFETCH(PushUserAnswer, answer);
        QFETCH(Bytes, lines);
        QFETCH(int, atLeastMs);
        server.setUserAnswer(answer);
        int connection = 0;
        auto socket = open(connection);
        QVERIFY(socket);
        QElapsedTimer took;
        took.start();
        socket->write("USER u@DK1:key disk disk_profile\n");
        socket->flush();
        // Reads exactly as many lines as expected; for "silence" that is zero lines.
        QCOMPARE(pushLines(socket.get(), int(lines.size())), lines);
        // Held back: the last line came no sooner (a slow machine only adds).
        QVERIFY2(took.elapsed() >= atLeastMs, qPrintable(QString::number(took.elapsed())));
        // Restores the default answer for the slots that follow.
        server.setUserAnswer(PushUserAnswer::ok());
    }

    void pingAnsweredOrNot()
    {
        int connection = 0;
        auto socket = open(connection);
        QVERIFY(socket);
        socket->write("PING\n");
        QCOMPARE(pushLines(socket.get(), 1), Bytes{"200"});
        server.setPingAnswered(false);
        socket->write("PING\n");
        // With PING answering off, nothing may arrive within 200 ms.
        QCOMPARE(linesWithin(socket.get(), 200), Bytes());
        server.setPingAnswered(true);
    }

    void sendsOnCommandAndCloses()
    {
        int connection = 0;
        auto socket = open(connection);
        QVERIFY(socket);
        // Two pieces sent 20 ms apart must join into the single line "ab" at the peer.
        server.sendPieces(connection, {"a", "b\n"}, 20);
        QCOMPARE(pushLines(socket.get(), 1), Bytes{"ab"});
        server.sendLine(connection, "c");
        QCOMPARE(pushLines(socket.get(), 1), Bytes{"c"});
        server.close(connection);
        // A close ordered on the server must reach the peer as a disconnect.
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    }

    void stopsListening()
    {
        CloudPushServer other;
        QVERIFY(other.listen());
        other.stopListening();
        QSslSocket socket;
        socket.connectToHostEncrypted("127.0.0.1", other.port());
        // After stopListening, a new handshake must not complete within 3 s.
        QVERIFY(!socket.waitForEncrypted(3000));
    }

    // A client still in its handshake when the stand-in ends goes with it,
    // on its thread: nothing of it is left to another one.
    void endsWithClientStillInHandshake()
    {
        // Any warning about an object used from another thread fails this test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("from another thread")));
        // A plain TCP socket never starts TLS, so the server holds it in its handshake.
        QTcpSocket idle;
        {
            CloudPushServer ending;
            QVERIFY(ending.listen());
            idle.connectToHost(QHostAddress::LocalHost, ending.port());
            QVERIFY(idle.waitForConnected(OutcomeWaitMs));
            // Connections are taken in turn: once a later one is in, the
            // stand-in holds this one in its handshake.
            QSslSocket later;
            later.connectToHostEncrypted("127.0.0.1", ending.port());
            QVERIFY(later.waitForEncrypted(OutcomeWaitMs));
            // Only the completed TLS connection is counted; the idle one is still pending when the
            // server goes out of scope.
            QTRY_COMPARE_WITH_TIMEOUT(ending.connectionCount(), 1, OutcomeWaitMs);
        }
        // Destroying the server must drop the idle connection, either at once or within the wait.
        QVERIFY(idle.state() == QAbstractSocket::UnconnectedState || idle.waitForDisconnected(OutcomeWaitMs));
    }

    void accountInfoNamesThePushServer()
    {
        CloudService service;
        // One account exists before the push server starts and one is added after, so both paths
        // must receive the push port.
        const CloudModel::Account early = service.drive().addAccount("early", "pw");
        QVERIFY(service.start());
        QVERIFY(service.startPush());
        const CloudModel::Account late = service.drive().addAccount("late", "pw");
        QVERIFY(service.push()->port() != 0);
        QCOMPARE(service.drive().account(early).pushPort, int(service.push()->port()));
        QCOMPARE(service.drive().account(late).pushPort, int(service.push()->port()));

        ServiceClient client(service);
        client.signIn(late);
        const QJsonObject info = client.get("/disk/api/0/account/info?cd=DAV").object();
        QCOMPARE(info["port"].toInt(), int(service.push()->port()));
        // Account info must give the push port together with the loopback address.
        QCOMPARE(info["server"].toString(), QString("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(TestCloudPush)
#include "tst_cloudpush.moc"
