#include "sync/SyncManager.h"

#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

using namespace syncinternal;

bool SyncManager::syncHistory(int count)
{
    QVariantMap reply;
    if (!protocol.historyList(QStringLiteral("ES"), historyId, count, reply, asyncHistory)) {
        const int status = protocol.lastHttpStatus;
        qCWarning(lcSync, "Sync failed(hq): ec=%d", protocol.lastNetworkError);
        // A sign-in refusal is one whatever category the network layer
        // filed it under (407 comes as a proxy error).
        if (protocol.lastNetworkError < 200 && !isSignInRejected(status)) {
            qCWarning(lcSync, "sync failed(hq): network error");
            result.setCode(ResultNetworkError);
            return false;
        }
        qCWarning(lcSync, "sync failed(hq): sc=%d", status);
        if (status == 401)
            result.setCode(ResultUnauthorized);
        else if (isSignInRejected(status))
            result.setCode(ResultLoginRequired);
        else if (status == 518)
            result.setCode(ResultHistoryError);
        else
            result.setCode(ResultProtocolError);
        return false;
    }
    const int total = reply.value(QStringLiteral("totalCnt")).toInt();
    // More pending than one call brings: the caller runs the full pass.
    if (total > count)
        return false;
    if (total == 0)
        return true;

    const QVariantList list = reply.value(QStringLiteral("list")).toList();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        if (stopRequested) {
            qCDebug(lcSync, "syncHistory failed: stop");
            return false;
        }
        QVariantMap entry = it->toMap();
        if (!syncHistoryItem(entry))
            return false;
        // A write of its that failed leaves the entry owed: the history
        // stays before it, to be replayed or compared in full.
        if (result.code == ResultDatabaseError)
            return false;
        // Stored entry by entry: a later failure resumes after this one.
        if (!saveHistoryId(entry.value(QStringLiteral("histid")).toString()))
            return false;
    }
    return true;
}

bool SyncManager::checkCurrentHistory(QString& current)
{
    QVariantMap reply;
    if (!protocol.historyCurrentCheck(historyId, reply))
        return false;
    asyncHistory = reply.value(QStringLiteral("async")).toBool();
    current = reply.value(QStringLiteral("current")).toString();
    return true;
}

int SyncManager::historyAction(const QString& acttype)
{
    return ::historyAction(acttype);
}

bool SyncManager::syncHistoryItem(QVariantMap& entry)
{
    qCInfo(lcSync, "h: %s, %s, %s", qUtf8Printable(entryText(entry, "histid")),
              qUtf8Printable(entryText(entry, "acttype")), qUtf8Printable(entryText(entry, "taskyn")));
    if (entryText(entry, "taskyn").compare(QLatin1String("N"), Qt::CaseInsensitive) != 0)
        return true;
    const int action = historyAction(entryText(entry, "acttype"));
    LocalDatabase* db = LocalDatabase::instance();
    switch (action) {
    case HistoryFileEF0:
    case HistoryFileEF1:
    case HistoryFileEF2:
    case HistoryFileEF5:
        return historyFileChanged(action, entry);
    case HistoryFileMoved:
        return historyMoved(entry, false);
    case HistoryFileDeleted:
    case HistoryFolderDeleted: {
        const bool isDir = action == HistoryFolderDeleted;
        const QString id = entryText(entry, isDir ? "folderid" : "fileid");
        qCInfo(lcSync, "h: %d %s", action, qUtf8Printable(id));
        SyncItem row;
        if (db->getItemById(diskId, id, isDir, row)) {
            qCInfo(lcSync, "h: %s", qUtf8Printable(row.fullPath));
            historyMarkDeleted(row);
        }
        return true;
    }
    case HistoryFileRenamed:
        return historyRenamed(action, entry, false);
    case HistoryFolderED0:
    case HistoryFolderED5:
    case HistoryFolderED2:
    case HistoryShareJoined: {
        if (action == HistoryShareJoined && entryText(entry, "diskid") != diskId)
            return true;
        const QString folderId = entryText(entry, "folderid");
        const QString folderName = entryText(entry, "foldername");
        if (!historyNameAccepted(action, folderId, folderName, true))
            return false;
        qCInfo(lcSync, "h: %d, %s, %s", action, qUtf8Printable(folderId), qUtf8Printable(folderName));
        return createFolderFromHistory(folderId, folderName);
    }
    case HistoryFolderMoved:
        return historyMoved(entry, true);
    case HistoryFolderRenamed:
    case HistoryDiskFolderRenamed:
        if (action == HistoryDiskFolderRenamed && entryText(entry, "diskid") != diskId)
            return true;
        return historyRenamed(action, entry, true);
    case HistoryRecycleBin:
        qCDebug(lcSync, "syncHistoryItem recyclebin is ignored");
        return true;
    case HistoryShared:
    case HistoryUnshared:
        return historyShareChanged(action, entry);
    case HistoryShareWithdrawn:
        return historyShareWithdrawn(entry);
    case HistoryIgnored:
        qCDebug(lcSync, "syncHistoryItem this share is ignored");
        return true;
    default:
        qCWarning(lcSync, "h: unknown");
        result.setCode(ResultProtocolError);
        return false;
    }
}

