/*
 * Builds the listing, metadata, folder and file change and upload requests of the API client. Each
 * reader passes its builder's reply to readMap when JSON comes back, or to waitReply with
 * deleteAfter set when only the status matters. Deletes go through deleteRule, which also accepts
 * a 206 carrying a status per item. Lookups and moves use GET with enc-ed query values. Creating,
 * copying, deleting and per-file upload paths send a form body by POST.
 */
#include "net/SyncProtocol.h"
#include "net/SyncProtocolInternal.h"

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

using namespace syncprotocolinternal;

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
    // Only the options given enter the query, in a fixed order ending with cd=DAV. For example,
    // folderId "F1", no to, length "50" and async give
    // "/disk/api/0/metadata/F1/?async=true&length=50&cd=DAV".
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
    // A file's address has no "/" before "?", which is the only path difference from a folder's.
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
    // postApi marks the body as a form; the ids travel in the body, not in the query.
    return postApi(QStringLiteral("/disk/api/0/fileops/check_folder?cd=DAV"),
                   formBody({{"folderid", parentFolderId}, {"foldername", name}}));
}

bool SyncProtocol::folderRename(const QString& folderId, const QString& newName)
{
    // With deleteAfter set, the reply is freed and its body ignored, so success means HTTP 200
    // alone. The same holds for each move and rename below.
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
    // "report.final.pdf" gives base "report.final" and suffix "pdf". "notes" and "archive." keep
    // the whole name with an empty suffix. ".profile" gives an empty base and suffix "profile".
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
    // The three ids enter the query in the order current, target, folderid.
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
    // This goes to the fileops endpoint, unlike sendFileMove, but with the same target and fileid
    // fields.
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
    // The three copy builders share this endpoint and differ only in which ids the form carries.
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
    // The delete is sent with an empty file id; in a 206 reply the folder's status is looked up
    // under "folder".
    return deleteRule(sendFileOpsDelete(folderId, QString()), folderId, QStringLiteral("folder"));
}

bool SyncProtocol::fileOpsDeleteFile(const QString& fileId)
{
    return deleteRule(sendFileOpsDelete(QString(), fileId), fileId, QStringLiteral("file"));
}

QNetworkReply* SyncProtocol::sendFileOpsDelete(const QString& folderId, const QString& fileId)
{
    qCInfo(lcNet, "p: rm %s, %s", qUtf8Printable(folderId), qUtf8Printable(fileId));
    // Both fields are always sent, one of them empty, whichever kind of item is deleted.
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
    // The body is read only for a 200 or a judged 206; any other outcome aborts and frees the
    // reply and leaves map empty.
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
    // For a 206 the item's own status replaces the HTTP one. With key "file" and id "F1", a body
    // {"file":{"F1":[200]}} sets lastHttpStatus to 200. A missing entry leaves 206, and the call
    // fails.
    if (lastHttpStatus == 206) {
        const QVariantList item = map.value(key).toMap().value(id).toList();
        if (!item.isEmpty())
            lastHttpStatus = item.first().toInt();
    }
    // The body must also have parsed, so a 200 with malformed JSON still fails.
    return read && lastHttpStatus == 200;
}

// ---- Uploads ----

bool SyncProtocol::uploadPathQuery(QVariantMap& out)
{
    return readMap(sendUploadPathQuery(), out);
}

QNetworkReply* SyncProtocol::sendUploadPathQuery()
{
    // The same path is asked by GET with no form here, and by POST with folder and file name in
    // sendUploadPathQueryForFile.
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
    // Completion calls write no qCInfo line; the body is discarded and only HTTP 200 counts.
    return waitReply(getApi(path), true);
}

bool SyncProtocol::uploadComplete(int count, const QString& taskId, const QString& folderId, const QString& fileId)
{
    // The arguments fill %1 to %4 in order: the count in decimal, then the folder, file and task
    // ids. A count of 3 gives uploadcnt=3.
    return uploadCompleteCall(
        QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&fileid=%3&taskid=%4&cd=DAV")
            .arg(QString::number(count), enc(folderId), enc(fileId), enc(taskId)));
}

bool SyncProtocol::uploadCompleteEF1(int count, const QString& taskId, const QString& folderId,
                                     const QString& fileId)
{
    // Same query as uploadComplete, with acttype=EF1 added.
    return uploadCompleteCall(
        QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&fileid=%3&taskid=%4&acttype=EF1&cd=DAV")
            .arg(QString::number(count), enc(folderId), enc(fileId), enc(taskId)));
}

bool SyncProtocol::uploadCompleteFolder(int count, const QString& taskId, const QString& folderId)
{
    // The folder form leaves out fileid, so the task id fills %3.
    return uploadCompleteCall(QStringLiteral("/disk/api/0/upload/complete?uploadcnt=%1&folderid=%2&taskid=%3&cd=DAV")
                                  .arg(QString::number(count), enc(folderId), enc(taskId)));
}

bool SyncProtocol::fileApiCheck(QVariantMap& out)
{
    return readMap(sendFileApiCheck(), out);
}

// A plain GET carrying only cd=DAV; fileApiCheck reads its answer as a JSON map.
QNetworkReply* SyncProtocol::sendFileApiCheck()
{
    return getApi(QStringLiteral("/file/api/0/check?cd=DAV"));
}
