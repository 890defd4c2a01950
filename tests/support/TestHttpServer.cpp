/*
 * Runs a scripted HTTP/1.1 server on localhost, plain or over TLS, for tests of network clients.
 * Each accepted socket gets a Connection that moves from Head to Body to Reply. The head is
 * parsed, a route is picked by method and path, and body bytes go to the route's sink or into the
 * request. The request is then logged, and the responder's reply is written as a head followed by
 * a body pumped out as the socket drains. Replies may be delayed, chunked, paused or cut by a
 * scripted fault. Routes, fallback and log sit behind a mutex.
 */
#include "support/TestHttpServer.h"
#include "support/OwnThread.h"

#include <QDateTime>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace {

// Pieces of a streamed body, and how much may wait in the socket before the
// server asks its source for more.
constexpr qint64 pieceSize = 256 * 1024;
// pump adds a piece only while less than this waits, so up to about 1 MiB plus one 256 KiB piece
// and its framing can sit unsent.
constexpr qint64 highWater = 1024 * 1024;

// Header names are matched without regard to case, as HTTP requires.
bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The first header of that name wins; an absent header gives an empty value, the same as one sent
// empty.
QByteArray headerValue(const TestHttpHeaders& headers, const QByteArray& name)
{
    for (const auto& header : headers) {
        if (sameName(header.first, name))
            return header.second;
    }
    return QByteArray();
}

bool hasHeaderNamed(const TestHttpHeaders& headers, const QByteArray& name)
{
    return std::any_of(headers.cbegin(), headers.cend(),
                       [&](const auto& header) { return sameName(header.first, name); });
}

// Unlisted codes get the phrase "Status"; writeHead uses the reply's own reason instead when one
// is set.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// What the socket has yet to send, encrypted or not.
qint64 pendingBytes(QTcpSocket* socket)
{
    // A QSslSocket holds plain bytes still to be encrypted and encrypted bytes still to be sent;
    // both count toward the high-water mark.
    const auto* ssl = qobject_cast<QSslSocket*>(socket);
    return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

// Each call hands out the next maxBytes of the body, then an empty array once it is used up, which
// pump takes as the end of the body; the copy of body and the offset live in the closure.
std::function<QByteArray(qint64)> sliceSource(const QByteArray& body)
{
    return [body, offset = qint64(0)](qint64 maxBytes) mutable {
        const QByteArray piece = body.mid(offset, maxBytes);
        offset += piece.size();
        return piece;
    };
}

} // namespace

QByteArray TestHttpRequest::header(const QByteArray& name) const
{
    return headerValue(headers, name);
}

bool TestHttpRequest::hasHeader(const QByteArray& name) const
{
    return hasHeaderNamed(headers, name);
}

