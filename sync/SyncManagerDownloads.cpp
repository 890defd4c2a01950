#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/FileHashing.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/TransferResult.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

#include <utility>

bool SyncManager::download(SyncItem item, bool resume, const std::optional<QString>& listedHash)
{
    // What an earlier pass's cut-off download left decides this download
    // only: the retry below starts afresh.
    const bool proveLeftPrefix = std::exchange(pass.proveLeftPrefix, false);
    // Nothing comes down at what the pass left out, nor over a folder that
    // holds some of it: the file waits, its folders fail.
    if (!pass.unlookable.isEmpty()) {
        const QString target = localPath(item.fullPath);
        if (underUnlookable(target) || holdsUnlookable(target)) {
            qCInfo(lcSync, "download waits until its place can be looked at %s %s", qUtf8Printable(item.id),
                   qUtf8Printable(item.fullPath));
            ++pass.failedFiles;
            pass.lastDownloadFatal = false;
            return true;
        }
    }
    if (!setLinkAside(item.fullPath)) {
        pass.lastDownloadFatal = true;
        return false;
    }
    SyncItem before;
    bool found = true;
    bool placeholder = false;
    // A new file's row is the one its placeholder went in with this pass,
    // while the placeholder is still the engine's.
    const auto placed = pass.pendingNewFiles.constFind(CaseInsensitiveKey(item.name));
    if (placed != pass.pendingNewFiles.constEnd() && placed->row.id == item.id) {
        if (syncinternal::placeholderUntouched(localPath(item.fullPath), placed->made)) {
            before = placed->row;
            placeholder = true;
        } else {
            const SyncItem row = placed->row;
            pass.pendingNewFiles.erase(placed);
            if (!keepTakenPlaceholder(row)) {
                pass.lastDownloadFatal = true;
                return false;
            }
            found = false;
        }
    } else {
        found = LocalDatabase::instance()->getItemById(diskId, item.id, false, before);
    }
    bool hadRow = found && before.status != StatusTransferring && before.status != StatusDeleted;
    const bool leftTransferring = found && !placeholder && before.status == StatusTransferring;
    // Before any byte comes: a row at "transferring" with an upload's
    // record would make the partial file read as a save cut off going up.
    if (!forgetUploadSent(item.id)) {
        pass.lastDownloadFatal = false;
        return false;
    }
    item.status = StatusTransferring;
    if (found && before.status == StatusTransferring && before.fullPath == item.fullPath
        && before.parentId == item.parentId) {
        // A new file's row went in with its placeholder. While a row says
        // "transferring" nothing reads more of it, and every outcome below
        // writes it anew: one commit a file saved.
        notifyShellPathChanged(localPath(item.fullPath));
    } else if (hadRow && !resume && before.fullPath == item.fullPath
               && DiskEntry(localPath(item.fullPath)).size() > 0) {
        // Fetched beside it, the file stays as it is until the swap: the
        // row goes on describing that one revision, so a kill before the
        // swap leaves a known file, never one to set aside.
        SyncItem shown = before;
        shown.status = StatusTransferring;
        storeItem(shown, StoreSaveShown);
    } else {
        storeItem(item, StoreSaveShown);
    }
    qCInfo(lcSync, "download: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    const QString expected = listedHash.value_or(item.hash);
    pass.proveLeftPrefix = proveLeftPrefix;
    pass.rowLeftTransferring = leftTransferring;
    bool ok = downloadImpl(item, resume, expected);
    if (!ok && pass.downloadTargetTaken) {
        // Written, replaced or linked since the engine left it: the file is
        // the user's and goes aside untouched; the service's file comes down
        // into a placeholder of its own, with its row as before.
        if (!keepTakenPlaceholder(item)) {
            pass.lastDownloadFatal = true;
            return false;
        }
        hadRow = false;
        item.status = StatusTransferring;
        storeItem(item, StoreSaveShown);
        ok = downloadImpl(item, false, expected);
        if (!ok && pass.downloadTargetTaken)
            result.setError(ResultAccessError, localPath(item.fullPath), false);
    }
    emit progress(ProgressEnd, QString(), 0, 0, 0);
    const DiskEntry local(localPath(item.fullPath));
    if (ok) {
        if (item.status == StatusBlocked) {
            qCWarning(lcSync, "file is skipped");
        } else {
            // Pending: the user's save stayed and goes up over what came down.
            if (item.status != StatusUploadPending)
                item.status = StatusSynced;
            item.modified = modifiedUtc(local);
        }
        if (pass.deferRows && item.status == StatusSynced)
            deferRow(item);
        else
            storeDownloadRow(item, StoreSaveShown);
        return true;
    }
    qCWarning(lcSync, "download failed: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    // Not made, written or put in place here: the file shows failed until a
    // download brings it, and the tray names it.
    const bool unwritable = result.code == ResultAccessError && result.path == local.filePath();
    if (unwritable) {
        result.addUnwritableFile(local.filePath());
        pass.unwritable.insert(item.id);
    }
    if (!pathExists(local.filePath())) {
        if (unwritable) {
            // A row of no content: nothing here ever stood for the
            // service's file, so its absence is never taken for a deletion.
            item.hash.clear();
            item.revision.clear();
            item.size = 0;
            item.status = StatusFailed;
            storeDownloadRow(item, StoreSaveShown);
            ++pass.failedFiles;
        } else {
            storeDownloadRow(item, StoreDelete);
        }
    } else if (!pass.downloadWroteData && hadRow) {
        // The file on disk is still the one the row describes.
        if (unwritable) {
            before.status = StatusFailed;
            ++pass.failedFiles;
        }
        storeDownloadRow(before, StoreSaveShown);
    } else {
        ++pass.failedFiles;
        if (!pass.downloadWroteData) {
            item.hash = QString::fromLatin1(sha1OfFile(local.filePath()).toHex());
            // The file is not the start of that revision: never continued.
            item.revision.clear();
        }
        item.size = local.size();
        item.status = StatusFailed;
        item.modified = modifiedUtc(local);
        storeDownloadRow(item, StoreSaveShown);
    }
    return false;
}

bool SyncManager::downloadImpl(SyncItem& item, bool resume, const QString& listedHash)
{
    pass.downloadWroteData = false;
    pass.downloadTargetTaken = false;
    const bool proveLeftPrefix = std::exchange(pass.proveLeftPrefix, false);
    const bool leftTransferring = std::exchange(pass.rowLeftTransferring, false);
    const DiskEntry info(localPath(item.fullPath));
    FileSyncMgr transfer(pass.network);
    connect(this, &SyncManager::needToStop, &transfer, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
    if (stopRequested) {
        qCWarning(lcSync, "downloadImpl failed: stop");
        return false;
    }
    bool exists = false;
    // The file the transfer may write into, as the engine made or last saw
    // it; none (size -1) when the transfer makes it itself.
    FileSystem::Stamp own;
    const auto placed = pass.pendingNewFiles.find(CaseInsensitiveKey(item.name));
    if (placed != pass.pendingNewFiles.end()) {
        own = placed->made;
        pass.pendingNewFiles.erase(placed);
    } else {
        exists = pathExists(info.filePath());
    }
    pass.currentTransferPath = info.filePath();
    pass.currentWritePath = info.filePath();
    connect(&transfer, &FileSyncMgr::downloadProgress, this, &SyncManager::onDownloadProgress);
    // Every block written says "the engine's": a partial file left by a
    // crash is then told apart from a file the user saved.
    transfer.partialStamp = item.modified;
    // What the listing says the file holds: an answer with other data
    // belonged to another request.
    transfer.expectedHash = listedHash;

    pass.lastDownloadFatal = false;
    DownloadMode mode = DownloadNew;
    if (exists && resume)
        mode = DownloadContinued;
    else if (exists && info.size() > 1024 && item.size > 1024)
        mode = DownloadReplacing;
    // A file with content is never written over in place: what the user
    // saved while the data came must not be lost.
    const bool beside = exists && !resume && info.size() > 0;
    FileSystem::Stamp seen;
    if (exists) {
        if (pass.seenPath == info.filePath())
            seen = pass.seenStamp;
        else if (!FileSystem::instance()->stamp(info.filePath(), &seen))
            seen = FileSystem::Stamp();
    }
    pass.seenPath.clear();
    QString temp;
    int transferResult = 0;
    transfer.ownFileOnly = true;
    if (beside) {
        temp = joinPath(info.path(), downloadTempName(item.id));
        // Recorded before it is made, kept until it is gone: wherever its
        // row goes, once it is gone, or with its folder renamed, the
        // temporary is known as ours.
        FileSystem::Identity folderId;
        if (!FileSystem::instance()->identity(info.path(), &folderId))
            folderId = FileSystem::Identity();
        if (!LocalDatabase::instance()->setDownloadTemp(diskId, item.id, item.parentId, folderId.device,
                                                        folderId.inode)) {
            result.setCode(ResultDatabaseError);
            return false;
        }
        transferResult = downloadBeside(item, temp, transfer);
        // Whatever part it holds is continued by the next pass, or goes.
        if (transferResult != TransferResult::Success)
            pass.keptTemporaries.insert(CaseInsensitiveKey(temp));
    } else {
        if (leftTransferring) {
            // The row leaves its replacing state here: what an earlier pass
            // fetched beside the file is of no more use.
            const QString left = joinPath(info.path(), downloadTempName(item.id));
            if (FileSystem::instance()->removeFile(left)) {
                qCInfo(lcSync, "download temporary removed %s", qUtf8Printable(left));
                forgetDownloadTemp(item.id, item.parentId);
            }
        }
        // A file written in more than one block can be left cut off between
        // a block and its stamp: the record tells it as the engine's then.
        // One the transfer makes itself is announced before it is made (no
        // device, no inode: an empty file), so that a kill right after the
        // making leaves nothing to mistake for the user's.
        transfer.ownFile = exists ? seen : own;
        if (item.size > FileSyncMgr::writeBlockBytes) {
            if (transfer.ownFile.size < 0 && !recordDownloadFile(item.id, FileSystem::Identity())) {
                result.setCode(ResultDatabaseError);
                return false;
            }
            transfer.ownFileOpened = [this, id = item.id](const FileSystem::Identity& made) {
                return recordDownloadFile(id, made);
            };
        }
        transferResult = mode == DownloadContinued
                             ? transfer.continueDownload(info.filePath(), item.parentId, item.id, item.revision,
                                                         item.size, item.name)
                             : transfer.download(info.path(), item.parentId, item.id, item.size, item.name);
    }
    // A file written in place (a new or empty one, a continued one) leaves
    // its folder's stamp as it was: the listings read before hold its old
    // size and time, so none is used again.
    pass.listings.clear();
    // A transfer that never opened its file, or never got to read the
    // partial one, left the disk as it was: the row's hash still holds.
    // Beside the file, the file itself is untouched until the swap.
    pass.downloadWroteData =
        !beside && (mode == DownloadContinued ? !transfer.receivedHash.isEmpty() : transfer.fileOpened);
    if (pass.downloadWroteData || (beside && transferResult == TransferResult::Success))
        item.hash = QString::fromLatin1(transfer.receivedHash.toHex());
    qCWarning(lcSync,
              mode == DownloadContinued ? "download continue result = %x, %s, %s, %s"
                                        : "download result = %x, %s, %s, %s",
              transferResult, qUtf8Printable(item.id), qUtf8Printable(info.filePath()), qUtf8Printable(item.hash));

    // Beside the file the taken one is the engine's temporary file: no
    // user's file to keep, the download just fails.
    if (transfer.ownFileTaken && !beside) {
        pass.downloadTargetTaken = true;
        return false;
    }
    if (!mapDownloadResult(transferResult, mode, info.filePath(), item))
        return false;
    if (transferResult != TransferResult::Success)
        return true;
    const DiskEntry done(localPath(item.fullPath));
    if (!pathExists(done.filePath())) {
        qCWarning(lcSync, "download file not exists %s %s", qUtf8Printable(item.id), qUtf8Printable(done.filePath()));
        result.setError(ResultAccessError, done.filePath(), false);
        return false;
    }
    // The revision stays the listing's: the data are that revision's, and an
    // answer's own revision may be another request's.
    if (beside && !putDownloadInPlace(item, info, temp, seen, proveLeftPrefix))
        return false;
    if (item.status != StatusUploadPending)
        result.lists[exists ? SyncResult::FilesModified : SyncResult::FilesAdded].add(done.filePath());
    return true;
}

void SyncManager::deferRow(const SyncItem& item)
{
    setModified();
    if (pass.downloadRecords.remove(item.id) > 0)
        pass.deferredRecordDrops << item.id;
    pass.deferredRows << item;
    if (pass.deferredRows.size() >= deferredRowLimit)
        flushDeferredRows();
}

bool SyncManager::flushDeferredRows()
{
    if (pass.deferredRows.isEmpty())
        return true;
    const QList<SyncItem> rows = std::exchange(pass.deferredRows, {});
    const QStringList drops = std::exchange(pass.deferredRecordDrops, {});
    const bool ok = LocalDatabase::instance()->saveFileItems(diskId, rows, drops);
    if (!ok)
        result.setCode(ResultDatabaseError);
    // The file manager asks the rows for its overlays: only now are they new.
    for (const SyncItem& row : rows)
        notifyShellPathChanged(localPath(row.fullPath));
    return ok;
}

SyncManager::RowDeferral::RowDeferral(SyncManager& manager, bool defer)
    : manager(manager), before(manager.pass.deferRows)
{
    manager.pass.deferRows = defer;
}

SyncManager::RowDeferral::~RowDeferral()
{
    manager.flushDeferredRows();
    manager.pass.deferRows = before;
}

bool SyncManager::keepTakenPlaceholder(const SyncItem& row)
{
    qCInfo(lcSync, "placeholder taken locally %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
    SyncItem gone = row;
    storeItem(gone, StoreDelete);
    QString noHash;
    return resolveConflict(row.fullPath, noHash);
}

void SyncManager::noteSeen(const QString& absolute)
{
    pass.seenPath = absolute;
    if (!FileSystem::instance()->stamp(absolute, &pass.seenStamp))
        pass.seenPath.clear();
}

bool SyncManager::recordDownloadFile(const QString& fileId, const FileSystem::Identity& made)
{
    const auto known = pass.downloadRecords.constFind(fileId);
    if (known != pass.downloadRecords.cend() && *known == made)
        return true;
    if (!LocalDatabase::instance()->setDownloadMade(diskId, fileId, made.device, made.inode))
        return false;
    pass.downloadRecords.insert(fileId, made);
    return true;
}

void SyncManager::forgetDownloadTemp(const QString& fileId, const QString& folderId)
{
    // Left behind, a record whose temporary is gone only names a file no
    // one else gives such a name.
    if (!LocalDatabase::instance()->removeDownloadTemp(diskId, fileId, folderId))
        qCWarning(lcSync, "download temporary record kept %s", qUtf8Printable(fileId));
}

void SyncManager::storeDownloadRow(SyncItem& item, unsigned op)
{
    if (pass.downloadRecords.remove(item.id) == 0) {
        storeItem(item, op);
        return;
    }
    LocalDatabase* db = LocalDatabase::instance();
    if (op == StoreDelete) {
        // The row first: a record without its row decides nothing.
        storeItem(item, op);
        if (!db->removeDownloadMade(diskId, item.id))
            result.setCode(ResultDatabaseError);
        return;
    }
    setModified();
    if (!db->saveFileItems(diskId, {item}, {item.id})) {
        result.setCode(ResultDatabaseError);
        pass.unwrittenRowIds.insert(item.id);
    }
    if (op == StoreSaveShown)
        notifyShellPathChanged(localPath(item.fullPath));
}

int SyncManager::downloadBeside(SyncItem& item, const QString& temp, FileSyncMgr& transfer)
{
    pass.currentWritePath = temp;
    FileSystem* fs = FileSystem::instance();
    FileSystem::Stamp left;
    if (fs->stamp(temp, &left)) {
        // What a broken transfer of this very version left is continued;
        // anything else there is the engine's own leftover and goes.
        const bool continued = left.size > 0 && left.size < item.size && item.modified.isValid()
                               && left.modifiedNs / 1000000 == item.modified.toMSecsSinceEpoch();
        if (continued) {
            qCInfo(lcSync, "download continue beside %s %lld", qUtf8Printable(item.fullPath),
                   static_cast<long long>(left.size));
            transfer.ownFile = left;
            return transfer.continueDownload(temp, item.parentId, item.id, item.revision, item.size, item.name);
        }
        if (!fs->removeFile(temp))
            return TransferResult::LocalFileUnusable;
    }
    transfer.ownFile = FileSystem::Stamp();
    transfer.writeInto = temp;
    return transfer.download(DiskEntry(temp).path(), item.parentId, item.id, item.size, item.name);
}

bool SyncManager::putDownloadInPlace(SyncItem& item, const DiskEntry& info, const QString& temp,
                                     const FileSystem::Stamp& seen, bool proveLeftPrefix)
{
    FileSystem* fs = FileSystem::instance();
    FileSystem::Stamp now;
    if (seen.size >= 0 && fs->stamp(info.filePath(), &now) && now == seen) {
        if (proveLeftPrefix && !fs->isPrefixOf(info.filePath(), temp)) {
            // Written to since the engine's last block: what is there is
            // the user's and stays, under its conflict name, and goes up.
            const QString copy = joinPath(info.path(), freeConflictName(info));
            qCWarning(lcSync, "left-off download written to: %s %s", qUtf8Printable(info.filePath()),
                      qUtf8Printable(copy));
            if (fs->move(info.filePath(), copy) != FileSystem::MoveResult::Moved) {
                result.setError(ResultAccessError, info.filePath(), false);
                return false;
            }
            setModified();
        }
        if (fs->replaceWithOwnFile(temp, info.filePath())) {
            forgetDownloadTemp(item.id, item.parentId);
            return true;
        }
        qCWarning(lcSync, "download not put in place %s", qUtf8Printable(info.filePath()));
        result.setError(ResultAccessError, info.filePath(), false);
        return false;
    }
    // Saved since the pass compared it: the user's file stays, the service's
    // version is kept beside it, and the save goes up over it.
    const QString copy = joinPath(info.path(), freeConflictName(info));
    qCWarning(lcSync, "download kept beside a changed file: %s %s", qUtf8Printable(info.filePath()),
              qUtf8Printable(copy));
    if (fs->move(temp, copy) != FileSystem::MoveResult::Moved) {
        result.setError(ResultAccessError, info.filePath(), false);
        return false;
    }
    forgetDownloadTemp(item.id, item.parentId);
    setModified();
    result.lists[SyncResult::FilesAdded].add(copy);
    item.status = StatusUploadPending;
    return true;
}

bool SyncManager::mapDownloadResult(int transferResult, DownloadMode mode, const QString& path, SyncItem& item)
{
    using namespace TransferResult;
    int code = ResultProtocolError;
    switch (transferResult) {
    case Success:
        return true;
    case ServerCode508:
        item.status = StatusBlocked;
        return true;
    // The file could not be made, written or put in place here: a local
    // problem whatever the mode, never the service's.
    case LocalFileUnusable:
    case OutputOpenFailed:
    case WriteFailed:
    case ReplaceFailed:
        code = ResultAccessError;
        break;
    case ServerCode401:
        if (mode != DownloadReplacing) {
            result.setCode(ResultUnauthorized);
            return false;
        }
        break;
    case ServerCode403:
        pass.lastDownloadFatal = true;
        break;
    case NoFreeSpace:
        code = ResultDiskFull;
        break;
    case ConnectionError:
        code = mode == DownloadContinued ? ResultProtocolError : ResultNetworkError;
        break;
    case ServerCode420:
        break;
    default:
        code = mode == DownloadContinued ? ResultAccessError : ResultProtocolError;
        break;
    }
    result.setError(code, path, false);
    return false;
}
