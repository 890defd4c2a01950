#include "net/FileSyncMgr.h"

#include "data/ConfigStore.h"
#include "data/FileOperations.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "net/NetLog.h"
#include "net/NetworkAccess.h"
#include "net/ServiceHosts.h"
#include "net/SslErrorText.h"
#include "net/SyncProtocol.h"
#include "net/TransferReply.h"
#include "net/TransferResult.h"
#include "net/UploadSource.h"
#include "net/UrlEncoding.h"
#include "net/VelkoSession.h"
#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "platform/RegularFileReader.h"

#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace TransferResult;

namespace {

// A download reply holds at most this much that the file has not taken,
// from its first byte on, so a file of any size passes through little
// memory: the network thread waits rather than runs ahead of the disk.
constexpr qint64 readBufferBytes = 2 * 1024 * 1024;

// Received data goes to the file in blocks of this size: far fewer system
// calls than one per read.
constexpr qsizetype writeBlock = FileSyncMgr::writeBlockBytes;

// A download's file read back to prove it holds only what the download wrote.
constexpr qint64 proofReadChunk = 64 * 1024;

// A header's value as text, up to its first NUL byte.
QByteArray headerText(const QNetworkReply* reply, const char* name)
{
    QByteArray value = reply->rawHeader(name);
    const int nul = value.indexOf('\0');
    if (nul >= 0)
        value.truncate(nul);
    return value;
}

// A decimal header number; missing or not a number is 0, and a number too
// large for 64 bits is the nearest end of the range rather than 0.
qint64 headerNumber(const QByteArray& text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    if (ok)
        return n;
    QByteArray digits = text.trimmed();
    const bool negative = digits.startsWith('-');
    if (negative || digits.startsWith('+'))
        digits.remove(0, 1);
    if (digits.isEmpty() || !std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

int headerCode(const QByteArray& text)
{
    return int(std::clamp<qint64>(headerNumber(text), INT_MIN, INT_MAX));
}

// Byte counts from headers can be anything; sums of them must not wrap.
qint64 plus(qint64 a, qint64 b)
{
    qint64 sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// Opens a regular file at path, never through a link: for a new download
// created or emptied for writing, for a resumed one for reading and writing.
bool openRegularFile(QFile& file, const QString& path, bool resume)
{
    const int mode = resume ? O_RDWR : (O_WRONLY | O_CREAT);
    // Non-blocking only so that a FIFO at that name cannot hang the open.
    const int fd = ::open(QFile::encodeName(path).constData(), mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Truncating makes ext4 push the data to disk on close; the empty
    // placeholder a new file starts as has nothing to truncate.
    if (!resume && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    const QIODevice::OpenMode openMode = resume ? QIODevice::ReadWrite : QIODevice::WriteOnly;
    if (!file.open(fd, openMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// Size of the regular file at path itself (a link is not followed); -1 if none.
qint64 sizeOnDisk(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

QString rawFileName(const QNetworkReply* reply)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(headerText(reply, "X-RAWFILENAME")));
}

} // namespace

FileSyncMgr::FileSyncMgr(TransferChannel* sharedChannel)
    : QObject(nullptr),
      ownChannel(sharedChannel ? nullptr : newTransferChannel()),
      channel(sharedChannel ? *sharedChannel : *ownChannel)
{
    connect(&channel, &TransferChannel::sslErrors, this, &FileSyncMgr::sslErrors);

    ConfigStore* config = ConfigStore::instance();
    const QString downloadHost = config->value(QStringLiteral("DownloadServer"));
    downloadBase = httpsUrl(SyncProtocol::hostPrefix.isEmpty()
                                ? downloadHost
                                : SyncProtocol::hostPrefix + QLatin1Char('.') + downloadHost,
                            QStringLiteral("/file/d/"));
    uploadBase = httpsUrl(config->value(QStringLiteral("UploadServer")), QString());

    watchdog.setInterval(stallLimitMs);
    watchdog.setSingleShot(false);
    connect(&watchdog, &QTimer::timeout, this, &FileSyncMgr::interruptDownload);
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &FileSyncMgr::interruptDownload);
}

std::unique_ptr<TransferChannel> FileSyncMgr::newTransferChannel()
{
    return std::make_unique<TransferChannel>(VelkoSession::sharedCookieJar());
}

FileSyncMgr::~FileSyncMgr()
{
    watchdog.stop();
    deadline.stop();
    // What is left of this transfer goes now, before the channel (when it is
    // this object's own); nothing of it may reach this object on the way.
    for (QNetworkReply* reply : {uploadReply, downloadReply}) {
        if (!reply)
            continue;
        reply->disconnect(this);
        delete reply;
    }
}

QDateTime FileSyncMgr::serverTime(const QByteArray& text)
{
    return parseServiceTime(QString::fromUtf8(text));
}

int FileSyncMgr::resultFromHttpStatus(int code)
{
    switch (code) {
    case 200: return Success;
    case 400: return ServerCode400;
    case 401:
    case 402: return ServerCode401;
    case 403: return ServerCode403;
    case 404: return ServerCode404;
    case 409: return ServerCode409;
    case 411: return ServerCode411;
    case 412: return ServerCode412;
    case 420: return ServerCode420;
    case 421: return ServerCode421;
    case 422: return ServerCode422;
    case 423: return ServerCode423;
    case 424: return ServerCode424;
    case 426: return ServerCode426;
    case 500: return ServerCode500;
    case 501: return ServerCode501;
    case 502: return ServerCode502;
    case 503: return ServerCode503;
    case 506: return ServerCode506;
    case 507: return ServerCode507;
    case 508: return ServerCode508;
    case 560: return ServerCode560;
    default: return UnmappedServerCode;
    }
}

QString FileSyncMgr::serverUploadBase(const QString& uploadPath)
{
    const QUrl url(uploadPath, QUrl::StrictMode);
    if (!url.isValid())
        return QString();
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QString();
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return QString();
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return QString();
    const QString host = url.host();
    if (!isHostName(host) || url.port() == 0)
        return QString();
    return url.port() > 0 ? httpsUrl(host + QLatin1Char(':') + QString::number(url.port()), QString())
                          : httpsUrl(host, QString());
}

bool FileSyncMgr::useServerUploadBase(const QString& uploadPath)
{
    const QString base = serverUploadBase(uploadPath);
    if (base.isEmpty())
        return false;
    uploadBase = base;
    return true;
}

void FileSyncMgr::waitForReply(QNetworkReply* reply, QEventLoop::ProcessEventsFlags flags)
{
    // A reply that has finished already sent its finished().
    if (!reply || reply->isFinished())
        return;
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(this, &FileSyncMgr::stopDownload, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    loop.exec(flags);
}

void FileSyncMgr::sleepFor(qint64 msec)
{
    // After a stop there is nothing left to wait for.
    if (msec < 1 || interrupted)
        return;
    // A timer takes an int; a larger wait would wrap to a negative interval.
    const int ms = int(std::min<qint64>(msec, INT_MAX));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &FileSyncMgr::stopDownload, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    timer.start(ms);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void FileSyncMgr::interruptDownload()
{
    qCDebug(lcNet, "interrupt file transferring");
    interrupted = true;
    emit stopDownload();
}

void FileSyncMgr::slotError(QNetworkReply::NetworkError err)
{
    networkError = int(err);
}

void FileSyncMgr::sslErrors(QNetworkReply* reply, const QList<QSslError>& errors)
{
    // A shared channel reports every transfer's errors to each listener.
    if (reply != uploadReply && reply != downloadReply)
        return;
    for (const QString& text : sslErrorTexts(errors))
        qCWarning(lcNet, "FileSyncMgr sslErrors (%s)", qUtf8Printable(text));
}

int FileSyncMgr::speed(qint64 bytes) const
{
    // A clock that ignores time zones: the local time of day costs more than
    // the rest of a progress notice, which comes with every received piece.
    const qint64 seconds = std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - startMs) / 1000;
    return seconds == 0 ? 0 : int(bytes / seconds);
}

void FileSyncMgr::onUploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    if (watchdog.isActive() && bytesSent > 0)
        watchdog.start(); // data still goes out
    emit uploadProgress(bytesSent, bytesTotal, speed(bytesSent));
}

void FileSyncMgr::onDownloadProgress(qint64 bytesGot, qint64 bytesTotal)
{
    emit downloadProgress(bytesGot, bytesTotal, speed(bytesGot));
}

// ---- Upload ----

int FileSyncMgr::upload(const QString& filePath, const QString& folder, const QString& taskId,
                        const QString& revision, bool overwrite)
{
    folderId = folder;
    sourceUnreadable = false;
    const FileSystem::Use use = FileSystem::instance()->use(filePath);
    if (use != FileSystem::Use::Free) {
        sourceUnreadable = use == FileSystem::Use::Unreadable;
        return LocalFileUnusable;
    }
    sentHash.clear();
    bodyEndRefused = false;
    UploadSource source(FileSystem::instance()->resolve(filePath));
    if (!source.open(QIODevice::ReadOnly))
        return LocalFileUnusable;
    sentSize = source.size();
    if (beforeBodyEnds) {
        source.beforeBodyEnds = [this](const QByteArray& sha1) {
            bodyEndRefused = !beforeBodyEnds(sha1);
            return !bodyEndRefused;
        };
        // An empty body has no last read to wait for.
        if (sentSize == 0 && !source.beforeBodyEnds(source.sentHash()))
            return LocalFileUnusable;
    }

    const bool fixRevision = overwrite && (revision.isEmpty() || revision == QLatin1String("0"));
    QByteArray url = uploadBase.toUtf8() + "/file/u/?cd=DAV";
    if (fixRevision)
        url += "&fix=1";
    QNetworkRequest request = createNetworkRequest(QUrl::fromEncoded(url));
    request.setRawHeader("X-FOLDERID", folder.toUtf8());
    request.setRawHeader("X-FILENAME", percentEncode(QFileInfo(filePath).fileName()));
    request.setRawHeader("X-SYNCMODE", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    // Sent even when empty; a null value would drop the header.
    const QByteArray task = taskId.toUtf8();
    request.setRawHeader("X-TASKID", task.isNull() ? QByteArray("", 0) : task);
    if (overwrite) {
        if (!fixRevision)
            request.setRawHeader("X-REVISIONID", revision.toUtf8());
        request.setRawHeader("X-UPLOADMODE", "OVERWRITE");
    }
    request.setRawHeader("X-CONTENT-LENGTH", QByteArray::number(source.size()));

    startMs = QDateTime::currentMSecsSinceEpoch();
    // A service that stops reading would hold the upload, and the sync
    // with it, for good: the downloads' watchdog, restarted by progress.
    bool stalled = false;
    const QMetaObject::Connection stall = connect(&watchdog, &QTimer::timeout, this, [&stalled] { stalled = true; });
    watchdog.stop();
    watchdog.start();
    uploadReply = channel.post(request, &source);
    // The outcome is in the headers: whatever body comes is dropped as it
    // arrives, and never held beyond a download's bound.
    uploadReply->setReadBufferSize(readBufferBytes);
    connect(uploadReply, &QNetworkReply::readyRead, this, [this] {
        if (uploadReply)
            uploadReply->skip(uploadReply->bytesAvailable());
    });
    connect(uploadReply, &QNetworkReply::uploadProgress, this, &FileSyncMgr::onUploadProgress);
    waitForReply(uploadReply, QEventLoop::ExcludeUserInputEvents);
    watchdog.stop();
    disconnect(stall);
    const QString idBefore = fileId;
    const QString revisionBefore = revisionId;
    int result = stalled ? int(Interrupted) : handleUploadReply();
    if (interrupted)
        uploadReply->abort();
    if (result == Success) {
        sentHash = source.sentHash();
        // On a kept connection the answer may be one the server still owed
        // an earlier request: it names a file and revision that connection
        // already delivered, where a true answer names a new one.
        if (!answerIsNew()) {
            fileId = idBefore;
            revisionId = revisionBefore;
            result = notOurAnswer(ConnectionError);
        }
    }
    delete uploadReply;
    uploadReply = nullptr;
    source.close();
    return result;
}

int FileSyncMgr::handleUploadReply()
{
    const QNetworkReply* reply = uploadReply;
    if (!reply)
        return NoServerCode;
    const QByteArray code = headerText(reply, "X-CODE");
    const QByteArray desc = headerText(reply, "X-DESC");
    const QByteArray replyFileId = headerText(reply, "X-FILEID");
    const QByteArray replyRevision = headerText(reply, "X-REVISIONID");
    const QByteArray delay = headerText(reply, "X-DELAY");
    if (code.isEmpty())
        return NoServerCode;
    const int result = resultFromHttpStatus(headerCode(code));
    qCInfo(lcNet, "Upload = %s(%s)", code.constData(), desc.constData());
    if (!delay.isEmpty())
        sleepFor(headerNumber(delay));
    if (result == Success) {
        fileId = QString::fromUtf8(replyFileId);
        revisionId = QString::fromUtf8(replyRevision);
    }
    return result;
}

bool FileSyncMgr::answerIsNew()
{
    const auto* reply = qobject_cast<const TransferReply*>(uploadReply);
    if (fileId.isEmpty() && reply && reply->cameOnKeptConnection()) {
        qCWarning(lcNet, "Upload answer names no file");
        return false;
    }
    if (channel.takeStoredAnswer(fileId.toUtf8(), revisionId.toUtf8()))
        return true;
    qCWarning(lcNet, "Upload answer repeats one taken before: %s %s", qUtf8Printable(fileId),
              qUtf8Printable(revisionId));
    return false;
}

int FileSyncMgr::notOurAnswer(int result)
{
    channel.dropKeptConnection();
    return result;
}

// ---- Download ----

void FileSyncMgr::resetDownload(const QString& path, const QString& folder, const QString& file)
{
    interrupted = false;
    writeFailed = false;
    diskFull = false;
    fileOpened = false;
    ownFileTaken = false;
    headerChecked = false;
    bodyRefused = false;
    bodyLimit = 0;
    bodyTaken = 0;
    tooLong = false;
    receivedHash.clear();
    hasher.Restart();
    fileId = file;
    folderId = folder;
    localPath = path;
    space = FreeSpaceGauge(path, freeSpaceMargin);
    // In UTC: the same moment, without asking the time zone.
    modifiedTime = QDateTime::currentDateTimeUtc();
    // The stamp is read once: as a local time each reading asks the zone.
    partialStampMs = partialStamp.isValid() ? partialStamp.toMSecsSinceEpoch() : -1;
    stampedMs = -1;
    leftSize = -1;
    leftModifiedNs = -1;
    writtenKnown = false;
    timeProofs = 0;
    networkError = 0;
    targetPath.clear();
    if (targetFile.isOpen())
        targetFile.close();
}

QNetworkReply* FileSyncMgr::sendDownload(const QByteArray& url, const QString& fileName, qint64 seekPos,
                                         bool resumed)
{
    QNetworkRequest request = createNetworkRequest(QUrl::fromEncoded(url));
    if (resumed)
        request.setRawHeader("X-FILE-SEEK-POS", QByteArray::number(seekPos));
    request.setRawHeader("X-SYNCMODE", "1");
    request.setRawHeader("X-FILENAME", percentEncode(fileName));

    startMs = QDateTime::currentMSecsSinceEpoch();
    watchdog.stop();
    watchdog.start();
    // One window more for the head, one for the windows the body begins
    // and ends in.
    const qint64 windows = std::min<qint64>(bodyLimit / std::max<qint64>(channel.stallLimitBytes(), 1) + 2, INT_MAX);
    const qint64 wholeMs = plus(watchdog.interval(), windows * channel.stallWindow());
    deadline.start(int(std::clamp<qint64>(wholeMs, 0, INT_MAX)));
    QNetworkReply* reply = channel.get(request);
    reply->setReadBufferSize(readBufferBytes);
    downloadReply = reply;
    connect(reply, &QNetworkReply::readyRead, this,
            resumed ? &FileSyncMgr::readytoReadContinuedDownload : &FileSyncMgr::readyToReadDownload,
            Qt::QueuedConnection);
    connect(reply, &QNetworkReply::errorOccurred, this, &FileSyncMgr::slotError);
    connect(reply, &QNetworkReply::downloadProgress, this, &FileSyncMgr::onDownloadProgress);
    return reply;
}

void FileSyncMgr::finishWait(bool resumed)
{
    // The receiving step runs queued: data the reply took in just before it
    // finished may not have passed through it yet.
    if (downloadReply && !interrupted && downloadReply->bytesAvailable() > 0)
        receive(resumed);
    watchdog.stop();
    deadline.stop();
    // Data still held back can fail on the way to the disk.
    if (targetFile.isOpen()) {
        writePending();
        if (!targetFile.flush())
            writeFailed = true;
    }
    pendingWrite.clear();
    // Kept open until judged: the last look before the final stamp is at
    // this very file.
    receivedHash.resize(CryptoPP::SHA1::DIGESTSIZE);
    hasher.Final(reinterpret_cast<CryptoPP::byte*>(receivedHash.data()));
}

int FileSyncMgr::releaseDownload(int result)
{
    targetFile.close();
    delete downloadReply;
    downloadReply = nullptr;
    return result;
}

int FileSyncMgr::download(const QString& targetFolder, const QString& folder, const QString& file,
                          qint64 expectedSize, const QString& fileName)
{
    resetDownload(targetFolder, folder, file);
    requestedName = fileName;
    bodyLimit = std::max<qint64>(expectedSize, 0);
    const QByteArray url = downloadBase.toUtf8() + percentEncode(folder) + '/' + percentEncode(file) + "/?cd=DAV";
    QNetworkReply* reply = sendDownload(url, fileName, 0, false);
    waitForReply(reply, QEventLoop::ExcludeUserInputEvents);
    finishWait(false);
    return releaseDownload(judgeDownload(expectedSize));
}

int FileSyncMgr::continueDownload(const QString& partialPath, const QString& folder, const QString& file,
                                  const QString& revision, qint64 expectedSize, const QString& fileName)
{
    resetDownload(partialPath, folder, file);
    requestedName = fileName;
    if (!fileExists(QFileInfo(partialPath)))
        return ServerCode404;
    targetPath = FileSystem::instance()->resolve(partialPath);
    if (!openTarget(targetFile, targetPath, true))
        return LocalFileUnusable;
    // What is on disk already counts towards the digest; reading it through
    // leaves the position at its end, where the rest is appended.
    qint64 existingLength = 0;
    char chunk[partialReadChunk];
    for (;;) {
        const qint64 n = targetFile.read(chunk, partialReadChunk);
        if (n < 0) {
            targetFile.close();
            return LocalFileUnusable;
        }
        if (n == 0)
            break;
        hasher.Update(reinterpret_cast<const CryptoPP::byte*>(chunk), size_t(n));
        existingLength += n;
    }
    if (existingLength == leftSize)
        noteWrittenAsHashed();
    bodyLimit = std::max<qint64>(plus(expectedSize, -existingLength), 0);

    const QByteArray url = downloadBase.toUtf8() + percentEncode(folder) + '/' + percentEncode(file) + '/'
                           + percentEncode(revision) + "/?cd=DAV";
    QNetworkReply* reply = sendDownload(url, fileName, existingLength, true);
    waitForReply(reply, QEventLoop::ExcludeUserInputEvents);
    finishWait(true);
    return releaseDownload(judgeContinuedDownload(expectedSize, existingLength));
}

void FileSyncMgr::readyToReadDownload()
{
    receive(false);
}

void FileSyncMgr::readytoReadContinuedDownload()
{
    receive(true);
}

QString FileSyncMgr::fileToWrite(QNetworkReply* reply) const
{
    const QString named = usableTarget(reply);
    if (named.isEmpty() || writeInto.isEmpty())
        return named;
    return FileSystem::instance()->resolve(writeInto);
}

QString FileSyncMgr::usableTarget(QNetworkReply* reply) const
{
    const QString name = rawFileName(reply);
    // Only the file asked for: any other name could overwrite a file the
    // folder holds for other reasons.
    if (!isValidFileName(name) || caseFold(name) != caseFold(requestedName))
        return QString();
    return FileSystem::instance()->resolve(joinPath(localPath, name));
}

void FileSyncMgr::refuseBody()
{
    qCDebug(lcNet, "download body refused");
    bodyRefused = true;
    // A reply that already failed, or holds its whole body, is finishing by
    // itself; only what is still coming needs cutting off.
    const QNetworkReply* reply = downloadReply;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool complete = length.isValid() && reply->bytesAvailable() >= length.toLongLong();
    if (!reply->isFinished() && reply->error() == QNetworkReply::NoError && !complete)
        downloadReply->abort();
}

void FileSyncMgr::receive(bool resumed)
{
    // Queued: the reply may be gone, or already given up, by now.
    QNetworkReply* reply = downloadReply;
    if (!reply || bodyRefused)
        return;
    // An earlier call may have drained what this notice was about.
    if (reply->bytesAvailable() <= 0)
        return;
    watchdog.stop();
    watchdog.start();
    if (!headerChecked) {
        if (resultFromHttpStatus(headerCode(headerText(reply, "X-CODE"))) != Success) {
            refuseBody();
            return;
        }
        if (!resumed) {
            const QString path = fileToWrite(reply);
            if (path.isEmpty()) {
                refuseBody();
                return;
            }
            if (!targetFile.isOpen()) {
                targetPath = path;
                fileOpened = openTarget(targetFile, path, false);
                if (ownFileTaken) {
                    refuseBody();
                    return;
                }
                if (fileOpened && leftSize == 0)
                    noteWrittenAsHashed();
            }
        }
        headerChecked = true;
    }
    if (interrupted)
        return;
    const qint64 available = reply->bytesAvailable();
    // More than the file's size is no answer to this request: it ends at
    // once, never after a body of any length at any pace.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (available > bodyLimit - bodyTaken || (length.isValid() && length.toLongLong() > bodyLimit)) {
        qCWarning(lcNet, "Download longer than its size %lld", static_cast<long long>(bodyLimit));
        tooLong = true;
        interruptDownload();
        return;
    }
    bodyTaken += available;
    // Data held back reaches the file before the volume is asked; until
    // then it is not counted yet, so it is checked with what arrived.
    if (space.needsQuery(pendingWrite.size() + available))
        writePending();
    if (!space.allows(pendingWrite.size() + available)) {
        diskFull = true;
        interruptDownload();
        return;
    }
    // Reads go straight into the block on its way to the file, which grows
    // only as far as data came: most files are far smaller than a block.
    while (reply->bytesAvailable() > 0) {
        const qsizetype at = pendingWrite.size();
        const qint64 piece = std::min<qint64>(receiveChunk, writeBlock - at);
        pendingWrite.resize(at + piece);
        const qint64 n = reply->read(pendingWrite.data() + at, piece);
        pendingWrite.resize(at + std::max<qint64>(n, 0));
        if (n <= 0)
            break;
        hasher.Update(reinterpret_cast<const CryptoPP::byte*>(pendingWrite.constData() + at), size_t(n));
        if (!targetFile.isOpen()) {
            failWrite();
            pendingWrite.resize(0);
        } else if (pendingWrite.size() >= writeBlock) {
            writePending();
        }
    }
}

void FileSyncMgr::writePending()
{
    if (pendingWrite.isEmpty())
        return;
    FileSystem::Stamp now;
    if (ownFileTaken || !leftAsWritten(&now)) {
        pendingWrite.resize(0);
        return;
    }
    const qint64 written = targetFile.write(pendingWrite);
    // On the disk before the next look counts it.
    const bool flushed = targetFile.flush();
    if (written < pendingWrite.size() || !flushed)
        failWrite();
    if (writeFailed)
        writtenKnown = false;
    else
        noteWrittenAsHashed();
    leftSize = now.size + std::max<qint64>(written, 0);
    if (partialStampMs >= 0 && flushed) {
        const qint64 ms = partialStampMs;
        stampedMs = FileSystem::instance()->setOpenFileModified(targetFile.handle(), ms) ? ms : -1;
    } else {
        stampedMs = -1;
    }
    // Unstamped, the write left a time only another look would tell.
    leftModifiedNs = stampedMs >= 0 ? stampedMs * 1000000 : -1;
    space.wrote(std::max<qint64>(written, 0));
    pendingWrite.resize(0);
}

bool FileSyncMgr::leftAsWritten(FileSystem::Stamp* now)
{
    if (!FileSystem::instance()->openFileStamp(targetFile.handle(), now)) {
        failWrite();
        return false;
    }
    // A volume that keeps times coarser than the stamp (two seconds, at
    // worst) rounds it down; a user's write bears the time it was made.
    constexpr qint64 coarsestNs = 2000000000;
    const bool timeKept = leftModifiedNs < 0
                          || (now->modifiedNs <= leftModifiedNs && now->modifiedNs > leftModifiedNs - coarsestNs);
    if (now->size == leftSize && (timeKept || onlyTimeMoved(*now)))
        return true;
    qCWarning(lcNet, "download target written to while it came: %s (%lld bytes, %lld left)",
              qUtf8Printable(targetPath), static_cast<long long>(now->size), static_cast<long long>(leftSize));
    ownFileTaken = true;
    interruptDownload();
    return false;
}

bool FileSyncMgr::onlyTimeMoved(const FileSystem::Stamp& now)
{
    // A tool that sets the time after every block would have the file read
    // again for each: past a few proofs a moved time counts as before.
    if (!writtenKnown || timeProofs >= maxTimeProofs)
        return false;
    ++timeProofs;
    FileSystem* fs = FileSystem::instance();
    const int fd = targetFile.handle();
    RegularFileReader reader(fs->reopenForReading(fd), leftSize);
    if (!reader.isOpen())
        return false;
    CryptoPP::SHA1 onDisk;
    QByteArray chunk(int(proofReadChunk), Qt::Uninitialized);
    for (qint64 rest = leftSize; rest > 0;) {
        const qint64 n = reader.read(chunk.data(), std::min<qint64>(rest, proofReadChunk));
        if (n <= 0)
            return false;
        onDisk.Update(reinterpret_cast<const CryptoPP::byte*>(chunk.constData()), size_t(n));
        rest -= n;
    }
    CryptoPP::SHA1 written = writtenHasher;
    CryptoPP::byte read[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::byte wrote[CryptoPP::SHA1::DIGESTSIZE];
    onDisk.Final(read);
    written.Final(wrote);
    // A write while it was read moved the time once more.
    FileSystem::Stamp after;
    if (std::memcmp(read, wrote, sizeof read) != 0 || !fs->openFileStamp(fd, &after) || after != now)
        return false;
    qCInfo(lcNet, "download target's time alone changed, its bytes this download's: %s", qUtf8Printable(targetPath));
    // The stamp back on: the file tells itself as the engine's again, to the
    // next look (no second read) and to a pass that finds it left by a kill,
    // and the final stamp is not set twice.
    if (stampedMs >= 0 && fs->setOpenFileModified(fd, stampedMs))
        return true;
    // Nothing of this download's to put back, or a volume that will not
    // take it: the time found is the one the bytes were proven at.
    stampedMs = -1;
    leftModifiedNs = now.modifiedNs;
    return true;
}

void FileSyncMgr::noteWrittenAsHashed()
{
    writtenHasher = hasher;
    writtenKnown = true;
}

bool FileSyncMgr::stampedAlready() const
{
    // The last block left the file with the stamp; setting the same time
    // again (whole seconds, as setFileModifiedTime sets it) changes nothing.
    return stampedMs >= 0 && stampedMs == modifiedTime.toSecsSinceEpoch() * 1000;
}

bool FileSyncMgr::openTarget(QFile& file, const QString& path, bool resume)
{
    openedId = {};
    if (!ownFileOnly) {
        if (!openRegularFile(file, path, resume))
            return false;
        noteOpened(file);
        return true;
    }
    const int fd = FileSystem::instance()->openOwnFile(path, ownFile, resume);
    if (fd < 0) {
        ownFileTaken = errno == EEXIST || errno == ENOENT;
        if (ownFileTaken)
            qCWarning(lcNet, "download target not the engine's own file: %s", qUtf8Printable(path));
        return false;
    }
    if (!file.open(fd, resume ? QIODevice::ReadWrite : QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    noteOpened(file);
    // Not one byte before the owner has noted which file this is.
    if (ownFileOpened && (openedId.inode == 0 || !ownFileOpened(openedId))) {
        qCWarning(lcNet, "download target not recorded: %s", qUtf8Printable(path));
        file.close();
        openedId = {};
        return false;
    }
    return true;
}

int FileSyncMgr::takenSinceOpened(const QString& path)
{
    // Whatever stands there now came after the data: it is judged as the
    // user's, never as this download's result.
    qCWarning(lcNet, "download target replaced while it came: %s", qUtf8Printable(path));
    ownFileTaken = true;
    return LocalFileUnusable;
}

int FileSyncMgr::userFileMet(QNetworkReply* reply)
{
    // The rest of the body has nowhere to go.
    if (!reply->isFinished())
        reply->abort();
    return LocalFileUnusable;
}

void FileSyncMgr::noteOpened(const QFile& file)
{
    FileSystem::Stamp st;
    if (!FileSystem::instance()->openFileStamp(file.handle(), &st))
        return;
    openedId = st.id;
    leftSize = st.size;
    leftModifiedNs = st.modifiedNs;
}

bool FileSyncMgr::stillWritten(const QString& path) const
{
    // Only a file opened here is known; what was never opened is judged
    // by its name, as before.
    if (openedId.inode == 0)
        return true;
    FileSystem::Stamp now;
    return FileSystem::instance()->stamp(path, &now) && now.id == openedId;
}

void FileSyncMgr::failWrite()
{
    if (writeFailed)
        return;
    writeFailed = true;
    interruptDownload();
}

// Outcome steps both downloads share; 0 when the caller's own checks decide.
int FileSyncMgr::judgeHeaders(QNetworkReply* reply, const QString& removeOnMismatch)
{
    if (diskFull) {
        reply->abort();
        return NoFreeSpace;
    }
    if (writeFailed) {
        reply->abort();
        return WriteFailed;
    }
    // Nothing of an answer that is not the file stays as the file.
    const auto removeWritten = [this, &removeOnMismatch] {
        if (!removeOnMismatch.isEmpty() && stillWritten(removeOnMismatch) && !removeFile(removeOnMismatch))
            qCWarning(lcNet, "d:h failed: remove file %s", removeOnMismatch.toUtf8().constData());
    };
    if (tooLong) {
        reply->abort();
        removeWritten();
        return notOurAnswer(SizeMismatch);
    }
    if (interrupted) {
        reply->abort();
        return Interrupted;
    }
    // Our own abort of a body we would not write is no network failure.
    if (!bodyRefused && networkError >= 1 && networkError <= 199) {
        qCWarning(lcNet, "Download Network Error = %d", networkError);
        return ConnectionError;
    }
    const QByteArray code = headerText(reply, "X-CODE");
    const QByteArray desc = headerText(reply, "X-DESC");
    const QByteArray etag = headerText(reply, "ETAG");
    revisionId = QString::fromUtf8(headerText(reply, "X-REVISIONID"));
    // Local time as written; held in UTC, so later readings need no zone.
    modifiedTime = serverTime(headerText(reply, "X-FILEMODIFIED")).toUTC();
    const QByteArray delay = headerText(reply, "X-DELAY");
    qCInfo(lcNet, "Download = %s(%s)", code.constData(), desc.constData());
    if (!delay.isEmpty())
        sleepFor(headerNumber(delay));
    if (code.isEmpty())
        return NoServerCode;
    const int result = resultFromHttpStatus(headerCode(code));
    if (result != Success)
        return result;
    if (etag.size() == 40 && receivedHash.toHex() != etag.toLower()) {
        removeWritten();
        return HashMismatch;
    }
    if (expectedHash.size() == 40
        && QString::fromLatin1(receivedHash.toHex()).compare(expectedHash, Qt::CaseInsensitive) != 0) {
        qCWarning(lcNet, "Download is another file: %s", qUtf8Printable(fileId));
        removeWritten();
        return notOurAnswer(ConnectionError);
    }
    return 0;
}

int FileSyncMgr::judgeDownload(qint64 expectedSize)
{
    QNetworkReply* reply = downloadReply;
    if (ownFileTaken)
        return userFileMet(reply);
    // Only a file this download has written is removed; a name the reply
    // gives that was never opened may still be someone's file.
    if (const int early = judgeHeaders(reply, fileOpened ? targetPath : QString()))
        return early;
    if (fileOpened && ownFileOnly && !stillWritten(targetPath))
        return takenSinceOpened(targetPath);
    const qint64 length = headerNumber(headerText(reply, "Content-Length"));
    if (length != expectedSize)
        return notOurAnswer(SizeMismatch);
    const QString target = fileOpened ? targetPath : fileToWrite(reply);
    // The engine's own file, once written, is judged as it stands.
    if (length == 0 && !target.isEmpty() && !(ownFileOnly && fileOpened)) {
        QFile empty;
        if (!openTarget(empty, target, false))
            return ownFileTaken ? LocalFileUnusable : WriteFailed;
        empty.close();
    }
    if (!hasFreeSpace(localPath, plus(length, freeSpaceMargin)))
        return NoFreeSpace;
    if (length == 0 || fileOpened) {
        // The last look before the final stamp, at the file written.
        FileSystem::Stamp now;
        const bool written = fileOpened && targetFile.isOpen() && target == targetPath;
        if (written && !leftAsWritten(&now))
            return ownFileTaken ? userFileMet(reply) : WriteFailed;
        const qint64 onDisk = written ? now.size : target.isEmpty() ? 0 : sizeOnDisk(target);
        if (onDisk != length)
            return SizeMismatch;
        if (!target.isEmpty() && modifiedTime.isValid() && !(fileOpened && target == targetPath && stampedAlready())
            && stillWritten(target))
            setFileModifiedTime(target, modifiedTime);
        qCDebug(lcNet, "Download Complete = %s", target.toUtf8().constData());
        return Success;
    }
    const QString name = rawFileName(reply);
    qCWarning(lcNet, "Download File Error = %s(Filename = %s)", targetFile.errorString().toUtf8().constData(),
              name.toUtf8().constData());
    if (name.isEmpty())
        return NothingWrittenNoFile;
    qCWarning(lcNet, "Http Error = %s", reply->errorString().toUtf8().constData());
    return NothingWrittenNamedFile;
}

int FileSyncMgr::judgeContinuedDownload(qint64 expectedSize, qint64 existingLength)
{
    QNetworkReply* reply = downloadReply;
    if (ownFileTaken)
        return userFileMet(reply);
    if (const int early = judgeHeaders(reply, targetPath))
        return early;
    if (ownFileOnly && !stillWritten(targetPath))
        return takenSinceOpened(targetPath);
    const qint64 length = headerNumber(headerText(reply, "Content-Length"));
    if (plus(existingLength, length) != expectedSize)
        return notOurAnswer(SizeMismatch);
    if (!hasFreeSpace(localPath, plus(length, freeSpaceMargin)))
        return NoFreeSpace;
    // The last look before the final stamp, at the file written.
    FileSystem::Stamp now;
    if (!leftAsWritten(&now))
        return ownFileTaken ? userFileMet(reply) : WriteFailed;
    if (now.size != plus(existingLength, length))
        return SizeMismatch;
    if (modifiedTime.isValid() && !stampedAlready() && stillWritten(targetPath))
        setFileModifiedTime(targetPath, modifiedTime);
    qCDebug(lcNet, "Download Complete = %s", targetPath.toUtf8().constData());
    return Success;
}