QByteArray TestHttpRequest::path() const
{
    // Everything before the first '?'; a target without one is the whole path.
    const int mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

QByteArray TestHttpRequest::query() const
{
    // Empty both when there is no '?' and when nothing follows it.
    const int mark = target.indexOf('?');
    return mark < 0 ? QByteArray() : target.mid(mark + 1);
}

TestHttpReply& TestHttpReply::withHeader(const QByteArray& name, const QByteArray& value)
{
    // Appends, so a name may appear twice and headers go out in the order they were added.
    headers.append({name, value});
    return *this;
}

TestHttpReply TestHttpReply::json(const QByteArray& body, int status)
{
    TestHttpReply reply;
    reply.status = status;
    reply.body = body;
    return reply.withHeader("Content-Type", "application/json; charset=utf-8");
}

TestHttpReply TestHttpReply::redirect(const QByteArray& location, int status)
{
    TestHttpReply reply;
    reply.status = status;
    // No body is set, so writeHead adds Content-Length: 0 unless the caller adds framing headers.
    return reply.withHeader("Location", location);
}

TestHttpReply TestHttpReply::pieces(const QList<QByteArray>& pieces, int delayMs, bool chunked)
{
    TestHttpReply reply;
    // bodyLength is the pieces' total, e.g. pieces of 3 and 5 bytes give 8, sent as
    // Content-Length: 8 unless chunked.
    reply.bodyLength = 0;
    for (const QByteArray& piece : pieces)
        reply.bodyLength += piece.size();
    // Hands out one whole piece per call whatever size pump asks for, so a piece may exceed
    // pieceSize; an empty array after the last ends the body.
    reply.bodySource = [pieces, next = 0](qint64) mutable {
        return next < pieces.size() ? pieces.at(next++) : QByteArray();
    };
    reply.chunkedEncoding = chunked;
    // pump waits this long after each piece before asking for the next.
    reply.pieceDelayMs = delayMs;
    return reply;
}

// The state of one client connection. A child of its socket, so it outlives
// a socket that disconnects in the middle of a call and goes with it.
struct TestHttpServer::Connection : QObject {
    // Head gathers header bytes, Body takes the request body, and Reply lasts until finishReply
    // closes the connection or resets it to Head.
    enum class State { Head, Body, Reply };
    // Where a chunked request body stands: awaiting a size line, inside chunk data, awaiting the
    // CRLF after the data, or reading trailer lines up to a blank one.
    enum class Chunk { Size, Data, DataEnd, Trailer };

    explicit Connection(QTcpSocket* socket) : QObject(socket), socket(socket) {}

    QTcpSocket* socket;
    QByteArray input;
    State state = State::Head;
    TestHttpRequest request;
    Route route;
    bool chunkedBody = false;
    Chunk chunk = Chunk::Size;
    qint64 bodyLeft = 0; // of the whole body, or of the current chunk
    bool closeAfterReply = false;

    TestHttpReply reply;
    std::function<QByteArray(qint64)> source;
    bool chunkedReply = false;
    // Body bytes put on the wire for this reply, chunk framing included, counted against
    // faultAfterBytes.
    qint64 wireSent = 0;
    // Set while a piece delay timer runs, so a bytesWritten signal in between does not pump early.
    bool pausing = false;
    // Set once a fault has cut the body; pump then writes nothing more.
    bool stalled = false;
    QByteArray stray;     // the answer under way as written, while it is to go again
    QByteArray heldStray; // written before the next answer on this connection
};

TestHttpServer::TestHttpServer(Tls tls, QObject* parent) : QObject(parent), tls(tls)
{
    useTestNetwork();
    if (tls == Tls::None) {
        server = new QTcpServer(this);
    } else {
        auto* sslServer = new QSslServer(this);
        setUpTestSslServer(*sslServer, tls == Tls::Trusted ? TestCertificate::Trusted : TestCertificate::Untrusted);
        server = sslServer;
    }
    // QSslServer hands a connection out only after its handshake.
    connect(server, &QTcpServer::pendingConnectionAvailable, this,
            &TestHttpServer::acceptConnections);
    // Requests that match no route get an empty 404 until setFallback replaces this.
    fallback.responder = [](const TestHttpRequest&) {
        TestHttpReply reply;
        reply.status = 404;
        return reply;
    };
}

TestHttpServer::~TestHttpServer()
{
    // After runOnOwnThread the server and its sockets belong to that thread, so shutdown is handed
    // to endOwnThread instead of running here.
    if (ownThread) {
        endOwnThread(this, ownThread.get(), [this] { shutdown(); });
    } else {
        shutdown();
    }
}

void TestHttpServer::shutdown()
{
    server->close();
    const QList<QTcpSocket*> sockets = connections.keys();
    connections.clear();
    for (QTcpSocket* socket : sockets) {
        // Cutting each socket from this object first means deleting it fires no readyRead,
        // bytesWritten or disconnected handler here; each Connection is the socket's child and
        // goes with it.
        socket->disconnect(this);
        delete socket;
    }
    // A client still in its handshake (the server waits for it however long)
    // has a socket and a timer of this thread inside the server: they go here.
    delete server;
    server = nullptr;
}

bool TestHttpServer::listen(quint16 port)
{
    // Port 0 lets the system choose; serverPort gives the port actually bound, which port() and
    // url() then report.
    if (!server->listen(QHostAddress::LocalHost, port))
        return false;
    listenPort = server->serverPort();
    return true;
}

quint16 TestHttpServer::port() const
{
    return listenPort;
}

QUrl TestHttpServer::url(const QByteArray& target) const
{
    const QByteArray scheme = tls == Tls::None ? "http" : "https";
    return QUrl::fromEncoded(scheme + "://127.0.0.1:" + QByteArray::number(listenPort) + target);
}

void TestHttpServer::runOnOwnThread()
{
    ownThread = std::make_unique<QThread>();
    // The listening server is a child of this object and moves with it, so accepting and serving
    // happen on the new thread from here on.
    moveToThread(ownThread.get());
    ownThread->start();
}

void TestHttpServer::addRoute(const QByteArray& method, const QByteArray& path,
                              const TestHttpReply& reply)
{
    // The reply is copied into the responder and returned unchanged for every request.
    addRoute(method, path, [reply](const TestHttpRequest&) { return reply; });
}

void TestHttpServer::addRoute(const QByteArray& method, const QByteArray& path,
                              Responder responder, BodySink sink)
{
    QMutexLocker lock(&mutex);
    // A route with the same method and path replaces the earlier one instead of adding a second.
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const Route& r) { return r.method == method && r.path == path; }),
                 routes.end());
    routes.append({method, path, std::move(responder), std::move(sink)});
}

