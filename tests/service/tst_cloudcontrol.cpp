#include "service/CloudControl.h"
#include "service/PushLines.h"
#include "service/ServiceClient.h"
#include "service/ServiceFixture.h"
#include "service/Wiring.h"
#include "support/TestTls.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QThread>
#include <QtTest>

using Bytes = QList<QByteArray>;

// The stand-in's control port and its history pushes, as the wiring's
// programs use them: a push subscriber on a bare TLS socket, the control
// port on a thread of its own, asked through the wiring's client.
class TestCloudControl : public QObject, private ServiceFixture {
    Q_OBJECT

    CloudControl* control = nullptr;
    // Owns `control` from init onwards, so the object must be deleted on this thread before it
    // quits.
    QThread controlThread;

    // Returns null if the TLS handshake does not finish within OutcomeWaitMs.
    std::unique_ptr<QSslSocket> subscribe(const QByteArray& channel)
    {
        auto socket = std::make_unique<QSslSocket>();
        socket->connectToHostEncrypted("127.0.0.1", service->push()->port());
        if (!socket->waitForEncrypted(OutcomeWaitMs))
            return nullptr;
        // Counted before the USER line is written, so the loop below ends only once this socket is
        // registered, polling every 5 ms up to OutcomeWaitMs.
        const int before = int(service->push()->subscribers(channel).size());
        socket->write("USER pc_x_S1@" + channel + " n p\n");
        socket->flush();
        QElapsedTimer waited;
        waited.start();
        while (service->push()->subscribers(channel).size() == before && waited.elapsed() < OutcomeWaitMs)
            QTest::qWait(5);
        // Consumes the answer to USER so later reads on the socket see only pushes.
        pushLines(socket.get(), 1, 0); // the USER answer
        return socket;
    }

    // Whatever arrives within `ms`, often nothing; the tests use it to prove that no push was
    // sent.
    static Bytes linesWithin(QSslSocket* socket, int ms) { return pushLinesWithin(socket, ms); }

    // Lines of the control port's answer, the last holding the status such as "OK ..." or "ERR
    // ...", waiting at most 10 s.
    QStringList ask(const QString& command) { return Wiring::control(control->port(), command, 10000); }

private slots:
    void initTestCase() { useTestNetwork(); }

    void init()
    {
        QVERIFY(startService(true));
        QVERIFY(service->startPush());
        control = new CloudControl(*service, me);
        // Listening starts before the move, so the port is already set when the tests call ask().
        QVERIFY(control->listen());
        control->moveToThread(&controlThread);
        controlThread.start();
    }

    void cleanup()
    {
        // The object lives on controlThread, so it is deleted there; the blocking connection makes
        // this wait until the deletion is done, before the thread is quit.
        QMetaObject::invokeMethod(control, [this] { delete control; }, Qt::BlockingQueuedConnection);
        controlThread.quit();
        controlThread.wait();
        stopService();
    }

