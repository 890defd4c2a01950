#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

#include <QCryptographicHash>
#include <QScopedValueRollback>
#include <QSet>
#include <optional>

using namespace syncinternal;

namespace {

// The names in a local folder, each with the kind its listing told; none
// when it is no plain folder. *error gets the errno of a listing that failed
// for another reason than not being there.
std::optional<QHash<CaseInsensitiveKey, FileSystem::Listed>> listedNames(const QString& folder, int* error)
{
    FileSystem* fs = FileSystem::instance();
    const FileSystem::Attributes kind = fs->attributes(folder);
    *error = kind.error;
    if (!kind.directory || kind.link)
        return std::nullopt;
    QList<FileSystem::Listed> listing;
    const int failed = fs->listFolder(folder, &listing);
    if (failed != 0) {
        if (!FileSystem::isGone(failed))
            *error = failed;
        return std::nullopt;
    }
    QHash<CaseInsensitiveKey, FileSystem::Listed> names;
    names.reserve(listing.size());
    for (const FileSystem::Listed& listed : std::as_const(listing))
        names.insert(CaseInsensitiveKey(listed.name), listed);
    return names;
}

QByteArray emptyContentHash()
{
    return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha1);
}

} // namespace

bool SyncManager::syncServerFolder(SyncItem folder)
{
    FileSystem* fs = FileSystem::instance();
    const QString absolute = localPath(folder.fullPath);
    if (underUnlookable(absolute))
        return true;
    FileSystem::Attributes here = fs->attributes(absolute);
    if (here.cannotLook()) {
        // Nothing comes down into what cannot be looked at.
        leaveOutUnlookable(absolute, true, here.error);
        return true;
    }
    // A file where the folder goes: the synced file of its row goes, any
    // other stays beside under a conflict name.
    if (here.exists && !here.directory && !folder.parentId.isEmpty()) {
        QString noHash;
        if (!resolveConflict(folder.fullPath, noHash))
            return false;
        here = fs->attributes(absolute);
    }
    // The walk's volume from here down, from the look just made.
    PassState::WalkVolume entered{absolute, here.device, 0};
    if (!folder.parentId.isEmpty() && here.exists && volumeAwayOnEntry(folder, absolute, here.device, entered))
        return true;
    if (!here.exists) {
        setItemStatus(folder, StatusTransferring);
        if (!fs->makeDirectory(absolute)) {
            qCWarning(lcSync, "failed: mkdir %s", qUtf8Printable(absolute));
            // Refused in a folder that is there: this PC's trouble.
            if (!folder.parentId.isEmpty() && entryThere(DiskEntry(absolute).path()))
                tellUnwritable(absolute, true);
            else
                result.setError(ResultAccessError, absolute, true);
            return false;
        }
        qCInfo(lcSync, "create local folder : %s", qUtf8Printable(absolute));
        result.lists[SyncResult::FoldersAdded].add(absolute);
        // Made here, on the volume of the folder that holds it.
        entered.device = folder.parentId.isEmpty() ? 0 : parentDevice(absolute);
        entered.parentDevice = entered.device;
    }
    const QScopedValueRollback<PassState::WalkVolume> walking(pass.walkVolume, entered);
    if (!folder.parentId.isEmpty() && !noteFolderDevice(folder.id, entered)) {
        // Unnoted, its entries would go unguarded: they wait for a pass
        // that can note it.
        ++pass.failedFiles;
        return true;
    }
    if (!folder.parentId.isEmpty() && !saveShareInfo(folder)) {
        setItemStatus(folder, StatusFailed);
        return false;
    }
    if (folder.shareType != ShareNone)
        pass.inSharedFolder = true;

    pass.pendingNewFiles.clear();
    pass.serverFolderStack.insert(folder.id);
    const int failedBefore = pass.failedFiles;
    const bool ok = syncServerFolderImpl(folder);
    pass.serverFolderStack.remove(folder.id);
    removePendingPlaceholders();

    if (folder.shareType != ShareNone)
        pass.inSharedFolder = false;
    if (!ok) {
        qCWarning(lcSync, "failed server folder: %s", qUtf8Printable(folder.fullPath));
        // What this PC could not write shows failed up to the sync folder.
        if (!(folder.parentId.isEmpty() && (result.code == ResultProtocolError || result.code == ResultAccessError))
            || result.pathUnwritable())
            setItemStatus(folder, StatusFailed);
        return false;
    }
    // A file in here failed, or what it holds was left out (a new folder
    // that cannot be entered, which the service never had): the folder does
    // not say it is synced.
    setItemStatus(folder, pass.failedFiles != failedBefore || holdsUnlookable(absolute) ? StatusFailed : StatusSynced);
    return true;
}

