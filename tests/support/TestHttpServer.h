#pragma once
#include "support/TestTls.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QThread;

using TestHttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as it came over the wire.
struct TestHttpRequest {
    QByteArray method;
    QByteArray target;       // the raw request-target bytes
    QByteArray version;
    TestHttpHeaders headers; // in the order sent, names as written
    QByteArray body;         // decoded from chunked framing; empty when a body sink took it
    qint64 bodySize = 0;     // bytes of body received, sink or not
    bool complete = true;    // false: the connection ended inside the body
    int connection = 0;      // which connection carried it, counting from 1
    qint64 receivedAtMs = 0; // when the log took it, in ms since the epoch

    // The first value of a header (name without regard to case); empty if absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QByteArray path() const;  // target before '?'
    QByteArray query() const; // target after '?'
};

// What the server does with one request.
struct TestHttpReply {
    enum class Fault {
        None,
        CloseWithoutReply,   // close the connection instead of answering
        CloseAfterBodyBytes, // close once faultAfterBytes body bytes (as framed on the wire) are sent
        StallAfterBodyBytes, // send nothing more from there on and keep the connection open
    };

    int status = 200;
    QByteArray reason;       // empty: the usual phrase of the status
    // Sent as given. Content-Length or "Transfer-Encoding: chunked" is added
    // unless one of them is here, so a test can also declare a wrong length.
    TestHttpHeaders headers;
    QByteArray body;
    // In place of body: pulled while the socket drains, at most maxBytes per
    // call, until it returns nothing, so a body of any size is never held
    // whole. bodyLength -1 (unknown) sends it chunked.
    std::function<QByteArray(qint64 maxBytes)> bodySource;
    qint64 bodyLength = -1;
    bool chunkedEncoding = false; // chunked even when the length is known
    bool untilClose = false;      // no length and no chunks: the close ends the body
    int pieceDelayMs = 0;         // pause after each piece of the body
    int headDelayMs = 0;          // pause before answering at all; negative: never answer
    Fault fault = Fault::None;
    qint64 faultAfterBytes = 0;   // 0: right after the headers
    // The same answer goes once more on the connection, held back until the
    // next request there has come (as Nagle's algorithm holds a small write
    // until the last is acknowledged): the client meets it as the answer to
    // that request, the true one following it.
    bool strayAfter = false;

    TestHttpReply& withHeader(const QByteArray& name, const QByteArray& value);

    static TestHttpReply json(const QByteArray& body, int status = 200);
    static TestHttpReply redirect(const QByteArray& location, int status = 302);
    // The pieces one by one, delayMs apart, chunked or under one Content-Length.
    static TestHttpReply pieces(const QList<QByteArray>& pieces, int delayMs, bool chunked = true);
};

// A small HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS. Routes
// answer with a scripted reply or a responder function; a body sink takes a
// request body piece by piece. Every request is recorded. Constructing one
// also calls useTestNetwork(). Keep-alive connections are served one request
// at a time, as Qt's client sends them.
class TestHttpServer : public QObject {
    Q_OBJECT
public:
    enum class Tls { None, Trusted, Untrusted };
    using Responder = std::function<TestHttpReply(const TestHttpRequest& request)>;
    // Called for each piece of a request body as it arrives; head is the
    // request so far (headers, no body). When the connection ends inside the
    // body it is called once more with an empty piece and head.complete false.
    using BodySink = std::function<void(const TestHttpRequest& head, const QByteArray& piece)>;

    explicit TestHttpServer(Tls tls = Tls::None, QObject* parent = nullptr);
    ~TestHttpServer() override;

    bool listen(quint16 port = 0); // on 127.0.0.1; 0: a free port
    quint16 port() const;
    // "http(s)://127.0.0.1:<port>" followed by target as given (raw bytes).
    QUrl url(const QByteArray& target = "/") const;

    // Serves from a thread of its own from now on (call after listen(), on a
    // server without parent); responders and sinks then run on that thread.
    void runOnOwnThread();

    // Answers method (empty: any) on path (the target before '?'; a path
    // ending in '*' takes every path with that prefix). An exact path beats a
    // prefix, a longer prefix a shorter one, a method an empty method; a
    // route for the same method and path replaces the earlier one.
    void addRoute(const QByteArray& method, const QByteArray& path, const TestHttpReply& reply);
    void addRoute(const QByteArray& method, const QByteArray& path, Responder responder,
                  BodySink sink = {});
    // For requests no route takes; the default answers 404.
    void setFallback(Responder responder, BodySink sink = {});

    QList<TestHttpRequest> requests() const;
    void clearRequests();

    // A service that stops reading: once a request body has brought at least
    // this many bytes, nothing more is read from its connection, so the
    // client's sending stalls. -1 (the default) reads everything.
    void stopReadingBodiesAfter(qint64 bytes);

private:
    struct Route {
        QByteArray method;
        QByteArray path;
        Responder responder;
        BodySink sink;
    };
    struct Connection;

    void acceptConnections();
    void readFrom(QTcpSocket* socket);
    void process(Connection* c);
    bool parseHead(Connection* c, const QByteArray& head);
    bool readBody(Connection* c);
    void deliverBody(Connection* c, const QByteArray& piece);
    void record(const TestHttpRequest& request);
    void startReply(Connection* c);
    void writeHead(Connection* c);
    void pump(QTcpSocket* socket);
    bool writeBody(Connection* c, const QByteArray& wire);
    void finishReply(Connection* c);
    void dropConnection(QTcpSocket* socket);
    void shutdown();
    Route findRoute(const TestHttpRequest& request) const;

    const Tls tls;
    QTcpServer* server = nullptr;
    quint16 listenPort = 0;
    QHash<QTcpSocket*, Connection*> connections;
    int connectionCounter = 0;
    std::unique_ptr<QThread> ownThread;

    std::atomic<qint64> bodyReadLimit{-1};
    mutable QMutex mutex; // guards routes, fallback and log
    QList<Route> routes;
    Route fallback;
    QList<TestHttpRequest> log;
};
