#include "net/TransferChannel.h"

#include "net/TransferReply.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <poll.h>

namespace {

// A request body up to this size goes out in one write with the head.
constexpr qint64 joinedBody = 128 * 1024;
// Request body pieces, and how much may wait in the socket unsent before
// more is read from the source: the source is read as the peer takes it.
constexpr qint64 bodyPiece = 64 * 1024;
constexpr qint64 sendAhead = 256 * 1024;
// What the socket reads ahead of the reply by itself.
constexpr qint64 socketReadAhead = 256 * 1024;
// The most one step hands to the reply.
constexpr qint64 readPiece = 64 * 1024;
// A reply head longer than this is no answer of a sane server.
constexpr qint64 headLimit = 256 * 1024;
// Nor one with more header lines than this (the manager's own limit).
constexpr int headerLineLimit = 100;
// The cookies one answer may put into the shared jar; the rest are ignored.
constexpr int cookieLimit = 50;
// What a reader without a read buffer bound may hold unread before the
// exchange fails: no answer the client waits for is near this size.
constexpr qint64 unboundedHeld = 64 * 1024 * 1024;
// The stall limit: fewer bytes than this in a window ends the exchange.
// About 270 bytes a second: the slowest mobile data link carries tens of
// times as much.
constexpr qint64 stallFloorBytes = 16 * 1024;
constexpr int stallWindowMs = 60 * 1000;
// The upload answers one connection remembers before it is given up: far
// more than a pass of small files sends on one.
constexpr int storedAnswerLimit = 4096;
constexpr qint64 storedAnswerByteLimit = 1024 * 1024;

bool sameName(const QByteArray& a, const char* b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QNetworkReply::NetworkError fromSocketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyAuthenticationRequiredError: return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError: return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError: return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyProtocolError: return QNetworkReply::UnknownProxyError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// The errors Qt's manager gives HTTP error statuses.
QNetworkReply::NetworkError fromStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 400 && status < 500)
            return QNetworkReply::UnknownContentError;
        if (status >= 500 && status < 600)
            return QNetworkReply::UnknownServerError;
        return QNetworkReply::NoError;
    }
}

// As the manager picks one: the first proxy for the address that can carry
// a connection through.
QNetworkProxy proxyFor(const QUrl& url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy& proxy : proxies) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::DefaultProxy:
        case QNetworkProxy::Socks5Proxy:
        case QNetworkProxy::HttpProxy:
            return proxy;
        default:
            break;
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

bool lineSafe(const QByteArray& text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

} // namespace

TransferChannel::TransferChannel(QNetworkCookieJar* jar, QObject* parent)
    : QObject(parent), jar(jar), stallBytes(stallFloorBytes)
{
    stallTimer.setInterval(stallWindowMs);
    connect(&stallTimer, &QTimer::timeout, this, &TransferChannel::checkStall);
}

void TransferChannel::setStallLimit(qint64 bytes, int windowMs)
{
    stallBytes = bytes;
    stallTimer.setInterval(windowMs);
}

void TransferChannel::dropKeptConnection()
{
    // An exchange under way is another request's, on a connection of its own
    // choosing: left alone.
    if (!active)
        dropConnection();
}

bool TransferChannel::takeStoredAnswer(const QByteArray& id, const QByteArray& revision)
{
    const QPair<QByteArray, QByteArray> answer(id, revision);
    if (storedAnswers.contains(answer))
        return false;
    const qint64 size = id.size() + revision.size();
    if (storedAnswers.size() >= storedAnswerLimit || storedAnswerBytes + size > storedAnswerByteLimit) {
        // Not remembered: the connection carries nothing more.
        reusable = false;
        return true;
    }
    storedAnswers.insert(answer);
    storedAnswerBytes += size;
    return true;
}

TransferChannel::~TransferChannel()
{
    if (active)
        active->channel = nullptr;
    active = nullptr;
    if (socket) {
        socket->disconnect(this);
        socket->abort();
    }
}

TransferReply* TransferChannel::get(const QNetworkRequest& request)
{
    return start(new TransferReply(QNetworkAccessManager::GetOperation, request, nullptr, this));
}

