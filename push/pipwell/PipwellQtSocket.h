#pragma once
#include "push/pipwell/IPipwellSocket.h"

#include <QAbstractSocket>
#include <QByteArrayView>

class QSslSocket;

// The push connection on Qt: TLS with the server's certificate checked for
// its host name. The socket belongs to the thread that constructs the
// adapter, whose event loop must run for lines to arrive; lines are read
// only from the event loop, never inside a connect, a write or a wait, while
// errors and disconnections reach the service at once on that thread. A line
// longer than 1023 bytes, LF included, is dropped whole.
class PipwellQtSocket : public IPipwellSocket {
    Q_OBJECT
public:
    PipwellQtSocket();
    // Nothing the socket emits while it is torn down reaches the service.
    ~PipwellQtSocket() override;

    // Blocks until the connection is up and encrypted, or for at most
    // 3000 ms in all. A port outside 1 to 65535 fails without connecting.
    bool connectToServer(const QByteArray& host, int port, PipwellService* service) override;
    // In place of connectToServer: reads from a connection already open on
    // descriptor, as it stands (no handshake). For the framing's tests and
    // fuzzing; false when the socket does not take it.
    bool adoptConnection(qintptr descriptor, PipwellService* service);
    void disconnectFromServer() override;
    bool isConnected() override;
    // The bytes up to the first NUL, flushed at once.
    void sendLine(const QByteArray& line) override;
    // At most 1023 bytes, LF included, cut at a NUL and trimmed.
    QByteArray readLine() override;

public slots:
    void onReadyRead();
    void onDisconnected();
    void onError(QAbstractSocket::SocketError socketError);

private:
    // One piece into buffer (1024 bytes), cut at a NUL and trimmed; ended
    // (when given) tells whether it ends with its line's LF.
    QByteArrayView readPiece(char* buffer, bool* ended);

    QSslSocket* socket;
    bool droppingLine = false; // the rest of an over-long line is still to come
    PipwellService* service = nullptr;
};