    // A change that writes history reaches the account's subscribers as
    // ":s MSG HIST", once per change, and only while asked for; reads and
    // the other channels hear nothing.
    void historyIsPushedAfterChanges()
    {
        // A device names its account's disk id as the channel.
        auto mine = subscribe(drive().account(me).diskId.toUtf8());
        QVERIFY(mine);
        auto theirs = subscribe(drive().account(friendAccount).diskId.toUtf8());
        QVERIFY(theirs);
        ServiceClient client(*service);
        client.signIn(me);

        // History pushes are off until setPushHistory, so this upload must push nothing.
        QCOMPARE(client.upload(root(), "before.txt", "x").status, 200);
        QCOMPARE(linesWithin(mine.get(), 300), Bytes{});

        service->setPushHistory(true);
        QCOMPARE(client.upload(root(), "a.txt", "a").status, 200);
        QCOMPARE(pushLines(mine.get(), 1), Bytes{":s MSG HIST"});
        // A metadata read writes no history and pushes nothing; the other account's channel hears
        // nothing throughout.
        QCOMPARE(client.get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV").status, 200);
        QCOMPARE(linesWithin(mine.get(), 300), Bytes{});
        QCOMPARE(linesWithin(theirs.get(), 10), Bytes{});

        // A PUT through the control port also pushes once, and its fourth word is then positive.
        const QStringList put = ask("PUT /New/deep/b.txt 10");
        QVERIFY2(Wiring::answeredOk(put), qPrintable(put.join('\n')));
        QVERIFY(put.last().split(' ').value(3).toLongLong() > 0);
        QCOMPARE(pushLines(mine.get(), 1), Bytes{":s MSG HIST"});

        // "HIST off" turns the pushes off again, so the following PUT pushes nothing.
        QCOMPARE(ask("HIST off"), QStringList{"OK"});
        QVERIFY(Wiring::answeredOk(ask("PUT /c.txt 1")));
        QCOMPARE(linesWithin(mine.get(), 300), Bytes{});
    }

    // PUT stores a file as another device: folders made with history, the
    // size asked, the hash answered, new contents on each repeat.
    void putStoresAsAnotherDevice()
    {
        const qsizetype historyBefore = drive().history(me).size();
        const QStringList first = ask(QString::fromUtf8("PUT /새 폴더/안 쪽/file one.txt 1024"));
        QVERIFY2(Wiring::answeredOk(first), qPrintable(first.join('\n')));
        // The answer's last line carries the new file's id, the hex SHA-1 of its stored contents,
        // and the push count, which is "0" here.
        const QStringList words = first.last().split(' ');
        const QString id = drive().idAt(me, QString::fromUtf8("/새 폴더/안 쪽/file one.txt"));
        QCOMPARE(words.value(1), id);
        const QByteArray content = drive().content(id);
        QCOMPARE(content.size(), 1024);
        QCOMPARE(words.value(2).toLatin1(), QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        QCOMPARE(words.value(3), QString("0")); // no pushes asked for
        // Creating the two missing folders and the file adds three history entries.
        QCOMPARE(drive().history(me).size(), historyBefore + 3); // two folders, one file

        // Repeating the PUT keeps the same id but stores new contents, so the hash differs.
        const QStringList again = ask(QString::fromUtf8("PUT /새 폴더/안 쪽/file one.txt 1024"));
        QVERIFY(Wiring::answeredOk(again));
        QCOMPARE(again.last().split(' ').value(1), id);
        QVERIFY(again.last().split(' ').value(2) != words.value(2));
        QVERIFY(Wiring::answeredOk(ask("PUT /empty.txt 0")));
        QCOMPARE(drive().content(drive().idAt(me, "/empty.txt")), QByteArray());

        // TREE gives one line per entry: a folder as path, "D" and an empty field, a file as path,
        // size and hash.
        const QStringList tree = ask("TREE");
        QVERIFY(Wiring::answeredOk(tree));
        QVERIFY(tree.contains(QString::fromUtf8("/새 폴더\tD\t")));
        QVERIFY(tree.contains(QStringLiteral("/empty.txt\t0\tda39a3ee5e6b4b0d3255bfef95601890afd80709")));
        // ACCOUNT answers the disk id, the root id and the current history id on one OK line.
        QCOMPARE(ask("ACCOUNT"), QStringList{QStringLiteral("OK %1 %2 %3").arg(drive().account(me).diskId, root(),
                                                                             drive().currentHistoryId(me))});
    }

    void refusesWhatItCannotDo_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("unknown") << "FETCH /a";
        QTest::newRow("put without size") << "PUT /a.txt";
        QTest::newRow("put with a bad size") << "PUT /a.txt ten";
        QTest::newRow("put with a negative size") << "PUT /a.txt -1";
        QTest::newRow("put of a relative path") << "PUT a.txt 1";
        QTest::newRow("put of a folder path") << "PUT /a/ 1";
        QTest::newRow("hist of another word") << "HIST maybe";
    }
    // Every malformed command gets a single ERR line and must leave the root empty.
    void refusesWhatItCannotDo()
    {
        QFETCH(QString, command);
        const QStringList answer = ask(command);
        QCOMPARE(answer.size(), 1);
        QVERIFY2(answer.last().startsWith("ERR "), qPrintable(answer.last()));
        QVERIFY(drive().children(me, root()).isEmpty());
    }

    // SEND reaches every subscriber whatever its channel; REQUESTS gives the
    // log a JSON line each, from an index on; CLOSE ends the push server.
    void sendsListsAndCloses()
    {
        auto one = subscribe(drive().account(me).diskId.toUtf8());
        auto two = subscribe("elsewhere");
        QVERIFY(one && two);
        // SEND ignores channels and reaches both subscribers, answering with the count 2.
        QCOMPARE(ask("SEND :s MSG SYNC F all"), QStringList{"OK 2"});
        QCOMPARE(pushLines(one.get(), 1), Bytes{":s MSG SYNC F all"});
        QCOMPARE(pushLines(two.get(), 1, 0), Bytes{":s MSG SYNC F all"});

        ServiceClient client(*service);
        client.signIn(me);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        client.get("/disk/api/0/account/info?cd=DAV&v=1");
        client.get("/disk/api/0/device/add?name=PC%201&type=W&installyn=Y&cd=DAV");
        const QStringList log = ask("REQUESTS");
        QVERIFY(Wiring::answeredOk(log));
        // The last line is "OK <n>"; mid(3) skips "OK " to get n, and the n JSON lines before it
        // are the log, the last being device/add.
        const int total = log.last().mid(3).toInt();
        QCOMPARE(log.size(), total + 1);
        const QJsonObject last = QJsonDocument::fromJson(log.at(total - 1).toUtf8()).object();
        QCOMPARE(last["endpoint"].toString(), QString("device/add"));
        // The logged query is decoded, so the percent-encoded name reads back as "PC 1".
        QCOMPARE(last["query"].toObject()["name"].toString(), QString("PC 1"));
        QVERIFY(last["at"].toInteger() >= before);
        // The argument is a starting index: from total - 1 only the last entry remains, plus the
        // OK line.
        QCOMPARE(ask(QStringLiteral("REQUESTS %1").arg(total - 1)).size(), 2);

        // A transfer's line names its file through the protocol's headers
        // and its connection; the signed-in client's cookies stay out.
        QCOMPARE(client.upload(root(), "named.txt", "n").status, 200);
        // From index `total` only the upload made after the previous REQUESTS is listed.
        const QStringList withUpload = ask(QStringLiteral("REQUESTS %1").arg(total));
        QCOMPARE(withUpload.size(), 2);
        const QJsonObject upload = QJsonDocument::fromJson(withUpload.first().toUtf8()).object();
        QCOMPARE(upload["endpoint"].toString(), QString("upload"));
        QCOMPARE(upload["headers"].toObject()["X-FILENAME"].toString(), QString("named.txt"));
        QVERIFY(upload["connection"].toInt() > 0);
        QVERIFY2(!withUpload.first().contains("RZ_CU", Qt::CaseInsensitive)
                     && !withUpload.first().contains("cookie", Qt::CaseInsensitive),
                 qPrintable(withUpload.first()));

        // CLOSE answers "OK 2" with two subscribers connected; they get disconnected, the
        // channel's subscriber list empties, and a new TLS handshake no longer completes.
        QCOMPARE(ask("CLOSE"), QStringList{"OK 2"});
        QTRY_VERIFY(one->state() == QAbstractSocket::UnconnectedState || !one->waitForReadyRead(100));
        QTRY_COMPARE(service->push()->subscribers(drive().account(me).diskId.toUtf8()), QList<int>());
        QSslSocket late;
        late.connectToHostEncrypted("127.0.0.1", service->push()->port());
        QVERIFY(!late.waitForEncrypted(2000));
    }
};

QTEST_GUILESS_MAIN(TestCloudControl)
#include "tst_cloudcontrol.moc"