TransferReply* TransferChannel::post(const QNetworkRequest& request, QIODevice* body)
{
    return start(new TransferReply(QNetworkAccessManager::PostOperation, request, body, this));
}

TransferReply* TransferChannel::start(TransferReply* reply)
{
    if (active)
        active->abort();
    const QUrl url = reply->url();
    const QString wantedScheme = url.scheme().toLower();
    QNetworkReply::NetworkError refusal = QNetworkReply::NoError;
    if ((wantedScheme != QLatin1String("https") && wantedScheme != QLatin1String("http")) || url.host().isEmpty())
        refusal = QNetworkReply::ProtocolUnknownError;
    else if (!requestHead(reply, head))
        refusal = QNetworkReply::ProtocolInvalidOperationError;
    if (refusal != QNetworkReply::NoError) {
        // As the manager does: the failure comes from the event loop.
        QMetaObject::invokeMethod(reply, [reply, refusal] {
            if (!reply->isFinished()) {
                reply->setFailure(refusal, TransferReply::tr("The request cannot be sent"));
                reply->markFinished();
            }
        }, Qt::QueuedConnection);
        reply->channel = nullptr;
        return reply;
    }
    active = reply;
    bodyStart = reply->body ? reply->body->pos() : 0;
    bodyTotal = reply->body ? std::max<qint64>(reply->body->size() - bodyStart, 0) : 0;
    const int wantedPort = url.port(wantedScheme == QLatin1String("https") ? 443 : 80);
    const bool sameServer = socket && wantedScheme == scheme && url.host() == host && wantedPort == port;
    scheme = wantedScheme;
    host = url.host();
    port = wantedPort;
    beginAttempt();
    // Anything waiting on an idle connection came unasked: it is no answer,
    // and the connection is done.
    if (sameServer && reusable && !peerClosed && socket->state() == QAbstractSocket::ConnectedState
        && quietConnection()) {
        reusable = false;
        freshConnection = false;
        sendRequest();
    } else {
        openConnection();
    }
    return reply;
}

bool TransferChannel::requestHead(const TransferReply* reply, QByteArray& out) const
{
    const QNetworkRequest& request = reply->request();
    const QUrl url = request.url();
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray hostName = url.host(QUrl::FullyEncoded).toLatin1();
    if (hostName.contains(':'))
        hostName = '[' + hostName + ']';
    const int defaultPort = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort)
        hostName += ':' + QByteArray::number(url.port());
    const QByteArray method = reply->operation() == QNetworkAccessManager::PostOperation ? "POST" : "GET";
    if (!lineSafe(target))
        return false;

    out = method + ' ' + target + " HTTP/1.1\r\nHost: " + hostName + "\r\n";
    bool cookieGiven = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        if (sameName(name, "Host") || sameName(name, "Content-Length"))
            continue;
        const QByteArray value = request.rawHeader(name);
        if (!lineSafe(name) || !lineSafe(value) || name.contains(':'))
            return false;
        cookieGiven = cookieGiven || sameName(name, "Cookie");
        out += name + ": " + value + "\r\n";
    }
    if (!cookieGiven && jar) {
        // A cookie that cannot go on the line (another client may have put
        // it into the shared jar) stays behind rather than stop the request.
        QByteArray line;
        for (const QNetworkCookie& cookie : jar->cookiesForUrl(url)) {
            const QByteArray raw = cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
            if (!lineSafe(raw))
                continue;
            if (!line.isEmpty())
                line += "; ";
            line += raw;
        }
        if (!line.isEmpty())
            out += "Cookie: " + line + "\r\n";
    }
    if (reply->body)
        out += "Content-Length: " + QByteArray::number(std::max<qint64>(reply->body->size() - reply->body->pos(), 0))
               + "\r\n";
    out += "\r\n";
    return true;
}

void TransferChannel::beginAttempt()
{
    stage = Stage::Connecting;
    answerBegan = false;
    status = 0;
    reason.clear();
    version.clear();
    headers.clear();
    headBytes = 0;
    headerLines = 0;
    bodyLeft = 0;
    untilClose = false;
    keepAlive = true;
    received = 0;
    expected = -1;
    bodyQueued = 0;
    bodyBroken = false;
    written = 0;
    progressSent = -1;
}

