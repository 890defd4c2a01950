#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/LockedCookieJar.h"
#include "net/NetworkAccess.h"
#include "net/SyncProtocol.h"
#include "net/TransferChannel.h"
#include "net/TransferResult.h"
#include "net/UploadSource.h"
#include "support/LogCapture.h"
#include "support/ScratchFiles.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "support/TestTls.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>
#include <linux/sockios.h>
#include <sys/ioctl.h>

Q_DECLARE_METATYPE(TestHttpReply)

namespace {

QByteArray sha1(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

// Until the peer's system holds every byte the socket was given (it
// acknowledged them), without turning the event loop.
bool deliveredToPeer(QSslSocket* socket)
{
    QDeadlineTimer patience(OutcomeWaitMs);
    for (;;) {
        socket->flush();
        int unacknowledged = -1;
        if (socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0
            && ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0)
            return true;
        if (patience.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// Until the reply finished; false when it did not within ms.
bool finishes(QNetworkReply* reply, int ms = OutcomeWaitMs)
{
    if (reply->isFinished())
        return true;
    QSignalSpy finished(reply, &QNetworkReply::finished);
    return finished.wait(ms) || reply->isFinished();
}

} // namespace

// A TLS server on the test's own thread whose answers the test writes as
// bytes: every request head is handed to onRequest, which answers (or not)
// on the connection as it likes; a held connection reads nothing until it
// is released, so what the client sends waits in the sockets.
class ScriptedServer : public QObject {
public:
    struct Peer {
        QSslSocket* socket = nullptr;
        int number = 0;
        QByteArray input;
        qint64 bodyLeft = 0;
        bool held = false;
    };
    std::function<void(Peer&, const QByteArray& head)> onRequest;

    ScriptedServer()
    {
        setUpTestSslServer(server, TestCertificate::Trusted);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                auto peer = std::make_shared<Peer>();
                peer->socket = socket;
                peer->number = ++count;
                peers.insert(peer->number, peer);
                connect(socket, &QSslSocket::readyRead, this, [this, peer] { read(*peer); });
                read(*peer);
            }
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    QUrl url(const QByteArray& target) const
    {
        return QUrl::fromEncoded("https://127.0.0.1:" + QByteArray::number(server.serverPort()) + target);
    }
    int connections() const { return count; }
    Peer& peer(int number) { return *peers.value(number); }
    void hold(Peer& p)
    {
        p.held = true;
        p.socket->setReadBufferSize(1);
    }
    void release(Peer& p)
    {
        p.held = false;
        p.socket->setReadBufferSize(0);
        read(p);
    }
    static QByteArray answer(const QByteArray& body, const QByteArray& extra = QByteArray())
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

private:
    void read(Peer& p)
    {
        if (p.held)
            return;
        p.input += p.socket->readAll();
        for (;;) {
            if (p.bodyLeft > 0) {
                const qint64 n = std::min<qint64>(p.bodyLeft, p.input.size());
                p.input.remove(0, n);
                p.bodyLeft -= n;
                if (p.bodyLeft > 0)
                    return;
            }
            const int end = p.input.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = p.input.left(end + 4);
            p.input.remove(0, end + 4);
            const int at = head.toLower().indexOf("\r\ncontent-length:");
            p.bodyLeft = at < 0 ? 0 : head.mid(at + 17, head.indexOf('\r', at + 2) - at - 17).trimmed().toLongLong();
            if (onRequest)
                onRequest(p, head);
            if (p.held)
                return;
        }
    }

    QSslServer server;
    int count = 0;
    QHash<int, std::shared_ptr<Peer>> peers;
};

class TestTransferChannel : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<LogCapture> capture;
    QString dir;
    int caseNumber = 0;

    QNetworkRequest request(const QByteArray& target) const { return createNetworkRequest(server->url(target)); }

    // The request after the channel gave a connection up: the server's own
    // answer, soon, on a connection of its own.
    void answeredOnSecondConnection(TransferChannel& channel, ScriptedServer& raw, const QByteArray& target)
    {
        std::unique_ptr<QNetworkReply> next(channel.get(createNetworkRequest(raw.url(target))));
        QVERIFY(finishes(next.get(), 15000));
        QCOMPARE(next->error(), QNetworkReply::NoError);
        QCOMPARE(next->readAll(), QByteArray("real"));
        QCOMPARE(raw.connections(), 2);
    }

    // Each request's connection number, in the order the server took them.
    QList<int> connections() const
    {
        QList<int> out;
        for (const TestHttpRequest& r : server->requests())
            out << r.connection;
        return out;
    }

private slots:
    void initTestCase()
    {
        server = std::make_unique<TestHttpServer>(TestHttpServer::Tls::Trusted);
        QVERIFY(server->listen());
        server->runOnOwnThread();
        capture = std::make_unique<LogCapture>();
    }
    void cleanupTestCase()
    {
        capture.reset();
        server.reset();
    }
    void init()
    {
        server->clearRequests();
        capture->clear();
        dir = freshDir(QStringLiteral("case%1").arg(++caseNumber));
    }

    // However the body is framed it arrives whole, and the connection is
    // kept exactly when the framing lets it carry the next request.
    void framings_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("kept");
        const QByteArray data = patternData(300000);
        TestHttpReply sized;
        sized.body = data;
        TestHttpReply chunked = sized;
        chunked.chunkedEncoding = true;
        TestHttpReply untilClose = sized;
        untilClose.untilClose = true;
        QList<QByteArray> parts;
        for (int i = 0; i < 6; ++i)
            parts << data.mid(i * 50000, 50000);
        TestHttpReply empty;
        TestHttpReply closing = sized;
        closing.withHeader("Connection", "close");
        QTest::newRow("Content-Length") << sized << data << 200 << true;
        QTest::newRow("chunked") << chunked << data << 200 << true;
        QTest::newRow("chunked, in pauses") << TestHttpReply::pieces(parts, 20) << data << 200 << true;
        QTest::newRow("length, in pauses") << TestHttpReply::pieces(parts, 20, false) << data << 200 << true;
        QTest::newRow("until close") << untilClose << data << 200 << false;
        QTest::newRow("empty body") << empty << QByteArray() << 200 << true;
        QTest::newRow("Connection: close") << closing << data << 200 << false;
        QTest::newRow("redirect, not followed")
            << TestHttpReply::redirect(server->url("/elsewhere").toEncoded()) << QByteArray() << 302 << true;
        QTest::newRow("404 with a page") << TestHttpReply::json("{}", 404) << QByteArray("{}") << 404 << true;
    }
    void framings()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, kept);
        server->addRoute("GET", "/framed", reply.withHeader("X-CODE", "200"));
        server->addRoute("GET", "/next", TestHttpReply().withHeader("X-CODE", "200"));
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> got(channel.get(request("/framed?cd=DAV")));
        QByteArray read;
        connect(got.get(), &QNetworkReply::readyRead, [&] { read += got->readAll(); });
        QVERIFY(finishes(got.get()));
        read += got->readAll();
        QCOMPARE(got->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(got->rawHeader("X-CODE"), QByteArray("200"));
        QVERIFY(read == body);
        QCOMPARE(got->error(), status == 404 ? QNetworkReply::ContentNotFoundError : QNetworkReply::NoError);
        if (status == 302)
            QCOMPARE(got->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), server->url("/elsewhere"));

        std::unique_ptr<QNetworkReply> next(channel.get(request("/next")));
        QVERIFY(finishes(next.get()));
        QCOMPARE(next->error(), QNetworkReply::NoError);
        const QList<TestHttpRequest> requests = server->requests();
        QCOMPARE(requests.size(), 2); // the redirect was not followed
        QCOMPARE(requests.at(0).target, QByteArray("/framed?cd=DAV"));
        QCOMPARE(requests.at(1).connection == requests.at(0).connection, kept);
    }