void SyncManager::removePendingPlaceholders()
{
    // A placeholder the user has written to since is theirs now.
    for (auto it = pass.pendingNewFiles.begin(); it != pass.pendingNewFiles.end(); ++it) {
        SyncItem& item = it->row;
        const QString path = localPath(item.fullPath);
        if (placeholderUntouched(path, it->made) && removeFileInSyncFolder(path))
            storeItem(item, StoreDelete);
    }
    pass.pendingNewFiles.clear();
}

bool SyncManager::syncServerFolderImpl(SyncItem& folder)
{
    LocalDatabase* db = LocalDatabase::instance();
    FileSystem* fs = FileSystem::instance();
    const QString folderAbsolute = joinPath(rootPath, folder.fullPath);
    auto stopped = [this] {
        if (!stopRequested)
            return false;
        qCDebug(lcSync, "syncServerFolderImpl failed: stop");
        return true;
    };

    // The listing.
    QMultiHash<CaseInsensitiveKey, SyncItem> entries;
    QString metadataLog;
    if (!listServerFolder(folder, entries, &metadataLog))
        return false;
    metadataLog.prepend(QStringLiteral("%1 entries\n").arg(entries.size()));

    // Entries that are not synchronised. Names are judged before
    // anything is stored.
    QSet<CaseInsensitiveKey> duplicates;
    QList<SyncItem> remaining;
    for (const SyncItem& e : std::as_const(entries)) {
        if (stopped())
            return false;
        SyncItem entry = e;
        const QByteArray id = entry.id.toUtf8();
        const QByteArray path = entry.fullPath.toUtf8();
        const CaseInsensitiveKey key(entry.name);
        // A server file named like the shared-folder marker could pose as one.
        if (!isValidFileName(entry.name) || entry.name.compare(markerName, Qt::CaseInsensitive) == 0) {
            qCWarning(lcSync, "ignore server invalid file name %s %s", id.constData(), path.constData());
            continue;
        }
        // A folder that lists one of its own ancestors would be walked for ever.
        if (entry.isDir && pass.serverFolderStack.contains(entry.id)) {
            qCWarning(lcSync, "ignore server folder loop %s %s", id.constData(), path.constData());
            continue;
        }
        if (duplicates.contains(key) || entries.count(key) > 1) {
            qCInfo(lcSync, "ignore server duplicated file name %s %s", id.constData(), path.constData());
            duplicates.insert(key);
            continue;
        }
        const QString absolute = joinPath(rootPath, entry.fullPath);
        if (entry.status == StatusBlocked) {
            SyncItem row;
            if (!db->getItemById(diskId, entry.id, entry.isDir, row) || row.status != StatusBlocked) {
                qCInfo(lcSync, "ignore copyrighted %s %s", id.constData(), path.constData());
                result.addBlockedFile(absolute);
            }
            storeItem(entry, StoreSave);
            continue;
        }
        if (isPathTooLong(DiskEntry(absolute), entry.isDir)) {
            SyncItem row;
            if (!db->getItemById(diskId, entry.id, entry.isDir, row) || row.status != StatusBlocked) {
                qCInfo(lcSync, "ignore server long file name %s %s", id.constData(), path.constData());
                if (entry.isDir)
                    result.addLongNameFolder(absolute);
                else
                    result.addLongNameFile(absolute);
            }
            entry.status = StatusBlocked;
            storeItem(entry, StoreSave);
            continue;
        }
        remaining << entry;
    }

    // New entries get their placeholders first. One look at the folder tells
    // which new names are surely missing here; only the others need a
    // case-blind look-up of their own. The new files' rows go in one commit
    // before their placeholders: a crash in between leaves rows of files still
    // to download, never a placeholder without its row.
    bool metNew = false;
    bool looked = false;
    LocalListing here;
    QList<SyncItem> newFiles;
    QStringList newFilePaths; // on disk, as found above
    QSet<QString> ownUploads; // new files' uploads of this PC's, met here
    for (SyncItem& entry : remaining) {
        if (stopped())
            return false;
        SyncItem row;
        const bool found = db->getItemById(diskId, entry.id, entry.isDir, row);
        if (found && !row.fullPath.isEmpty() && (row.status != StatusDeleted || movedAway(entry, row)))
            continue;
        metNew = true;
        const QByteArray id = entry.id.toUtf8();
        const QByteArray path = entry.fullPath.toUtf8();
        qCDebug(lcSync, "syncServerFolderImpl: new %s %s", id.constData(), path.constData());
        if (!looked) {
            looked = true;
            here.folder = localPath(folder.fullPath);
            int listError = 0;
            here.names = listedNames(here.folder, &listError);
            if (listError != 0) {
                // What it holds is not known: nothing is placed in it.
                leaveOutUnlookable(here.folder, true, listError);
                return true;
            }
        }
        if (!found && newUploadLanded(entry)) {
            // This PC's own upload, cut off before its row: the file's row
            // now, whatever became of the file here since.
            const DiskEntry local(localPath(entry.fullPath));
            if (!local.isDir()) {
                ownUploads.insert(entry.id);
                if (!takeNewUpload(entry, local))
                    return false;
                continue;
            }
        }
        QString absolute;
        if (here.names && joinPath(folder.fullPath, entry.name) == entry.fullPath
            && !here.names->contains(CaseInsensitiveKey(entry.name))) {
            absolute = joinPath(here.folder, entry.name);
        } else {
            absolute = localPath(entry.fullPath);
            if (entryThere(absolute))
                continue;
        }
        if (!entry.isDir) {
            SyncItem placed = entry;
            placed.hash = QString::fromLatin1(emptyContentHash().toHex());
            placed.size = 0;
            placed.status = StatusTransferring;
            newFiles << placed;
            newFilePaths << absolute;
        } else {
            qCDebug(lcSync, "syncServerFolderImpl: create new folder %s %s", id.constData(), path.constData());
            if (fs->makeDirectory(absolute)) {
                entry.status = StatusTransferring;
                storeItem(entry, StoreSave);
                result.lists[SyncResult::FoldersAdded].add(absolute);
                if (!entry.parentId.isEmpty() && !saveShareInfo(entry))
                    return false;
            }
        }
    }
    if (!newFiles.isEmpty()) {
        setModified();
        if (!db->saveFileItems(diskId, newFiles)) {
            // Without their rows the placeholders would read as the user's.
            result.setCode(ResultDatabaseError);
            newFiles.clear();
        }
    }
    for (qsizetype i = 0; i < newFiles.size(); ++i) {
        SyncItem& placed = newFiles[i];
        const QString& absolute = newFilePaths.at(i);
        qCDebug(lcSync, "syncServerFolderImpl: create new file %s %s", qUtf8Printable(placed.id),
                qUtf8Printable(placed.fullPath));
        FileSystem::Stamp made;
        if (fs->createFileIfMissing(absolute, &made)) {
            pass.pendingNewFiles.insert(CaseInsensitiveKey(placed.name), {placed, made});
        } else if (entryThere(absolute)) {
            // Saved (or linked) there since the listing: the user's, met as
            // any local entry in a new server file's place.
            qCInfo(lcSync, "new server file's place taken locally %s %s", qUtf8Printable(placed.id),
                   qUtf8Printable(placed.fullPath));
            storeItem(placed, StoreDelete);
        }
    }
    if (metNew) {
        if (folder.status == StatusTransferring)
            notifyShellPathChanged(here.folder);
        else
            setItemStatus(folder, StatusTransferring);
    }
    if (stopped())
        return false;

    // The entries already synced are met in the same listing: one that is
    // there as its row spells it needs no look of its own until its
    // content is compared. A listing that fails leaves each its own look.
    if (!looked && !remaining.isEmpty()) {
        here.folder = localPath(folder.fullPath);
        int unused = 0;
        here.names = listedNames(here.folder, &unused);
    }

    // Reconciling, files first: their downloads end before any sub-folder
    // starts afresh. The files' rows are written a batch at a time, and all
    // of them before the sub-folders (and whatever ends this visit) come.
    for (int sweep = 0; sweep < 2; ++sweep) {
        const RowDeferral deferral(*this, sweep == 0);
        for (SyncItem& entry : remaining) {
            if (entry.isDir != (sweep == 1) || (!entry.isDir && ownUploads.contains(entry.id)))
                continue;
            if (stopped())
                return false;
            if (!reconcileServerEntry(folder, entry, metadataLog, here))
                return false;
        }
    }

    // Rows whose entries are gone from the server.
    if (stopped())
        return false;
    LocalDatabase::ItemIndex children;
    if (!db->listChildren(diskId, folder.id, children)) {
        qCWarning(lcSync, "failed: query db folder files path %s", qUtf8Printable(folder.fullPath));
        result.setError(ResultDatabaseError, folderAbsolute, true);
        return false;
    }
    QHash<CaseInsensitiveKey, QString> remainingIds;
    for (const SyncItem& entry : std::as_const(remaining))
        remainingIds.insert(CaseInsensitiveKey(entry.name), entry.id);
    for (SyncItem child : std::as_const(children)) {
        if (child.status == StatusBlocked)
            continue;
        const auto it = remainingIds.constFind(CaseInsensitiveKey(child.name));
        if (it == remainingIds.constEnd()) {
            qCInfo(lcSync, "set server deleted %s %s", qUtf8Printable(child.id), qUtf8Printable(child.fullPath));
            child.status = StatusDeleted;
            storeItem(child, StoreSave);
        } else if (it.value() != child.id && child.status != StatusDeleted) {
            // Deleted there and another item made under its name: its
            // deletion is carried here as any other (the local pass meets
            // both rows), never taken for the user's new item.
            qCInfo(lcSync, "set server deleted(replaced by %s) %s %s", qUtf8Printable(it.value()),
                   qUtf8Printable(child.id), qUtf8Printable(child.fullPath));
            child.status = StatusDeleted;
            storeItem(child, StoreSave);
        }
    }
    return true;
}

