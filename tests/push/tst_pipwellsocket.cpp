#include "PipwellRecorder.h"
#include "push/pipwell/PipwellQtLock.h"
#include "push/pipwell/PipwellQtSocket.h"
#include "push/pipwell/PipwellService.h"
#include "service/CloudPushServer.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>
#include <memory>

using Bytes = QList<QByteArray>;

namespace {

// A notification piece of exactly size bytes whose text is filler.
QByteArray sysmsgPiece(int size, char filler = 'x')
{
    const QByteArray head = ":S SYSMSG ";
    return head + QByteArray(size - head.size(), filler);
}

} // namespace

// The service over TLS against the push stand-in: what a line looks like
// after the transport took it, how connecting fails, and what the client
// hears while the service is torn down.
class TestPipwellSocket : public QObject {
    Q_OBJECT

    CloudPushServer server;
    std::shared_ptr<PipwellHeard> heard;
    std::unique_ptr<PipwellService> service;
    int connection = 0;

    PipwellService* newService()
    {
        heard = std::make_shared<PipwellHeard>();
        service = std::make_unique<PipwellService>(new PipwellRecorder(heard), new PipwellQtSocket,
                                                   new PipwellQtLock);
        return service.get();
    }

    // A service connected to the stand-in; connection is its number there.
    bool connectService()
    {
        const int before = server.connectionCount();
        if (!newService()->connectToServer("127.0.0.1", server.port()))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (server.connectionCount() == before && waited.elapsed() < OutcomeWaitMs)
            QTest::qWait(5);
        connection = server.connectionCount();
        return connection > before;
    }

private slots:
    void initTestCase() { QVERIFY(server.listen()); }

    void init()
    {
        server.setUserAnswer(PushUserAnswer::ok());
        server.setPingAnswered(true);
    }

    void cleanup() { service.reset(); }

    void subscribesPingsAndHearsTheChannel()
    {
        server.setUserAnswer(PushUserAnswer::ok({"210 a b", "211 u1 a\\sb x y"}));
        QVERIFY(connectService());
        service->reqUser("pc_cookie_sync", "", "DK7", "nimbrel", "disk", "disk_profile");
        QTRY_COMPARE(heard->lines, Bytes{"onReqUser::::CONTAINER1"});
        QCOMPARE(heard->users.at(0).nickname(), QByteArray("a b"));
        QCOMPARE(server.subscribers("DK7"), QList<int>{connection});

        service->reqPing();
        QTRY_COMPARE(heard->lines.size(), 2);
        server.sendToChannel("DK7", ":S MSG SYNC H DAV\n");
        QTRY_COMPARE(heard->lines.size(), 3);
        QCOMPARE(heard->lines, (Bytes{"onReqUser::::CONTAINER1", "onReqPing", "onMsg:S:SYNC:H DAV"}));
        QCOMPARE(server.lines(connection),
                 (Bytes{"USER pc_cookie_sync@DK7:nimbrel disk disk_profile\n", "PING\n"}));
    }

    void replySplitAcrossWritesIsOneLine()
    {
        server.setUserAnswer(PushUserAnswer::silence());
        QVERIFY(connectService());
        service->reqUser("u", "", "c", "", "n", "p");
        QTRY_COMPARE(server.lines(connection).size(), 1);
        server.sendPieces(connection, {"21", "0 a b\n2", "00 me n p", " q\n"}, 30);
        QTRY_COMPARE(heard->lines, Bytes{"onReqUser::::CONTAINER0"});
        QCOMPARE(heard->ownUser.extra2(), QByteArray("q"));
    }

    // A line over 1023 bytes, LF included, is dropped whole, so text relayed
    // inside it never reads as a line of its own; the next line is read as
    // usual. Each dropped line is logged once.
    void overLongLineIsDropped()
    {
        QVERIFY(connectService());
        // A message whose text reaches past the bound with a notice of its own.
        QByteArray relayed = ":S MSG SYNC H ";
        relayed += QByteArray(1023 - relayed.size(), 'x') + ":evil MSG NOTI 777";
        const QByteArray longest = sysmsgPiece(1022, 'k');
        const QByteArray oneOver = sysmsgPiece(1023, 'o');
        const QRegularExpression dropped("^push: dropped a line longer than 1023 bytes$");
        QTest::ignoreMessage(QtWarningMsg, dropped);
        QTest::ignoreMessage(QtWarningMsg, dropped);
        QTest::ignoreMessage(QtWarningMsg, dropped);
        QTest::failOnWarning(dropped);
        server.send(connection, relayed + '\n' + longest + '\n' + oneOver + '\n' + sysmsgPiece(2500, 'l') + '\n'
                                    + ":S MSG SYNC H DAV\n");
        QTRY_COMPARE(heard->lines.size(), 2);
        QTest::qWait(50);
        QCOMPARE(heard->lines, (Bytes{"onSysmsg:" + QByteArray(1012, 'k'), "onMsg:S:SYNC:H DAV"}));
    }

