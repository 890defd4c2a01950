#include "net/SyncProtocol.h"

#include "NimbrelVersion.h"
#include "data/ConfigStore.h"
#include "data/JsonReader.h"
#include "net/NetLog.h"
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "net/ServiceHosts.h"
#include "net/SslErrorText.h"
#include "net/UrlEncoding.h"
#include "net/VelkoSession.h"

#include <QNetworkReply>
#include <QStringList>

QString SyncProtocol::serverHost;
QString SyncProtocol::hostPrefix;

namespace {

// Free text and ids as they go into a URL.
QString enc(const QString& text)
{
    return QString::fromLatin1(percentEncode(text));
}

const QString versionQuery = QStringLiteral("v=" NIMBREL_VERSION);

const char* const oversizedProperty = "nimbrelOversized";

// Cuts a reply off once it promises or brings more than the cap. The reply
// holds at most one byte beyond it unread: past that Qt stops reading from
// the connection, so a service that sends without end costs neither memory
// nor time.
void capReply(QNetworkReply* reply)
{
    const auto refuse = [reply](qint64 bytes) {
        if (bytes <= SyncProtocol::maxReplyBytes || reply->property(oversizedProperty).toBool())
            return;
        reply->setProperty(oversizedProperty, true);
        reply->abort();
    };
    reply->setReadBufferSize(SyncProtocol::maxReplyBytes + 1);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuse(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, refuse] { refuse(reply->bytesAvailable()); });
}

// The per-user prefix becomes part of a host name: only labels of ASCII
// letters, digits and "-", joined by single dots, are taken.
QString validHostPrefix(const QString& text)
{
    return isHostName(text) ? text : QString();
}

} // namespace

SyncProtocol::SyncProtocol()
    : QObject(nullptr), timeoutMs(1200000), wasInterrupted(false), lastNetworkError(0), lastHttpStatus(0)
{
    configureNetworkManager(&apiManager);
    configureNetworkManager(&pingManager);
    VelkoSession::shareCookieJar(&apiManager);
    connect(&apiManager, &QNetworkAccessManager::sslErrors, this, &SyncProtocol::sslErrors);
    if (serverHost.isEmpty())
        serverHost = ConfigStore::instance()->value(QStringLiteral("Server"));
    connect(&pingManager, &QNetworkAccessManager::finished, this, &SyncProtocol::onFinished);
}

SyncProtocol::~SyncProtocol() = default;

void SyncProtocol::interrupt()
{
    qCDebug(lcNet, "interrupt protocol");
    wasInterrupted = true;
    emit interrupted();
}

void SyncProtocol::onFinished(QNetworkReply* pReply)
{
    pReply->deleteLater();
}

void SyncProtocol::sslErrors(QNetworkReply*, QList<QSslError> errors)
{
    for (const QString& text : sslErrorTexts(errors))
        qCDebug(lcNet, "\"%s\"", qUtf8Printable(text));
}

QString SyncProtocol::apiUrl(const QString& path) const
{
    return httpsUrl(serverHost, path);
}

QNetworkReply* SyncProtocol::get(const QUrl& url)
{
    lastNetworkError = 0;
    lastHttpStatus = 0;
    qCDebug(lcNet, "SyncProtocol get %s", url.toEncoded().constData());
    QNetworkReply* reply = apiManager.get(createNetworkRequest(url));
    capReply(reply);
    return reply;
}

QNetworkReply* SyncProtocol::post(const QUrl& url, const QByteArray& body)
{
    lastNetworkError = 0;
    lastHttpStatus = 0;
    qCDebug(lcNet, "SyncProtocol post %s %s", url.toEncoded().constData(), body.constData());
    QNetworkRequest request = createNetworkRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = apiManager.post(request, body);
    capReply(reply);
    return reply;
}

QNetworkReply* SyncProtocol::getApi(const QString& path)
{
    return get(QUrl::fromEncoded(apiUrl(path).toUtf8()));
}

QNetworkReply* SyncProtocol::postApi(const QString& path, const QByteArray& body)
{
    return post(QUrl::fromEncoded(apiUrl(path).toUtf8()), body);
}