bool SyncManager::reconcileServerEntry(SyncItem& folder, SyncItem& entry, QString& metadataLog,
                                       const LocalListing& here)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QByteArray id = entry.id.toUtf8();
    SyncItem row;
    const bool found = db->getItemById(diskId, entry.id, entry.isDir, row);
    // Left out this pass: nothing of it changes on either side. The paths
    // left out compare without regard to case, so the paths as written
    // answer without a look at each entry.
    if (!pass.unlookable.isEmpty()
        && (underUnlookable(joinPath(rootPath, entry.fullPath))
            || (found && underUnlookable(joinPath(rootPath, row.fullPath)))))
        return true;
    const bool tracked = found && row.status != StatusTransferring && row.status != StatusDeleted
                         && row.status != StatusBlocked && !row.fullPath.isEmpty();
    // Met after its old folder, whose visit took its state: a download's
    // record says the file is one still coming, wherever it lies now.
    quint64 device = 0;
    quint64 inode = 0;
    const bool coming = found && !entry.isDir && row.status == StatusDeleted && !row.fullPath.isEmpty()
                        && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0
                        && db->getDownloadMade(diskId, row.id, device, inode);
    const bool moved = found && movedAway(entry, row);
    if (moved || coming)
        row.status = coming ? StatusTransferring : StatusSynced;
    // Left mid-transfer by an earlier pass, the row keeps its state: its
    // file moves with it all the same, and the new place decides the rest.
    const bool carried = found && row.status == StatusTransferring && !row.fullPath.isEmpty();

    if ((tracked || moved || carried) && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0) {
        // Once per folder visit, however many of its entries moved.
        if (!metadataLog.isEmpty()) {
            qCDebug(lcSync, "metadata : %s\n%s", qUtf8Printable(folder.id), qUtf8Printable(metadataLog));
            metadataLog.clear();
        }
        setItemStatus(folder, StatusTransferring);
        qCDebug(lcSync, "syncServerFolderImpl changed path %s %s %s", id.constData(), qUtf8Printable(row.fullPath),
                qUtf8Printable(entry.fullPath));
        const QString oldPath = localPath(row.fullPath);
        const QString newPath = localPath(entry.fullPath);
        const FileSystem::Attributes old = FileSystem::instance()->attributes(oldPath);
        if (old.cannotLook()) {
            leaveOutUnlookable(oldPath, entry.isDir, old.error);
            return true;
        }
        // A pass that moved a file left mid-transfer ended before its row
        // followed: what lies at the new place is still what the row left.
        const bool movedBefore = carried && !entry.isDir && !old.exists && pathExists(newPath)
                                 && downloadLeftOff(row, entry, DiskEntry(newPath)) != LeftOff::None;
        QString noHash;
        if (!movedBefore && !resolveConflict(entry.fullPath, noHash))
            return false;
        // A folder there holding what cannot be looked at stays: the move
        // waits for it.
        if (!pass.unlookable.isEmpty() && holdsUnlookable(newPath))
            return true;
        const bool oldThere = old.exists;
        if (!oldThere && !entry.isDir && (!carried || !entryThere(DiskEntry(oldPath).path()))) {
            // Deleted here (or its folder), moved or renamed there: that
            // deletion never covered the file where it is now, and the move
            // is a change there, so it comes down there. A move here was
            // found before this pass and took the row along.
            qCInfo(lcSync, "server moved file gone here %s %s", id.constData(), qUtf8Printable(entry.fullPath));
            storeItem(row, StoreDelete);
            download(entry, false);
            return !pass.lastDownloadFatal;
        }
        if (oldThere) {
            qCInfo(lcSync, "rename by server: %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(entry.fullPath));
            if (!renameLocal(oldPath, newPath)) {
                if (stopRequested) {
                    qCDebug(lcSync, "syncServerFolderImpl failed: stop");
                } else {
                    qCWarning(lcSync, "failed: rename by server %s to %s", qUtf8Printable(row.fullPath),
                              qUtf8Printable(entry.fullPath));
                    // Where it was, it is not where the service has it.
                    tellUnwritable(oldPath, entry.isDir);
                    setItemStatus(row, StatusFailed);
                    showFailedAbove(row.fullPath);
                }
                return false;
            }
            // One write: the row keyed by its id takes the new place.
            row.parentId = entry.parentId;
            row.name = entry.name;
            row.fullPath = entry.fullPath;
            storeItem(row, StoreSaveTree);
            result.lists[entry.isDir ? SyncResult::FolderRenames : SyncResult::FileRenames].add(oldPath);
            result.lists[entry.isDir ? SyncResult::FolderRenames : SyncResult::FileRenames].add(newPath);
        }
        if (carried) {
            // A file moved already (a pass ended after the rename) or never
            // made: either way its row is what the new place is judged by.
            if (!oldThere && !entry.isDir) {
                row.parentId = entry.parentId;
                row.name = entry.name;
                row.fullPath = entry.fullPath;
                storeItem(row, StoreSave);
            }
            return reconcileUntracked(folder, entry, found, row);
        }
        if (!entry.isDir) {
            qCInfo(lcSync, "sync server renamed file %s %s", id.constData(), qUtf8Printable(entry.fullPath));
            return syncServerFile(folder, entry, row, DiskEntry(localPath(entry.fullPath)));
        }
        qCInfo(lcSync, "sync server renamed folder %s %s", id.constData(), qUtf8Printable(entry.fullPath));
        return syncServerFolder(entry);
    }

    if (tracked) {
        // Listed as the row spells it: the listing's kind answers (a link's
        // or an unknown kind's is looked at), and what is compared later
        // looks then.
        const std::optional<DiskEntry> listed = joinPath(folder.fullPath, entry.name) == entry.fullPath
                                                    ? here.asWritten(entry.name)
                                                    : std::nullopt;
        const DiskEntry info = listed ? *listed : DiskEntry(localPath(entry.fullPath));
        // An entry that is there answers for its folder as well.
        const FileSystem::Attributes facts = listed ? info.kind() : FileSystem::instance()->attributes(info.filePath());
        // A file's link that leads nowhere is weighed with the file's row.
        if (facts.cannotLook() && (row.isDir || !leadsNowhere(facts))) {
            // Neither gone nor another kind: out of reach, left as it is.
            leaveOutUnlookable(info.filePath(), row.isDir, facts.error);
            return true;
        }
        if (!facts.exists) {
            if (!pathExists(info.path())) {
                result.setError(ResultAccessError, info.filePath(), false);
                return false;
            }
            if (!pathExists(info.filePath()))
                return removedLocally(folder, entry, row, false);
        }
        if ((facts.exists ? facts.directory : info.isDir()) != entry.isDir)
            return removedLocally(folder, entry, row, true);
        entry.status = row.status;
        // Listed here under its own id while its row names another folder
        // (one deleted and made again there, say): the row follows its id,
        // so that folder's deletion never takes it.
        if (row.parentId != entry.parentId) {
            qCInfo(lcSync, "listed in another folder %s %s %s", id.constData(), qUtf8Printable(row.parentId),
                   qUtf8Printable(entry.parentId));
            row.parentId = entry.parentId;
            storeItem(row, StoreSave);
        }
        if (!entry.isDir)
            return syncServerFile(folder, entry, row, info);
        return syncServerFolder(entry);
    }
    return reconcileUntracked(folder, entry, found, row);
}

