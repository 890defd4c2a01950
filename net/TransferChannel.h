#pragma once
#include "net/TransferReply.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QTimer>

class QNetworkCookieJar;
class QSslSocket;

// An HTTP/1.1 client for file transfers that runs the whole exchange on the
// thread it lives on, over one kept connection: a request for another host
// or port replaces the connection. Qt's network manager does its HTTP work
// on a thread of its own, and the hand-overs between the two cost more than
// the rest of a small file's transfer. One request at a time; a new one
// while another is unfinished ends the old one first.
//
// What goes out is what the manager would send: the request's headers as
// given, "Host", the cookie jar's cookies for the address, "Content-Length"
// with a body; "Set-Cookie" goes back into the jar. Redirects are handed
// back, never followed. TLS with the default configuration, verification
// on; the application's proxy. A request whose connection closes before any
// byte of the answer came (a kept connection the server closed meanwhile)
// is sent once more on a new connection; never once the answer began, nor
// when the connection was new. A kept connection carries the next request
// only when it is quiet: nothing the server sent unasked, no request body
// left unsent behind an early answer.
//
// What a server can make it keep is bounded: the head (size, header lines,
// cookies taken into the jar), the body a reader holds unread (its read
// buffer bound, or a fixed limit without one), and the time an exchange in
// motion may crawl (the stall limit).
class TransferChannel : public QObject {
    Q_OBJECT
public:
    // jar may be null: no cookies then. It is not owned and must outlive the
    // channel.
    explicit TransferChannel(QNetworkCookieJar* jar = nullptr, QObject* parent = nullptr);
    ~TransferChannel() override;

    // The caller owns the replies; they may be deleted at any time.
    TransferReply* get(const QNetworkRequest& request);
    // body is read as the socket drains, from where it stands; it must stay
    // open until the reply finished, and be seekable for a resend.
    TransferReply* post(const QNetworkRequest& request, QIODevice* body);

    // An exchange in motion (its answer begun, or its body still going out)
    // fails with TimeoutError when fewer than bytes move in a window of
    // windowMs; a window in which the reader held the answer back does not
    // count. The default passes any real link, however slow.
    void setStallLimit(qint64 bytes, int windowMs);
    qint64 stallLimitBytes() const { return stallBytes; }
    int stallWindow() const { return stallTimer.interval(); }

    // The last answer proved to be no answer to its request (a content
    // check failed): the idle connection that carried it is not used again,
    // so nothing the server still owes another request is taken later.
    void dropKeptConnection();

    // Every true answer to an upload names the stored file by an id and a
    // revision never named before (a new file or a new revision), so a pair
    // the connection already delivered is an answer the server repeated
    // after the next request went out. takeStoredAnswer is false for such a
    // repeat; otherwise it keeps the pair for the connection that carried
    // the last answer, until a new connection opens. Call it once the answer
    // finished, before the next request.
    bool takeStoredAnswer(const QByteArray& id, const QByteArray& revision);

signals:
    // Certificate trouble of a connection opened for reply; the handshake
    // then fails (nothing is ignored).
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    friend class TransferReply;
    enum class Stage { Idle, Connecting, StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };

    TransferReply* start(TransferReply* reply);
    void beginAttempt();
    void openConnection();
    void sendRequest();
    bool requestHead(const TransferReply* reply, QByteArray& out) const;
    void pumpBody();
    void onBytesWritten(qint64 bytes);
    void readSocket();
    bool takeLine(QByteArray& line);
    bool readHeadLines();
    bool headComplete();
    bool readBody();
    // Nothing waits on the idle connection: no byte the server sent unasked,
    // no close, in Qt's buffers or the system's.
    bool quietConnection() const;
    void checkStall();
    void onSocketError();
    // afterRead: the read step just took what it could.
    void onPeerClosed(bool afterRead);
    void onSslErrors(const QList<QSslError>& errors);
    void complete();
    void fail(QNetworkReply::NetworkError code, const QString& text);
    void dropConnection();
    // From the reply: it was read below its bound, or it is going away.
    void resume();
    void release(TransferReply* reply);

    QNetworkCookieJar* const jar;
    QSslSocket* socket = nullptr;
    QString scheme;
    QString host;
    int port = -1;
    bool reusable = false;   // an idle connection that may carry the next request
    bool peerClosed = false; // the server ended the connection; buffered bytes may remain
    bool freshConnection = false; // it has carried no earlier exchange
    // The upload answers the connection carried, as id and revision; what a
    // server can make it keep is bounded (the connection then goes).
    QSet<QPair<QByteArray, QByteArray>> storedAnswers;
    qint64 storedAnswerBytes = 0;

    TransferReply* active = nullptr;
    QByteArray head; // of the active request
    qint64 bodyStart = 0; // where its body began, for a resend
    bool pumping = false;
    bool bodyBroken = false; // a read of the body failed: the request fails
    Stage stage = Stage::Idle;
    bool answerBegan = false; // a byte of the answer arrived
    int status = 0;
    QByteArray reason;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 headBytes = 0;     // of the head lines, to bound them
    int headerLines = 0;      // of the current head, to bound them
    qint64 bodyLeft = 0;      // of the whole body, or of the current chunk
    bool untilClose = false;  // the body ends with the connection
    bool keepAlive = true;
    qint64 received = 0;      // body bytes
    qint64 expected = -1;     // the body's length when known
    qint64 bodyTotal = 0;     // of the request body
    qint64 bodyQueued = 0;    // request body bytes handed to the socket
    qint64 headSize = 0;      // request head bytes
    qint64 written = 0;       // of head and body, as the socket reported them written
    qint64 progressSent = -1;

    QTimer stallTimer;
    qint64 stallBytes;
    qint64 moved = 0;         // bytes in either direction in this stall window
    bool readerHeld = false;  // the reply was full at some point of the window
};
