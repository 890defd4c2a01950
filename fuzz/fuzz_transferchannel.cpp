// The transfer channel's reader of server answers: whatever a server sends,
// in pieces of any size, to several requests on one channel (kept
// connections, closes, bytes sent before a request), read by bounded and
// unbounded readers, downloads and uploads alike. Plain http on loopback:
// TLS adds nothing to the reader.
//
// Every exchange ends once the server has closed its connections; a bounded
// reader never holds more than its bound; no reader gets more body than the
// server sent; an answer is never made of bytes that had reached the client
// before its request went out (bytes still on their way then, such as a
// write Nagle's algorithm holds back, no client can tell from an answer);
// a reply keeps at most the header lines an answer may have; the cookie
// jar holds only cookies a request can carry, and never stops a request.
//
// Input: exchanges cut at "~~~~". Each starts with a flags byte:
//   bits 0-1  0 download, 1 download with a bounded reader, 2 small
//             upload (goes out with its head), 3 upload pumped in pieces
//   bit 2     the server closes the connection after the bytes
//   bit 3     the bytes go out before the request, on the kept connection
//   bits 4-7  the piece size, from pieceSizes
// The rest are the bytes the server sends.
#include "FuzzSupport.h"
#include "net/TransferChannel.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <linux/sockios.h>
#include <memory>
#include <sys/ioctl.h>

namespace {

constexpr qsizetype pieceSizes[16] = {1, 2, 3, 5, 7, 13, 31, 64, 100, 255, 512, 1000, 1500, 4096, 16384, 65536};
constexpr qint64 readerBound = 4096;
constexpr int headerLineLimit = 100;
constexpr int cookieLimit = 50;

// What the server wrote on the socket that the client's end has not
// acknowledged: it may not have arrived there yet.
qint64 unacknowledged(QTcpSocket* socket)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return 0;
    int queued = 0;
    if (::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &queued) != 0)
        queued = 0;
    return socket->bytesToWrite() + queued;
}

// The server's end: one listening socket for the whole run; each input's
// connections are its own.
struct Server {
    QTcpServer listener;
    QList<QPointer<QTcpSocket>> connections; // in the order accepted

    Server()
    {
        FUZZ_CHECK(listener.listen(QHostAddress::LocalHost));
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = listener.nextPendingConnection())
                connections.append(socket);
        });
    }
    qint64 unacknowledged() const
    {
        qint64 total = 0;
        for (const QPointer<QTcpSocket>& socket : connections)
            total += ::unacknowledged(socket);
        return total;
    }
    QTcpSocket* newest() const
    {
        for (auto it = connections.crbegin(); it != connections.crend(); ++it) {
            if (*it && (*it)->state() == QAbstractSocket::ConnectedState)
                return *it;
        }
        return nullptr;
    }
    void closeAll()
    {
        for (const QPointer<QTcpSocket>& socket : std::as_const(connections)) {
            if (socket)
                socket->close();
        }
    }
    void clear()
    {
        for (const QPointer<QTcpSocket>& socket : std::as_const(connections))
            delete socket.data();
        connections.clear();
    }
};

Server& server()
{
    static Server s;
    return s;
}

void settle(int rounds = 3)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents();
}

