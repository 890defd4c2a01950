/*
 * Drives the loopback test server with real clients and checks both what each client receives and
 * what the server recorded. The clients are the program's network manager, a plain Qt manager, and
 * raw TCP and TLS sockets. Most slots add routes to the shared server and read its request record,
 * which init empties before every slot. The TLS, threading and streaming slots build servers of
 * their own. Replies are held by unique_ptr and waited on through finish, which returns false
 * instead of blocking past its timeout.
 */
#include "data/PathUtils.h"
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>
#include <atomic>

// The loopback server as a real client sees it, and the one place that sets
// up every manager and request of the program.
class TestTestHttpServer : public QObject {
    Q_OBJECT
    TestHttpServer server;
    // Set once in initTestCase and shared by every slot; the redirect rows swap it for a plain
    // manager to compare.
    QNetworkAccessManager* manager = nullptr;

    // Waits for a reply; the reply is the caller's.
    static bool finish(QNetworkReply* reply, int timeoutMs = OutcomeWaitMs)
    {
        // Returns whether the reply finished within timeoutMs; a false result makes the calling
        // QVERIFY fail before the reply is read.
        NetworkReplyWait wait(reply);
        return wait.wait(timeoutMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        manager = createNetworkManager(this);
    }
    // Empties the request record before each slot, so indices into requests() start at that slot's
    // own first request.
    void init() { server.clearRequests(); }

    void recordsWhatWentOnTheWire()
    {
        // The trailing * must match the encoded path below, as the 201 check proves; the handler
        // echoes the raw body into JSON so the client's read shows what the server parsed.
        server.addRoute("POST", "/disk/api/0/*", [](const TestHttpRequest& request) {
            return TestHttpReply::json("{\"got\":\"" + request.body + "\"}", 201);
        });
        // %2F, a percent-encoded UTF-8 run and a '+' check that the target is recorded byte for
        // byte, undecoded, and split at '?' into path and query.
        const QByteArray target = "/disk/api/0/a%2Fb?cd=DAV&name=%ED%95%9C+x";
        QNetworkRequest request = createNetworkRequest(server.url(target));
        request.setRawHeader("X-SYNCMODE", "1");
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        // "id=a&pw=b" is 9 bytes, which the Content-Length, body and bodySize checks below all
        // expect.
        std::unique_ptr<QNetworkReply> first(manager->post(request, "id=a&pw=b"));
        QVERIFY(finish(first.get()));
        QCOMPARE(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(first->readAll(), QByteArray("{\"got\":\"id=a&pw=b\"}"));
        // No route matches /nothing, so the server answers 404; the request is still recorded, as
        // the count of 2 shows.
        std::unique_ptr<QNetworkReply> second(manager->get(createNetworkRequest(server.url("/nothing"))));
        QVERIFY(finish(second.get()));
        QCOMPARE(second->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

        const QList<TestHttpRequest> seen = server.requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].method, QByteArray("POST"));
        QCOMPARE(seen[0].target, target);
        QCOMPARE(seen[0].path(), QByteArray("/disk/api/0/a%2Fb"));
        QCOMPARE(seen[0].query(), QByteArray("cd=DAV&name=%ED%95%9C+x"));
        // Header lookup ignores case: the client sent User-Agent and X-SYNCMODE, and both are
        // found under other casings.
        QCOMPARE(seen[0].header("user-agent"), userAgent().toUtf8());
        QCOMPARE(seen[0].header("X-Syncmode"), QByteArray("1"));
        QCOMPARE(seen[0].header("Content-Length"), QByteArray("9"));
        QCOMPARE(seen[0].body, QByteArray("id=a&pw=b"));
        QCOMPARE(seen[0].bodySize, 9);
        QCOMPARE(seen[1].target, QByteArray("/nothing"));
        // Kept alive: the second request came over the same connection.
        QCOMPARE(seen[1].connection, seen[0].connection);
    }

    void redirectsAreNotFollowed_data()
    {
        QTest::addColumn<bool>("ourManager");
        QTest::addColumn<bool>("ourRequest");
        QTest::addColumn<bool>("followed");
        // Each of the first two rows turns on one of the program's two settings alone; the third
        // shows a stock manager does follow this 302, so the first two prove each setting suffices
        // by itself.
        QTest::newRow("program manager, plain request") << true << false << false;
        QTest::newRow("plain manager, program request") << false << true << false;
        QTest::newRow("plain Qt follows by itself") << false << false << true;
    }
    void redirectsAreNotFollowed()
    {
        QFETCH(bool, ourManager);
        QFETCH(bool, ourRequest);
        QFETCH(bool, followed);
        server.addRoute("GET", "/moved", TestHttpReply::redirect("/target", 302));
        server.addRoute("GET", "/target", TestHttpReply::json("here"));
        QNetworkAccessManager plain;
        QNetworkAccessManager* client = ourManager ? manager : &plain;
        const QUrl url = server.url("/moved");
        std::unique_ptr<QNetworkReply> reply(
            client->get(ourRequest ? createNetworkRequest(url) : QNetworkRequest(url)));
        QVERIFY(finish(reply.get()));
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QCOMPARE(status, followed ? 200 : 302);
        const QList<TestHttpRequest> seen = server.requests();
        // The server's record, not just the status, proves whether a second request for /target
        // ever went out.
        const bool targetAsked = std::any_of(seen.cbegin(), seen.cend(), [](const TestHttpRequest& r) {
            return r.target == "/target";
        });
        QCOMPARE(targetAsked, followed);
        // An unfollowed redirect still exposes its Location, unresolved, as the redirection
        // target.
        if (!followed)
            QCOMPARE(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl("/target"));
    }

    void slowChunkedBody()
    {
        // Three pieces with 40 ms between them, sent chunked as the header check shows; the two
        // gaps put the end at least 80 ms after the start.
        server.addRoute("GET", "/slow", TestHttpReply::pieces({"first-", "second-", "third"}, 40));
        std::unique_ptr<QNetworkReply> reply(manager->get(createNetworkRequest(server.url("/slow"))));
        QList<QByteArray> reads;
        // Starts true so the check below also fails when readyRead never fired and the body was
        // read only after finishing.
        bool finishedAtFirstRead = true;
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] {
            if (reads.isEmpty())
                finishedAtFirstRead = reply->isFinished();
            reads << reply->readAll();
        });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(finish(reply.get()));
        reads << reply->readAll();
        QVERIFY(clock.elapsed() >= 80);
        QCOMPARE(reads.join(), QByteArray("first-second-third"));
        QVERIFY(!finishedAtFirstRead);
        // The whole body is 18 bytes; a shorter first read shows the client saw the pieces arrive
        // separately.
        QVERIFY(reads.first().size() < 18);
        QCOMPARE(reply->rawHeader("Transfer-Encoding"), QByteArray("chunked"));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }

    void brokenReplies_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("afterBytes");
        QTest::addColumn<int>("received");
        using Fault = TestHttpReply::Fault;
        QTest::newRow("closed without reply") << int(Fault::CloseWithoutReply) << false << 0 << 0;
        QTest::newRow("closed after the headers") << int(Fault::CloseAfterBodyBytes) << false << 0 << 0;
        // Content-Length promises 1000, yet the 300 bytes that did arrive stay readable although
        // the reply ends in an error.
        QTest::newRow("closed mid body") << int(Fault::CloseAfterBodyBytes) << false << 300 << 300;
        // The count includes the chunk's size line "3e8\r\n".
        QTest::newRow("closed mid chunked body") << int(Fault::CloseAfterBodyBytes) << true << 300 << 295;
    }
    void brokenReplies()
    {
        QFETCH(int, fault);
        QFETCH(bool, chunked);
        QFETCH(int, afterBytes);
        QFETCH(int, received);
        // One 1000-byte piece with no delay; chunked chooses between Content-Length framing and a
        // single chunk of size 0x3e8.
        TestHttpReply broken = TestHttpReply::pieces({QByteArray(1000, 'x')}, 0, chunked);
        broken.fault = TestHttpReply::Fault(fault);
        broken.faultAfterBytes = afterBytes;
        server.addRoute("GET", "/broken", broken);
        std::unique_ptr<QNetworkReply> reply(manager->get(createNetworkRequest(server.url("/broken"))));
        QVERIFY(finish(reply.get()));
        // Every row ends alike for the client: the server closed before the promised body was
        // complete.
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
        QCOMPARE(reply->readAll(), QByteArray(received, 'x'));
        QVERIFY(!server.requests().isEmpty());
    }

    // A client that sends a chunked body in small slices, as no Qt client
    // does on its own; the exact reply bytes show the server's framing.
    void chunkedRequestInSlices()
    {
        // The reply closes the connection, which lets the test wait for the socket to drop before
        // reading the whole answer.
        server.addRoute("POST", "/echo", [](const TestHttpRequest& request) {
            TestHttpReply reply;
            reply.body = request.body;
            return reply.withHeader("Connection", "close");
        });
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client.waitForConnected(OutcomeWaitMs));
        const QByteArray request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n";
        // Seven-byte writes cut through the size lines, the chunk extension and the trailer, so
        // the server must resume parsing mid-line.
        for (int i = 0; i < request.size(); i += 7) {
            client.write(request.mid(i, 7));
            client.flush();
            QTest::qWait(1);
        }
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        // Compared byte for byte: status line, the handler's Connection header, a Content-Length
        // of 9 for "Wiki" plus "pedia", then the body, with extension and trailer gone.
        QCOMPARE(client.readAll(), QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 9\r\n\r\nWikipedia"));
        const QList<TestHttpRequest> seen = server.requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].body, QByteArray("Wikipedia"));
        // The recorded headers still say chunked although the stored body is decoded.
        QCOMPARE(seen[0].header("transfer-encoding"), QByteArray("chunked"));
    }

    void uploadCutShortIsRecorded()
    {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(client.waitForConnected(OutcomeWaitMs));
        // Content-Length announces 10 bytes but only 4 follow.
        client.write("PUT /file/u/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabcd");
        // Waits until the four bytes have left the socket, so the abort cannot discard them
        // unsent.
        QTRY_COMPARE(client.bytesToWrite(), 0);
        client.abort();
        // The server records the request once the connection drops, marked incomplete with the
        // partial body.
        QTRY_COMPARE(server.requests().size(), 1);
        const TestHttpRequest seen = server.requests().first();
        QVERIFY(!seen.complete);
        QCOMPARE(seen.body, QByteArray("abcd"));
        QCOMPARE(seen.target, QByteArray("/file/u/1"));
    }

    void tls_data()
    {
        QTest::addColumn<int>("tls");
        QTest::addColumn<int>("error");
        QTest::newRow("certificate of the test CA")
            << int(TestHttpServer::Tls::Trusted) << int(QNetworkReply::NoError);
        QTest::newRow("untrusted certificate")
            << int(TestHttpServer::Tls::Untrusted) << int(QNetworkReply::SslHandshakeFailedError);
    }
    void tls()
    {
        QFETCH(int, tls);
        QFETCH(int, error);
        // The TLS mode is fixed at construction, so this row gets its own server, gone at the
        // slot's end.
        TestHttpServer secure{TestHttpServer::Tls(tls)};
        QVERIFY(secure.listen());
        secure.addRoute("GET", "/", TestHttpReply::json("secure"));
        // The signal carries the reply and the error list; at(1) below reads the list.
        QSignalSpy sslErrors(manager, &QNetworkAccessManager::sslErrors);
        std::unique_ptr<QNetworkReply> reply(manager->get(createNetworkRequest(secure.url("/"))));
        QVERIFY(secure.url("/").toString().startsWith("https://127.0.0.1:"));
        QVERIFY(finish(reply.get()));
        QCOMPARE(int(reply->error()), error);
        if (error == QNetworkReply::NoError) {
            QCOMPARE(reply->readAll(), QByteArray("secure"));
            QCOMPARE(sslErrors.size(), 0);
            QCOMPARE(secure.requests().size(), 1);
        } else {
            // The error is reported once, and no request reaches the server because the handshake
            // failed first.
            QCOMPARE(sslErrors.size(), 1);
            const auto errors = sslErrors.first().at(1).value<QList<QSslError>>();
            QVERIFY(!errors.isEmpty());
            QCOMPARE(errors.first().error(), QSslError::SelfSignedCertificate);
            QCOMPARE(secure.requests().size(), 0);
        }
    }

    // A client the machine's load holds up between its connect and its TLS
    // handshake is answered all the same: the server has no time limit of
    // its own that a slow client could meet as a connection closed unanswered.
    void servesClientSlowToHandshake()
    {
        TestHttpServer secure{TestHttpServer::Tls::Trusted};
        QVERIFY(secure.listen());
        secure.addRoute("GET", "/late", TestHttpReply::json("served"));
        // msleep below blocks this thread's event loop, so the server runs elsewhere; on this
        // thread it would be stalled too and prove nothing about its own limits.
        secure.runOnOwnThread();
        QSslSocket client;
        client.connectToHost(QHostAddress::LocalHost, secure.port());
        QVERIFY(client.waitForConnected(OutcomeWaitMs));
        // The slowness itself: longer than the 5 s a TLS server of Qt's
        // gives a handshake unless told otherwise.
        QThread::msleep(6000);
        client.startClientEncryption();
        QVERIFY2(client.waitForEncrypted(OutcomeWaitMs), qPrintable(client.errorString()));
        client.write("GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        // Reads until the body has arrived or a wait yields nothing; the checks then print
        // whatever came.
        while (!answer.endsWith("served") && client.waitForReadyRead(OutcomeWaitMs))
            answer += client.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
        QVERIFY2(answer.endsWith("\r\n\r\nserved"), answer.constData());
        QCOMPARE(secure.requests().size(), 1);
    }

    // A client still in its handshake when the server ends goes with the
    // server, on the server's thread: nothing of it is left to another one.
    void endsWithClientStillInHandshake()
    {
        // Any warning matching "from another thread" fails the slot, so teardown must touch the
        // idle client's socket only where it lives.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("from another thread")));
        // Declared outside the block so it outlives the server and can observe its connection
        // being closed.
        QTcpSocket idle;
        {
            TestHttpServer secure{TestHttpServer::Tls::Trusted};
            QVERIFY(secure.listen());
            secure.addRoute("GET", "/after", TestHttpReply::json("after"));
            secure.runOnOwnThread();
            idle.connectToHost(QHostAddress::LocalHost, secure.port());
            QVERIFY(idle.waitForConnected(OutcomeWaitMs));
            // Connections are taken in turn: once a later one is answered,
            // the server holds this one in its handshake.
            std::unique_ptr<QNetworkReply> later(manager->get(createNetworkRequest(secure.url("/after"))));
            QVERIFY(finish(later.get()));
            QCOMPARE(later->readAll(), QByteArray("after"));
        }
        // Once the server is destroyed, the idle client's connection must be closed already or
        // close soon after.
        QVERIFY(idle.state() == QAbstractSocket::UnconnectedState || idle.waitForDisconnected(OutcomeWaitMs));
    }

    // Large bodies both ways through a server on its own thread, never held
    // whole by the server.
    void streamsLargeBodies()
    {
        constexpr qint64 size = 8 * 1024 * 1024;
        // Each byte depends only on its absolute position, so the source can produce any slice on
        // demand and the slices join to exactly the whole.
        auto pattern = [](qint64 offset, qint64 n) {
            QByteArray bytes(n, Qt::Uninitialized);
            for (qint64 i = 0; i < n; ++i)
                bytes[i] = char((offset + i) * 7 + (offset + i) / 4093);
            return bytes;
        };
        const QByteArray whole = pattern(0, size);
        const QByteArray digest = QCryptographicHash::hash(whole, QCryptographicHash::Sha1).toHex();

        TestHttpServer big;
        QVERIFY(big.listen());
        // Atomics because the body source is called on the server's thread after runOnOwnThread.
        std::atomic<int> pulls{0};
        std::atomic<qint64> largestPull{0};
        TestHttpReply download;
        download.bodyLength = size;
        // offset lives in the mutable lambda and advances by what each pull returned; the last
        // pull is cut to the bytes left.
        download.bodySource = [&, offset = qint64(0)](qint64 maxBytes) mutable {
            ++pulls;
            largestPull = std::max<qint64>(largestPull, maxBytes);
            const QByteArray piece = pattern(offset, std::min(maxBytes, size - offset));
            offset += piece.size();
            return piece;
        };
        big.addRoute("GET", "/big", download);

        // Shared by the sink, which hashes each arriving piece, and the handler, which reports the
        // digest, so the reply states what the server received.
        auto upload = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha1);
        std::atomic<int> sinkCalls{0};
        big.addRoute(
            "PUT", "/up",
            [upload](const TestHttpRequest& request) {
                return TestHttpReply::json(QByteArray::number(request.bodySize) + " " + upload->result().toHex());
            },
            [upload, &sinkCalls](const TestHttpRequest&, const QByteArray& piece) {
                ++sinkCalls;
                upload->addData(piece);
            });
        big.runOnOwnThread();

        std::unique_ptr<QNetworkReply> get(manager->get(createNetworkRequest(big.url("/big"))));
        QCryptographicHash received(QCryptographicHash::Sha1);
        connect(get.get(), &QNetworkReply::readyRead, this, [&] { received.addData(get->readAll()); });
        QVERIFY(finish(get.get(), 120000));
        received.addData(get->readAll());
        QCOMPARE(get->error(), QNetworkReply::NoError);
        QCOMPARE(received.result().toHex(), digest);
        // More than 8 pulls, each under 1 MiB, show the server fetched the body piecemeal rather
        // than whole.
        QVERIFY(pulls > 8);
        QVERIFY(largestPull < size / 8);

        std::unique_ptr<QNetworkReply> put(manager->put(createNetworkRequest(big.url("/up")), whole));
        QVERIFY(finish(put.get(), 120000));
        QCOMPARE(put->readAll(), QByteArray::number(size) + " " + digest);
        QVERIFY(sinkCalls > 1);
        const QList<TestHttpRequest> seen = big.requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[1].bodySize, size);
        // With a sink on the route the body goes to it and is not kept in the record, while
        // bodySize still counts all 8 MiB.
        QVERIFY(seen[1].body.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTestHttpServer)
#include "tst_testhttpserver.moc"
