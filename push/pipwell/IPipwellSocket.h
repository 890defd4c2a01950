#pragma once
#include <QByteArray>
#include <QObject>

class PipwellService;

// The line transport under a service. A transport may report a failure of
// connectToServer, disconnectFromServer or sendLine by throwing an int error
// code; the service catches it.
class IPipwellSocket : public QObject {
public:
    ~IPipwellSocket() override = default;
    // Opens the connection; the transport keeps service for its callbacks
    // (onLine, onSocketDisconnected, onSocketError).
    virtual bool connectToServer(const QByteArray& host, int port, PipwellService* service) = 0;
    virtual void disconnectFromServer() = 0;
    virtual bool isConnected() = 0;
    virtual void sendLine(const QByteArray& line) = 0;
    virtual QByteArray readLine() = 0;
};