bool SyncManager::reconcileUntracked(SyncItem& folder, SyncItem& entry, bool found, SyncItem& row)
{
    const QByteArray id = entry.id.toUtf8();
    setItemStatus(folder, StatusTransferring);
    if (entry.isDir) {
        qCInfo(lcSync, "sync new server folder %s %s", id.constData(), qUtf8Printable(entry.fullPath));
        return syncServerFolder(entry);
    }
    const DiskEntry local(localPath(entry.fullPath));
    // A link to nothing in a new file's place is an entry in the way, set
    // aside as any other.
    if (local.cannotLook() && !isLinkToNothing(local)) {
        leaveOutUnlookable(local.filePath(), false, local.lookError());
        return true;
    }
    if (!pass.pendingNewFiles.contains(CaseInsensitiveKey(entry.name)) && pathExists(local.filePath())) {
        // Read first, so that whatever ends the row's state takes it along.
        if (found)
            noteDownloadRecord(row);
        QString localHash;
        const ServerContent content =
            keepIfServerContent(entry, entry, local, localHash, "syncServerFolderImpl z: stop hash");
        if (content != ServerContent::Other)
            return content != ServerContent::Unknown;
        const LeftOff left = found ? downloadLeftOff(row, entry, local) : LeftOff::None;
        if (left != LeftOff::None) {
            // A pass ended inside this file's download: what is there is the
            // engine's own data, continued or replaced, never kept as the
            // user's.
            qCInfo(lcSync, "download left off %s %s %lld", id.constData(), qUtf8Printable(entry.fullPath),
                   static_cast<long long>(local.size()));
            downloadLeftOver(entry, row, local, left);
            return !pass.lastDownloadFatal;
        }
        if (found && uploadCutOff(row, entry, local)) {
            // The save goes up as it would have: the service's file is still
            // the one it was made from, so nothing is set aside.
            qCInfo(lcSync, "upload left off %s %s", id.constData(), qUtf8Printable(entry.fullPath));
            row.status = StatusUploadPending;
            storeDownloadRow(row, StoreSaveShown);
            // Only now: pending, the row no longer asks for it.
            return forgetUploadSent(row.id);
        }
        // Cut off after the service took it: its content is this PC's own,
        // and the save since goes up over it.
        if (found && row.status == StatusTransferring && uploadLanded(row, entry))
            return takeLandedUpload(row, entry);
        if (!resolveConflict(entry.fullPath, localHash))
            return false;
    }
    qCInfo(lcSync, "download new server file %s %s", id.constData(), qUtf8Printable(entry.fullPath));
    download(entry, false);
    return !pass.lastDownloadFatal;
}