void TestHttpServer::setFallback(Responder responder, BodySink sink)
{
    QMutexLocker lock(&mutex);
    fallback = {QByteArray(), QByteArray(), std::move(responder), std::move(sink)};
}

QList<TestHttpRequest> TestHttpServer::requests() const
{
    QMutexLocker lock(&mutex);
    // A copy, so a test may read it while the serving thread appends.
    return log;
}

void TestHttpServer::clearRequests()
{
    QMutexLocker lock(&mutex);
    log.clear();
}

void TestHttpServer::record(const TestHttpRequest& request)
{
    QMutexLocker lock(&mutex);
    log.append(request);
    // Stamped when logged, which is once the body is complete or the connection dropped mid-body,
    // not when the head arrived.
    log.last().receivedAtMs = QDateTime::currentMSecsSinceEpoch();
}

TestHttpServer::Route TestHttpServer::findRoute(const TestHttpRequest& request) const
{
    const QByteArray path = request.path();
    QMutexLocker lock(&mutex);
    const Route* best = nullptr;
    qint64 bestScore = -1;
    for (const Route& route : routes) {
        // A route with an empty method matches any method.
        if (!route.method.isEmpty() && route.method != request.method)
            continue;
        qint64 score;
        if (route.path == path)
            score = qint64(1) << 40;
        else if (route.path.endsWith('*') && path.startsWith(route.path.chopped(1)))
            score = route.path.size() << 1;
        else
            continue;
        score += route.method.isEmpty() ? 0 : 1;
        if (score > bestScore) {
            best = &route;
            bestScore = score;
        }
    }
    // A copy, so the connection keeps its route even if a test replaces it before the reply.
    return best ? *best : fallback;
}

