#include "service/CloudPushServer.h"
#include "support/OwnThread.h"

#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace {

// At most this many bytes are asked of a stream source per call; pump asks for more only while the
// socket's backlog is below streamHighWater.
constexpr qint64 streamPiece = 64 * 1024;
constexpr qint64 streamHighWater = 256 * 1024;

// Counts plaintext still queued as well as encrypted bytes not yet on the wire, so TLS buffering
// also holds back the stream.
qint64 pendingBytes(QSslSocket* socket)
{
    return socket->bytesToWrite() + socket->encryptedBytesToWrite();
}

// "USER name[:key]@channel[:key] ...": the channel.
QByteArray channelOf(const QByteArray& userLine)
{
    // Example: "USER bob:k@chan:x more" gives "bob:k@chan:x", then "chan:x" after the '@', then
    // "chan" before the colon. Fewer than two tokens or no '@' gives an empty channel.
    const QList<QByteArray> tokens = userLine.split(' ');
    if (tokens.size() < 2)
        return QByteArray();
    const qsizetype at = tokens.at(1).indexOf('@');
    if (at < 0)
        return QByteArray();
    const QByteArray channel = tokens.at(1).mid(at + 1);
    const qsizetype colon = channel.indexOf(':');
    return colon < 0 ? channel : channel.left(colon);
}

} // namespace

PushUserAnswer PushUserAnswer::ok(const QList<QByteArray>& userLines)
{
    PushUserAnswer answer;
    answer.lines = userLines;
    // This closing line starts with "200", which is what makes answer() record the subscription.
    answer.lines.append("200 me disk x y");
    return answer;
}

PushUserAnswer PushUserAnswer::error(const QByteArray& code)
{
    PushUserAnswer answer;
    answer.lines = {code};
    return answer;
}

PushUserAnswer PushUserAnswer::silence()
{
    // No lines at all: a USER gets no reply and the connection is never subscribed.
    return PushUserAnswer();
}

struct CloudPushServer::Connection : QObject {
    // Parented to its socket, so deleting the socket deletes the Connection and ends every handler
    // that uses it as context.
    Connection(int id, QSslSocket* socket) : QObject(socket), id(id), socket(socket) {}

    int id;
    QSslSocket* socket;
    QByteArray input; // the unfinished request line
    std::function<QByteArray(qint64)> source;
    std::function<void()> sourceDone;
};

CloudPushServer::CloudPushServer(TestCertificate certificate) : certificate(certificate)
{
    useTestNetwork();
}

CloudPushServer::~CloudPushServer()
{
    if (ownThread)
        endOwnThread(this, ownThread.get(), [this] { shutdown(); });
}

void CloudPushServer::shutdown()
{
    // Runs on the server thread. The connections are cut from this first, so the disconnected
    // handler cannot touch the cleared map or schedule a second delete.
    server->close();
    const QList<Connection*> all = connections.values();
    connections.clear();
    for (Connection* c : all) {
        c->socket->disconnect(this);
        delete c->socket;
    }
    // A client still in its handshake (the server waits for it however long)
    // has a socket and a timer of this thread inside the server: they go here.
    delete server;
    server = nullptr;
}

bool CloudPushServer::listen(quint16 port)
{
    // A child of this, so moveToThread below carries the server and its later sockets to the
    // server thread.
    server = new QSslServer(this);
    setUpTestSslServer(*server, certificate);
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &CloudPushServer::accept);
    if (!server->listen(QHostAddress::LocalHost, port))
        return false;
    {
        QMutexLocker lock(&mutex);
        // With port 0 the system picks a free port; the port actually bound is kept for port().
        listenPort = server->serverPort();
    }
    ownThread = std::make_unique<QThread>();
    // Must follow a successful listen. From here on, socket work belongs to ownThread, and tests
    // reach it only through onServerThread.
    moveToThread(ownThread.get());
    ownThread->start();
    return true;
}

quint16 CloudPushServer::port() const
{
    QMutexLocker lock(&mutex);
    return listenPort;
}

void CloudPushServer::onServerThread(const std::function<void()>& job) const
{
    // A blocking queued call made from the server thread would wait on itself forever, so the job
    // runs directly there.
    if (QThread::currentThread() == thread())
        job();
    else
        QMetaObject::invokeMethod(const_cast<CloudPushServer*>(this), job, Qt::BlockingQueuedConnection);
}