bool SyncManager::leftByEngine(const SyncItem& row, const DiskEntry& local)
{
    // Every block a download writes leaves the time its row holds; a save
    // by anyone else leaves another.
    return row.status == StatusTransferring && row.modified.isValid()
           && modifiedUtc(local).toMSecsSinceEpoch() == row.modified.toMSecsSinceEpoch();
}

void SyncManager::noteDownloadRecord(const SyncItem& row)
{
    if (row.status != StatusTransferring || pass.downloadRecords.contains(row.id))
        return;
    quint64 device = 0;
    quint64 inode = 0;
    if (LocalDatabase::instance()->getDownloadMade(diskId, row.id, device, inode))
        pass.downloadRecords.insert(row.id, {device, inode});
}

SyncManager::LeftOff SyncManager::downloadLeftOff(const SyncItem& row, const SyncItem& entry, const DiskEntry& local)
{
    if (row.status != StatusTransferring)
        return LeftOff::None;
    noteDownloadRecord(row);
    FileSystem* fs = FileSystem::instance();
    FileSystem::Stamp now;
    // A save cut off going up leaves its record: the file is the user's.
    const auto uploadSent = [&] {
        QString sentHash;
        QString builtOn;
        return LocalDatabase::instance()->getUploadSent(diskId, row.id, sentHash, builtOn);
    };
    if (local.size() == 0) {
        // A transfer killed before its first write: nothing in it is
        // anyone's, unless the user gave it a name of their own or saved it
        // empty.
        return fs->stamp(local.filePath(), &now) && now.links == 1 && !uploadSent() ? LeftOff::Empty
                                                                                    : LeftOff::None;
    }
    const auto recorded = pass.downloadRecords.constFind(row.id);
    if (recorded == pass.downloadRecords.cend()) {
        // Written in one block, or fetched beside it: the engine's last
        // stamp is all there is to go by.
        return leftByEngine(row, local) ? LeftOff::Stamped : LeftOff::None;
    }
    // The very file the download made or opened, with no other name and no
    // more data than the revision it was cut from has; a save by rename or
    // a new file at the name is another file. Recorded before it was made,
    // it is the empty file the transfer had just made, so any data in it
    // are another's.
    const bool sameRevision = !row.revision.isEmpty() && row.revision == entry.revision;
    // A new file's placeholder row holds no size of its revision.
    const qint64 cutFrom = sameRevision ? entry.size : row.size;
    if (!fs->stamp(local.filePath(), &now) || *recorded == FileSystem::Identity() || now.links != 1
        || (cutFrom > 0 && now.size > cutFrom))
        return LeftOff::None;
    if (uploadSent())
        return LeftOff::None;
    const bool stamped = row.modified.isValid() && now.modifiedNs / 1000000 == row.modified.toMSecsSinceEpoch();
    if (!(now.id == *recorded)) {
        // Another inode on the same volume is another file, unless the
        // volume numbers its files afresh at each mount; another device is
        // the volume come back under another number. Then the stamp decides,
        // as it did before there were records.
        if (now.id.device == recorded->device && fs->keepsFileIds(local.filePath()))
            return LeftOff::None;
        return stamped ? LeftOff::Stamped : LeftOff::None;
    }
    if (stamped)
        return LeftOff::Stamped;
    // Written to since its last stamp, maybe by the user: only the start of
    // the same revision proves it the engine's; of another there is nothing
    // to hold it against, so it is kept as the user's.
    return sameRevision ? LeftOff::Unstamped : LeftOff::None;
}