void TestHttpServer::acceptConnections()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        auto* c = new Connection(socket);
        c->request.connection = ++connectionCounter;
        connections.insert(socket, c);
        // A reply goes out as a head and a body: without this the body waits
        // for the client's delayed acknowledgement of the head.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
        // Over TLS the encrypted bytes wait in a buffer of their own.
        if (auto* ssl = qobject_cast<QSslSocket*>(socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, socket] { pump(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropConnection(socket); });
        // The socket may have closed or buffered data before these signals were connected; those
        // signals would not come again, so both cases are handled now.
        if (socket->state() != QAbstractSocket::ConnectedState)
            dropConnection(socket);
        else if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void TestHttpServer::dropConnection(QTcpSocket* socket)
{
    // take() makes a second call for the same socket return at once.
    Connection* c = connections.take(socket);
    if (!c)
        return;
    // Only a request cut off inside its body is logged here, marked incomplete, and its sink gets
    // a final empty piece; one cut off in its head leaves no record, and one already answering was
    // logged before.
    if (c->state == Connection::State::Body) {
        c->request.complete = false;
        record(c->request);
        if (c->route.sink)
            c->route.sink(c->request, QByteArray());
    }
    // Deferred, since this runs from the socket's own disconnected signal.
    socket->deleteLater();
}

void TestHttpServer::stopReadingBodiesAfter(qint64 bytes)
{
    // Any negative count means no limit, as readFrom only acts on a count of zero or more.
    bodyReadLimit = bytes;
}

void TestHttpServer::readFrom(QTcpSocket* socket)
{
    if (Connection* c = connections.value(socket)) {
        const qint64 limit = bodyReadLimit;
        // The check is made before each read, so the body may pass the limit by what one read
        // brought; e.g. with a limit of 1000 the socket stops taking bytes once 1000 or more have
        // arrived, and the client's sends back up.
        if (limit >= 0 && c->state == Connection::State::Body && c->request.bodySize >= limit) {
            // With its buffer full the socket takes nothing more from the system.
            socket->setReadBufferSize(1);
            return;
        }
        c->input += socket->readAll();
        process(c);
    }
}

void TestHttpServer::process(Connection* c)
{
    if (c->state == Connection::State::Head) {
        const int end = c->input.indexOf("\r\n\r\n");
        // A partial head stays in input until a later read completes it.
        if (end < 0)
            return;
        const QByteArray head = c->input.left(end);
        c->input.remove(0, end + 4);
        if (!parseHead(c, head)) {
            // A malformed head is answered with 400 and the connection closed; the Reply state
            // keeps any further bytes from being parsed.
            c->socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            c->state = Connection::State::Reply;
            c->socket->disconnectFromHost();
            return;
        }
        // The route is chosen as soon as the head is known, so body pieces can stream to its sink
        // as they arrive.
        c->route = findRoute(c->request);
        c->state = Connection::State::Body;
    }
    // Runs in the same call as the head step, so body bytes that came with the head are taken at
    // once.
    if (c->state == Connection::State::Body && readBody(c)) {
        record(c->request);
        c->state = Connection::State::Reply;
        startReply(c);
    }
}

bool TestHttpServer::parseHead(Connection* c, const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray requestLine = lines.first().trimmed();
    const int first = requestLine.indexOf(' ');
    const int last = requestLine.lastIndexOf(' ');
    // Rejects a request line that starts with a space or has none, and one whose two spaces leave
    // an empty target; e.g. "GET /a HTTP/1.1" gives method GET, target /a and version HTTP/1.1.
    if (first <= 0 || last <= first + 1)
        return false;
    TestHttpRequest& r = c->request;
    r.method = requestLine.left(first);
    r.target = requestLine.mid(first + 1, last - first - 1);
    r.version = requestLine.mid(last + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        const int colon = line.indexOf(':');
        // A header line with no colon, or one that begins with a colon, fails the whole head.
        if (colon <= 0)
            return false;
        r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    c->chunkedBody = r.header("Transfer-Encoding").toLower().contains("chunked");
    c->chunk = Connection::Chunk::Size;
    // Chunked encoding wins over Content-Length; a missing or unreadable length gives 0, meaning
    // no body, and a negative one fails the head.
    c->bodyLeft = c->chunkedBody ? 0 : r.header("Content-Length").toLongLong();
    c->closeAfterReply = sameName(r.header("Connection"), "close");
    return c->bodyLeft >= 0;
}

// Takes what has arrived of the body; true once it is complete.
bool TestHttpServer::readBody(Connection* c)
{
    using Chunk = Connection::Chunk;
    // Consumes input until it runs out or the body ends. A plain body counts bodyLeft down from
    // Content-Length. A chunked one such as "5\r\nhello\r\n0\r\n\r\n" reads size 5, takes hello as
    // Data, eats the CRLF in DataEnd, reads size 0, then ends at the empty trailer line.
    for (;;) {
        if (!c->chunkedBody || c->chunk == Chunk::Data) {
            const qint64 n = std::min<qint64>(c->bodyLeft, c->input.size());
            if (n > 0) {
                deliverBody(c, c->input.left(n));
                c->input.remove(0, n);
                c->bodyLeft -= n;
            }
            if (c->bodyLeft > 0)
                return false;
            if (!c->chunkedBody)
                return true;
            c->chunk = Chunk::DataEnd;
        }
        // Each chunk state other than Data consumes one CRLF-ended line; an incomplete line waits
        // for more input.
        const int eol = c->input.indexOf("\r\n");
        if (eol < 0)
            return false;
        const QByteArray line = c->input.left(eol);
        c->input.remove(0, eol + 2);
        switch (c->chunk) {
        case Chunk::Size:
            // Extensions after ';' are dropped and the size is hex; a size that cannot be read
            // counts as 0 and so ends the body.
            c->bodyLeft = line.split(';').first().trimmed().toLongLong(nullptr, 16);
            c->chunk = c->bodyLeft > 0 ? Chunk::Data : Chunk::Trailer;
            break;
        case Chunk::DataEnd:
            c->chunk = Chunk::Size;
            break;
        case Chunk::Trailer:
            if (line.isEmpty())
                return true;
            break;
        case Chunk::Data:
            break;
        }
    }
}

void TestHttpServer::deliverBody(Connection* c, const QByteArray& piece)
{
    c->request.bodySize += piece.size();
    // With a sink the body is streamed and not kept, so request.body stays empty and only bodySize
    // gives its length.
    if (c->route.sink)
        c->route.sink(c->request, piece);
    else
        c->request.body += piece;
}

void TestHttpServer::startReply(Connection* c)
{
    // The previous answer, kept when strayAfter was set, is written again ahead of this one.
    if (!c->heldStray.isEmpty())
        c->socket->write(std::exchange(c->heldStray, QByteArray()));
    c->reply = c->route.responder(c->request);
    const int delay = c->reply.headDelayMs;
    // A negative head delay means no reply is ever written and the connection just stays open.
    if (delay < 0)
        return;
    if (delay == 0) {
        writeHead(c);
        return;
    }
    QTcpSocket* socket = c->socket;
    // The timer is tied to the socket, and the lookup finds nothing once the connection has been
    // dropped, so a late timer writes nothing.
    QTimer::singleShot(delay, socket, [this, socket] {
        if (Connection* waiting = connections.value(socket))
            writeHead(waiting);
    });
}

void TestHttpServer::writeHead(Connection* c)
{
    const TestHttpReply& reply = c->reply;
    if (reply.fault == TestHttpReply::Fault::CloseWithoutReply) {
        c->socket->disconnectFromHost();
        return;
    }
    c->source = reply.bodySource ? reply.bodySource : sliceSource(reply.body);
    const qint64 length = reply.bodySource ? reply.bodyLength : reply.body.size();
    // When the scripted headers frame the body already, or untilClose is set, nothing is added and
    // chunking follows the scripted Transfer-Encoding. Otherwise chunking is used when asked for
    // or when the length is negative, and Content-Length is added if not; e.g. a 12-byte body with
    // no headers gets Content-Length: 12.
    const bool framed = reply.untilClose || hasHeaderNamed(reply.headers, "Content-Length")
        || hasHeaderNamed(reply.headers, "Transfer-Encoding");
    c->chunkedReply = framed ? headerValue(reply.headers, "Transfer-Encoding").toLower().contains("chunked")
                             : reply.chunkedEncoding || length < 0;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
    for (const auto& header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!framed) {
        head += c->chunkedReply ? QByteArray("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    head += "\r\n";
    if (reply.untilClose || sameName(headerValue(reply.headers, "Connection"), "close"))
        c->closeAfterReply = true;
    c->socket->write(head);
    // stray starts with the head; writeBody appends the body bytes that follow it.
    c->stray = reply.strayAfter ? head : QByteArray();

    // HEAD requests and 204 and 304 replies carry no body, so the reply ends after the head even
    // when a body was set.
    const bool noBody = c->request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    if (noBody) {
        finishReply(c);
        return;
    }
    // Writing an empty wire lets a fault set at zero bytes strike before any body byte goes out.
    if (!writeBody(c, QByteArray()))
        return;
    pump(c->socket);
}

// Sends body bytes as framed on the wire, cut where a scripted fault strikes;
// false once it has struck.
bool TestHttpServer::writeBody(Connection* c, const QByteArray& wire)
{
    using Fault = TestHttpReply::Fault;
    const Fault fault = c->reply.fault;
    if (fault != Fault::CloseAfterBodyBytes && fault != Fault::StallAfterBodyBytes) {
        c->socket->write(wire);
        c->wireSent += wire.size();
        if (c->reply.strayAfter)
            c->stray += wire;
        return true;
    }
    // E.g. faultAfterBytes 100 with 80 sent leaves room 20: a 50-byte wire has its first 20 bytes
    // written before the stall or close. A wire that exactly fills the room is written whole and
    // still strikes.
    const qint64 room = c->reply.faultAfterBytes - c->wireSent;
    if (wire.size() < room) {
        c->socket->write(wire);
        c->wireSent += wire.size();
        return true;
    }
    c->socket->write(wire.left(std::max<qint64>(room, 0)));
    c->wireSent = c->reply.faultAfterBytes;
    c->stalled = true;
    if (fault == Fault::CloseAfterBodyBytes)
        c->socket->disconnectFromHost();
    return false;
}

void TestHttpServer::pump(QTcpSocket* socket)
{
    Connection* c = connections.value(socket);
    // Called after the head and whenever the socket reports bytes written; the guards skip sockets
    // not in Reply, finished bodies, running delays and cut bodies.
    if (!c || c->state != Connection::State::Reply || !c->source || c->pausing || c->stalled)
        return;
    while (pendingBytes(socket) < highWater) {
        const QByteArray piece = c->source(pieceSize);
        // An empty piece ends the body, after the zero-size last chunk when chunked.
        if (piece.isEmpty()) {
            if (c->chunkedReply && !writeBody(c, "0\r\n\r\n"))
                return;
            finishReply(c);
            return;
        }
        // E.g. a 300-byte piece goes out as "12c\r\n", the piece and "\r\n".
        const QByteArray wire = c->chunkedReply
            ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n"
            : piece;
        if (!writeBody(c, wire))
            return;
        if (c->reply.pieceDelayMs > 0) {
            c->pausing = true;
            // Tied to the socket, so the timer dies with it; pump resumes only if the connection
            // still exists.
            QTimer::singleShot(c->reply.pieceDelayMs, socket, [this, socket] {
                if (Connection* paused = connections.value(socket)) {
                    paused->pausing = false;
                    pump(socket);
                }
            });
            return;
        }
    }
}

void TestHttpServer::finishReply(Connection* c)
{
    c->source = nullptr;
    // What was just sent is kept for the next startReply when strayAfter was set; otherwise stray
    // is empty and so is heldStray.
    c->heldStray = std::exchange(c->stray, QByteArray());
    if (c->closeAfterReply) {
        c->socket->disconnectFromHost();
        return;
    }
    const int id = c->request.connection;
    // Only the connection number survives, so each request on a kept-alive connection is logged
    // with the same id.
    c->request = TestHttpRequest();
    c->request.connection = id;
    c->route = Route();
    c->reply = TestHttpReply();
    c->wireSent = 0;
    c->state = Connection::State::Head;
    // Bytes of a next request that arrived during the reply are already in input, and no new
    // readyRead may come for them, so they are parsed now.
    process(c);
}