void TransferChannel::openConnection()
{
    dropConnection();
    socket = new QSslSocket(this);
    QSslSocket* s = socket;
    peerClosed = false;
    reusable = false;
    freshConnection = true;
    storedAnswers.clear();
    storedAnswerBytes = 0;
    s->setProxy(proxyFor(active->url()));
    s->setReadBufferSize(socketReadAhead);
    const bool tls = scheme == QLatin1String("https");
    connect(s, &QSslSocket::connected, this, [this, s, tls] {
        // Requests go out whole at once; nothing is gained by Nagle's delay.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!tls && s == socket && active)
            sendRequest();
    });
    connect(s, &QSslSocket::encrypted, this, [this, s] {
        if (s != socket || !active)
            return;
        QPointer<TransferReply> reply = active;
        emit reply->encrypted();
        if (reply && reply == active && s == socket)
            sendRequest();
    });
    connect(s, &QSslSocket::sslErrors, this, &TransferChannel::onSslErrors);
    connect(s, &QSslSocket::readyRead, this, &TransferChannel::readSocket);
    connect(s, &QSslSocket::bytesWritten, this, &TransferChannel::onBytesWritten);
    connect(s, &QSslSocket::encryptedBytesWritten, this, &TransferChannel::pumpBody);
    connect(s, &QSslSocket::errorOccurred, this, &TransferChannel::onSocketError);
    connect(s, &QSslSocket::disconnected, this, [this] { onPeerClosed(false); });
    if (tls)
        s->connectToHostEncrypted(host, quint16(port));
    else
        s->connectToHost(host, quint16(port));
}

void TransferChannel::dropConnection()
{
    reusable = false;
    peerClosed = false;
    if (!socket)
        return;
    QSslSocket* s = socket;
    socket = nullptr;
    s->disconnect(this);
    s->abort();
    // Its own signal may be what brought us here.
    s->deleteLater();
}