bool SyncManager::downloadLeftOver(SyncItem& entry, const SyncItem& row, const DiskEntry& local, LeftOff left)
{
    // Stamped, the engine's last block is the last write: the rest of the
    // same revision follows it. Unstamped (always of the same revision),
    // only the start of what comes down proves it the engine's. Empty, it
    // is fetched again in place.
    const bool sameRevision = !row.revision.isEmpty() && row.revision == entry.revision;
    const bool resume = left == LeftOff::Stamped && sameRevision && local.size() < entry.size;
    pass.proveLeftPrefix = left == LeftOff::Unstamped;
    return download(entry, resume);
}

bool SyncManager::uploadCutOff(const SyncItem& row, const SyncItem& entry, const DiskEntry& local) const
{
    if (!(row.status == StatusTransferring && !leftByEngine(row, local)
          && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) == 0 && !entry.revision.isEmpty()
          && entry.revision == row.revision && entry.hash.size() == 40
          && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0))
        return false;
    // A block written but not yet stamped looks like a save; only the
    // record an upload writes before its request tells the two apart.
    QString sentHash;
    QString builtOn;
    return LocalDatabase::instance()->getUploadSent(diskId, row.id, sentHash, builtOn) && builtOn == row.revision;
}

SyncManager::ServerContent SyncManager::keepIfServerContent(SyncItem& row, const SyncItem& entry,
                                                            const DiskEntry& local, QString& hash,
                                                            const char* stopLog)
{
    if (entry.hash.size() != 40 || local.size() != entry.size)
        return ServerContent::Other;
    if (hash.isEmpty() && !hashOrStop(local.filePath(), hash, stopLog))
        return unreadableUnlessStopped(local.filePath()) ? ServerContent::LeftOut : ServerContent::Unknown;
    if (hash.compare(entry.hash, Qt::CaseInsensitive) != 0)
        return ServerContent::Other;
    qCDebug(lcSync, "syncServerFolderImpl: merge file %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
            qUtf8Printable(hash));
    row.hash = entry.hash;
    row.revision = entry.revision;
    row.size = entry.size;
    row.status = StatusSynced;
    row.modified = modifiedUtc(local);
    storeDownloadRow(row, StoreSaveShown);
    return ServerContent::Same;
}

