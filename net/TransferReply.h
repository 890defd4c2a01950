#pragma once
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <deque>

class TransferChannel;

// One exchange of a TransferChannel, seen by its caller as any network
// reply: headers and attributes once the head came, the body to read as it
// arrives, errorOccurred() and finished() as Qt's own replies give them. The
// channel fills it; it holds no more than readBufferSize() of body the
// caller has not read (when that is set), so the channel reads the socket
// only as fast as the caller takes the data.
class TransferReply : public QNetworkReply {
    Q_OBJECT
public:
    ~TransferReply() override;

    // Ends the exchange with OperationCanceledError; the connection goes too,
    // as it cannot carry another request from the middle of this one.
    void abort() override;
    qint64 bytesAvailable() const override;
    // The answer came on a connection that had carried an earlier exchange:
    // it may be an answer the server sent late to another request.
    bool cameOnKeptConnection() const { return onKeptConnection; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    friend class TransferChannel;
    TransferReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice* body,
                  TransferChannel* channel);

    // Room left under the read buffer bound; unbounded without one.
    qint64 room() const;
    void take(QByteArray&& piece);
    void setHead(int status, const QByteArray& reason, const QList<QPair<QByteArray, QByteArray>>& headers);
    void setFailure(NetworkError code, const QString& text);
    void markFinished();

    QPointer<TransferChannel> channel;
    QIODevice* const body;
    std::deque<QByteArray> pieces; // received, not yet read; the first from frontRead on
    qsizetype frontRead = 0;
    qint64 held = 0;
    bool resumeAsked = false; // the channel was told that room came free
    bool onKeptConnection = false;
};