bool SyncManager::historyNameAccepted(int action, const QString& id, const QString& name, bool isDir)
{
    if (isValidHistoryName(name))
        return true;
    // Logged and recorded with its unsafe characters replaced.
    const QString shown = sanitizeFileName(name);
    qCWarning(lcSync, "h: failed: invalid name %d %s %s", action, qUtf8Printable(id), qUtf8Printable(shown));
    result.setError(ResultHistoryError, shown, isDir);
    return false;
}

void SyncManager::historyMarkDeleted(SyncItem& row)
{
    row.status = StatusDeleted;
    if (row.isDir)
        row.shareType = ShareNone;
    storeItem(row, StoreSave);
    if (row.isDir)
        saveShareInfo(row);
}

bool SyncManager::hashOrStop(const QString& path, QString& hash, const char* stopLog)
{
    hash = hasher.hashHex(path, -1, 5);
    if (!hash.isEmpty())
        return true;
    qCDebug(lcSync, "%s", stopLog);
    return false;
}

void SyncManager::setInSharedFolder(const SyncItem& parent)
{
    pass.inSharedFolder = parent.shareType != ShareNone || isInSharedFolder(parent);
}

bool SyncManager::historyLocalFailed(const QString& oldAbsolute, bool isDir)
{
    if (stopRequested) {
        qCDebug(lcSync, "h failed: stop");
        return false;
    }
    // The folders on both sides were there: this PC refused the write.
    tellUnwritable(oldAbsolute, isDir);
    return false;
}