bool SyncManager::movedAway(const SyncItem& entry, const SyncItem& row) const
{
    return row.status == StatusDeleted && !row.fullPath.isEmpty()
           && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0
           && entryThere(localPath(row.fullPath));
}

bool SyncManager::removedLocally(SyncItem& folder, SyncItem& entry, const SyncItem& row, bool otherKind)
{
    // What the pass could not look at is never taken for deleted here.
    if (!pass.unlookable.isEmpty()
        && (underUnlookable(joinPath(rootPath, entry.fullPath)) || underUnlookable(joinPath(rootPath, row.fullPath)))) {
        qCWarning(lcSync, "removedLocally: left out, kept %s", qUtf8Printable(entry.fullPath));
        return true;
    }
    // With the shared folders not reconciled the item may be a share seen in
    // the wrong place: it stays on the server until a later pass.
    if (pass.sharedFoldersFailed && (entry.isDir || sameServerContent(entry, row))) {
        qCDebug(lcSync, "removedLocally: shared folders not reconciled %s", qUtf8Printable(entry.fullPath));
        return true;
    }
    setItemStatus(folder, StatusTransferring);
    const QByteArray id = entry.id.toUtf8();
    const QByteArray path = entry.fullPath.toUtf8();
    if (entry.isDir) {
        if (otherKind)
            qCInfo(lcSync, "delete server folder(file exists): %s %s", id.constData(), path.constData());
        else
            qCWarning(lcSync, "delete server folder(not exists): %s %s", id.constData(), path.constData());
        bool restored = false;
        if (!deleteServerFolder(entry, &restored))
            return false;
        if (!restored)
            storeItem(entry, StoreDelete);
        return true;
    }
    if (!sameServerContent(entry, row) || contentNeverArrived(row)) {
        // Changed elsewhere since this PC saw it, or it never wholly came
        // down (the empty placeholder of a failed download went): the
        // service's file comes (back), it is never deleted there.
        if (contentNeverArrived(row))
            qCInfo(lcSync, "download again(never arrived) %s %s", id.constData(), path.constData());
        else
            qCInfo(lcSync, "server file changed since local delete %s %s", id.constData(), path.constData());
        SyncItem old = row;
        storeItem(old, StoreDelete);
        if (otherKind) {
            QString noHash;
            if (!resolveConflict(entry.fullPath, noHash))
                return false;
        }
        download(entry, false);
        return !pass.lastDownloadFatal;
    }
    if (otherKind)
        qCInfo(lcSync, "delete server file(folder exists): %s %s", id.constData(), path.constData());
    else
        qCWarning(lcSync, "delete server file(not exists): %s %s", id.constData(), path.constData());
    if (!deleteServerFile(entry))
        return false;
    storeItem(entry, StoreDelete);
    return true;
}