bool SyncProtocol::waitReply(QNetworkReply* reply, bool deleteAfter)
{
    replyJudged = false;
    if (!reply) {
        qCDebug(lcNet, "Sync protocol null reply");
        return false;
    }
    if (!reply->isFinished()) {
        NetworkReplyWait wait(reply);
        connect(this, &SyncProtocol::interrupted, &wait, &NetworkReplyWait::interrupt);
        bool finished = false;
        if (wasInterrupted)
            qCDebug(lcNet, "Sync protocol result is interrupted");
        else if (!(finished = wait.wait(timeoutMs, QEventLoop::ExcludeUserInputEvents)))
            qCDebug(lcNet, "Sync protocol result waiting is failed");
        if (!finished) {
            if (deleteAfter) {
                reply->abort();
                delete reply;
            }
            return false;
        }
    }
    lastHttpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->property(oversizedProperty).toBool()) {
        // Given up on, not judged: what came of the body is no answer.
        lastNetworkError = QNetworkReply::UnknownContentError;
        qCWarning(lcNet, "Sync protocol reply over %lld bytes refused", SyncProtocol::maxReplyBytes);
        if (deleteAfter)
            delete reply;
        return false;
    }
    replyJudged = true;
    lastNetworkError = int(reply->error());
    if (lastHttpStatus == 550) {
        const QString startText = QString::fromUtf8(reply->rawHeader("X-STARTTIME"));
        const QString endText = QString::fromUtf8(reply->rawHeader("X-ENDTIME"));
        const QString adminUrl = QString::fromUtf8(reply->rawHeader("X-ADMINURL"));
        const QString pattern = QStringLiteral("yyyyMMddhhmm");
        emit serviceUnavailable(QDateTime::fromString(startText, pattern), QDateTime::fromString(endText, pattern),
                                adminUrl);
        qCDebug(lcNet, "Sync protocol network temporary suspended = %s - %s : %s", qUtf8Printable(startText),
                qUtf8Printable(endText), qUtf8Printable(adminUrl));
        if (deleteAfter)
            delete reply;
        return false;
    }
    if (deleteAfter)
        delete reply;
    if (lastHttpStatus == 200)
        return true;
    qCDebug(lcNet, "Sync protocol network error = %d, %d", lastNetworkError, lastHttpStatus);
    return false;
}

bool SyncProtocol::parseJson(const QByteArray& body, QVariant& out)
{
    const int nul = body.indexOf('\0');
    const QString text = QString::fromUtf8(nul >= 0 ? body.left(nul) : body);
    bool ok = false;
    out = JsonReader::parse(text, ok);
    if (!ok)
        qCDebug(lcNet, "Sync protocol an error occurred during parsing");
    return ok;
}

bool SyncProtocol::readVariant(QNetworkReply* reply, QVariant& out)
{
    if (!waitReply(reply, false)) {
        if (reply) {
            reply->abort();
            delete reply;
        }
        return false;
    }
    lastBody = reply->readAll();
    delete reply;
    return parseJson(lastBody, out);
}

bool SyncProtocol::readMap(QNetworkReply* reply, QVariantMap& out)
{
    QVariant value;
    if (!readVariant(reply, value))
        return false;
    out = value.toMap();
    return true;
}

// ---- Listings and metadata ----

bool SyncProtocol::metaDataQueryFolder(const QString& folderId, const QString& to, const QString& length,
                                       QVariantMap& out, bool async)
{
    return readMap(sendMetaDataQueryFolder(folderId, to, length, async), out);
}

QNetworkReply* SyncProtocol::sendMetaDataQueryFolder(const QString& folderId, const QString& to,
                                                     const QString& length, bool async)
{
    qCInfo(lcNet, "mfo %s", qUtf8Printable(folderId));
    QStringList items;
    if (async)
        items << QStringLiteral("async=true");
    if (!to.isEmpty())
        items << QStringLiteral("to=") + enc(to);
    if (!length.isEmpty())
        items << QStringLiteral("length=") + enc(length);
    items << QStringLiteral("cd=DAV");
    return getApi(QStringLiteral("/disk/api/0/metadata/") + enc(folderId) + QStringLiteral("/?")
                  + items.join(QLatin1Char('&')));
}

bool SyncProtocol::metaDataQueryFile(const QString& fileId, QVariantMap& out, bool async)
{
    return readMap(sendMetaDataQueryFile(fileId, async), out);
}