bool SyncManager::historyFileChanged(int action, const QVariantMap& entry)
{
    const QString fileId = entryText(entry, "fileid");
    const QString fileName = historyEntryFileName(entry);
    if (!historyNameAccepted(action, fileId, fileName, false))
        return false;
    const QByteArray id = fileId.toUtf8();
    const QByteArray name = fileName.toUtf8();
    qCInfo(lcSync, "h: %d, %s, %s, %s", action, id.constData(), qUtf8Printable(entryText(entry, "filename")),
              qUtf8Printable(entryText(entry, "extension")));

    QVariantMap meta;
    if (!protocol.metaDataQueryFile(fileId, meta, asyncHistory)) {
        if (protocol.lastHttpStatus == 404)
            return true;
        qCWarning(lcSync, "h: failed: metadata %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultProtocolError, fileName, false);
        return false;
    }
    SyncItem item(meta);
    LocalDatabase* db = LocalDatabase::instance();
    SyncItem parent;
    if (!db->getItemById(diskId, item.parentId, true, parent)) {
        qCWarning(lcSync, "h: failed: parent id %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultHistoryError, fileName, false);
        return false;
    }
    if (parent.status == StatusDeleted || parent.status == StatusBlocked) {
        qCInfo(lcSync, "h: no parent");
        return true;
    }
    if (item.id.isEmpty()) {
        qCWarning(lcSync, "h: failed: metadata result %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultHistoryError, fileName, false);
        return false;
    }
    // The service's own name must be the checked one before it goes into a
    // path, also for a row that only records a deletion.
    if (item.name.compare(fileName, Qt::CaseInsensitive) != 0) {
        result.setError(ResultHistoryError, joinPath(parent.fullPath, fileName), false);
        return false;
    }
    item.fullPath = joinPath(parent.fullPath, item.name);
    if (isDeletedOnServer(meta)) {
        // Changed there before it went: the row keeps what the two sides
        // last agreed on, so this PC's copy goes exactly when it still
        // holds that. Nothing was agreed on a file new to this PC.
        SyncItem row;
        if (db->getItemById(diskId, item.id, false, row))
            historyMarkDeleted(row);
        return true;
    }

    const QString absolute = joinPath(rootPath, item.fullPath);
    const QByteArray itemId = item.id.toUtf8();
    const QByteArray path = item.fullPath.toUtf8();
    SyncItem row;
    const bool known = db->getItemById(diskId, item.id, false, row);
    if (item.status == StatusBlocked) {
        qCInfo(lcSync, "ignore copyrighted file %s %s", itemId.constData(), path.constData());
        if (!known || row.status != StatusBlocked)
            result.addBlockedFile(absolute);
        storeItem(item, StoreSaveShown);
        return true;
    }
    if (isPathTooLong(DiskEntry(absolute), item.isDir)) {
        qCInfo(lcSync, "h: ignore long file name %s %s", itemId.constData(), path.constData());
        if (!known || row.status != StatusBlocked)
            result.addLongNameFile(absolute);
        item.status = StatusBlocked;
        storeItem(item, StoreSave);
        return true;
    }
    if (!known)
        return historyNewFile(item, parent, DiskEntry(localPath(item.fullPath)));
    return historyKnownFile(item, row, parent);
}

bool SyncManager::leftOutByLook(const DiskEntry& local, bool isDir)
{
    if (underUnlookable(local.filePath()))
        return true;
    if (!local.cannotLook()) {
        if (local.exists())
            return false;
        // Not there, as nothing is behind a folder (a link's target, a
        // volume) that cannot be reached: that folder is what is out.
        const FileSystem::Attributes folder = FileSystem::instance()->attributes(local.path());
        if (!folder.cannotLook())
            return folder.exists && volumeAwayAbove(local.path(), folder.device);
        leaveOutUnlookable(local.path(), true, folder.error);
        return true;
    }
    // A link to nothing stands where a file may come: an entry in the way.
    if (isLinkToNothing(local))
        return false;
    leaveOutUnlookable(local.filePath(), isDir, local.lookError());
    return true;
}

bool SyncManager::historyNewFile(SyncItem& item, const SyncItem& parent, const DiskEntry& local)
{
    // What cannot be looked at waits as it is; the first pass that can
    // look at it again is a full one.
    if (leftOutByLook(local, false))
        return true;
    // Its folder deleted here: the full pass weighs that deletion.
    if (!entryThere(local.path())) {
        qCInfo(lcSync, "h: folder gone here %s", qUtf8Printable(item.fullPath));
        return false;
    }
    // This PC's own upload, cut off before its row: the file's row now.
    if (newUploadLanded(item) && !local.isDir())
        return takeNewUpload(item, local);
    if (entryThere(local.filePath())) {
        QString hash;
        const ServerContent content = keepIfServerContent(item, item, local, hash, "syncHistoryItem failed: stop hash");
        if (content != ServerContent::Other)
            return content == ServerContent::Same;
        setInSharedFolder(parent);
        if (!resolveConflict(item.fullPath, hash))
            return false;
    }
    return download(item, false);
}

bool SyncManager::historyKnownFile(SyncItem& item, SyncItem& row, const SyncItem& parent)
{
    // A pending row's revision is what the service holds; the local save
    // waits to go up, and the echo of its own upload changes nothing.
    if (item.revision == row.revision && (row.status == StatusSynced || row.status == StatusUploadPending))
        return true;
    const DiskEntry old(localPath(row.fullPath));
    if (leftOutByLook(old, false))
        return true;
    // The service's change waits for a link that leads nowhere: nothing is
    // written through it or over it.
    if (leadsNowhere(old)) {
        passOverDeadLink(old, true);
        return true;
    }
    if (!pathExists(old.filePath())) {
        // Left alone, the row would make the local pass delete the newer
        // file on the service; only what this PC last saw may go that way.
        // What never wholly came down comes down now.
        const bool neverArrived = contentNeverArrived(row);
        if (sameServerContent(item, row) && !neverArrived)
            return true;
        qCInfo(lcSync, neverArrived ? "h: download again(never arrived) %s %s"
                                    : "h: server file changed since local delete %s %s",
               qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
        // Its folder deleted here: the full pass weighs that deletion.
        if (!entryThere(DiskEntry(localPath(item.fullPath)).path())) {
            qCInfo(lcSync, "h: folder gone here %s", qUtf8Printable(item.fullPath));
            return false;
        }
        setInSharedFolder(parent);
        QString noHash;
        if (!resolveConflict(item.fullPath, noHash))
            return false;
        return download(item, false);
    }

    QString hash;
    bool changed = true;
    if (old.size() == row.size) {
        noteSeen(old.filePath());
        if (!hashOrStop(old.filePath(), hash, "syncHistoryItem failed: stop hash"))
            return unreadableUnlessStopped(old.filePath());
        qCInfo(lcSync, "h: existing file %s %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                  qUtf8Printable(row.hash), qUtf8Printable(hash));
        changed = hash.compare(row.hash, Qt::CaseInsensitive) != 0;
    }
    setInSharedFolder(parent);
    if (changed) {
        noteDownloadRecord(row);
        // Changed since the row, yet maybe to what the service holds: a
        // download whose row never got written, an upload the service
        // stored without answering.
        const ServerContent content = keepIfServerContent(row, item, old, hash, "syncHistoryItem failed: stop hash");
        if (content != ServerContent::Other)
            return content == ServerContent::Same;
        const LeftOff left = downloadLeftOff(row, item, old);
        if (left != LeftOff::None) {
            // The engine's own data (a download whose last row never got
            // written, or cut off), as the full pass takes it: replaced or
            // continued, never set aside.
            qCInfo(lcSync, "h: download left off %s %s %lld", qUtf8Printable(item.id), qUtf8Printable(item.fullPath),
                   static_cast<long long>(old.size()));
            return downloadLeftOver(item, row, old, left);
        }
        // The service holds an upload of this PC's: the save since goes up
        // over it.
        if (uploadLanded(row, item))
            return takeLandedUpload(row, item);
        if (!resolveConflict(item.fullPath, hash))
            return false;
        return download(item, false);
    }
    if (row.status == StatusSynced || row.status == StatusUploadPending) {
        if (item.revision == row.revision)
            return true;
        if (item.hash == row.hash && item.size == row.size) {
            row.revision = item.revision;
            storeItem(row, StoreSave);
            return true;
        }
    }
    const QString listedHash = item.hash;
    item.hash = row.hash;
    const bool resume = row.revision == item.revision && row.size < item.size;
    return download(item, resume, listedHash);
}