bool TransferChannel::quietConnection() const
{
    if (socket->bytesAvailable() > 0 || socket->encryptedBytesAvailable() > 0)
        return false;
    // Bytes the event loop has not read yet are still in the system.
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return false;
    pollfd waiting{int(fd), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 0;
}

void TransferChannel::sendRequest()
{
    active->onKeptConnection = !freshConnection;
    stage = Stage::StatusLine;
    headSize = head.size();
    moved = 0;
    readerHeld = false;
    stallTimer.start();
    QIODevice* body = active->body;
    if (body && bodyTotal > 0 && bodyTotal <= joinedBody) {
        // Read straight in behind the head: one buffer, one copy.
        QByteArray out(headSize + bodyTotal, Qt::Uninitialized);
        std::memcpy(out.data(), head.constData(), size_t(headSize));
        if (body->read(out.data() + headSize, bodyTotal) != bodyTotal) {
            fail(QNetworkReply::UnknownContentError, tr("The request body could not be read"));
            return;
        }
        bodyQueued = bodyTotal;
        socket->write(out);
    } else {
        socket->write(head);
    }
    pumpBody();
    // Out now rather than after another round of the event loop.
    if (socket)
        socket->flush();
}

void TransferChannel::pumpBody()
{
    if (!active || !active->body || !socket || stage == Stage::Connecting || pumping || bodyBroken)
        return;
    pumping = true;
    while (bodyQueued < bodyTotal && socket->bytesToWrite() + socket->encryptedBytesToWrite() < sendAhead) {
        const QByteArray piece = active->body->read(std::min(bodyPiece, bodyTotal - bodyQueued));
        if (piece.isEmpty()) {
            pumping = false;
            // Not here: the socket may be inside its own signal, or owe a
            // flush of what was just written, and an abort under either
            // leaves it broken. Nothing more of the body goes out.
            bodyBroken = true;
            QMetaObject::invokeMethod(
                this,
                [this, reply = QPointer<TransferReply>(active)] {
                    if (reply && reply == active)
                        fail(QNetworkReply::UnknownContentError, tr("The request body could not be read"));
                },
                Qt::QueuedConnection);
            return;
        }
        bodyQueued += piece.size();
        socket->write(piece);
    }
    pumping = false;
}

void TransferChannel::onBytesWritten(qint64 bytes)
{
    written += bytes;
    moved += bytes;
    if (active && active->body && stage != Stage::Connecting) {
        const qint64 sent = std::clamp<qint64>(written - headSize, 0, bodyTotal);
        if (sent != progressSent && (sent > 0 || bodyTotal == 0)) {
            progressSent = sent;
            QPointer<TransferReply> reply = active;
            emit reply->uploadProgress(sent, bodyTotal);
            if (!reply || reply != active)
                return;
        }
    }
    pumpBody();
}

void TransferChannel::readSocket()
{
    if (!socket)
        return;
    if (!active) {
        if (socket->bytesAvailable() > 0)
            dropConnection();
        return;
    }
    if (stage == Stage::Connecting)
        return;
    QPointer<TransferReply> reply = active;
    const qint64 before = received;
    if (stage == Stage::StatusLine || stage == Stage::Headers) {
        if (socket->bytesAvailable() > 0)
            answerBegan = true;
        if (!readHeadLines()) {
            if (reply && reply == active && peerClosed)
                onPeerClosed(true);
            return;
        }
    }
    if (stage != Stage::Idle && !readBody())
        return;
    if (!reply || reply != active)
        return;
    if (received > before) {
        emit reply->readyRead();
        if (!reply || reply != active)
            return;
        emit reply->downloadProgress(received, expected);
        if (!reply || reply != active)
            return;
    }
    if (stage == Stage::Idle)
        complete();
    else if (peerClosed)
        onPeerClosed(true);
}

// A whole line, if one has come. Read through a small buffer: a read that
// names a large limit allocates all of it first, for every line.
bool TransferChannel::takeLine(QByteArray& line)
{
    line.clear();
    if (!socket->canReadLine())
        return false;
    char buffer[1024];
    for (;;) {
        const qint64 n = socket->readLine(buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, n);
        moved += n;
        if (buffer[n - 1] == '\n' || line.size() > headLimit)
            break;
    }
    return !line.isEmpty();
}

// The status line and headers; true once the head is whole and the reply
// knows it (stage then says how the body comes, Idle when there is none).
bool TransferChannel::readHeadLines()
{
    QByteArray raw;
    while (takeLine(raw)) {
        headBytes += raw.size();
        if (headBytes > headLimit) {
            fail(QNetworkReply::ProtocolFailure, tr("The reply head is too long"));
            return false;
        }
        const QByteArray line = raw.endsWith("\r\n") ? raw.chopped(2) : raw.chopped(1);
        if (stage == Stage::StatusLine) {
            // "HTTP/1.1 200 OK"; the reason may be empty.
            const QList<QByteArray> parts = line.split(' ');
            bool ok = false;
            const int code = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
            if (!line.startsWith("HTTP/1.") || !ok || code < 100 || code > 999) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply is no HTTP answer"));
                return false;
            }
            version = parts.at(0);
            status = code;
            const int second = line.indexOf(' ', line.indexOf(' ') + 1);
            reason = second < 0 ? QByteArray() : line.mid(second + 1);
            headers.clear();
            headerLines = 0;
            stage = Stage::Headers;
            continue;
        }
        if (!line.isEmpty()) {
            if (++headerLines > headerLineLimit) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply has too many headers"));
                return false;
            }
            const int colon = line.indexOf(':');
            if (colon <= 0) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply head is malformed"));
                return false;
            }
            headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            continue;
        }
        // An interim answer ("100 Continue") precedes the real one.
        if (status >= 100 && status < 200) {
            stage = Stage::StatusLine;
            continue;
        }
        return headComplete();
    }
    if (socket->bytesAvailable() + headBytes > headLimit) {
        fail(QNetworkReply::ProtocolFailure, tr("The reply head is too long"));
        return false;
    }
    return false;
}

