#pragma once
#include "net/FreeSpaceGauge.h"
#include "net/TransferChannel.h"
#include "platform/FileSystem.h"

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTime>
#include <QTimer>
#include <cryptopp/sha.h>
#include <functional>
#include <memory>

// Carries one file between the sync folder and the service's file servers:
// an upload into a server folder, a download into a local folder, or the
// rest of a partly downloaded file. One object per transfer, on the thread
// that uses it; every operation blocks in a nested event loop (so stop
// requests still arrive) and returns a TransferResult code, 1 on success.
// The service states its outcome in the "X-CODE" reply header, never in the
// HTTP status line.
class FileSyncMgr : public QObject {
    Q_OBJECT
public:
    // Without a channel the transfer opens a connection of its own.
    // Transfers handed one channel share its kept connection, so a run of
    // small files does not pay a new connection and TLS handshake per file.
    explicit FileSyncMgr(TransferChannel* sharedChannel = nullptr);
    // A channel for transfers to share, on the calling thread, with the
    // session's cookies.
    static std::unique_ptr<TransferChannel> newTransferChannel();
    ~FileSyncMgr() override;

    // Uploads filePath into the server folder. With overwrite the upload
    // replaces the server file of that name, building on revisionId. On 1,
    // fileId and revisionId hold the stored file's.
    int upload(const QString& filePath, const QString& folderId, const QString& taskId,
               const QString& revisionId, bool overwrite);
    // Fetches a server file into targetFolder under the name the reply gives,
    // which must be fileName up to letter case; with writeInto set, the data
    // goes into that file instead (the name is still checked).
    int download(const QString& targetFolder, const QString& folderId, const QString& fileId,
                 qint64 expectedSize, const QString& fileName);
    // Appends the missing rest of the given revision to the partial file;
    // expectedSize is the size of the whole file.
    int continueDownload(const QString& partialPath, const QString& folderId, const QString& fileId,
                         const QString& revisionId, qint64 expectedSize, const QString& fileName);

    // A "yyyyMMddhhmmss" header value in local time, as the instant it names
    // (in UTC); invalid when it is none.
    static QDateTime serverTime(const QByteArray& text);
    // The result code for an "X-CODE" value.
    static int resultFromHttpStatus(int code);
    int handleUploadReply();
    // Until the reply finishes or stopDownload() is emitted.
    void waitForReply(QNetworkReply* reply, QEventLoop::ProcessEventsFlags flags);
    // Waits msec (held to what a timer can take); stopDownload() ends it early.
    void sleepFor(qint64 msec);

    // The upload base to use for an address the service hands out: only an
    // http or https URL of a host with an optional port and nothing more is
    // taken, and always spoken over https. Empty when not acceptable.
    static QString serverUploadBase(const QString& uploadPath);
    // Puts that base in place of uploadBase; false (and the configured base
    // kept) when the address is not acceptable.
    bool useServerUploadBase(const QString& uploadPath);

    std::unique_ptr<TransferChannel> ownChannel;
    TransferChannel& channel;
    QNetworkReply* uploadReply = nullptr;
    QNetworkReply* downloadReply = nullptr;
    QString localPath; // download: target folder; resumed download: the partial file
    QString folderId;
    QString fileId;
    QString revisionId;
    QFile targetFile;
    bool interrupted = false;
    bool diskFull = false;
    QByteArray receivedHash; // raw 20-byte SHA-1 of what the download fed the hasher
    QByteArray sentHash;     // raw SHA-1 of what the upload sent; empty when unknown
    qint64 sentSize = 0;     // the upload's length
    // Asked with the SHA-1 of the whole upload before its last bytes go out
    // (of an empty one, before the request): false fails the upload with
    // its end unsent, and sets bodyEndRefused.
    std::function<bool(const QByteArray& sha1)> beforeBodyEnds;
    bool bodyEndRefused = false;
    // The upload ended with LocalFileUnusable because this user may not read
    // the file at all: nobody is using it.
    bool sourceUnreadable = false;
    QString writeInto;       // a download's own file in place of the named one
    // The file's SHA-1 as the service lists it (40 hex digits), set before a
    // download: data that hash to anything else answered another request
    // and are not taken. Anything else: nothing to check against.
    QString expectedHash;
    // With ownFileOnly a download writes only into the file the engine made
    // for it: the one ownFile stamps, or one it makes itself where nothing
    // is (ownFile's size -1). Anything else at the name stays untouched: the
    // download ends with LocalFileUnusable and ownFileTaken set.
    bool ownFileOnly = false;
    FileSystem::Stamp ownFile;
    bool ownFileTaken = false;
    // With ownFileOnly, asked once the download's own file is open and
    // before anything is written into it; false leaves it unwritten (the
    // download fails as a failed write).
    std::function<bool(const FileSystem::Identity&)> ownFileOpened;
    // When valid, every block a download writes leaves its file with this
    // modification time, so a partial file tells itself from a user's save.
    QDateTime partialStamp;
    CryptoPP::SHA1 hasher; // the CPU's SHA instructions where there are any
    bool fileOpened = false;
    int networkError = 0;
    bool writeFailed = false;
    QDateTime modifiedTime;
    QString downloadBase;
    QString uploadBase;
    bool headerChecked = false;
    qint64 startMs = 0; // when the transfer began, in ms since the epoch
    // Stall watchdog of uploads and downloads; tests may shorten its interval.
    QTimer watchdog;

