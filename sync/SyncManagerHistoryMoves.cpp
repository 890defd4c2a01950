/*
 * Applies folder creation, move, rename, share-change and share-withdrawal entries from the
 * service's history to the local sync folder and its database rows. Each handler first checks the
 * entry's name with historyNameAccepted, then finds the row by id in LocalDatabase. Moves and
 * renames both end in historyRelocate, which renames on disk and then rewrites the row, or hands
 * off to historyBlockLong when the new path would be too long. A false return with an error set in
 * result marks a failure; a false return with no error leaves the case to a full pass, as the
 * comments in the code say.
 */
#include "sync/SyncManager.h"

#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

using namespace syncinternal;

// Looks up the folder's metadata, then its parent row. If the folder is missing on the service
// (404) or marked deleted there, only a deleted row is stored. A deleted or blocked parent makes
// the entry a no-op. An invalid or too-long name is skipped without storing a row. A folder
// already on disk is only synced into; anything else at that path is first passed to
// resolveConflict and then created.
bool SyncManager::createFolderFromHistory(const QString& folderId, const QString& folderName)
{
    const QByteArray id = folderId.toUtf8();
    const QByteArray name = folderName.toUtf8();
    // The deleted row carries only the name, the folder flag, the id and StatusDeleted. It returns
    // true, so the entry counts as handled.
    auto storeDeleted = [&] {
        SyncItem gone(folderName, true, QString(), folderId, QString(), 0, 0, QString(), StatusDeleted, QDateTime(),
                      QString(), QString());
        storeItem(gone, StoreSave);
        return true;
    };

    QVariantMap reply;
    if (!protocol.metaDataQueryFolder(folderId, QStringLiteral("1"), QStringLiteral("1"), reply, asyncHistory)) {
        if (protocol.lastHttpStatus == 404)
            return storeDeleted();
        qCWarning(lcSync, "h: create folder failed: metadata %s %s", id.constData(), name.constData());
        result.setError(ResultProtocolError, folderName, true);
        return false;
    }
    if (isDeletedOnServer(reply))
        return storeDeleted();

    LocalDatabase* db = LocalDatabase::instance();
    SyncItem parent;
    // The parent is looked up by the parentId in the metadata reply, before any item is built from
    // it.
    if (!db->getItemById(diskId, reply.value(QStringLiteral("parentId")).toString(), true, parent)) {
        qCWarning(lcSync, "h: create folder failed: metadata %s %s", id.constData(), name.constData());
        result.setError(ResultHistoryError, folderName, true);
        return false;
    }
    if (parent.status == StatusDeleted || parent.status == StatusBlocked) {
        qCInfo(lcSync, "h: no parent");
        return true;
    }
    SyncItem item(reply);
    if (item.id.isEmpty()) {
        qCWarning(lcSync, "h: create folder failed: query parent id %s %s", id.constData(), name.constData());
        result.setError(ResultHistoryError, folderName, true);
        return false;
    }
    // The name comes from the history entry the caller already checked, not from the metadata. So
    // the path below is built from that checked name.
    item.name = folderName;
    item.fullPath = joinPath(parent.fullPath, folderName);
    const DiskEntry info(joinPath(rootPath, item.fullPath));
    const QByteArray itemId = item.id.toUtf8();
    const QByteArray path = item.fullPath.toUtf8();
    // The marker name is no folder the service may place here either.
    if (!isValidFileName(folderName) || folderName.compare(markerName, Qt::CaseInsensitive) == 0) {
        qCWarning(lcSync, "h: create folder ignore invalid file name %s %s", itemId.constData(), path.constData());
        return true;
    }
    if (isPathTooLong(info, true)) {
        qCInfo(lcSync, "h: create folder ignore long file name %s %s", itemId.constData(), path.constData());
        SyncItem row;
        // A folder whose row is already blocked is not reported again, so repeating the entry adds
        // no duplicate to the long-name list.
        if (!db->getItemById(diskId, item.id, true, row) || row.status != StatusBlocked)
            result.addLongNameFolder(info.filePath());
        return true;
    }

    const DiskEntry local(localPath(item.fullPath));
    if (leftOutByLook(local, true))
        return true;
    const FileSystem::Attributes there = FileSystem::instance()->attributes(local.filePath());
    if (there.exists && local.isDir())
        return syncServerFolder(item);
    // Something other than a folder is at the path. resolveConflict has to clear it before
    // makeDirectory, and its failure ends the entry.
    if (there.exists) {
        pass.inSharedFolder = parent.shareType != ShareNone || isInSharedFolder(parent);
        QString noHash;
        if (!resolveConflict(item.fullPath, noHash))
            return false;
    }
    // The directory could not be created. When its parent exists, this PC refused the write and
    // tellUnwritable reports it; otherwise an access error is recorded.
    if (!FileSystem::instance()->makeDirectory(local.filePath())) {
        qCWarning(lcSync, "h: create folder failed: mkdir %s", path.constData());
        // Refused in a folder that is there; the full pass tries again.
        if (entryThere(local.path()))
            tellUnwritable(info.filePath(), true);
        else
            result.setError(ResultAccessError, info.filePath(), true);
        return false;
    }
    // A folder is listed as added only after makeDirectory succeeds. A folder that was already on
    // disk goes straight to syncServerFolder without being listed.
    result.lists[SyncResult::FoldersAdded].add(info.filePath());
    return syncServerFolder(item);
}