QNetworkReply* SyncProtocol::sendMetaDataQueryFile(const QString& fileId, bool async)
{
    qCInfo(lcNet, "mfi %s", qUtf8Printable(fileId));
    QStringList items;
    if (async)
        items << QStringLiteral("async=true");
    items << QStringLiteral("cd=DAV");
    return getApi(QStringLiteral("/disk/api/0/metadata/") + enc(fileId) + QLatin1Char('?')
                  + items.join(QLatin1Char('&')));
}

// ---- Folder and file changes ----

bool SyncProtocol::fileOpsCreateFolder(const QString& parentFolderId, const QString& name, QVariantMap& out)
{
    return readMap(sendFileOpsCreateFolder(parentFolderId, name), out);
}

QNetworkReply* SyncProtocol::sendFileOpsCreateFolder(const QString& parentFolderId, const QString& name)
{
    qCInfo(lcNet, "p: md %s, %s", qUtf8Printable(parentFolderId), qUtf8Printable(name));
    return postApi(QStringLiteral("/disk/api/0/fileops/check_folder?cd=DAV"),
                   formBody({{"folderid", parentFolderId}, {"foldername", name}}));
}

bool SyncProtocol::folderRename(const QString& folderId, const QString& newName)
{
    return waitReply(sendFolderRename(folderId, newName), true);
}

QNetworkReply* SyncProtocol::sendFolderRename(const QString& folderId, const QString& newName)
{
    qCInfo(lcNet, "p: ren %s, %s", qUtf8Printable(folderId), qUtf8Printable(newName));
    return getApi(QStringLiteral("/disk/api/0/folder/rename?folderid=%1&foldername=%2&cd=DAV")
                      .arg(enc(folderId), enc(newName)));
}

bool SyncProtocol::folderMove(const QString& targetFolderId, const QString& folderId)
{
    return waitReply(sendFolderMove(targetFolderId, folderId), true);
}

QNetworkReply* SyncProtocol::sendFolderMove(const QString& targetFolderId, const QString& folderId)
{
    qCInfo(lcNet, "p: mv %s, %s", qUtf8Printable(targetFolderId), qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/folder/move?target=%1&folderid=%2&cd=DAV")
                      .arg(enc(targetFolderId), enc(folderId)));
}

bool SyncProtocol::fileMove(const QString& targetFolderId, const QString& fileId)
{
    return waitReply(sendFileMove(targetFolderId, fileId), true);
}

QNetworkReply* SyncProtocol::sendFileMove(const QString& targetFolderId, const QString& fileId)
{
    qCInfo(lcNet, "p: mv %s, %s", qUtf8Printable(targetFolderId), qUtf8Printable(fileId));
    return getApi(QStringLiteral("/disk/api/0/file/move?target=%1&fileid=%2&cd=DAV")
                      .arg(enc(targetFolderId), enc(fileId)));
}

bool SyncProtocol::fileRename(const QString& fileId, const QString& newName)
{
    return waitReply(sendFileRename(fileId, newName), true);
}

QNetworkReply* SyncProtocol::sendFileRename(const QString& fileId, const QString& newName)
{
    qCInfo(lcNet, "p: ren %s, %s", qUtf8Printable(fileId), qUtf8Printable(newName));
    // Split at the last dot; a name without a suffix goes whole as the name.
    QString base = newName;
    QString suffix;
    const int dot = newName.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot + 1 < newName.size()) {
        base = newName.left(dot);
        suffix = newName.mid(dot + 1);
    }
    return getApi(QStringLiteral("/disk/api/0/file/rename?fileid=%1&filename=%2&extension=%3&cd=DAV")
                      .arg(enc(fileId), enc(base), enc(suffix)));
}

bool SyncProtocol::fileCopy(const QString& fileId, const QString& targetFolderId, const QString& fileName,
                            QVariantMap& out)
{
    return readMap(sendFileCopy(fileId, targetFolderId, fileName), out);
}

QNetworkReply* SyncProtocol::sendFileCopy(const QString& fileId, const QString& targetFolderId,
                                          const QString& fileName)
{
    qCInfo(lcNet, "p: cp %s, %s, %s", qUtf8Printable(fileId), qUtf8Printable(targetFolderId), qUtf8Printable(fileName));
    return postApi(QStringLiteral("/disk/api/0/file/copy?cd=DAV"),
                   formBody({{"targetfolderid", targetFolderId}, {"fileid", fileId}, {"filenm", fileName}}));
}