void CloudPushServer::stopListening()
{
    onServerThread([this] { server->close(); });
}

void CloudPushServer::setUserAnswer(const PushUserAnswer& answer)
{
    QMutexLocker lock(&mutex);
    userAnswer = answer;
}

void CloudPushServer::setPingAnswered(bool answered)
{
    QMutexLocker lock(&mutex);
    pingAnswered = answered;
}

int CloudPushServer::connectionCount() const
{
    QMutexLocker lock(&mutex);
    return connectionCounter;
}

bool CloudPushServer::isOpen(int connection) const
{
    QMutexLocker lock(&mutex);
    return open.value(connection);
}

QByteArray CloudPushServer::received(int connection) const
{
    QMutexLocker lock(&mutex);
    return receivedBytes.value(connection);
}

QList<QByteArray> CloudPushServer::lines(int connection) const
{
    // Example: "A\nB" gives "A\n" then "B"; the LF stays on each line and an unfinished tail comes
    // last.
    const QByteArray bytes = received(connection);
    QList<QByteArray> out;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype end = lf < 0 ? bytes.size() : lf + 1;
        out.append(bytes.mid(start, end - start));
        start = end;
    }
    return out;
}

QList<int> CloudPushServer::subscribers(const QByteArray& channel) const
{
    QMutexLocker lock(&mutex);
    QList<int> out;
    for (auto it = subscribedTo.cbegin(); it != subscribedTo.cend(); ++it) {
        // A closed connection keeps its subscribedTo entry; checking open leaves it out.
        if (it.value() == channel && open.value(it.key()))
            out.append(it.key());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void CloudPushServer::send(int connection, const QByteArray& bytes)
{
    onServerThread([=] {
        // A connection already gone, or never made, takes nothing, with no error.
        if (Connection* c = connections.value(connection))
            write(c, bytes);
    });
}

void CloudPushServer::sendPieces(int connection, const QList<QByteArray>& pieces, int delayMs)
{
    onServerThread([=] {
        Connection* c = connections.value(connection);
        if (!c)
            return;
        for (int i = 0; i < pieces.size(); ++i) {
            if (delayMs <= 0) {
                write(c, pieces.at(i));
                continue;
            }
            // QPointer, together with c as the timer's context, drops pieces once the connection
            // is deleted. Piece i goes out at i*delayMs, so the first one leaves on the next event
            // loop pass.
            const QPointer<Connection> alive(c);
            QTimer::singleShot(i * delayMs, c, [this, alive, piece = pieces.at(i)] {
                if (alive)
                    write(alive, piece);
            });
        }
    });
}

void CloudPushServer::sendToChannel(const QByteArray& channel, const QByteArray& bytes)
{
    for (int connection : subscribers(channel))
        send(connection, bytes);
}

int CloudPushServer::sendToSubscribers(const QByteArray& bytes)
{
    QList<int> to;
    {
        QMutexLocker lock(&mutex);
        for (auto it = subscribedTo.cbegin(); it != subscribedTo.cend(); ++it) {
            if (open.value(it.key()))
                to.append(it.key());
        }
    }
    std::sort(to.begin(), to.end());
    for (int connection : to)
        send(connection, bytes);
    return int(to.size());
}

void CloudPushServer::sendStream(int connection, std::function<QByteArray(qint64)> source,
                                 std::function<void()> done)
{
    onServerThread([=] {
        Connection* c = connections.value(connection);
        if (!c)
            return;
        // Replaces any stream already running on this connection, and its done callback with it.
        c->source = source;
        c->sourceDone = done;
        pump(c);
    });
}

void CloudPushServer::close(int connection)
{
    onServerThread([=] {
        if (Connection* c = connections.value(connection))
            c->socket->disconnectFromHost();
    });
}

int CloudPushServer::closeAll()
{
    int closed = 0;
    // Capturing by reference holds only because the blocking call returns after the job has
    // finished.
    onServerThread([&] {
        for (Connection* c : std::as_const(connections)) {
            if (c->socket->state() == QAbstractSocket::ConnectedState) {
                c->socket->disconnectFromHost();
                ++closed;
            }
        }
    });
    // Counts only sockets that were connected; those already closing are skipped.
    return closed;
}

void CloudPushServer::accept()
{
    while (QTcpSocket* next = server->nextPendingConnection()) {
        auto* socket = qobject_cast<QSslSocket*>(next);
        int id;
        {
            QMutexLocker lock(&mutex);
            // The id, open flag and empty record are set together, so isOpen and received answer
            // for the new id at once.
            id = ++connectionCounter;
            open.insert(id, true);
            receivedBytes.insert(id, QByteArray());
        }
        auto* c = new Connection(id, socket);
        connections.insert(id, c);
        // Each write leaves as its own segment, so a line split across
        // writes reaches the client split.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QIODevice::readyRead, c, [this, c] { readFrom(c); });
        connect(socket, &QIODevice::bytesWritten, c, [this, c] { pump(c); });
        connect(socket, &QSslSocket::encryptedBytesWritten, c, [this, c] { pump(c); });
        // On disconnect the open flag stays false for later queries, and deleteLater also deletes
        // the Connection.
        connect(socket, &QAbstractSocket::disconnected, this, [this, id, socket] {
            {
                QMutexLocker lock(&mutex);
                open.insert(id, false);
            }
            connections.remove(id);
            socket->deleteLater();
        });
        // Bytes may arrive before readyRead is connected; they are read here so none are missed.
        if (socket->bytesAvailable() > 0)
            readFrom(c);
    }
}

void CloudPushServer::readFrom(Connection* c)
{
    // Raw bytes, CR and unfinished lines included, go to receivedBytes before any line splitting.
    const QByteArray bytes = c->socket->readAll();
    {
        QMutexLocker lock(&mutex);
        receivedBytes[c->id] += bytes;
    }
    c->input += bytes;
    for (;;) {
        const qsizetype lf = c->input.indexOf('\n');
        if (lf < 0)
            break;
        QByteArray line = c->input.left(lf);
        c->input.remove(0, lf + 1);
        // Both LF and CRLF line ends are accepted.
        if (line.endsWith('\r'))
            line.chop(1);
        answer(c, line);
    }
}

void CloudPushServer::answer(Connection* c, const QByteArray& line)
{
    // Example: "USER a@c" gives "USER". A line with no space is its own word.
    const QByteArray word = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '));
    QMutexLocker lock(&mutex);
    const bool answerPing = pingAnswered;
    const PushUserAnswer script = userAnswer;
    // The settings are copied and the lock released before any write or timer.
    lock.unlock();
    // Any word other than PING or USER gets no answer.
    if (word == "PING" && answerPing)
        write(c, "200\n");
    if (word != "USER")
        return;
    const QByteArray channel = channelOf(line);

    const QPointer<Connection> alive(c);
    for (int i = 0; i < script.lines.size(); ++i) {
        const bool last = i + 1 == script.lines.size();
        const QByteArray text = script.lines.at(i);
        auto sendOne = [this, alive, text, channel] {
            if (!alive)
                return;
            // Only a line starting "200" subscribes, so an error answer leaves the connection
            // unsubscribed; a later USER replaces the channel.
            if (text.startsWith("200")) {
                QMutexLocker lock(&mutex);
                subscribedTo.insert(alive->id, channel);
            }
            write(alive, text + '\n');
        };
        // Each delay counts from the USER line's arrival and does not add up: every line waits
        // delayMs, and the last waits lastLineDelayMs more.
        const int delay = script.delayMs + (last ? script.lastLineDelayMs : 0);
        if (delay <= 0)
            sendOne();
        else
            QTimer::singleShot(delay, c, sendOne);
    }
}

void CloudPushServer::write(Connection* c, const QByteArray& bytes)
{
    c->socket->write(bytes);
    // The flush hands each write to the socket at once, so separate calls leave as separate
    // segments.
    c->socket->flush();
}

void CloudPushServer::pump(Connection* c)
{
    // An empty piece marks the end: the source is cleared and done runs once.
    while (c->source && pendingBytes(c->socket) < streamHighWater) {
        const QByteArray piece = c->source(streamPiece);
        if (piece.isEmpty()) {
            c->source = nullptr;
            if (c->sourceDone)
                c->sourceDone();
            c->sourceDone = nullptr;
            break;
        }
        // No flush here: the bytesWritten and encryptedBytesWritten signals call pump again as the
        // socket drains.
        c->socket->write(piece);
    }
}