    // A line that never ends is dropped as it grows, without the buffer
    // growing; its LF ends it, and the line after it is read.
    void unfinishedLineIsDroppedAsItGrows()
    {
        QVERIFY(connectService());
        constexpr qint64 total = 8 * 1024 * 1024;
        const QByteArray block = sysmsgPiece(1023);
        const QByteArray end = "G tail\n:S SYSMSG tail\n";
        server.sendStream(connection, [block, end, sent = qint64(0)](qint64 maxBytes) mutable {
            QByteArray out;
            while (sent < total && out.size() + block.size() <= maxBytes) {
                const QByteArray part = block.left(int(qMin<qint64>(block.size(), total - sent)));
                out += part;
                sent += part.size();
            }
            if (sent == total && out.isEmpty()) {
                out = end;
                sent = total + 1;
            }
            return out;
        });
        QTest::ignoreMessage(QtWarningMsg, "push: dropped a line longer than 1023 bytes");
        QTRY_COMPARE_WITH_TIMEOUT(heard->lines, Bytes{"onSysmsg:tail"}, OutcomeWaitMs);
    }

    void linesAreCutTrimmedAndClassified()
    {
        QVERIFY(connectService());
        server.send(connection, QByteArray(":S SYSMSG ab\0cd\n", 16) + ":S SYSMSG crlf\r\n" + " \t\r\n" + " :X Y\n"
                                    + "\v:S EOEH\f\n");
        QTRY_COMPARE(heard->lines.size(), 5);
        QCOMPARE(heard->lines, (Bytes{"onSysmsg:ab", "onSysmsg:crlf", "onProtocolError", "onNotInitNotify:X Y",
                                      "onEOEH"}));
    }

    void connectFailsFast_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("heardFirst");
        QTest::newRow("closed port") << "closed" << QByteArray("onSocketError:0");
        QTest::newRow("untrusted certificate") << "untrusted" << QByteArray("onSocketError:13");
        QTest::newRow("port 65558") << "65558" << QByteArray();
        QTest::newRow("port 0") << "0" << QByteArray();
    }
    void connectFailsFast()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, heardFirst);
        CloudPushServer untrusted(TestCertificate::Untrusted);
        QVERIFY(untrusted.listen());
        int port = target.toInt();
        if (target == "closed") {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        } else if (target == "untrusted") {
            port = untrusted.port();
        }
        QElapsedTimer took;
        took.start();
        QVERIFY(!newService()->connectToServer("127.0.0.1", port));
        QVERIFY2(took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
        QVERIFY(!service->isConnected());
        service->reqPing();
        QTest::qWait(100);
        if (heardFirst.isEmpty())
            QCOMPARE(heard->lines, Bytes());
        else
            QTRY_COMPARE(heard->lines.value(0), heardFirst);
        QCOMPARE(untrusted.connectionCount(), 0);
    }

    void peerClosingIsHeard()
    {
        QVERIFY(connectService());
        server.close(connection);
        QTRY_VERIFY(heard->lines.contains("onSocketDisconnected"));
        QVERIFY(!service->isConnected());
        // A request on the closed connection is lost without a word.
        heard->take();
        service->reqPing();
        QTest::qWait(50);
        QCOMPARE(heard->lines, Bytes());
    }

    void destroyingConnectedServiceTellsTheClientFirst()
    {
        QVERIFY(connectService());
        service->reqPing();
        QTRY_COMPARE(heard->lines, Bytes{"onReqPing"});
        heard->take();
        // Lines still waiting to be read when the service goes.
        server.send(connection, ":S SYSMSG late\n:S EOEH\n");
        QThread::msleep(50);
        service.reset();
        QVERIFY(heard->clientDeleted);
        QCOMPARE(heard->lines, Bytes{"onSocketDisconnected"});
        QTest::qWait(100); // anything queued for the gone service would run now
        QTRY_VERIFY(!server.isOpen(connection));
    }

    void destroyingUnconnectedServiceSaysNothing()
    {
        newService();
        service.reset();
        QVERIFY(heard->clientDeleted);
        QCOMPARE(heard->lines, Bytes());
    }
};

QTEST_GUILESS_MAIN(TestPipwellSocket)
#include "tst_pipwellsocket.moc"