bool SyncProtocol::fileOpsMoveFolder(const QString& currentFolderId, const QString& targetFolderId,
                                     const QString& folderId)
{
    return waitReply(sendFileOpsMoveFolder(currentFolderId, targetFolderId, folderId), true);
}

QNetworkReply* SyncProtocol::sendFileOpsMoveFolder(const QString& currentFolderId, const QString& targetFolderId,
                                                   const QString& folderId)
{
    qCInfo(lcNet, "p: mv %s, %s, %s", qUtf8Printable(currentFolderId), qUtf8Printable(targetFolderId),
           qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/fileops/move?current=%1&target=%2&folderid=%3&cd=DAV")
                      .arg(enc(currentFolderId), enc(targetFolderId), enc(folderId)));
}

bool SyncProtocol::fileOpsMoveFile(const QString& targetFolderId, const QString& fileId)
{
    return waitReply(sendFileOpsMoveFile(targetFolderId, fileId), true);
}

QNetworkReply* SyncProtocol::sendFileOpsMoveFile(const QString& targetFolderId, const QString& fileId)
{
    qCInfo(lcNet, "p: mv %s, %s", qUtf8Printable(targetFolderId), qUtf8Printable(fileId));
    return getApi(QStringLiteral("/disk/api/0/fileops/move?target=%1&fileid=%2&cd=DAV")
                      .arg(enc(targetFolderId), enc(fileId)));
}

bool SyncProtocol::fileOpsCopyFolder(const QString& folderId, const QString& targetFolderId, QVariantMap& out)
{
    return readMap(sendFileOpsCopyFolder(folderId, targetFolderId), out);
}

QNetworkReply* SyncProtocol::sendFileOpsCopyFolder(const QString& folderId, const QString& targetFolderId)
{
    qCInfo(lcNet, "p: cp %s, %s", qUtf8Printable(folderId), qUtf8Printable(targetFolderId));
    return postApi(QStringLiteral("/disk/api/0/fileops/copy?cd=DAV"),
                   formBody({{"folderid", folderId}, {"targetfolderid", targetFolderId}}));
}

bool SyncProtocol::fileOpsCopyFile(const QString& fileId, const QString& targetFolderId, QVariantMap& out)
{
    return readMap(sendFileOpsCopyFile(fileId, targetFolderId), out);
}

QNetworkReply* SyncProtocol::sendFileOpsCopyFile(const QString& fileId, const QString& targetFolderId)
{
    qCInfo(lcNet, "p: cp %s, %s", qUtf8Printable(fileId), qUtf8Printable(targetFolderId));
    return postApi(QStringLiteral("/disk/api/0/fileops/copy?cd=DAV"),
                   formBody({{"targetfolderid", targetFolderId}, {"fileid", fileId}}));
}

bool SyncProtocol::fileOpsCopy(const QString& folderId, const QString& targetFolderId, const QString& fileId,
                               QVariantMap& out)
{
    return readMap(sendFileOpsCopy(folderId, targetFolderId, fileId), out);
}

QNetworkReply* SyncProtocol::sendFileOpsCopy(const QString& folderId, const QString& targetFolderId,
                                             const QString& fileId)
{
    qCInfo(lcNet, "p: cp %s, %s, %s", qUtf8Printable(folderId), qUtf8Printable(targetFolderId), qUtf8Printable(fileId));
    return postApi(QStringLiteral("/disk/api/0/fileops/copy?cd=DAV"),
                   formBody({{"folderid", folderId}, {"targetfolderid", targetFolderId}, {"fileid", fileId}}));
}

bool SyncProtocol::fileOpsDeleteFolder(const QString& folderId)
{
    return deleteRule(sendFileOpsDelete(folderId, QString()), folderId, QStringLiteral("folder"));
}

bool SyncProtocol::fileOpsDeleteFile(const QString& fileId)
{
    return deleteRule(sendFileOpsDelete(QString(), fileId), fileId, QStringLiteral("file"));
}

QNetworkReply* SyncProtocol::sendFileOpsDelete(const QString& folderId, const QString& fileId)
{
    qCInfo(lcNet, "p: rm %s, %s", qUtf8Printable(folderId), qUtf8Printable(fileId));
    return postApi(QStringLiteral("/disk/api/0/fileops/delete?cd=DAV"),
                   formBody({{"folderid", folderId}, {"fileid", fileId}}));
}

