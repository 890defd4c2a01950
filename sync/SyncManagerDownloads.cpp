#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/FileHashing.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/TransferResult.h"
#include "sync/SyncLog.h"

bool SyncManager::download(SyncItem item, bool resume)
{
    if (!setLinkAside(item.fullPath)) {
        pass.lastDownloadFatal = true;
        return false;
    }
    SyncItem before;
    const bool found = LocalDatabase::instance()->getItemById(diskId, item.id, false, before);
    const bool hadRow = found && before.status != StatusTransferring && before.status != StatusDeleted;
    item.status = StatusTransferring;
    if (found && before.status == StatusTransferring && before.fullPath == item.fullPath
        && before.parentId == item.parentId) {
        // A new file's row went in with its placeholder. While a row says
        // "transferring" nothing reads more of it, and every outcome below
        // writes it anew: one commit a file saved.
        notifyShellPathChanged(localPath(item.fullPath));
    } else {
        storeItem(item, StoreSaveShown);
    }
    qCInfo(lcSync, "download: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    const bool ok = downloadImpl(item, resume);
    emit progress(ProgressEnd, QString(), 0, 0, 0);
    const QFileInfo local(localPath(item.fullPath));
    if (ok) {
        if (item.status == StatusBlocked) {
            qCWarning(lcSync, "file is skipped");
        } else {
            item.status = StatusSynced;
            item.modified = local.lastModified();
        }
        storeItem(item, StoreSaveShown);
        return true;
    }
    qCWarning(lcSync, "download failed: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    if (!fileExists(local)) {
        storeItem(item, StoreDelete);
    } else if (!pass.downloadWroteData && hadRow) {
        // The file on disk is still the one the row describes.
        storeItem(before, StoreSaveShown);
    } else {
        if (!pass.downloadWroteData)
            item.hash = QString::fromLatin1(sha1OfFile(local.filePath()).toHex());
        item.size = local.size();
        item.status = StatusFailed;
        item.modified = local.lastModified();
        storeItem(item, StoreSaveShown);
    }
    return false;
}

bool SyncManager::downloadImpl(SyncItem& item, bool resume)
{
    pass.downloadWroteData = false;
    const QFileInfo info(localPath(item.fullPath));
    FileSyncMgr transfer(pass.network);
    connect(this, &SyncManager::needToStop, &transfer, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
    if (stopRequested) {
        qCWarning(lcSync, "downloadImpl failed: stop");
        return false;
    }
    bool exists = false;
    if (pass.pendingNewFiles.remove(CaseInsensitiveKey(item.name)) == 0)
        exists = fileExists(info);
    pass.currentTransferPath = info.filePath();
    connect(&transfer, &FileSyncMgr::downloadProgress, this, &SyncManager::onDownloadProgress);

    pass.lastDownloadFatal = false;
    DownloadMode mode = DownloadNew;
    if (exists && resume)
        mode = DownloadContinued;
    else if (exists && info.size() > 1024 && item.size > 1024)
        mode = DownloadReplacing;
    const int transferResult = mode == DownloadContinued
                                   ? transfer.continueDownload(info.filePath(), item.parentId, item.id, item.revision,
                                                               item.size, item.name)
                                   : transfer.download(info.path(), item.parentId, item.id, item.size, item.name);
    // A transfer that never opened its file, or never got to read the
    // partial one, left the disk as it was: the row's hash still holds.
    pass.downloadWroteData = mode == DownloadContinued ? !transfer.receivedHash.isEmpty() : transfer.fileOpened;
    if (pass.downloadWroteData)
        item.hash = QString::fromLatin1(transfer.receivedHash.toHex());
    qCWarning(lcSync,
              mode == DownloadContinued ? "download continue result = %x, %s, %s, %s"
                                        : "download result = %x, %s, %s, %s",
              transferResult, qUtf8Printable(item.id), qUtf8Printable(info.filePath()), qUtf8Printable(item.hash));

    if (!mapDownloadResult(transferResult, mode, info.filePath(), item))
        return false;
    if (transferResult != TransferResult::Success)
        return true;
    const QFileInfo done(localPath(item.fullPath));
    if (!fileExists(done)) {
        qCWarning(lcSync, "download file not exists %s %s", qUtf8Printable(item.id), qUtf8Printable(done.filePath()));
        result.setError(ResultAccessError, done.filePath(), false);
        return false;
    }
    if (transfer.revisionId != item.revision) {
        item.revision = transfer.revisionId;
        item.modified = transfer.modifiedTime;
    }
    result.lists[exists ? SyncResult::FilesModified : SyncResult::FilesAdded].add(done.filePath());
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
    case LocalFileUnusable:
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