bool SyncManager::syncServerFile(SyncItem& folder, SyncItem& entry, SyncItem row, const DiskEntry& local)
{
    if ((row.status == StatusSynced || row.status == StatusUploadPending) && entry.size == row.size) {
        if (entry.hash.size() == 40 && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
            if (entry.revision != row.revision) {
                row.revision = entry.revision;
                storeItem(row, StoreSave);
            }
            return true;
        }
        if (entry.hash.size() != 40 && entry.revision == row.revision)
            return true;
    }
    setItemStatus(folder, StatusTransferring);
    const QByteArray id = entry.id.toUtf8();
    qCDebug(lcSync, "syncServerFile: download file %s %s %s", id.constData(), qUtf8Printable(entry.fullPath),
            qUtf8Printable(row.hash));
    QString localHash;
    bool changedHere = false;
    if (local.cannotLook()) {
        // Changed here or not, nobody can tell: it waits, as it is. A link
        // that leads nowhere keeps its place, and nothing goes through it.
        if (leadsNowhere(local))
            passOverDeadLink(local, true);
        else
            leaveOutUnlookable(local.filePath(), false, local.lookError());
        return true;
    }
    if (!pathExists(local.filePath())) {
        // Nothing lies there to keep or compare.
    } else if (local.size() == row.size) {
        noteSeen(local.filePath());
        localHash = hasher.hashHex(local.filePath(), -1, 5);
        if (localHash.isEmpty()) {
            qCDebug(lcSync, "syncServerFile failed: stop hash");
            return unreadableUnlessStopped(local.filePath());
        }
        qCDebug(lcSync, "syncServerFile: download file(local) %s %s %s %s", id.constData(),
                qUtf8Printable(entry.fullPath), qUtf8Printable(row.hash), qUtf8Printable(localHash));
        changedHere = localHash.compare(row.hash, Qt::CaseInsensitive) != 0;
    } else {
        changedHere = true;
    }
    if (changedHere) {
        // Changed since the row, yet maybe to what the service holds: an
        // upload the service stored without answering, say.
        const ServerContent content =
            keepIfServerContent(row, entry, local, localHash, "syncServerFile failed: stop hash");
        if (content != ServerContent::Other)
            return content != ServerContent::Unknown;
        // Or the service holds an upload of this PC's that got no answer:
        // the save since goes up over it.
        if (uploadLanded(row, entry))
            return takeLandedUpload(row, entry);
        if (!resolveConflict(entry.fullPath, localHash))
            return false;
    }
    const QString listedHash = entry.hash;
    entry.hash = row.hash;
    const bool resume = entry.revision == row.revision && entry.size > row.size;
    download(entry, resume, listedHash);
    return !pass.lastDownloadFatal;
}