// 200 deletes; 206 carries a status per item, the one for id under key
// decides.
bool SyncProtocol::deleteRule(QNetworkReply* reply, const QString& id, const QString& key)
{
    const bool ok = waitReply(reply, false);
    bool read = false;
    QVariantMap map;
    if (reply && (ok || (replyJudged && lastHttpStatus == 206))) {
        lastBody = reply->readAll();
        delete reply;
        QVariant value;
        read = parseJson(lastBody, value);
        map = value.toMap();
    } else if (reply) {
        reply->abort();
        delete reply;
    }
    if (lastHttpStatus == 206) {
        const QVariantList item = map.value(key).toMap().value(id).toList();
        if (!item.isEmpty())
            lastHttpStatus = item.first().toInt();
    }
    return read && lastHttpStatus == 200;
}

// ---- Uploads ----

bool SyncProtocol::uploadPathQuery(QVariantMap& out)
{
    return readMap(sendUploadPathQuery(), out);
}

QNetworkReply* SyncProtocol::sendUploadPathQuery()
{
    return getApi(QStringLiteral("/file/c.json?cd=DAV"));
}

bool SyncProtocol::uploadPathQueryForFile(const QString& fileName, const QString& folderId, QVariantMap& out)
{
    return readMap(sendUploadPathQueryForFile(fileName, folderId), out);
}

QNetworkReply* SyncProtocol::sendUploadPathQueryForFile(const QString& fileName, const QString& folderId)
{
    return postApi(QStringLiteral("/file/c.json?cd=DAV"), formBody({{"FOLDERID", folderId}, {"FILENAME", fileName}}));
}

bool SyncProtocol::uploadCompleteCall(const QString& path)
{
    return waitReply(getApi(path), true);
}

bool SyncProtocol::uploadComplete(int count, const QString& taskId, const QString& folderId, const QString& fileId)
{
    return uploadCompleteCall(
        QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&fileid=%3&taskid=%4&cd=DAV")
            .arg(QString::number(count), enc(folderId), enc(fileId), enc(taskId)));
}

bool SyncProtocol::uploadCompleteEF1(int count, const QString& taskId, const QString& folderId,
                                     const QString& fileId)
{
    return uploadCompleteCall(
        QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&fileid=%3&taskid=%4&acttype=EF1&cd=DAV")
            .arg(QString::number(count), enc(folderId), enc(fileId), enc(taskId)));
}

bool SyncProtocol::uploadCompleteFolder(int count, const QString& taskId, const QString& folderId)
{
    return uploadCompleteCall(QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&taskid=%3&cd=DAV")
                                  .arg(QString::number(count), enc(folderId), enc(taskId)));
}

bool SyncProtocol::fileApiCheck(QVariantMap& out)
{
    return readMap(sendFileApiCheck(), out);
}

QNetworkReply* SyncProtocol::sendFileApiCheck()
{
    return getApi(QStringLiteral("/file/api/0/check?cd=DAV"));
}

// ---- Account, version and host ----

bool SyncProtocol::accountInfo(QVariantMap& out)
{
    return readMap(sendAccountInfo(), out);
}

QNetworkReply* SyncProtocol::sendAccountInfo()
{
    return getApi(QStringLiteral("/disk/api/0/account/info?cd=DAV&") + versionQuery);
}

bool SyncProtocol::versionInfo(QVariantMap& out)
{
    QNetworkReply* reply = sendVersionInfo();
    const bool ok = waitReply(reply, false);
    // A time-out or an interrupt is no answer: an empty map would read as
    // "no stop requested".
    if (!ok && !replyJudged) {
        if (reply) {
            reply->abort();
            delete reply;
        }
        return false;
    }
    if (!ok && lastNetworkError == 0 && lastHttpStatus == 302) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty()) {
            const QUrl resolved = reply->url().resolved(target);
            reply->deleteLater();
            if (resolved.scheme() != QLatin1String("https")) {
                qCDebug(lcNet, "Sync protocol redirect to %s refused", qUtf8Printable(resolved.scheme()));
                return false;
            }
            return readMap(get(resolved), out);
        }
    }
    const QByteArray body = reply->readAll();
    delete reply;
    QVariant value;
    if (!parseJson(body, value))
        return false;
    out = value.toMap();
    return true;
}