bool TransferChannel::headComplete()
{
    QByteArray connection;
    QByteArray transferEncoding;
    QByteArray contentLength;
    QList<QNetworkCookie> cookies;
    for (const auto& header : headers) {
        if (sameName(header.first, "Connection"))
            connection += ',' + header.second.toLower();
        else if (sameName(header.first, "Transfer-Encoding"))
            transferEncoding += ',' + header.second.toLower();
        else if (sameName(header.first, "Content-Length"))
            contentLength = header.second;
        else if (sameName(header.first, "Set-Cookie") && cookies.size() < cookieLimit) {
            // One that could not be sent back is of no use, and would only
            // crowd out the others.
            for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(header.second)) {
                if (lineSafe(cookie.toRawForm(QNetworkCookie::NameAndValueOnly)) && cookies.size() < cookieLimit)
                    cookies.append(cookie);
            }
        }
    }
    keepAlive = version == "HTTP/1.0" ? connection.contains("keep-alive") : !connection.contains("close");
    bool lengthOk = false;
    const qint64 length = contentLength.toLongLong(&lengthOk);
    const bool noBody = active->operation() == QNetworkAccessManager::HeadOperation || status == 204 || status == 304;
    if (noBody) {
        stage = Stage::Idle;
    } else if (transferEncoding.contains("chunked")) {
        stage = Stage::ChunkSize;
    } else if (!contentLength.isEmpty()) {
        if (!lengthOk || length < 0) {
            fail(QNetworkReply::ProtocolFailure, tr("The reply's length is not a number"));
            return false;
        }
        expected = length;
        bodyLeft = length;
        stage = length > 0 ? Stage::Body : Stage::Idle;
    } else {
        untilClose = true;
        keepAlive = false;
        stage = Stage::Body;
    }
    if (jar && !cookies.isEmpty())
        jar->setCookiesFromUrl(cookies, active->url());
    QPointer<TransferReply> reply = active;
    reply->setHead(status, reason, headers);
    return reply && reply == active;
}

// Moves what the socket holds of the body into the reply, as far as the
// reply has room; false when the exchange failed on the way.
bool TransferChannel::readBody()
{
    TransferReply* reply = active;
    while (stage != Stage::Idle) {
        if (stage == Stage::Body || stage == Stage::ChunkData) {
            const qint64 room = reply->room();
            if (room == 0 && socket->bytesAvailable() > 0)
                readerHeld = true;
            qint64 n = std::min({socket->bytesAvailable(), room, readPiece});
            if (!untilClose)
                n = std::min(n, bodyLeft);
            if (n <= 0)
                return true;
            if (reply->readBufferSize() <= 0 && reply->held + n > unboundedHeld) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply is larger than its reader takes"));
                return false;
            }
            QByteArray piece = socket->read(n);
            if (piece.isEmpty())
                return true;
            moved += piece.size();
            received += piece.size();
            bodyLeft -= piece.size();
            reply->take(std::move(piece));
            if (!untilClose && bodyLeft == 0)
                stage = stage == Stage::Body ? Stage::Idle : Stage::ChunkEnd;
            continue;
        }
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > 1024) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply's chunks are malformed"));
                return false;
            }
            return true;
        }
        QByteArray raw;
        takeLine(raw);
        const QByteArray line = raw.trimmed();
        if (stage == Stage::ChunkSize) {
            bool ok = false;
            const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply's chunks are malformed"));
                return false;
            }
            bodyLeft = size;
            stage = size > 0 ? Stage::ChunkData : Stage::Trailer;
        } else if (stage == Stage::ChunkEnd) {
            if (!line.isEmpty()) {
                fail(QNetworkReply::ProtocolFailure, tr("The reply's chunks are malformed"));
                return false;
            }
            stage = Stage::ChunkSize;
        } else if (line.isEmpty()) {
            stage = Stage::Idle; // the end of the trailer
        }
    }
    return true;
}

void TransferChannel::onSocketError()
{
    if (!socket)
        return;
    const QAbstractSocket::SocketError error = socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onPeerClosed(false);
        return;
    }
    if (!active) {
        dropConnection();
        return;
    }
    fail(fromSocketError(error), socket->errorString());
}

