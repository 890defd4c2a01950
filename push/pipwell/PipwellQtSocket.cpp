#include "push/pipwell/PipwellQtSocket.h"

#include "push/pipwell/PipwellService.h"

#include <QDeadlineTimer>
#include <QSslSocket>

namespace {

constexpr int connectTimeoutMs = 3000;
// The longest line taken, LF included; a line is read in pieces of this
// size at most.
constexpr qint64 pieceSize = 1023;
// What the socket decrypts ahead of the reader; beyond it the peer waits.
constexpr qint64 readAhead = 64 * 1024;

bool isTrimmed(char c)
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

} // namespace

PipwellQtSocket::PipwellQtSocket() : socket(new QSslSocket)
{
    socket->setReadBufferSize(readAhead);
    connect(socket, &QIODevice::readyRead, this, &PipwellQtSocket::onReadyRead, Qt::QueuedConnection);
    connect(socket, &QAbstractSocket::disconnected, this, &PipwellQtSocket::onDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &PipwellQtSocket::onError);
}

PipwellQtSocket::~PipwellQtSocket()
{
    socket->disconnect(this);
    service = nullptr;
    socket->abort();
    delete socket;
}

bool PipwellQtSocket::connectToServer(const QByteArray& host, int port, PipwellService* service)
{
    this->service = service;
    // A cast to 16 bits would reach another port (65558 is 22).
    if (port < 1 || port > 65535)
        return false;
    const QDeadlineTimer deadline(connectTimeoutMs);
    socket->connectToHostEncrypted(QString::fromLatin1(host), quint16(port), QIODevice::ReadWrite);
    if (!socket->waitForConnected(int(deadline.remainingTime())))
        return false;
    return socket->waitForEncrypted(int(deadline.remainingTime())) && isConnected();
}

bool PipwellQtSocket::adoptConnection(qintptr descriptor, PipwellService* service)
{
    this->service = service;
    return socket->setSocketDescriptor(descriptor) && isConnected();
}

void PipwellQtSocket::disconnectFromServer()
{
    socket->disconnectFromHost();
    socket->close();
}

bool PipwellQtSocket::isConnected()
{
    return socket->state() == QAbstractSocket::ConnectedState;
}

void PipwellQtSocket::sendLine(const QByteArray& line)
{
    // On a closed connection the line is lost; the socket reported the close.
    if (!socket->isOpen())
        return;
    const qsizetype nul = line.indexOf('\0');
    socket->write(nul < 0 ? line : line.left(nul));
    socket->flush();
}

QByteArrayView PipwellQtSocket::readPiece(char* buffer, bool* ended)
{
    const qint64 read = socket->readLine(buffer, pieceSize + 1);
    if (ended)
        *ended = read > 0 && buffer[read - 1] == '\n';
    if (read <= 0)
        return QByteArrayView();
    qsizetype end = qstrnlen(buffer, size_t(read));
    qsizetype begin = 0;
    while (begin < end && isTrimmed(buffer[begin]))
        ++begin;
    while (end > begin && isTrimmed(buffer[end - 1]))
        --end;
    return QByteArrayView(buffer + begin, end - begin);
}

QByteArray PipwellQtSocket::readLine()
{
    char buffer[pieceSize + 1];
    return readPiece(buffer, nullptr).toByteArray();
}

void PipwellQtSocket::onReadyRead()
{
    // A piece is taken as soon as it is full, so a peer that never ends its
    // line cannot make the buffer grow; the search for an LF then never
    // looks at more than one piece.
    char buffer[pieceSize + 1];
    while (service && (socket->bytesAvailable() >= pieceSize || socket->canReadLine())) {
        bool ended = false;
        const QByteArrayView piece = readPiece(buffer, &ended);
        // A full piece without its LF is the start of an over-long line. Its
        // rest is dropped up to the LF rather than read as lines of their
        // own: text relayed inside it could otherwise pose as a notification.
        if (droppingLine || !ended) {
            if (!droppingLine)
                qWarning("push: dropped a line longer than %d bytes", int(pieceSize));
            droppingLine = !ended;
            continue;
        }
        // The line is lent for the call: the service copies what it keeps.
        service->onLine(QByteArray::fromRawData(piece.data(), piece.size()));
    }
}

void PipwellQtSocket::onDisconnected()
{
    if (service)
        service->onSocketDisconnected();
}

void PipwellQtSocket::onError(QAbstractSocket::SocketError socketError)
{
    if (service)
        service->onSocketError(socketError);
}