    // One connection carries request after request, uploads and downloads
    // alike, each sent as the manager would: the request's own headers,
    // "Host", "Content-Length" with a body and nothing to decompress.
    void keptConnection()
    {
        server->addRoute("GET", "/file/d/*", TestHttpReply::json("down"));
        server->addRoute("POST", "/file/u/", TestHttpReply().withHeader("X-CODE", "200"));
        const QByteArray big = patternData(3 * 1024 * 1024 + 5);
        QVERIFY(writeFile(dir + "/big.bin", big));
        TransferChannel channel;
        for (int i = 0; i < 3; ++i) {
            QNetworkRequest down = request("/file/d/1/2/?cd=DAV");
            down.setRawHeader("X-SYNCMODE", "1");
            std::unique_ptr<QNetworkReply> got(channel.get(down));
            QVERIFY(finishes(got.get()));
            QCOMPARE(got->readAll(), QByteArray("down"));

            UploadSource source(dir + "/big.bin");
            QVERIFY(source.open(QIODevice::ReadOnly));
            QNetworkRequest up = request("/file/u/?cd=DAV");
            up.setRawHeader("X-FOLDERID", "7");
            up.setRawHeader("X-TASKID", QByteArray("", 0));
            up.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
            std::unique_ptr<QNetworkReply> sent(channel.post(up, &source));
            QSignalSpy progress(sent.get(), &QNetworkReply::uploadProgress);
            QVERIFY(finishes(sent.get()));
            QCOMPARE(sent->error(), QNetworkReply::NoError);
            QCOMPARE(source.sentHash(), sha1(big));
            QVERIFY(!progress.isEmpty());
            QCOMPARE(progress.last().at(0).toLongLong(), qint64(big.size()));
        }
        const QList<TestHttpRequest> requests = server->requests();
        QCOMPARE(requests.size(), 6);
        for (const TestHttpRequest& r : requests)
            QCOMPARE(r.connection, requests.first().connection);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(server->port());
        const TestHttpRequest& get = requests.at(0);
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.header("Host"), host.toLatin1());
        QCOMPARE(get.header("X-SYNCMODE"), QByteArray("1"));
        QCOMPARE(get.header("User-Agent"), userAgent().toUtf8());
        QVERIFY(!get.hasHeader("Content-Length"));
        QVERIFY(!get.hasHeader("Accept-Encoding"));
        const TestHttpRequest& post = requests.at(1);
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.target, QByteArray("/file/u/?cd=DAV"));
        QCOMPARE(post.header("Content-Length"), QByteArray::number(big.size()));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(post.header("X-FOLDERID"), QByteArray("7"));
        QVERIFY(post.hasHeader("X-TASKID"));
        QVERIFY(post.complete);
        QVERIFY(post.body == big);
    }

    // A connection the server closes before any byte of the answer (a kept
    // one it dropped meanwhile) gets the request once more on a new one,
    // body from its start; once the answer began, or on the second time,
    // the failure stands.
    void resend_data()
    {
        QTest::addColumn<QList<int>>("faults"); // per request: 0 answer, 1 close unanswered, 2 close after the head
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("requests");
        QTest::newRow("closed unanswered, once") << QList<int>{1} << 0 << 2;
        QTest::newRow("closed unanswered, twice") << QList<int>{1, 1} << 2 << 2;
        QTest::newRow("closed after the head") << QList<int>{2} << 2 << 1;
    }
    void resend()
    {
        QFETCH(QList<int>, faults);
        QFETCH(int, error);
        QFETCH(int, requests);
        auto calls = std::make_shared<std::atomic<int>>(0);
        server->addRoute("POST", "/file/u/", [faults, calls](const TestHttpRequest&) {
            const int n = (*calls)++;
            TestHttpReply reply;
            reply.body = "stored";
            reply.withHeader("X-CODE", "200");
            // The first call only sets the connection up for keeping.
            const int fault = n == 0 || n > faults.size() ? 0 : faults.at(n - 1);
            if (fault == 1)
                reply.fault = TestHttpReply::Fault::CloseWithoutReply;
            if (fault == 2)
                reply.fault = TestHttpReply::Fault::CloseAfterBodyBytes;
            return reply;
        });
        const QByteArray data = patternData(200000);
        QVERIFY(writeFile(dir + "/up.bin", data));
        TransferChannel channel;
        const auto upload = [&](UploadSource& source) {
            std::unique_ptr<QNetworkReply> reply(channel.post(request("/file/u/"), &source));
            return finishes(reply.get()) ? std::make_pair(int(reply->error()), reply->readAll())
                                         : std::make_pair(-1, QByteArray());
        };
        UploadSource first(dir + "/up.bin");
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(upload(first), std::make_pair(0, QByteArray("stored")));
        server->clearRequests();
        UploadSource second(dir + "/up.bin");
        QVERIFY(second.open(QIODevice::ReadOnly));
        const auto outcome = upload(second);
        QCOMPARE(outcome.first, error);
        const QList<TestHttpRequest> sent = server->requests();
        QCOMPARE(sent.size(), requests);
        for (const TestHttpRequest& r : sent)
            QVERIFY(r.body == data);
        if (requests == 2)
            QVERIFY(sent.at(1).connection != sent.at(0).connection);
        if (error == 0) {
            QCOMPARE(outcome.second, QByteArray("stored"));
            QCOMPARE(second.sentHash(), sha1(data));
        }
    }

    // Verification stays on: a certificate nobody vouches for fails the
    // handshake, and the transfer logs why.
    void untrustedCertificate()
    {
        TestHttpServer untrusted(TestHttpServer::Tls::Untrusted);
        QVERIFY(untrusted.listen());
        untrusted.addRoute("GET", "/file/d/*", TestHttpReply().withHeader("X-CODE", "200"));
        TransferChannel channel;
        QSignalSpy sslErrors(&channel, &TransferChannel::sslErrors);
        std::unique_ptr<QNetworkReply> reply(channel.get(createNetworkRequest(untrusted.url("/file/d/1/2/"))));
        QVERIFY(finishes(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(sslErrors.size(), 1);
        QCOMPARE(sslErrors.first().at(0).value<QNetworkReply*>(), reply.get());
        QVERIFY(untrusted.requests().isEmpty());

        ConfigStore::instance()->setValue(QStringLiteral("DownloadServer"),
                                          QStringLiteral("127.0.0.1:%1").arg(untrusted.port()));
        SyncProtocol::hostPrefix.clear();
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 0, QStringLiteral("a.txt")),
                 int(TransferResult::ConnectionError));
        QVERIFY(capture->mentions(QStringLiteral("FileSyncMgr sslErrors (")));
        QVERIFY(capture->contains(QStringLiteral("Download Network Error = 6")));
        QVERIFY(untrusted.requests().isEmpty());
    }

    void connectionRefused()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> reply(
            channel.get(createNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port)))));
        QSignalSpy errors(reply.get(), &QNetworkReply::errorOccurred);
        QVERIFY(finishes(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::ConnectionRefusedError);
        QCOMPARE(errors.size(), 1);
    }

    // An abort in the middle of a body ends the reply at once and costs the
    // connection, never the next request.
    void abortMidBody()
    {
        QList<QByteArray> parts;
        for (int i = 0; i < 50; ++i)
            parts << patternData(10000);
        server->addRoute("GET", "/slow", TestHttpReply::pieces(parts, 50));
        server->addRoute("GET", "/next", TestHttpReply::json("next"));
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> reply(channel.get(request("/slow")));
        QSignalSpy readyRead(reply.get(), &QNetworkReply::readyRead);
        QSignalSpy errors(reply.get(), &QNetworkReply::errorOccurred);
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(readyRead.wait(OutcomeWaitMs));
        reply->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QVERIFY(reply->isFinished());
        reply->abort(); // nothing more
        QCOMPARE(finished.size(), 1);

        std::unique_ptr<QNetworkReply> next(channel.get(request("/next")));
        QVERIFY(finishes(next.get()));
        QCOMPARE(next->readAll(), QByteArray("next"));
        QCOMPARE(finished.size(), 1);
        const QList<int> used = connections();
        QCOMPARE(used.size(), 2);
        QVERIFY(used.at(1) != used.at(0));
    }

    // A reader that takes nothing holds the socket back at the reply's
    // bound; once it reads, the rest comes, byte for byte, also what came
    // before the server closed.
    void readBufferBound_data()
    {
        QTest::addColumn<QString>("framing");
        QTest::newRow("Content-Length") << "length";
        QTest::newRow("chunked") << "chunked";
        QTest::newRow("until close") << "close";
        QTest::newRow("Connection: close") << "length, close";
    }
    void readBufferBound()
    {
        QFETCH(QString, framing);
        const QByteArray block = patternData(256 * 1024 + 3);
        const int blocks = 256; // 64 MiB
        auto pulled = std::make_shared<std::atomic<qint64>>(0);
        TestHttpReply big;
        big.bodyLength = qint64(block.size()) * blocks;
        big.bodySource = [block, pulled, sent = 0](qint64) mutable {
            if (sent++ >= blocks)
                return QByteArray();
            *pulled += block.size();
            return block;
        };
        big.chunkedEncoding = framing == QLatin1String("chunked");
        big.untilClose = framing == QLatin1String("close");
        if (framing.endsWith(QLatin1String("close")) && !big.untilClose)
            big.withHeader("Connection", "close");
        server->addRoute("GET", "/big", big);
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> reply(channel.get(request("/big")));
        const qint64 bound = 2 * 1024 * 1024;
        reply->setReadBufferSize(bound);
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() >= bound, OutcomeWaitMs);
        // Time for anything that would run ahead to do so.
        QTest::qWait(500);
        QCOMPARE(reply->bytesAvailable(), bound);
        QVERIFY2(*pulled < 24 * 1024 * 1024, qPrintable(QString::number(*pulled)));

        QCryptographicHash whole(QCryptographicHash::Sha1);
        qint64 got = 0;
        // Gives up only when the transfer stalls, however long the whole takes.
        QElapsedTimer sinceLast;
        sinceLast.start();
        while (got < big.bodyLength && sinceLast.elapsed() < OutcomeWaitMs) {
            const QByteArray piece = reply->read(64 * 1024);
            if (piece.isEmpty()) {
                QSignalSpy more(reply.get(), &QNetworkReply::readyRead);
                more.wait(1000);
                continue;
            }
            sinceLast.restart();
            QVERIFY(reply->bytesAvailable() <= bound);
            whole.addData(piece);
            got += piece.size();
        }
        QCOMPARE(got, big.bodyLength);
        QVERIFY(finishes(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCryptographicHash expected(QCryptographicHash::Sha1);
        for (int i = 0; i < blocks; ++i)
            expected.addData(block);
        QCOMPARE(whole.result(), expected.result());
    }

    // The jar's cookies for the address go out; those the answer sets come
    // back into it.
    void cookies()
    {
        server->addRoute("GET", "/file/d/*",
                         TestHttpReply().withHeader("Set-Cookie", "fresh=2; Path=/").withHeader("Set-Cookie", "more=3"));
        QNetworkCookieJar jar;
        jar.setCookiesFromUrl({QNetworkCookie("login", "abc"), QNetworkCookie("other", "x")}, server->url("/"));
        TransferChannel channel(&jar);
        std::unique_ptr<QNetworkReply> reply(channel.get(request("/file/d/1/")));
        QVERIFY(finishes(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QByteArray sent = server->requests().first().header("Cookie");
        QVERIFY2(sent == "login=abc; other=x" || sent == "other=x; login=abc", sent.constData());
        QStringList names;
        for (const QNetworkCookie& cookie : jar.cookiesForUrl(server->url("/file/d/1/")))
            names << QString::fromLatin1(cookie.name() + '=' + cookie.value());
        names.sort();
        QCOMPARE(names, QStringList({"fresh=2", "login=abc", "more=3", "other=x"}));
    }

    // An answer that comes before the request body is all out (the server
    // refuses the upload at once and reads the body later) leaves the
    // connection inside that body: the next request goes out on another.
    void earlyAnswer()
    {
        ScriptedServer raw;
        QVERIFY(raw.listen());
        raw.onRequest = [&raw](ScriptedServer::Peer& p, const QByteArray& head) {
            if (!head.startsWith("POST")) {
                p.socket->write(ScriptedServer::answer("real"));
                return;
            }
            p.socket->write(ScriptedServer::answer(QByteArray(), "X-CODE: 507\r\n").replace("200 OK", "507 Full"));
            raw.hold(p);
            QTimer::singleShot(3000, &raw, [&raw, n = p.number] { raw.release(raw.peer(n)); });
        };
        // Far more than the sockets between the two ends take.
        QVERIFY(writeFile(dir + "/big.bin", patternData(32 * 1024 * 1024)));
        UploadSource source(dir + "/big.bin");
        QVERIFY(source.open(QIODevice::ReadOnly));
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> up(channel.post(createNetworkRequest(raw.url("/file/u/")), &source));
        QVERIFY(finishes(up.get()));
        QCOMPARE(up->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 507);
        QCOMPARE(up->rawHeader("X-CODE"), QByteArray("507"));

        answeredOnSecondConnection(channel, raw, "/next");
    }

    // Bytes the server sends on a kept connection while no request is out
    // are no answer to the next one, whether the client's event loop saw
    // them or they still wait in the system: the connection is replaced.
    void unaskedBytes_data()
    {
        QTest::addColumn<bool>("loopTurns");
        QTest::newRow("still in the system") << false;
        QTest::newRow("read by the event loop") << true;
    }
    void unaskedBytes()
    {
        QFETCH(bool, loopTurns);
        ScriptedServer raw;
        QVERIFY(raw.listen());
        raw.onRequest = [](ScriptedServer::Peer& p, const QByteArray& head) {
            p.socket->write(ScriptedServer::answer(head.startsWith("GET /first") ? "first" : "real"));
        };
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> first(channel.get(createNetworkRequest(raw.url("/first"))));
        QVERIFY(finishes(first.get()));
        QCOMPARE(first->readAll(), QByteArray("first"));

        QSslSocket* kept = raw.peer(1).socket;
        kept->write(ScriptedServer::answer("forged"));
        QVERIFY(deliveredToPeer(kept)); // in the client's socket, unread
        if (loopTurns)
            QTest::qWait(300); // time for the loop to read them

        answeredOnSecondConnection(channel, raw, "/second");
    }

    // The upload answers a connection carried: a repeat of one is refused,
    // the same file's next revision is not; a new connection starts with
    // none. What a server can make the record hold is bounded: past it the
    // connection goes rather than the record growing.
    void storedAnswers_data()
    {
        QTest::addColumn<int>("answers"); // pairs offered, the first two one file's revisions
        QTest::addColumn<int>("idSize");
        QTest::addColumn<bool>("kept");
        QTest::newRow("a few") << 3 << 8 << true;
        QTest::newRow("as many as remembered") << 4096 << 8 << true;
        QTest::newRow("one more") << 4097 << 8 << false;
        QTest::newRow("ids of a megabyte") << 4 << 300000 << false;
    }
    void storedAnswers()
    {
        QFETCH(int, answers);
        QFETCH(int, idSize);
        QFETCH(bool, kept);
        server->addRoute("GET", "/next", TestHttpReply().withHeader("X-CODE", "200"));
        const auto id = [idSize](int n) { return QByteArray::number(n).rightJustified(idSize, '0'); };
        TransferChannel channel;
        const auto next = [&] {
            std::unique_ptr<QNetworkReply> got(channel.get(request("/next")));
            return finishes(got.get()) && got->error() == QNetworkReply::NoError;
        };
        QVERIFY(next());
        QVERIFY(channel.takeStoredAnswer(id(0), "r1"));
        QVERIFY(!channel.takeStoredAnswer(id(0), "r1"));
        QVERIFY(channel.takeStoredAnswer(id(0), "r2"));
        for (int i = 1; i <= answers - 2; ++i)
            QVERIFY(channel.takeStoredAnswer(id(i), "r1"));
        QVERIFY(!channel.takeStoredAnswer(id(0), "r1"));
        QVERIFY(next());
        QList<TestHttpRequest> sent = server->requests();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).connection == sent.at(0).connection, kept);
        channel.dropKeptConnection();
        QVERIFY(next());
        QVERIFY(channel.takeStoredAnswer(id(0), "r1"));
        QVERIFY(!channel.takeStoredAnswer(id(0), "r1"));
    }

    // A new connection the server closes unanswered is its answer: the
    // request is not sent again (an upload would be stored twice).
    void freshConnectionClosedUnanswered_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload") << true;
        QTest::newRow("download") << false;
    }
    void freshConnectionClosedUnanswered()
    {
        QFETCH(bool, upload);
        TestHttpReply closing;
        closing.fault = TestHttpReply::Fault::CloseWithoutReply;
        server->addRoute(upload ? "POST" : "GET", "/closing", closing);
        const QByteArray data = patternData(200000);
        QVERIFY(writeFile(dir + "/up.bin", data));
        UploadSource source(dir + "/up.bin");
        QVERIFY(source.open(QIODevice::ReadOnly));
        TransferChannel channel;
        std::unique_ptr<QNetworkReply> reply(upload ? channel.post(request("/closing"), &source)
                                                    : channel.get(request("/closing")));
        QVERIFY(finishes(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
        QTest::qWait(200); // a resend would have reached the server by now
        const QList<TestHttpRequest> sent = server->requests();
        QCOMPARE(sent.size(), 1);
        if (upload)
            QVERIFY(sent.first().body == data);
    }

    // An answer with very many header lines or cookies costs the client
    // about linear time (here: none beyond a bound, the answer fails), and
    // puts nothing into the jar. Timed on a kept connection, the best of
    // several tries, so neither a handshake nor a busy machine decides.
    void manyHeaders_data()
    {
        QTest::addColumn<QByteArray>("name"); // empty: a distinct name per line
        QTest::addColumn<int>("large");       // lines; near what the head's size bound lets through
        QTest::newRow("distinct names") << QByteArray() << 24000;
        QTest::newRow("cookies") << QByteArray("Set-Cookie") << 12000;
    }
    void manyHeaders()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, large);
        const int small = large / 24;
        server->addRoute("GET", "/warm", TestHttpReply::json("warm"));
        const auto answerWith = [&](int lines) {
            TestHttpReply reply;
            for (int i = 0; i < lines; ++i) {
                const QByteArray n = QByteArray::number(i, 36);
                if (name.isEmpty())
                    reply.withHeader("h" + n, "v");
                else
                    reply.withHeader(name, "c" + n + "=v");
            }
            return reply;
        };
        QNetworkCookieJar jar;
        TransferChannel channel(&jar);
        QList<QNetworkReply::NetworkError> errors;
        const auto bestUs = [&](int lines) {
            server->addRoute("GET", "/many", answerWith(lines));
            qint64 best = std::numeric_limits<qint64>::max();
            for (int round = 0; round < 5; ++round) {
                std::unique_ptr<QNetworkReply> warm(channel.get(request("/warm")));
                if (!finishes(warm.get()))
                    return qint64(-1);
                QElapsedTimer timer;
                timer.start();
                std::unique_ptr<QNetworkReply> many(channel.get(request("/many")));
                if (!finishes(many.get(), OutcomeWaitMs))
                    return qint64(-1);
                best = std::min(best, timer.nsecsElapsed() / 1000);
                errors << many->error();
                if (best > 5000000)
                    break; // slow enough to tell already
            }
            return best;
        };
        const qint64 smallUs = bestUs(small);
        const qint64 largeUs = bestUs(large);
        QVERIFY2(smallUs > 0 && largeUs > 0, "the answers came");
        // Linear is 24 times at most; quadratic hundreds of times.
        QVERIFY2(largeUs < std::max<qint64>(smallUs, 1000) * (large / small) * 3,
                 qPrintable(QStringLiteral("%1 lines: %2 us, %3 lines: %4 us").arg(small).arg(smallUs).arg(large).arg(largeUs)));
        for (const QNetworkReply::NetworkError error : errors)
            QCOMPARE(error, QNetworkReply::ProtocolFailure);
        QVERIFY(jar.cookiesForUrl(server->url("/")).isEmpty());
    }

    // One answer puts a bounded number of cookies into the jar; a cookie
    // that could not go back on a request line is dropped as it comes, and
    // the transfers after it go on.
    void oddCookies_data()
    {
        QTest::addColumn<QList<QByteArray>>("setCookies");
        QTest::addColumn<int>("kept");
        QList<QByteArray> eighty;
        for (int i = 0; i < 80; ++i)
            eighty << "c" + QByteArray::number(i) + "=v";
        QTest::newRow("eighty at once") << eighty << 50;
        QTest::newRow("CR in the value") << QList<QByteArray>{"odd=a\rb", "fine=1"} << 1;
        QTest::newRow("CR in the name") << QList<QByteArray>{"o\rdd=a", "fine=1"} << 1;
    }
    void oddCookies()
    {
        QFETCH(QList<QByteArray>, setCookies);
        QFETCH(int, kept);
        TestHttpReply setting = TestHttpReply::json("set");
        for (const QByteArray& cookie : setCookies)
            setting.withHeader("Set-Cookie", cookie);
        server->addRoute("GET", "/set", setting);
        server->addRoute("GET", "/next", TestHttpReply::json("next"));
        QNetworkCookieJar jar;
        TransferChannel channel(&jar);
        std::unique_ptr<QNetworkReply> set(channel.get(request("/set")));
        QVERIFY(finishes(set.get()));
        QCOMPARE(set->error(), QNetworkReply::NoError);
        const QList<QNetworkCookie> stored = jar.cookiesForUrl(server->url("/"));
        QCOMPARE(stored.size(), kept);
        for (const QNetworkCookie& cookie : stored)
            QVERIFY(!cookie.name().contains('\r') && !cookie.value().contains('\r'));
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<QNetworkReply> next(channel.get(request("/next")));
            QVERIFY(finishes(next.get()));
            QCOMPARE(next->error(), QNetworkReply::NoError);
            QCOMPARE(next->readAll(), QByteArray("next"));
        }
        const QByteArray line = server->requests().last().header("Cookie");
        QCOMPARE(line.isEmpty() ? 0 : int(line.count(';')) + 1, kept);
    }

    // The program's jar over many answers of many cookies: it keeps the
    // newest of each domain and of all, never a cookie too large to send,
    // so the next request's head stays small.
    void jarBounded()
    {
        int answer = 0;
        server->addRoute("GET", "/set", [&answer](const TestHttpRequest&) {
            TestHttpReply reply = TestHttpReply::json("set");
            reply.withHeader("Set-Cookie", "big" + QByteArray::number(answer) + "=" + QByteArray(5000, 'b'));
            for (int i = 0; i < 40; ++i)
                reply.withHeader("Set-Cookie", "a" + QByteArray::number(answer) + "_" + QByteArray::number(i) + "="
                                                   + QByteArray(100, 'v') + "; Path=/");
            ++answer;
            return reply;
        });
        server->addRoute("GET", "/next", TestHttpReply::json("next"));
        LockedCookieJar jar;
        TransferChannel channel(&jar);
        for (int i = 0; i < 20; ++i) {
            std::unique_ptr<QNetworkReply> set(channel.get(request("/set")));
            QVERIFY(finishes(set.get()));
            QCOMPARE(set->error(), QNetworkReply::NoError);
        }
        std::unique_ptr<QNetworkReply> next(channel.get(request("/next")));
        QVERIFY(finishes(next.get()));
        const TestHttpRequest sent = server->requests().last();
        qint64 head = 0;
        for (const auto& header : sent.headers)
            head += header.first.size() + header.second.size() + 4;
        QVERIFY2(head < 8 * 1024, qPrintable(QString::number(head)));
        QSet<QByteArray> names;
        for (const QByteArray& cookie : sent.header("Cookie").split(';'))
            names << cookie.trimmed().split('=').first();
        QCOMPARE(names.size(), LockedCookieJar::perDomain);
        for (int i = 0; i < 40; ++i)
            QVERIFY(names.contains("a19_" + QByteArray::number(i)));
        for (const QByteArray& name : std::as_const(names))
            QVERIFY2(name.startsWith("a18_") || name.startsWith("a19_"), name.constData());

        // Across domains, the oldest go first once the jar is full.
        const int domains = LockedCookieJar::total / LockedCookieJar::perDomain + 10;
        for (int d = 0; d < domains; ++d) {
            QList<QNetworkCookie> batch;
            for (int i = 0; i < LockedCookieJar::perDomain; ++i)
                batch << QNetworkCookie("c" + QByteArray::number(i), "v");
            QVERIFY(jar.setCookiesFromUrl(batch, QUrl(QStringLiteral("https://h%1.example/").arg(d))));
        }
        QCOMPARE(jar.cookies().size(), LockedCookieJar::total);
        QVERIFY(jar.cookiesForUrl(QUrl(QStringLiteral("https://h0.example/"))).isEmpty());
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("https://h%1.example/").arg(domains - 1))).size(),
                 LockedCookieJar::perDomain);
    }

    // A download's whole time is bound by its size and the stall floor, not
    // only by the watchdog that each piece of body restarts: a server that
    // keeps above the floor with header lines until just before the
    // watchdog, sends the body and then trailer lines would hold it for two
    // watchdog intervals; it fails once the watchdog's interval and what
    // the size takes at the floor have passed. Short intervals stand in for
    // the minutes.
    void downloadTimeBound()
    {
        ScriptedServer raw;
        QVERIFY(raw.listen());
        const QByteArray data = "hello";
        QTimer drip;
        QPointer<QSslSocket> peer;
        int lines = 0;
        const QByteArray filler(50, 'f');
        connect(&drip, &QTimer::timeout, [&] {
            if (!peer || peer->state() != QAbstractSocket::ConnectedState) {
                drip.stop();
                return;
            }
            if (++lines < 95) {
                peer->write("X-Head-" + QByteArray::number(lines) + ": " + filler + "\r\n");
            } else if (lines == 95) {
                peer->write("\r\n5\r\n" + data + "\r\n0\r\n");
            } else {
                peer->write("X-Tail: " + filler + "\r\n");
            }
        });
        raw.onRequest = [&](ScriptedServer::Peer& p, const QByteArray&) {
            peer = p.socket;
            p.socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-CODE: 200\r\nX-RAWFILENAME: a.txt\r\n"
                            "ETAG: " + sha1(data).toHex() + "\r\n");
            drip.start(190); // about 300 bytes a second: three times the floor
        };
        ConfigStore::instance()->setValue(QStringLiteral("DownloadServer"), raw.url("/").authority());
        SyncProtocol::hostPrefix.clear();
        FileSyncMgr mgr;
        mgr.watchdog.setInterval(20000);
        mgr.channel.setStallLimit(100, 1000);
        QElapsedTimer timer;
        timer.start();
        const int result = mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), data.size(), QStringLiteral("a.txt"));
        // The bound: the watchdog's 20 s and two windows of 1 s; the
        // watchdog alone fires only 20 s after the body, near 38 s.
        QCOMPARE(result, int(TransferResult::Interrupted));
        QVERIFY2(timer.elapsed() >= 21000 && timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    }

    // An exchange whose bytes crawl below the floor ends; one that moves,
    // a server that thinks before it answers and a reader that holds the
    // answer back do not. A short window stands in for the minute.
    void stallLimit_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<int>("readerPauseMs"); // a bounded reader that reads nothing so long
        QTest::addColumn<int>("error");
        QList<QByteArray> crumbs;
        for (int i = 0; i < 200; ++i)
            crumbs << QByteArray(10, 'c');
        QList<QByteArray> loaves;
        for (int i = 0; i < 40; ++i)
            loaves << patternData(64 * 1024);
        TestHttpReply thinking = TestHttpReply::json("after a while");
        thinking.headDelayMs = 3000;
        QTest::newRow("trickled") << TestHttpReply::pieces(crumbs, 100) << 0 << int(QNetworkReply::TimeoutError);
        QTest::newRow("steady") << TestHttpReply::pieces(loaves, 25) << 0 << 0;
        QTest::newRow("server thinking") << thinking << 0 << 0;
        QTest::newRow("reader holding back") << TestHttpReply::pieces(loaves, 0) << 3000 << 0;
    }
    void stallLimit()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(int, readerPauseMs);
        QFETCH(int, error);
        server->addRoute("GET", "/crawl", reply);
        TransferChannel channel;
        channel.setStallLimit(2048, 2000);
        std::unique_ptr<QNetworkReply> got(channel.get(request("/crawl")));
        if (readerPauseMs > 0) {
            got->setReadBufferSize(64 * 1024);
            QTest::qWait(readerPauseMs);
            QVERIFY(!got->isFinished());
        }
        QByteArray read;
        connect(got.get(), &QNetworkReply::readyRead, [&] { read += got->readAll(); });
        read += got->readAll();
        QVERIFY(finishes(got.get(), OutcomeWaitMs));
        read += got->readAll();
        QCOMPARE(int(got->error()), error);
        if (error == 0)
            QCOMPARE(qint64(read.size()), reply.bodySource ? reply.bodyLength : qint64(reply.body.size()));
    }
};

QTEST_GUILESS_MAIN(TestTransferChannel)
#include "tst_transferchannel.moc"