QNetworkReply* SyncProtocol::sendVersionInfo()
{
    return getApi(QStringLiteral("/disk/api/0/version?cd=DAV&") + versionQuery);
}

bool SyncProtocol::infoHost(QVariant& out)
{
    QNetworkReply* reply = sendInfoHost();
    // A failed reply stays with the manager and goes with this object.
    if (!waitReply(reply, false))
        return false;
    QByteArray body = reply->readAll();
    body.replace('\n', QByteArray());
    delete reply;
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    out = QVariant(validHostPrefix(QString::fromUtf8(body).trimmed()));
    return true;
}

QNetworkReply* SyncProtocol::sendInfoHost()
{
    return get(QUrl(httpsUrl(webHost(), QStringLiteral("/info/host"))));
}

// ---- Devices ----

bool SyncProtocol::deviceAdd(const QString& name, QVariantMap& out)
{
    return readMap(sendDeviceAdd(name), out);
}

QNetworkReply* SyncProtocol::sendDeviceAdd(const QString& name)
{
    qCInfo(lcNet, "p: d_add %s", qUtf8Printable(name));
    return getApi(QStringLiteral("/disk/api/0/device/add?name=%1&type=%2&installyn=Y&cd=DAV")
                      .arg(enc(name), QStringLiteral("W")));
}

bool SyncProtocol::deviceUpdate(const QString& deviceId, const QString& name, const QString& status,
                                QVariantMap& out)
{
    return readMap(sendDeviceUpdate(deviceId, name, status), out);
}

QNetworkReply* SyncProtocol::sendDeviceUpdate(const QString& deviceId, const QString& name, const QString& status)
{
    qCInfo(lcNet, "p: d_update %s, %s, %s", qUtf8Printable(deviceId), qUtf8Printable(name), qUtf8Printable(status));
    return getApi(QStringLiteral("/disk/api/0/device/update?id=%1&name=%2&type=%3&status=%4&installyn=Y&cd=DAV")
                      .arg(enc(deviceId), enc(name), QStringLiteral("W"), enc(status)));
}

bool SyncProtocol::deviceInfo(const QString& deviceId, QVariantMap& out)
{
    return readMap(sendDeviceInfo(deviceId), out);
}

QNetworkReply* SyncProtocol::sendDeviceInfo(const QString& deviceId)
{
    return getApi(QStringLiteral("/disk/api/0/device/info?device_id=%1&cd=DAV").arg(enc(deviceId)));
}

bool SyncProtocol::deviceFeed(const QString& deviceId)
{
    return waitReply(sendDeviceFeed(deviceId), true);
}

QNetworkReply* SyncProtocol::sendDeviceFeed(const QString& deviceId)
{
    return getApi(QStringLiteral("/disk/api/0/device/feed?id=%1&cd=DAV").arg(enc(deviceId)));
}

// ---- History ----

bool SyncProtocol::historyList(const QString& hmode, const QString& histid, int length, QVariantMap& out,
                               bool async)
{
    return readMap(sendHistoryList(hmode, histid, length, async), out);
}

QNetworkReply* SyncProtocol::sendHistoryList(const QString& hmode, const QString& histid, int length, bool async)
{
    QStringList items;
    if (!hmode.isEmpty())
        items << QStringLiteral("hmode=") + enc(hmode);
    if (!histid.isEmpty())
        items << QStringLiteral("histid=") + enc(histid);
    if (length > 0)
        items << QStringLiteral("length=") + QString::number(length);
    const QString path = async ? QStringLiteral("/disk/api/1/history/async?") : QStringLiteral("/disk/api/1/history?");
    return getApi(path + items.join(QLatin1Char('&')) + QStringLiteral("&cd=DAV&") + versionQuery);
}

