#include "push/pipwell/PipwellQtSocket.h"

#include "push/pipwell/PipwellService.h"

#include <QDeadlineTimer>
#include <QSslSocket>

namespace {

constexpr int connectTimeoutMs = 3000;
// A line is taken in pieces of at most this many bytes, LF included.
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

QByteArrayView PipwellQtSocket::readPiece(char* buffer)
{
    const qint64 read = socket->readLine(buffer, pieceSize + 1);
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
    return readPiece(buffer).toByteArray();
}

void PipwellQtSocket::onReadyRead()
{
    // A piece is taken as soon as it is full, so a peer that never ends its
    // line cannot make the buffer grow; the search for an LF then never
    // looks at more than one piece.
    char buffer[pieceSize + 1];
    while (service && (socket->bytesAvailable() >= pieceSize || socket->canReadLine())) {
        // The line is lent for the call: the service copies what it keeps.
        const QByteArrayView piece = readPiece(buffer);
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
