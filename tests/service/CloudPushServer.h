#pragma once
#include "support/TestTls.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <functional>
#include <memory>

class QSslServer;
class QSslSocket;
class QThread;

// How the push stand-in answers a subscription (USER): its lines in order,
// the first after delayMs, the last lastLineDelayMs after the others.
struct PushUserAnswer {
    QList<QByteArray> lines;
    int delayMs = 0;
    int lastLineDelayMs = 0;

    // The user lines given ("210 a b", "211 u n x y", ...), then "200 me disk x y".
    static PushUserAnswer ok(const QList<QByteArray>& userLines = {});
    static PushUserAnswer error(const QByteArray& code);
    static PushUserAnswer silence();
};
Q_DECLARE_METATYPE(PushUserAnswer)

// The push stand-in: a scriptable push server over TLS on 127.0.0.1. It
// records every byte each connection sends, answers USER by script and PING
// with "200" (or not at all), and on command sends lines or raw bytes to one
// connection or to every subscriber of a channel, closes connections or
// stops listening. It serves from a thread of its own, so a client may
// block in its connect on the caller's thread; every call below may come
// from any other thread. Connections are numbered from 1 in accept order.
class CloudPushServer : public QObject {
    Q_OBJECT
public:
    explicit CloudPushServer(TestCertificate certificate = TestCertificate::Trusted);
    ~CloudPushServer() override;

    bool listen(quint16 port = 0);
    quint16 port() const;
    void stopListening();

    void setUserAnswer(const PushUserAnswer& answer);
    void setPingAnswered(bool answered);

    int connectionCount() const;
    bool isOpen(int connection) const;
    QByteArray received(int connection) const;     // every byte, as sent
    QList<QByteArray> lines(int connection) const; // cut after each LF; an unfinished tail last
    QList<int> subscribers(const QByteArray& channel) const;

    void send(int connection, const QByteArray& bytes);
    void sendLine(int connection, const QByteArray& line) { send(connection, line + '\n'); }
    // Each piece in a write of its own, delayMs apart.
    void sendPieces(int connection, const QList<QByteArray>& pieces, int delayMs = 0);
    void sendToChannel(const QByteArray& channel, const QByteArray& bytes);
    // To every open subscriber of any channel; how many it went to.
    int sendToSubscribers(const QByteArray& bytes);
    // Sends what source gives (at most maxBytes a call) until it gives
    // nothing, pulling more only as the socket drains; done() runs on the
    // server's thread once all of it is handed to the socket.
    void sendStream(int connection, std::function<QByteArray(qint64 maxBytes)> source,
                    std::function<void()> done = {});
    void close(int connection);
    // Every open connection; how many there were.
    int closeAll();

private:
    struct Connection;

    void onServerThread(const std::function<void()>& job) const;
    void accept();
    void readFrom(Connection* c);
    void answer(Connection* c, const QByteArray& line);
    void write(Connection* c, const QByteArray& bytes);
    void pump(Connection* c);
    void shutdown();

    const TestCertificate certificate;
    QSslServer* server = nullptr;
    std::unique_ptr<QThread> ownThread;
    QHash<int, Connection*> connections; // server thread only

    mutable QMutex mutex; // everything below
    quint16 listenPort = 0;
    PushUserAnswer userAnswer = PushUserAnswer::ok();
    bool pingAnswered = true;
    int connectionCounter = 0;
    QHash<int, QByteArray> receivedBytes;
    QHash<int, bool> open;
    QHash<int, QByteArray> subscribedTo;
};