bool SyncProtocol::historyCurrent(QString& out, const QString& histid, bool async)
{
    QVariant value;
    if (!readVariant(sendHistoryCurrent(histid, async), value))
        return false;
    out = value.toString();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryCurrent(const QString& histid, bool async)
{
    QString path = async ? QStringLiteral("/disk/api/0/history/current/async?cd=DAV&")
                         : QStringLiteral("/disk/api/0/history/current?cd=DAV&");
    path += versionQuery;
    if (!histid.isEmpty())
        path += QStringLiteral("&histid=") + enc(histid);
    return getApi(path);
}

bool SyncProtocol::historyCurrentCheck(const QString& histid, QVariantMap& out)
{
    return readMap(sendHistoryCurrentCheck(histid), out);
}

QNetworkReply* SyncProtocol::sendHistoryCurrentCheck(const QString& histid)
{
    QString path = QStringLiteral("/disk/api/0/history/current/check?cd=DAV");
    if (!histid.isEmpty())
        path += QStringLiteral("&histid=") + enc(histid);
    return getApi(path);
}

bool SyncProtocol::historyCount(const QString& historyId, const QString& hmode, int& out, bool async)
{
    QVariant value;
    if (!readVariant(sendHistoryCount(historyId, hmode, async), value))
        return false;
    out = value.toInt();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryCount(const QString& historyId, const QString& hmode, bool async)
{
    const QString path = async ? QStringLiteral("/disk/api/0/history/cnt/async?historyid=%1&hmode=%2&cd=DAV")
                               : QStringLiteral("/disk/api/0/history/cnt?historyid=%1&hmode=%2&cd=DAV");
    return getApi(path.arg(enc(historyId), enc(hmode)));
}

bool SyncProtocol::historyTaskId(QVariant& out)
{
    return readVariant(sendHistoryTaskId(), out);
}

QNetworkReply* SyncProtocol::sendHistoryTaskId()
{
    return getApi(QStringLiteral("/disk/api/0/history/taskid?cd=DAV"));
}

bool SyncProtocol::historyByFolder(const QString& id, const QString& folderId, const QString& hmode,
                                   QVariantList& out)
{
    QVariant value;
    if (!readVariant(sendHistoryByFolder(id, folderId, hmode), value))
        return false;
    out = value.toList();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryByFolder(const QString& id, const QString& folderId, const QString& hmode)
{
    return getApi(QStringLiteral("/disk/api/0/history/%1/?folderid=%2&hmode=%3&cd=DAV")
                      .arg(enc(id), enc(folderId), enc(hmode)));
}

// ---- Shared folders and notices ----

bool SyncProtocol::shareInfo(const QString& folderId, QVariantList& out)
{
    QVariantMap map;
    if (!readMap(sendShareInfo(folderId), map))
        return false;
    out = map.value(QStringLiteral("data")).toMap().value(QStringLiteral("folderIdList")).toList();
    return true;
}

QNetworkReply* SyncProtocol::sendShareInfo(const QString& folderId)
{
    return getApi(QStringLiteral("/disk/api/0/shareinfo?folderid=%1&cd=DAV").arg(enc(folderId)));
}

bool SyncProtocol::shareWithdraw(const QString& folderId, QVariantMap& out)
{
    return readMap(sendShareWithdraw(folderId), out);
}

QNetworkReply* SyncProtocol::sendShareWithdraw(const QString& folderId)
{
    qCInfo(lcNet, "p: withdraw %s", qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/withdraw?folderid=%1&cd=DAV").arg(enc(folderId)));
}

bool SyncProtocol::shareDrop(const QString& folderId, bool deleteYn)
{
    return waitReply(sendShareDrop(folderId, deleteYn), true);
}

QNetworkReply* SyncProtocol::sendShareDrop(const QString& folderId, bool deleteYn)
{
    const QString yn = deleteYn ? QStringLiteral("Y") : QStringLiteral("N");
    qCInfo(lcNet, "p: drop %s, %s", qUtf8Printable(folderId), qUtf8Printable(yn));
    return getApi(QStringLiteral("/disk/api/0/drop?folderid=%1&deleteyn=%2&cd=DAV").arg(enc(folderId), yn));
}

bool SyncProtocol::notiCall(const QString& folderId, QVariantMap& out)
{
    return readMap(sendNotiCall(folderId), out);
}

QNetworkReply* SyncProtocol::sendNotiCall(const QString& folderId)
{
    qCInfo(lcNet, "DNR %s", qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/noti/call?folderid=%1&cd=DAV").arg(enc(folderId)));
}

void SyncProtocol::openCounter(int key, const QString& extra)
{
    QString url = httpsUrl(statisticsHost(), QStringLiteral("/quorrel/opencounter/Open.do?service=cloud&key="))
                  + QString::number(key);
    if (!extra.isEmpty())
        url += QStringLiteral("&extra=") + enc(extra);
    pingManager.get(createNetworkRequest(QUrl::fromEncoded(url.toUtf8())));
}