// A row already deleted, or already under the target folder, makes the entry a no-op. The ids are
// compared case-insensitively, so replaying a move that was already applied does nothing. An
// unknown target folder is an error reported with the row's absolute old path.
bool SyncManager::historyMoved(const QVariantMap& entry, bool isDir)
{
    const int action = isDir ? HistoryFolderMoved : HistoryFileMoved;
    const QString id = entryText(entry, isDir ? "folderid" : "fileid");
    const QString name = isDir ? entryText(entry, "foldername") : historyEntryFileName(entry);
    const QString toFolderId = entryText(entry, "tofolderid");
    if (!historyNameAccepted(action, id, name, isDir))
        return false;
    const QByteArray idText = id.toUtf8();
    const QByteArray nameText = name.toUtf8();
    if (isDir)
        qCInfo(lcSync, "h: %d %s, %s, %s", action, idText.constData(), nameText.constData(),
                  qUtf8Printable(toFolderId));
    else
        qCInfo(lcSync, "h: %d, %s, %s, %s, %s", action, idText.constData(),
                  qUtf8Printable(entryText(entry, "filename")), qUtf8Printable(entryText(entry, "extension")),
                  qUtf8Printable(toFolderId));

    LocalDatabase* db = LocalDatabase::instance();
    SyncItem row;
    if (!db->getItemById(diskId, id, isDir, row)) {
        qCWarning(lcSync, isDir ? "h: failed: query parent id %d %s %s" : "h: failed: query file id %d %s %s", action,
                  idText.constData(), nameText.constData());
        result.setError(ResultHistoryError, name, isDir);
        return false;
    }
    if (row.status == StatusDeleted || row.parentId.compare(toFolderId, Qt::CaseInsensitive) == 0)
        return true;
    SyncItem target;
    if (!db->getItemById(diskId, toFolderId, true, target)) {
        if (isDir)
            qCWarning(lcSync, "h: failed: query to folder id %s %s", qUtf8Printable(toFolderId),
                      qUtf8Printable(row.fullPath));
        else
            qCWarning(lcSync, "h: failed: query parent id %d %s %s", action, idText.constData(),
                      qUtf8Printable(row.fullPath));
        result.setError(ResultHistoryError, joinPath(rootPath, row.fullPath), isDir);
        return false;
    }
    // The new relative path is the target folder's path joined with the entry's name, so a move
    // can also change the name.
    return historyRelocate(row, joinPath(target.fullPath, name), toFolderId, name, true);
}

// A rename keeps the row's parent and replaces only the last path component. The equality check is
// case-sensitive, so a rename that changes only letter case still goes to disk.
bool SyncManager::historyRenamed(int action, const QVariantMap& entry, bool isDir)
{
    const QString id = entryText(entry, isDir ? "folderid" : "fileid");
    const QString name = isDir ? entryText(entry, "foldername") : historyEntryFileName(entry);
    if (!historyNameAccepted(action, id, name, isDir))
        return false;
    const QByteArray idText = id.toUtf8();
    const QByteArray nameText = name.toUtf8();
    if (isDir)
        qCInfo(lcSync, "h: %d %s, %s", action, idText.constData(), nameText.constData());
    else
        qCInfo(lcSync, "h: %d %s, %s, %s", action, idText.constData(), qUtf8Printable(entryText(entry, "filename")),
                  qUtf8Printable(entryText(entry, "extension")));

    SyncItem row;
    if (!LocalDatabase::instance()->getItemById(diskId, id, isDir, row)) {
        qCWarning(lcSync, "h: failed: query file id %s %s", idText.constData(), nameText.constData());
        result.setError(ResultHistoryError, name, isDir);
        return false;
    }
    if (row.status == StatusDeleted || row.name == name)
        return true;
    // DiskEntry(row.fullPath).path() is the folder part of the relative path. For example,
    // "a/b.txt" renamed to "c.txt" becomes "a/c.txt".
    return historyRelocate(row, joinPath(DiskEntry(row.fullPath).path(), name), row.parentId, name, false);
}