    static constexpr int stallLimitMs = 600000;
    static constexpr qint64 freeSpaceMargin = 524288000;
    static constexpr qint64 receiveChunk = 10240;
    static constexpr qint64 partialReadChunk = 4096;
    // Received data reaches a download's file in blocks of this size: a
    // file no larger is written (and stamped) at once.
    static constexpr qint64 writeBlockBytes = 256 * 1024;

signals:
    void stopDownload();
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal, int nSpeed);
    void downloadProgress(qint64 bytesGot, qint64 bytesTotal, int nSpeed);

public slots:
    void slotError(QNetworkReply::NetworkError err);
    void readyToReadDownload();
    void readytoReadContinuedDownload();
    void interruptDownload();
    void onUploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void onDownloadProgress(qint64 bytesGot, qint64 bytesTotal);

private slots:
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void resetDownload(const QString& path, const QString& folder, const QString& file);
    QNetworkReply* sendDownload(const QByteArray& url, const QString& fileName, qint64 seekPos, bool resumed);
    void finishWait(bool resumed);
    void receive(bool resumed);
    // Stops a body that will never be written from piling up; the outcome
    // still comes from the reply's headers.
    void refuseBody();
    void writePending();
    // The file already bears modifiedTime from its last block's stamp.
    bool stampedAlready() const;
    void failWrite();
    // Opens the download's file: the engine's own one with ownFileOnly, else
    // any regular file there (made or emptied; kept whole when resumed).
    bool openTarget(QFile& file, const QString& path, bool resume);
    // The name still leads to the file this download opened: a save by
    // rename or a link put there meanwhile is the user's, never removed or
    // re-timed as the download's.
    bool stillWritten(const QString& path) const;
    void noteOpened(const QFile& file);
    int takenSinceOpened(const QString& path);
    // The open file is as this download's last write left it: the same
    // size, and the same time where the time is known (one look at the
    // descriptor; *now gets what it found). A change is a user's write
    // into the file: ownFileTaken, and nothing more goes into it; but for
    // a change of time alone that onlyTimeMoved proves the download's.
    bool leftAsWritten(FileSystem::Stamp* now);
    // Only the time moved since the last write (a touch, a backup or an
    // indexer setting it): the file is read back against what this download
    // put in it, the one read the look ever makes. The engine's bytes: its
    // stamp goes back on, and the download goes on.
    bool onlyTimeMoved(const FileSystem::Stamp& now);
    // The file holds exactly what the hasher has taken in so far.
    void noteWrittenAsHashed();
    // The download met a file that is not (or no longer) only its own.
    int userFileMet(QNetworkReply* reply);
    // The on-disk path the reply's "X-RAWFILENAME" names in localPath, or
    // empty when it names nothing usable.
    QString usableTarget(QNetworkReply* reply) const;
    // Where the data of a reply goes: usableTarget, or writeInto when set
    // (only for a usable name).
    QString fileToWrite(QNetworkReply* reply) const;
    int judgeHeaders(QNetworkReply* reply, const QString& removeOnMismatch);
    int judgeDownload(qint64 expectedSize);
    int judgeContinuedDownload(qint64 expectedSize, qint64 existingLength);
    int releaseDownload(int result);
    // An answer that fails a content check was meant for another request:
    // the connection that carried it goes, and the transfer fails so.
    int notOurAnswer(int result);
    // The upload's answer is no repeat of one its connection carried
    // before; it is then remembered for that connection.
    bool answerIsNew();
    int speed(qint64 bytes) const;

    QString requestedName; // the caller's name of the file being downloaded
    QString targetPath;    // on disk: what the download writes
    FileSystem::Identity openedId; // the file targetPath named when it was opened
    bool bodyRefused = false;
    qint64 bodyLimit = 0; // the most body a download takes: the rest of its listed size
    // The whole download's time: the watchdog's wait for the answer, then
    // what its size takes at the channel's stall floor. Body pieces restart
    // the watchdog; nothing restarts this.
    QTimer deadline;
    qint64 bodyTaken = 0;
    bool tooLong = false;
    QByteArray pendingWrite; // received, hashed, not yet handed to the file
    qint64 partialStampMs = -1; // partialStamp, read once per download; -1 when none
    qint64 stampedMs = -1;      // the time the last block's stamp left on the file; -1 when none
    qint64 leftSize = -1;       // the open file's size as this download last left it
    qint64 leftModifiedNs = -1; // and its time; -1 when not known (no stamp: the size alone)
    // The hasher as it stood when the file held just what this download put
    // in it, from its first byte (a resumed download's prefix, read at the
    // resume, included); only while writtenKnown.
    CryptoPP::SHA1 writtenHasher;
    bool writtenKnown = false;
    int timeProofs = 0; // the times this download read its file back
    static constexpr int maxTimeProofs = 3;
    FreeSpaceGauge space{QString(), freeSpaceMargin}; // the download's volume
};