// Until the condition holds or the rounds are used up.
template <typename Condition> bool settleUntil(Condition done, int rounds)
{
    for (int i = 0; i < rounds && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

bool lineSafe(const QByteArray& text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// settle: the client's event loop turns after each piece; without, the
// bytes wait in the system when the next request starts.
void send(QTcpSocket* socket, const QByteArray& bytes, qsizetype piece, qint64& sent, bool settleEach = true)
{
    for (qsizetype at = 0; at < bytes.size() && socket && socket->state() == QAbstractSocket::ConnectedState;
         at += piece) {
        const QByteArray part = bytes.mid(at, piece);
        socket->write(part);
        socket->flush();
        sent += part.size();
        if (settleEach)
            settle();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::eventLoopApplication();
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    Server& s = server();
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/file/d/1/2/?cd=DAV").arg(s.listener.serverPort()));

    QList<QByteArray> exchanges;
    const QByteArray input = fuzz::inputBytes(data, size);
    for (qsizetype at = 0; at <= input.size() && exchanges.size() < 8;) {
        const qsizetype end = input.indexOf("~~~~", at);
        exchanges.append(input.mid(at, end < 0 ? -1 : end - at));
        if (end < 0)
            break;
        at = end + 4;
    }

    QNetworkCookieJar jar;
    qint64 sent = 0; // body or not, every byte the server sent
    {
        TransferChannel channel(&jar);
        int done = 0;
        for (const QByteArray& exchange : std::as_const(exchanges)) {
            if (exchange.isEmpty())
                continue;
            const quint8 flags = quint8(exchange.at(0));
            const int kind = flags & 3;
            const bool closeAfter = flags & 4;
            const qsizetype piece = pieceSizes[flags >> 4];
            const QByteArray bytes = exchange.mid(1);

            // Sent ahead on the kept connection: nothing of it may answer.
            QTcpSocket* kept = (flags & 8) ? s.newest() : nullptr;
            if (kept) {
                send(kept, bytes, piece, sent, false);
                // Until the client's system has them all, without turning
                // its event loop: they wait there unread.
                QElapsedTimer waited;
                waited.start();
                while (::unacknowledged(kept) > 0 && waited.elapsed() < 200)
                    QThread::usleep(500);
            }

            const qint64 sentBefore = sent;
            // Still on their way when the request goes out: these may yet be
            // met as its answer.
            const qint64 underway = s.unacknowledged();
            QBuffer body;
            body.setData(kind == 3 ? fuzz::patternBytes(quint32(done), 200 * 1024) : QByteArray(1000, 'u'));
            body.open(QIODevice::ReadOnly);
            QNetworkRequest request(url);
            request.setRawHeader("X-SYNCMODE", "1");
            std::unique_ptr<QNetworkReply> reply(kind >= 2 ? channel.post(request, &body) : channel.get(request));
            const bool bounded = kind == 1;
            if (bounded)
                reply->setReadBufferSize(readerBound);
            qint64 read = 0;
            QNetworkReply* r = reply.get();
            QObject::connect(r, &QNetworkReply::readyRead, [r, bounded, &read] {
                FUZZ_CHECK(!bounded || r->bytesAvailable() <= readerBound);
                read += r->readAll().size();
            });

            if (!kept) {
                // The request reaches the server first.
                settleUntil([&] { return s.newest() && s.newest()->bytesAvailable() > 0; }, 50);
                send(s.newest(), bytes, piece, sent);
            }
            if (closeAfter)
                s.closeAll();
            settle();
            // A reply still waiting waits on a server that will say no more.
            const bool finished = settleUntil(
                [&] {
                    if (!r->isFinished())
                        s.closeAll();
                    return r->isFinished();
                },
                400);
            FUZZ_CHECK(finished);
            read += r->readAll().size();
            FUZZ_CHECK(read <= sent - sentBefore + underway);
            const bool answered = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
            if (kept && underway == 0)
                FUZZ_CHECK(!answered);
            FUZZ_CHECK(r->rawHeaderList().size() <= headerLineLimit);
            // Refused before it went out: only the jar could have caused it.
            FUZZ_CHECK(answered || r->error() != QNetworkReply::ProtocolInvalidOperationError);
            ++done;
            const QList<QNetworkCookie> cookies = jar.cookiesForUrl(url);
            FUZZ_CHECK(cookies.size() <= cookieLimit * done);
            for (const QNetworkCookie& cookie : cookies)
                FUZZ_CHECK(lineSafe(cookie.toRawForm(QNetworkCookie::NameAndValueOnly)));
        }
    }
    s.closeAll();
    settle();
    s.clear();
    return 0;
}