// The checks run in a fixed order: the look check, the old folder, the old entry, the path length,
// the new folder, and whether the new path is taken. Only after all of them does the rename happen
// and the row get rewritten. An early true leaves both the disk and the row untouched.
bool SyncManager::historyRelocate(SyncItem& row, const QString& newPath, const QString& newParentId,
                                  const QString& name, bool move)
{
    const bool isDir = row.isDir;
    const QString oldAbsolute = joinPath(rootPath, row.fullPath);
    const QString newAbsolute = joinPath(rootPath, newPath);
    const DiskEntry old(localPath(row.fullPath));
    // A folder gone here on either side: this PC deleted it, and only the
    // full pass weighs that deletion against what moved in or out since.
    auto folderGone = [&](const QString& path) {
        if (entryThere(DiskEntry(path).path()))
            return false;
        qCInfo(lcSync, "h: folder gone here %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(newPath));
        return true;
    };
    if (leftOutByLook(old, isDir))
        return true;
    if (folderGone(old.filePath()))
        return false;
    const FileSystem::Attributes there = FileSystem::instance()->attributes(old.filePath());
    // A missing file returns false and is left to the full pass. A missing folder falls through to
    // the next check, which returns true.
    if (!there.exists && !isDir) {
        // Deleted or moved here since the last pass, moved there: only the
        // full pass weighs the two, after this PC's own moves are found.
        qCInfo(lcSync, "h: file gone here %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(newPath));
        return false;
    }
    // The entry is missing, or is a file where a folder is expected (or the reverse). The history
    // step is dropped and the row keeps its old path.
    if (!there.exists || there.directory != isDir)
        return true;
    if (isPathTooLong(DiskEntry(newAbsolute), isDir))
        return historyBlockLong(row, newPath, newParentId, name, move);
    const QString target = localPath(newPath);
    if (folderGone(target))
        return false;
    // The destination is already taken, so nothing is overwritten and no error is set in result.
    // This is logged at debug for a file rename and as a warning otherwise.
    if (entryThere(target)) {
        if (!move && !isDir)
            qCDebug(lcSync, "syncHistoryItem failed: file exists %s", qUtf8Printable(row.fullPath));
        else
            qCWarning(lcSync, "h: failed: file exists %s", qUtf8Printable(row.fullPath));
        return false;
    }

    // A move uses renameLocal and a rename uses renameInSyncFolder. On failure, historyLocalFailed
    // returns false, and it reports the old path as unwritable unless a stop was requested.
    if (!(move ? renameLocal(old.filePath(), target) : renameInSyncFolder(old.filePath(), target))) {
        if (!stopRequested) {
            if (move)
                qCWarning(lcSync, isDir ? "h: %s %s" : "h: failed : rename %s %s", qUtf8Printable(row.fullPath),
                          qUtf8Printable(newPath));
            else
                qCWarning(lcSync, isDir ? "h: %s to %s" : "h: failed: rename %s %s", qUtf8Printable(row.fullPath),
                          qUtf8Printable(name));
        }
        return historyLocalFailed(oldAbsolute, isDir);
    }
    // A moved file's row is deleted before being saved again with the new parent, name and path
    // below. A moved folder's row is only saved.
    if (move) {
        result.lists[isDir ? SyncResult::FoldersAdded : SyncResult::FilesAdded].add(newAbsolute);
        if (!isDir)
            storeItem(row, StoreDelete);
    } else {
        // A rename adds both the old and the new absolute path to the same rename list, in that
        // order.
        result.lists[isDir ? SyncResult::FolderRenames : SyncResult::FileRenames].add(oldAbsolute);
        result.lists[isDir ? SyncResult::FolderRenames : SyncResult::FileRenames].add(newAbsolute);
    }
    row.parentId = newParentId;
    row.name = name;
    row.fullPath = newPath;
    storeItem(row, isDir ? StoreSaveTree : StoreSave);
    return true;
}

// Used when the new location's path is too long. The item is reported as a long name unless its
// row is already blocked. A folder has its local copy deleted and is then blocked at the new path.
// A file is blocked first, and its old copy is removed only when its hash still matches the row's
// hash.
bool SyncManager::historyBlockLong(SyncItem& row, const QString& newPath, const QString& newParentId,
                                   const QString& name, bool move)
{
    const QString oldAbsolute = joinPath(rootPath, row.fullPath);
    const QString newAbsolute = joinPath(rootPath, newPath);
    const QString old = localPath(row.fullPath);
    qCInfo(lcSync, "h: ignore long file name %s %s", qUtf8Printable(row.id), qUtf8Printable(newPath));
    if (row.status != StatusBlocked) {
        if (row.isDir)
            result.addLongNameFolder(newAbsolute);
        else
            result.addLongNameFile(newAbsolute);
    }
    auto block = [&] {
        row.status = StatusBlocked;
        row.parentId = newParentId;
        row.name = name;
        row.fullPath = newPath;
        storeItem(row, StoreSave);
    };
    if (row.isDir) {
        bool kept = false;
        // If the local folder cannot be deleted, an access error is set and the row keeps its old
        // path and status.
        if (!deleteLocalFolder(row, &kept)) {
            if (move)
                qCWarning(lcSync, "h: failed: delete %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(newPath));
            else
                qCInfo(lcSync, "h: %s %s", qUtf8Printable(row.id), qUtf8Printable(newPath));
            result.setError(ResultAccessError, oldAbsolute, true);
            return false;
        }
        block();
        return true;
    }
    // The file's row is blocked at its new path before hashing, so that row is stored even if
    // hashing stops.
    block();
    QString hash;
    if (!hashOrStop(old, hash, "syncHistoryItem failed: stop hash"))
        return unreadableUnlessStopped(old);
    if (move)
        qCInfo(lcSync, "h: old file %s %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                  qUtf8Printable(row.hash), qUtf8Printable(hash));
    else
        qCInfo(lcSync, "h: old file %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
    // A changed old copy is the user's: it stays.
    if (hash.compare(row.hash, Qt::CaseInsensitive) == 0 && !removeFileInSyncFolder(old)) {
        qCWarning(lcSync, "h: failed: remove file %s", qUtf8Printable(row.fullPath));
        result.setError(ResultAccessError, oldAbsolute, false);
        return false;
    }
    return true;
}

// HistoryShared sets ShareOwn; every other action passed here sets ShareNone. An unknown or
// deleted folder is skipped. Share info is written only when the folder exists on disk as a
// directory.
bool SyncManager::historyShareChanged(int action, const QVariantMap& entry)
{
    const QString folderId = entryText(entry, "folderid");
    const QString folderName = entryText(entry, "foldername");
    if (!historyNameAccepted(action, folderId, folderName, true))
        return false;
    qCInfo(lcSync, "h: %d, %s, %s", action, qUtf8Printable(folderId), qUtf8Printable(folderName));
    SyncItem row;
    if (!LocalDatabase::instance()->getItemById(diskId, folderId, true, row) || row.status == StatusDeleted)
        return true;
    row.shareType = action == HistoryShared ? ShareOwn : ShareNone;
    storeItem(row, StoreSave);
    const DiskEntry local(localPath(row.fullPath));
    if (pathExists(local.filePath()) && local.isDir())
        return saveShareInfo(row);
    return true;
}

// An empty toFolderId means the folder was withdrawn entirely, so its row is marked deleted.
// Otherwise the folder is recreated under toFolderId first, and only then is the old row marked
// deleted.
bool SyncManager::historyShareWithdrawn(const QVariantMap& entry)
{
    const QString fromFolderId = entryText(entry, "fromfolderid");
    const QString toFolderId = entryText(entry, "tofolderid");
    const QString folderName = entryText(entry, "foldername");
    if (!historyNameAccepted(HistoryShareWithdrawn, fromFolderId, folderName, true))
        return false;
    qCInfo(lcSync, "h: %d, %s, %s, %s", HistoryShareWithdrawn, qUtf8Printable(fromFolderId),
              qUtf8Printable(toFolderId), qUtf8Printable(folderName));
    LocalDatabase* db = LocalDatabase::instance();
    if (toFolderId.isEmpty()) {
        SyncItem row;
        if (db->getItemById(diskId, fromFolderId, true, row)) {
            qCDebug(lcSync, "syncHistoryItem share withdraw deleted %s", qUtf8Printable(row.fullPath));
            historyMarkDeleted(row);
        }
        return true;
    }
    // The old rows describe what lies on disk until the folder lives on
    // under its new id; a failed creation keeps them.
    if (!createFolderFromHistory(toFolderId, folderName))
        return false;
    if (toFolderId == fromFolderId)
        return true;
    // What went there since is carried from the old rows as any deletion
    // (the local pass meets them beside the new folder's): dropped, the
    // files they agreed on would go up again as new.
    SyncItem row;
    if (!db->getItemById(diskId, fromFolderId, true, row))
        return true;
    historyMarkDeleted(row);
    // historyMarkDeleted returns nothing, so a failed database write is detected only through
    // result.code.
    if (result.code == ResultDatabaseError) {
        qCWarning(lcSync, "h: delete db failed %s", qUtf8Printable(fromFolderId));
        return false;
    }
    return true;
}