void TransferChannel::onPeerClosed(bool afterRead)
{
    if (!socket)
        return;
    peerClosed = true;
    reusable = false;
    if (!active) {
        dropConnection();
        return;
    }
    // Bytes that came before the close are still the answer's: the read
    // step takes them first, and where the reply is full, goes on when the
    // caller has read.
    if (stage != Stage::Connecting && socket->bytesAvailable() > 0) {
        if (!afterRead)
            QMetaObject::invokeMethod(this, &TransferChannel::readSocket, Qt::QueuedConnection);
        if (!afterRead || active->room() == 0)
            return;
    }
    if (!answerBegan && !freshConnection) {
        // A kept connection the server closed meanwhile: once more, anew.
        // A new one closed unanswered is the server's answer, and a resend
        // would hand it the body a second time.
        if (active->body && !active->body->seek(bodyStart)) {
            fail(QNetworkReply::RemoteHostClosedError, tr("Connection closed"));
            return;
        }
        beginAttempt();
        openConnection();
        return;
    }
    if (stage == Stage::Body && untilClose && socket->bytesAvailable() == 0) {
        stage = Stage::Idle;
        complete();
        return;
    }
    fail(QNetworkReply::RemoteHostClosedError,
         socket->error() == QAbstractSocket::RemoteHostClosedError ? socket->errorString() : tr("Connection closed"));
}

void TransferChannel::onSslErrors(const QList<QSslError>& errors)
{
    if (!active)
        return;
    QPointer<TransferReply> reply = active;
    emit reply->sslErrors(errors);
    if (reply)
        emit sslErrors(reply, errors);
}

void TransferChannel::complete()
{
    TransferReply* reply = active;
    // Whatever follows a whole answer is no part of any. An answer that came
    // before the request body was all out leaves the server inside that
    // body: the next request would go out as the rest of it.
    const bool bodyOut = bodyQueued >= bodyTotal;
    const bool clean = socket && keepAlive && !peerClosed && bodyOut && socket->bytesAvailable() == 0;
    active = nullptr;
    stage = Stage::Idle;
    stallTimer.stop();
    if (clean)
        reusable = true;
    else
        dropConnection();
    reply->channel = nullptr;
    QPointer<TransferReply> guard = reply;
    if (expected < 0 && received > 0) {
        emit reply->downloadProgress(received, received);
        if (!guard)
            return;
    }
    const QNetworkReply::NetworkError error = fromStatus(status);
    if (error != QNetworkReply::NoError)
        reply->setFailure(error, tr("The server replied: %1 %2").arg(status).arg(QString::fromLatin1(reason)));
    if (guard)
        reply->markFinished();
}

void TransferChannel::fail(QNetworkReply::NetworkError code, const QString& text)
{
    TransferReply* reply = active;
    active = nullptr;
    stage = Stage::Idle;
    stallTimer.stop();
    dropConnection();
    if (!reply)
        return;
    reply->channel = nullptr;
    QPointer<TransferReply> guard = reply;
    reply->setFailure(code, text);
    if (guard)
        reply->markFinished();
}

void TransferChannel::checkStall()
{
    if (!active || stage == Stage::Connecting) {
        stallTimer.stop();
        return;
    }
    // Waiting for the server to think is the caller's watchdog's matter;
    // only bytes under way have a floor.
    const bool inMotion = answerBegan || written < headSize + bodyTotal;
    const bool held = readerHeld || active->room() == 0;
    const qint64 window = moved;
    moved = 0;
    readerHeld = false;
    if (inMotion && !held && window < stallBytes)
        fail(QNetworkReply::TimeoutError, tr("The transfer stalled"));
}

void TransferChannel::resume()
{
    if (!active)
        return;
    active->resumeAsked = false;
    readSocket();
}

void TransferChannel::release(TransferReply* reply)
{
    if (reply != active)
        return;
    // Gone or given up before its end: the connection is in the middle of it.
    active = nullptr;
    stage = Stage::Idle;
    stallTimer.stop();
    dropConnection();
}
