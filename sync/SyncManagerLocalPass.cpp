#include "sync/SyncManager.h"

#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"
#include "sync/UploadReport.h"

#include <QScopedValueRollback>
#include <algorithm>
#include <optional>
#include <cerrno>

using namespace syncinternal;

bool SyncManager::syncLocalFolder(SyncItem& folder)
{
    const QString absolute = joinPath(rootPath, folder.fullPath);
    const QByteArray path = folder.fullPath.toUtf8();
    if (folder.id.isEmpty() || folder.status == StatusDeleted) {
        setItemStatus(folder, StatusTransferring);
        QVariantMap reply;
        if (protocol.fileOpsCreateFolder(folder.parentId, folder.name, reply)) {
            folder = SyncItem(reply.value(QStringLiteral("folder")).toMap(), folder.fullPath);
            if (folder.id.isEmpty()) {
                qCWarning(lcSync, "failed: create server folder result %s", path.constData());
                result.setError(ResultProtocolError, absolute, true);
                return false;
            }
            qCInfo(lcSync, "create server folder: %s %s", qUtf8Printable(folder.id), path.constData());
        } else if (protocol.lastHttpStatus == 411) {
            qCInfo(lcSync, "ignore local %s", path.constData());
            folder.status = StatusBlocked;
            storeItem(folder, StoreSave);
            return true;
        } else {
            qCWarning(lcSync, "failed: create server folder %s", path.constData());
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
    }

    std::optional<QScopedValueRollback<PassState::WalkVolume>> atRoot;
    if (folder.parentId.isEmpty()) {
        atRoot.emplace(pass.walkVolume);
        const QString here = localPath(folder.fullPath);
        pass.walkVolume = {here, FileSystem::instance()->attributes(here).device, 0};
    } else if (!noteFolderDevice(folder.id, pass.walkVolume)) {
        // Unnoted, its entries would go unguarded: they wait for a pass
        // that can note it.
        ++pass.failedFiles;
        return true;
    }
    const int failedBefore = pass.failedFiles;
    if (syncLocalFolderImpl(folder)) {
        // A file in here is still failed: the folder does not say it is synced.
        setItemStatus(folder, pass.failedFiles != failedBefore ? StatusFailed : StatusSynced);
        return true;
    }
    qCWarning(lcSync, "failed(local): %s", path.constData());
    if (!(folder.parentId.isEmpty() && (result.code == ResultProtocolError || result.code == ResultAccessError)))
        setItemStatus(folder, StatusFailed);
    return false;
}

bool SyncManager::syncLocalFolderImpl(SyncItem& folder)
{
    // The whole listing first: what the visit itself creates here is not
    // met again.
    QList<DiskEntry> candidates;
    QList<DiskEntry> unreachable; // looks that failed: the rows tell what they were
    QStringList temporaries; // the engine's, beside files being replaced
    const QString here = localPath(folder.fullPath);
    {
        for (const QString& name : FileSystem::instance()->undecodableNames(here))
            reportSkippedLocal(joinPath(here, name), "name not in the file name encoding");
        int listError = 0;
        const QList<DiskEntry> listing = listFolder(here, &listError);
        if (listError != 0) {
            // Nothing is known of what it holds: none of it went.
            leaveOutUnlookable(here, true, listError);
            return true;
        }
        for (const DiskEntry& entry : listing) {
            if (stopRequested) {
                qCDebug(lcSync, "syncLocalFolderImpl failed: stop");
                return false;
            }
            const FileSystem::Attributes facts = listedFacts(entry);
            if (facts.cannotLook()) {
                if (!isIgnoredName(entry.fileName(), facts.directory))
                    unreachable << entry;
                continue;
            }
            if ((facts.link && checkSymbolicLink(entry)) || (!facts.exists && !pathExists(entry.filePath()))
                || isOtherKind(facts))
                continue;
            const bool dir = facts.directory;
            // Sizes and times as they are now: what was told is told again
            // once they change.
            if (isIgnoredName(entry.fileName(), dir)) {
                if (!isValidFileName(entry.fileName()))
                    reportLeftOutLocal(DiskEntry(entry.filePath()), dir, LeftOut::RefusedName);
                else if (!dir && isDownloadTempName(entry.fileName()))
                    temporaries << entry.fileName();
                continue;
            }
            if (isPathTooLong(entry, dir)) {
                reportLeftOutLocal(DiskEntry(entry.filePath()), dir, LeftOut::LongPath);
                continue;
            }
            candidates << entry;
        }
    }
    if (stopRequested) {
        qCWarning(lcSync, "syncLocalFolderImpl failed: stop");
        return false;
    }

    UploadReport report(&protocol);
    report.folderId = folder.id;
    const FolderRows rows = readFolderRows(folder.id);
    if (!temporaries.isEmpty())
        dropStaleTemporaries(folder, rows, temporaries);
    // An entry that cannot be looked at is left out; a link to nothing
    // that never was synced stays the refused link it always was.
    const auto leaveOut = [&](const DiskEntry& entry) {
        const QString relative = joinPath(folder.fullPath, entry.fileName());
        SyncItem row;
        const bool folderRow = rowByPath(rows, relative, true, row);
        const bool fileRow = !folderRow && rowByPath(rows, relative, false, row);
        if (!folderRow && !fileRow && isLinkToNothing(entry)) {
            checkSymbolicLink(entry);
            return;
        }
        // A synced file's link whose target went: no deletion, and nothing
        // out of reach.
        if (fileRow && leadsNowhere(entry)) {
            passOverDeadLink(entry, false);
            return;
        }
        const bool dir = folderRow || (!fileRow && entry.listedKind() == FileSystem::Listed::Kind::Directory);
        leaveOutUnlookable(entry.filePath(), dir, entry.lookError());
    };
    for (const DiskEntry& entry : std::as_const(unreachable))
        leaveOut(entry);
    for (const DiskEntry& listed : std::as_const(candidates)) {
        if (stopRequested) {
            qCDebug(lcSync, "syncLocalFolderImpl failed: stop");
            return false;
        }
        // Sizes and times as they are now, not as they were listed: one look
        // gives them all for an entry that is there (a link's target's).
        const DiskEntry entry(listed.filePath());
        if (entry.cannotLook()) {
            leaveOut(entry);
            continue;
        }
        // Left out earlier this pass: nothing of it goes up, and its folders
        // still fail.
        if (!pass.unlookable.isEmpty() && underUnlookable(entry.filePath())) {
            ++pass.failedFiles;
            continue;
        }
        if (!entry.exists())
            continue;
        const bool dir = entry.isDir();
        if (!dir && (quint64(entry.size()) >> 32) != 0) {
            reportLeftOutLocal(entry, dir, LeftOut::Large);
            continue;
        }
        const QString relative = joinPath(folder.fullPath, entry.fileName());
        if (!rows.replaced.isEmpty() && rows.replaced.contains(CaseInsensitiveKey(relative))) {
            bool carried = false;
            if (!carryReplacedRows(folder, rows, entry, dir, carried))
                return false;
            if (!carried)
                continue;
        }
        SyncItem row;
        const bool known = rowByPath(rows, relative, dir, row);
        SyncItem replaced;
        if (!known && rowByPath(rows, relative, !dir, replaced) && replaced.status == StatusSynced) {
            // The service still has the old kind under this name: creating
            // the new one first would only be refused.
            if (pass.sharedFoldersFailed)
                continue;
            if (!carryReplacedKind(folder, replaced))
                return false;
            const FileSystem::Attributes now = FileSystem::instance()->attributes(entry.filePath());
            if (!now.exists || now.cannotLook() || now.directory != dir)
                continue;
        }
        const bool ok = known ? syncKnownLocalEntry(folder, entry, row, report)
                              : syncNewLocalEntry(folder, entry, relative, report);
        if (!ok)
            return false;
    }

    if (uploadsSinceNoti > 0) {
        QVariantMap unused;
        protocol.notiCall(folder.id, unused);
        uploadsSinceNoti = 0;
    }
    if (stopRequested) {
        qCWarning(lcSync, "syncLocalFolderImpl failed: stop");
        return false;
    }
    return syncVanishedEntries(folder, rows);
}

SyncManager::FolderRows SyncManager::readFolderRows(const QString& folderId)
{
    FolderRows rows;
    if (folderId.isEmpty())
        return rows;
    LocalDatabase* db = LocalDatabase::instance();
    QList<SyncItem> files;
    QList<SyncItem> folders;
    rows.asOf = db->changeCount();
    if (!db->listFolderRows(diskId, folderId, files, folders))
        return rows;
    // A write between the count and the read makes the rows old at once.
    rows.read = true;
    auto index = [](const QList<SyncItem>& list, QHash<CaseInsensitiveKey, SyncItem>& byPath) {
        byPath.reserve(list.size());
        for (const SyncItem& item : list) {
            const CaseInsensitiveKey key(item.fullPath);
            if (!byPath.contains(key)) // the first of a path is the one a look-up takes
                byPath.insert(key, item);
        }
    };
    index(files, rows.files);
    index(folders, rows.folders);
    rows.rows = files + folders;
    // A row deleted there whose path a live row of another id holds: the
    // service made another item at that path since.
    const auto deleted = [](const SyncItem& row) { return !row.id.isEmpty() && row.status == StatusDeleted; };
    if (std::any_of(rows.rows.cbegin(), rows.rows.cend(), deleted)) {
        QHash<CaseInsensitiveKey, QString> liveFiles;
        QHash<CaseInsensitiveKey, QString> liveFolders;
        for (const SyncItem& row : std::as_const(rows.rows)) {
            if (!row.id.isEmpty() && row.status != StatusDeleted)
                (row.isDir ? liveFolders : liveFiles).insert(CaseInsensitiveKey(row.fullPath), row.id);
        }
        for (const SyncItem& row : std::as_const(rows.rows)) {
            const CaseInsensitiveKey path(row.fullPath);
            const QHash<CaseInsensitiveKey, QString>& live = row.isDir ? liveFolders : liveFiles;
            const auto holder = live.constFind(path);
            if (deleted(row) && holder != live.cend() && *holder != row.id)
                rows.replaced.insert(path, {row, *holder});
        }
    }
    return rows;
}

bool SyncManager::carryReplacedRows(SyncItem& folder, const FolderRows& rows, const DiskEntry& entry, bool dir,
                                    bool& carried)
{
    carried = true;
    const QString relative = joinPath(folder.fullPath, entry.fileName());
    LocalDatabase* db = LocalDatabase::instance();
    const auto replaced = rows.replaced.equal_range(CaseInsensitiveKey(relative));
    for (auto it = replaced.first; it != replaced.second; ++it) {
        const SyncItem& row = it->first;
        if (row.isDir != dir)
            continue;
        SyncItem live;
        live.id = it->second;
        live.isDir = dir;
        live.fullPath = relative;
        qCInfo(lcSync, "replaced there by %s: %s %s", qUtf8Printable(live.id), qUtf8Printable(row.id),
               qUtf8Printable(row.fullPath));
        // A file's path is the live row's now: nothing of the old one is
        // deleted here. A folder's deletion goes as any other, but for what
        // the live folder holds.
        if (dir) {
            setItemStatus(folder, StatusTransferring);
            bool kept = false;
            if (!deleteLocalFolder(row, &kept, &live)) {
                qCWarning(lcSync, "failed: remove local folder %s", qUtf8Printable(entry.filePath()));
                result.setError(ResultAccessError, entry.filePath(), false);
                return false;
            }
            // Unkept, they would go with the old folder's rows, and what
            // they name would come back as new.
            if (!keepRowsLeftOut(row, live.id)) {
                result.setCode(ResultDatabaseError);
                carried = false;
                continue;
            }
        }
        // Left, the old rows would answer for the live folder's paths.
        if (!db->deleteItem(diskId, row.id, row.isDir)) {
            result.setCode(ResultDatabaseError);
            carried = false;
        }
    }
    return true;
}

void SyncManager::dropStaleTemporaries(const SyncItem& folder, const FolderRows& rows, const QStringList& names)
{
    // Without the rows nothing tells which are still of use.
    if (!rows.read)
        return;
    // Only the name the engine gives a row of this folder, or one it
    // recorded making here, is its own: any other file of that shape is a
    // user's, never on the service, and stays.
    QSet<QString> stale;
    QSet<QString> replacing;
    for (const SyncItem& row : rows.rows) {
        if (!row.isDir && !row.id.isEmpty())
            (row.status == StatusTransferring ? replacing : stale).insert(downloadTempName(row.id));
    }
    // Made in this folder, under this id or, where the volume keeps its
    // numbers, under any name it had then.
    FileSystem* fs = FileSystem::instance();
    const QString folderPath = localPath(folder.fullPath);
    FileSystem::Identity here;
    if (!fs->keepsFileIds(folderPath) || !fs->identity(folderPath, &here))
        here = FileSystem::Identity();
    QList<std::pair<QString, QString>> made;
    if (!LocalDatabase::instance()->downloadTempsIn(diskId, folder.id, here.device, here.inode, made))
        made.clear();
    QHash<QString, std::pair<QString, QString>> madeHere; // by name
    for (const auto& record : std::as_const(made))
        madeHere.insert(downloadTempName(record.first), record);
    for (const QString& name : names) {
        const QString path = joinPath(folderPath, name);
        const auto record = madeHere.constFind(name);
        const bool recorded = record != madeHere.cend();
        if ((!stale.contains(name) && !recorded) || replacing.contains(name)
            || pass.keptTemporaries.contains(CaseInsensitiveKey(path)))
            continue;
        if (!fs->removeFile(path))
            continue;
        qCInfo(lcSync, "download temporary removed %s", qUtf8Printable(path));
        if (recorded)
            forgetDownloadTemp(record->first, record->second);
    }
}

bool SyncManager::rowByPath(const FolderRows& rows, const QString& relative, bool isDir, SyncItem& row)
{
    LocalDatabase* db = LocalDatabase::instance();
    if (rows.read && db->changeCount() == rows.asOf) {
        const QHash<CaseInsensitiveKey, SyncItem>& kind = isDir ? rows.folders : rows.files;
        const auto found = kind.constFind(CaseInsensitiveKey(relative));
        if (found != kind.cend()) {
            if (found->id.isEmpty())
                return false;
            row = *found;
            row.fullPath = relative; // the caller's spelling, as a look-up gives it
            return true;
        }
        // A row filed under another folder may still carry this path.
    }
    return db->getItemByPath(diskId, relative, isDir, row);
}

void SyncManager::reportSkippedLocal(const QString& path, const char* why)
{
    if (pass.reportedSkips.contains(path))
        return;
    pass.reportedSkips.insert(path);
    qCWarning(lcSync, "skip local (%s): %s", why, qUtf8Printable(path));
}

void SyncManager::reportLeftOutLocal(const DiskEntry& entry, bool isDir, LeftOut why, int error)
{
    const QString path = entry.filePath();
    if (why == LeftOut::RefusedName && !isDir)
        pass.refusedFiles << entry;
    // What is inside a folder is not walked: a folder is told again only
    // under a new name, a file also once it is saved.
    const std::pair<qint64, QDateTime> changed =
        isDir ? std::pair<qint64, QDateTime>() : std::pair(entry.size(), modifiedUtc(entry));
    pass.leftOutSeen.insert(path, changed);
    const auto told = leftOutTold.constFind(path);
    const bool fresh = told == leftOutTold.constEnd() || *told != changed;
    // Every pass names it while it stays out: the pass fails for it.
    if (why == LeftOut::Unreadable)
        result.addUnreadableFile(path, fresh);
    else if (why == LeftOut::UnreadableFolder)
        result.addUnreadableFolder(path, fresh);
    if (!fresh)
        return;
    leftOutTold.insert(path, changed);
    switch (why) {
    case LeftOut::RefusedName:
        reportSkippedLocal(path, "name not allowed");
        if (isDir)
            result.addRefusedNameFolder(path);
        else
            result.addRefusedNameFile(path);
        break;
    case LeftOut::Large:
        reportSkippedLocal(path, "4 GiB or more");
        result.addLargeFile(path);
        break;
    case LeftOut::LongPath:
        reportSkippedLocal(path, "path too long");
        if (isDir)
            result.addLongNameFolder(path);
        else
            result.addLongNameFile(path);
        break;
    case LeftOut::Unreadable:
    case LeftOut::UnreadableFolder:
        if (error != 0 && !pass.reportedSkips.contains(path)) {
            pass.reportedSkips.insert(path);
            qCWarning(lcSync, "cannot look (%s): %s", qUtf8Printable(qt_error_string(error)), qUtf8Printable(path));
        } else {
            reportSkippedLocal(path, "cannot be read");
        }
        break;
    }
}

void SyncManager::leaveOutUnreadable(const DiskEntry& entry)
{
    // Its folders do not say synced while it waits; nothing of it changes
    // on the service meanwhile.
    ++pass.failedFiles;
    markUnlookable(entry.filePath(), EACCES);
    reportLeftOutLocal(entry, false, LeftOut::Unreadable);
}

bool SyncManager::unreadableUnlessStopped(const QString& absolute)
{
    if (stopRequested)
        return false;
    const FileSystem::Attributes facts = FileSystem::instance()->attributes(absolute);
    leaveOutUnlookable(absolute, facts.directory, facts.error != 0 ? facts.error : EIO);
    return true;
}

FileSystem::Use SyncManager::useBeforeContentCheck(const DiskEntry& entry)
{
    const FileSystem::Use use = FileSystem::instance()->use(entry.filePath());
    if (use == FileSystem::Use::Unreadable)
        leaveOutUnreadable(entry);
    return use;
}

void SyncManager::tellRefusedRename(const SyncItem& row)
{
    const QString old = localPath(row.fullPath);
    const QString folder = DiskEntry(old).path();
    for (const DiskEntry& refused : std::as_const(pass.refusedFiles)) {
        if (refused.path() != folder || refused.size() != row.size)
            continue;
        // A stop leaves the hash empty: nothing is told then.
        const QString hash = hasher.hashHex(refused.filePath(), -1, 5);
        if (!hash.isEmpty() && hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
            qCWarning(lcSync, "renamed to a refused name, gone from the service: %s %s", qUtf8Printable(old),
                      qUtf8Printable(refused.filePath()));
            result.addRefusedRename(old);
            return;
        }
    }
}

bool SyncManager::syncNewLocalEntry(SyncItem& folder, const DiskEntry& entry, const QString& relative,
                                    UploadReport& report)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QString absolute = entry.filePath();
    SyncItem ignored;
    if (db->getIgnored(diskId, folder.id, entry.fileName(), ignored)) {
        if (entry.size() == ignored.size && modifiedUtc(entry) == ignored.modified)
            return true;
        db->removeIgnored(diskId, ignored.parentId, ignored.name);
    }
    setItemStatus(folder, StatusTransferring);

    if (entry.isDir()) {
        // A share the reconciliation could not place would go up as a copy
        // of itself and make the next reconciliation collide with it.
        if (pass.sharedFoldersFailed && !readShareInfo(absolute).isEmpty()) {
            qCWarning(lcSync, "skip unreconciled share folder %s", qUtf8Printable(relative));
            return true;
        }
        qCInfo(lcSync, "sync new local folder %s", qUtf8Printable(relative));
        SyncItem item(entry.fileName(), true, QString(), QString(), folder.id, 0, 0, QString(), StatusTransferring,
                      QDateTime::currentDateTime(), QString(), relative);
        return syncLocalSubfolder(item, entry);
    }

    // Only content the disk already holds somewhere can stand in for an
    // upload, and only a size some row has can be such content.
    QString hash;
    const qint64 size = entry.size();
    if (size > 0 && db->hasFileOfSize(diskId, quint64(size))) {
        const FileSystem::Use use = useBeforeContentCheck(entry);
        if (use == FileSystem::Use::Unreadable)
            return true;
        if (use != FileSystem::Use::Free) {
            qCWarning(lcSync, "failed: access to open new %s", qUtf8Printable(absolute));
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
            return false;
        LocalDatabase::ItemIndex found;
        // While the shared folders are not reconciled a match may be a share
        // seen in the wrong place: the file goes up as new instead.
        if (!pass.sharedFoldersFailed && db->findFilesByHash(diskId, hash, quint64(size), found) && !found.isEmpty()) {
            qCInfo(lcSync, "found file %s", qUtf8Printable(relative));
            if (applyLocalMove(entry, relative, folder.fullPath, found))
                return true;
            if (result.code == ResultQuotaExceeded
                || (result.code == ResultProtocolError && protocol.lastHttpStatus == 421))
                return false;
        }
    }
    if (pass.newUploadNotTaken) {
        qCWarning(lcSync, "upload record not taken, not sent: %s", qUtf8Printable(relative));
        result.setCode(ResultDatabaseError);
        return true;
    }
    qCInfo(lcSync, "upload file(new) %s", qUtf8Printable(relative));
    SyncItem item(entry.fileName(), false, QString(), QString(), folder.id, size, 0, QString(), StatusTransferring,
                  modifiedUtc(entry), QString(), relative);
    return uploadLocalChange(folder, item, hash, report);
}

bool SyncManager::syncKnownLocalEntry(SyncItem& folder, const DiskEntry& entry, SyncItem& row, UploadReport& report)
{
    if (row.status == StatusBlocked)
        return true;
    const QString absolute = entry.filePath();

    if (row.isDir) {
        if (row.status != StatusDeleted)
            return syncLocalSubfolder(row, entry);
        setItemStatus(folder, StatusTransferring);
        bool kept = false;
        if (!deleteLocalFolder(row, &kept)) {
            qCWarning(lcSync, "failed: remove local folder %s", qUtf8Printable(absolute));
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        return kept ? carryKeptFolder(folder, entry, row, report) : true;
    }

    // After a crash such a file may be an empty placeholder or half a
    // download: sending it up would replace the service's file. The full
    // pass that code 5 asks for sorts it out.
    if (row.status == StatusTransferring || row.status == StatusFailed) {
        qCWarning(lcSync, "skip unfinished transfer %s %s %c", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                  statusLetter(row.status));
        if (row.status == StatusFailed)
            ++pass.failedFiles;
        if (result.code == ResultOk)
            result.setError(ResultHistoryError, absolute, false);
        return true;
    }
    // Its row could not be written this pass, so it may not say what the
    // service holds (an upload of this PC's taken as such, say): nothing
    // goes up from it before a pass that can write it.
    if (pass.unwrittenRowIds.contains(row.id)) {
        qCWarning(lcSync, "row not written, not sent: %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        result.setCode(ResultDatabaseError);
        if (row.status == StatusDeleted)
            pass.deletionsOwed.insert(CaseInsensitiveKey(row.fullPath));
        return true;
    }

    QString hash;
    if (row.status == StatusUploadPending) {
        qCInfo(lcSync, "upload file(updated) %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        return uploadLocalChange(folder, row, hash, report);
    }

    if (entry.size() == row.size) {
        if (row.status != StatusDeleted && (!pass.compareModifiedTime || modifiedUtc(entry) == row.modified))
            return true;
        const FileSystem::Use use = useBeforeContentCheck(entry);
        if (use == FileSystem::Use::Unreadable)
            return true;
        if (use != FileSystem::Use::Free) {
            qCWarning(lcSync, "failed: access to open updated %s %s", qUtf8Printable(row.id),
                      qUtf8Printable(row.fullPath));
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        if (row.status == StatusDeleted) {
            if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
                return false;
            // Unchanged here and deleted on the service: it goes here too,
            // unless it is reached through a link (then it stays and goes up
            // anew, as a changed one would).
            if (hash.compare(row.hash, Qt::CaseInsensitive) == 0 && isUnderSyncFolder(absolute)) {
                setItemStatus(folder, StatusTransferring);
                qCInfo(lcSync, "delete local file: %s", qUtf8Printable(row.fullPath));
                if (!removeFileInSyncFolder(absolute)) {
                    qCWarning(lcSync, "failed: remove local file %s", qUtf8Printable(absolute));
                    result.setError(ResultAccessError, absolute, false);
                    return false;
                }
                result.lists[SyncResult::FilesDeleted].add(absolute);
                storeItem(row, StoreDelete);
                return true;
            }
        } else if (!row.modified.isValid() || row.modified.date().year() < 1900) {
            // A stored time that cannot be compared: the content decides.
            if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
                return false;
            if (hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
                row.modified = modifiedUtc(entry);
                storeItem(row, StoreSave);
                return true;
            }
        }
    }

    const bool deleted = row.status == StatusDeleted;
    qCWarning(lcSync, deleted ? "upload file(deleted) %s %s" : "upload file(updated) %s %s", qUtf8Printable(row.id),
              qUtf8Printable(row.fullPath));
    const QString timeFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss");
    qCInfo(lcSync, " %lld %lld %s %s", static_cast<long long>(row.size), static_cast<long long>(entry.size()),
              qUtf8Printable(row.modified.toLocalTime().toString(timeFormat)),
              qUtf8Printable(modifiedUtc(entry).toLocalTime().toString(timeFormat)));
    if (!deleted)
        return uploadLocalChange(folder, row, hash, report);
    // The deleted row stays for the pass's purge; the file goes up anew.
    SyncItem item(entry.fileName(), false, QString(), QString(), folder.id, entry.size(), 0, QString(),
                  StatusTransferring, modifiedUtc(entry), QString(), row.fullPath);
    return uploadLocalChange(folder, item, hash, report);
}

bool SyncManager::carryKeptFolder(SyncItem& folder, const DiskEntry& entry, const SyncItem& row,
                                  UploadReport& report)
{
    // Left to a later pass, the pass would say synced with what was kept
    // only here.
    const QString absolute = entry.filePath();
    if (underUnlookable(absolute) || holdsUnlookable(absolute))
        return true;
    const FileSystem::Attributes now = FileSystem::instance()->attributes(absolute);
    if (!now.exists || now.cannotLook() || !now.directory)
        return true;
    // The rows go first, as the purge would take them: cut off after this,
    // the next pass meets the folder without them, a new one, as this does.
    qCInfo(lcSync, "upload kept folder(deleted) %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
    if (!LocalDatabase::instance()->deleteItem(diskId, row.id, true)) {
        result.setCode(ResultDatabaseError);
        return true;
    }
    return syncNewLocalEntry(folder, entry, joinPath(folder.fullPath, entry.fileName()), report);
}

bool SyncManager::syncLocalSubfolder(SyncItem& item, const DiskEntry& entry)
{
    // The device comes from the look the walk made of the entry.
    PassState::WalkVolume entered;
    if (volumeAwayOnEntry(item, entry.filePath(), entry.device(), entered))
        return true;
    const QScopedValueRollback<PassState::WalkVolume> walking(pass.walkVolume, entered);
    const bool link = entry.isSymLink();
    if (link)
        qCDebug(lcSync, "syncLocalFolderImpl: symbolic link %s", qUtf8Printable(entry.filePath()));
    const RaisedFlag inLink(pass.insideSymbolicLink, link);
    return syncLocalFolder(item);
}

bool SyncManager::uploadLocalChange(SyncItem& folder, SyncItem& item, QString& hash, UploadReport& report)
{
    setItemStatus(folder, StatusTransferring);
    report.ensureTaskId();
    return upload(item, hash, report);
}

bool SyncManager::syncVanishedEntries(SyncItem& folder, const FolderRows& rows)
{
    // The folder as it is now: a name listed there needs no look of its own.
    QSet<QString> listed;
    int listError = 0;
    for (const DiskEntry& entry : listFolder(localPath(folder.fullPath), &listError))
        listed.insert(entry.fileName());
    // What cannot be listed now tells nothing of what the user deleted.
    if (listError != 0) {
        leaveOutUnlookable(localPath(folder.fullPath), true, listError);
        return true;
    }
    auto stillThere = [&](const SyncItem& row) {
        return listed.contains(row.name) && row.fullPath == joinPath(folder.fullPath, row.name);
    };
    // Nothing written since the visit read the rows, and each one it would
    // look into still listed: there is nothing to look into.
    if (rows.read && LocalDatabase::instance()->changeCount() == rows.asOf
        && std::all_of(rows.rows.cbegin(), rows.rows.cend(), [&](const SyncItem& row) {
               return row.id.isEmpty() || (row.status != StatusSynced && !contentNeverArrived(row))
                      || stillThere(row);
           }))
        return true;
    LocalDatabase::ItemIndex children;
    if (!LocalDatabase::instance()->listChildren(diskId, folder.id, children)) {
        qCWarning(lcSync, "failed: query db folder files id %s", qUtf8Printable(folder.fullPath));
        result.setError(ResultDatabaseError, joinPath(rootPath, folder.fullPath), true);
        return false;
    }
    for (SyncItem row : std::as_const(children)) {
        if (stopRequested) {
            qCWarning(lcSync, "syncLocalFolderImpl failed: stop");
            return false;
        }
        // A file that never wholly came down is fetched again, or its row
        // dropped when the service lost it too.
        if (row.status != StatusSynced && !contentNeverArrived(row))
            continue;
        // Still there as the row spells it, or maybe there: nothing to do.
        if (stillThere(row) || FileSystem::instance()->attributes(joinPath(rootPath, row.fullPath)).exists)
            continue;
        const DiskEntry local(localPath(row.fullPath));
        // The folder itself went while it was walked: its rows say nothing
        // about what the user meant to delete.
        if (!pathExists(local.path())) {
            result.setError(ResultAccessError, local.filePath(), row.isDir);
            return false;
        }
        if (pathExists(local.filePath()) || pass.sharedFoldersFailed)
            continue;
        // Its download could not be written here this pass: the next
        // pass tries again.
        if (pass.unwritable.contains(row.id)) {
            ++pass.failedFiles;
            continue;
        }
        // A row this pass failed to write may say where its item was, not
        // where a move took it: no deletion is decided from it.
        if (pass.unwrittenRowIds.contains(row.id)) {
            qCWarning(lcSync, "row not written, no deletion: %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
            result.setCode(ResultDatabaseError);
            continue;
        }
        setItemStatus(folder, StatusTransferring);
        if (row.isDir) {
            qCInfo(lcSync, "delete server folder(local): %s %s", qUtf8Printable(row.id),
                      qUtf8Printable(row.fullPath));
            // Whatever this PC had not seen comes back in place of the folder.
            if (!removedLocally(folder, row, row, false))
                return false;
        } else if (!removeVanishedFile(folder, row)) {
            return false;
        }
    }
    return true;
}

bool SyncManager::carryReplacedKind(SyncItem& folder, SyncItem& row)
{
    qCInfo(lcSync, "local %s replaced by a %s: %s %s", row.isDir ? "folder" : "file", row.isDir ? "file" : "folder",
           qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
    setItemStatus(folder, StatusTransferring);
    if (row.isDir)
        return removedLocally(folder, row, row, true);
    return removeVanishedFile(folder, row, true);
}

bool SyncManager::removeVanishedFile(SyncItem& folder, SyncItem& row, bool otherKind)
{
    const QByteArray id = row.id.toUtf8();
    const QByteArray path = row.fullPath.toUtf8();
    QVariantMap reply;
    if (!protocol.metaDataQueryFile(row.id, reply, false)) {
        if (protocol.lastHttpStatus == 404) {
            qCInfo(lcSync, "server file gone(local): %s %s", id.constData(), path.constData());
            storeItem(row, StoreDelete);
            return true;
        }
        // Unchecked, nothing is deleted; the row waits for the next pass.
        qCWarning(lcSync, "failed: query server file(local) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    if (isDeletedOnServer(reply)) {
        qCInfo(lcSync, "server file gone(local): %s %s", id.constData(), path.constData());
        storeItem(row, StoreDelete);
        return true;
    }
    SyncItem server(reply);
    if (server.id != row.id || server.isDir) {
        qCWarning(lcSync, "failed: query server file result(local) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    const bool samePlace = server.parentId == row.parentId && server.name.compare(row.name, Qt::CaseInsensitive) == 0;
    if (sameServerContent(server, row) && !contentNeverArrived(row)) {
        qCInfo(lcSync, "delete server file(local): %s %s", id.constData(), path.constData());
        server.fullPath = row.fullPath;
        if (!removedLocally(folder, server, row, otherKind))
            return false;
        // Deleted unless it waits for the shared folders.
        if (!otherKind && !pass.sharedFoldersFailed)
            tellRefusedRename(row);
        return true;
    }
    if (samePlace) {
        server.fullPath = joinPath(folder.fullPath, server.name);
    } else {
        // Changed and moved elsewhere: only a full pass knows where it
        // belongs now.
        qCInfo(lcSync, "server file changed and moved since local delete %s %s", id.constData(), path.constData());
        if (result.code == ResultOk)
            result.setError(ResultHistoryError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    return removedLocally(folder, server, row, otherKind);
}
