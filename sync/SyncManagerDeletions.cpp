#include "sync/SyncManager.h"

#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

#include <QSet>

namespace {

// The live row of another id that holds the child's name in the folder
// that took its parent's path: that row, not the child's, owns the path.
const SyncItem* liveNamesake(const LocalDatabase::ItemIndex& held, const SyncItem& child)
{
    const auto named = held.equal_range(CaseInsensitiveKey(child.name));
    for (auto it = named.first; it != named.second; ++it) {
        if (it->status != StatusDeleted && it->id != child.id)
            return &*it;
    }
    return nullptr;
}

} // namespace

bool SyncManager::deleteServerFile(const SyncItem& item)
{
    if (protocol.fileOpsDeleteFile(item.id))
        return true;
    if (protocol.lastHttpStatus == 404) {
        qCDebug(lcSync, "deleteServerFile fileOpsDeleteFile return 404 %s %s", qUtf8Printable(item.id),
                qUtf8Printable(item.fullPath));
        return true;
    }
    qCWarning(lcSync, "delete server file failed: delete file %s %s", qUtf8Printable(item.id),
              qUtf8Printable(item.fullPath));
    result.setError(ResultProtocolError, joinPath(rootPath, item.fullPath), false);
    return false;
}

bool SyncManager::listServerFolder(const SyncItem& folder, QMultiHash<CaseInsensitiveKey, SyncItem>& entries,
                                   QString* metadataLog, bool* gone)
{
    const QString absolute = joinPath(rootPath, folder.fullPath);
    int page = 1;
    for (;;) {
        if (stopRequested) {
            qCDebug(lcSync, "syncServerFolderImpl failed: stop");
            return false;
        }
        QVariantMap reply;
        if (!protocol.metaDataQueryFolder(folder.id, QString::number(page), QStringLiteral("1000"), reply,
                                          asyncHistory)) {
            if (gone && protocol.lastHttpStatus == 404) {
                *gone = true;
                return false;
            }
            qCDebug(lcSync, "syncServerFolderImpl failed: metaDataQueryFolder %s", qUtf8Printable(folder.id));
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
        // Only the start of a listing is kept: a big folder's pages would
        // otherwise fill the log with every move in it.
        constexpr int metadataLogCap = 4096;
        if (metadataLog && metadataLog->size() < metadataLogCap) {
            *metadataLog += QString::number(page) + QStringLiteral("-1000\n") + QString::fromUtf8(protocol.lastBody)
                            + QLatin1Char('\n');
            if (metadataLog->size() > metadataLogCap) {
                metadataLog->truncate(metadataLogCap);
                *metadataLog += QStringLiteral("...\n");
            }
        }
        indexServerEntries(reply.value(QStringLiteral("contents")).toList(), entries, folder.fullPath);
        const int count = reply.value(QStringLiteral("countContents")).toInt();
        if (page < (count + 999) / 1000) {
            ++page;
            continue;
        }
        if (count != entries.size()) {
            qCDebug(lcSync, "syncServerFolderImpl failed: mismatch file count %s", qUtf8Printable(folder.id));
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
        // What was listed here lives here, whatever parent an entry names:
        // a wrong one stored would make the folder rows a loop.
        for (SyncItem& entry : entries)
            entry.parentId = folder.id;
        return true;
    }
}

bool SyncManager::scanServerFolder(const SyncItem& folder, ServerFolderScan& scan, bool& gone, QSet<QString>& seen)
{
    scan.folder = folder;
    gone = false;
    seen.insert(folder.id);
    QMultiHash<CaseInsensitiveKey, SyncItem> entries;
    if (!listServerFolder(folder, entries, nullptr, &gone))
        return gone;
    LocalDatabase* db = LocalDatabase::instance();
    for (const SyncItem& entry : std::as_const(entries)) {
        SyncItem row;
        // Known here only where this PC saw it: something another device
        // moved in since is listed under its old parent and must survive.
        const bool known = db->getItemById(diskId, entry.id, entry.isDir, row) && row.status != StatusDeleted
                           && row.parentId == folder.id;
        if (!entry.isDir) {
            // A file that never wholly came down was never seen here either.
            if (known && sameServerContent(entry, row) && !contentNeverArrived(row))
                scan.files << entry;
            else
                scan.unchanged = false;
            continue;
        }
        if (!known || seen.contains(entry.id)) {
            scan.unchanged = false;
            continue;
        }
        ServerFolderScan sub;
        bool subGone = false;
        if (!scanServerFolder(entry, sub, subGone, seen))
            return false;
        if (subGone)
            continue;
        scan.unchanged = scan.unchanged && sub.unchanged;
        scan.folders << sub;
    }
    return true;
}

bool SyncManager::deleteServerFolder(SyncItem item, bool* restored)
{
    ServerFolderScan scan;
    bool gone = false;
    QSet<QString> seen(pass.serverFolderStack);
    if (!scanServerFolder(item, scan, gone, seen))
        return false;
    if (gone) {
        qCDebug(lcSync, "deleteServerFolder metaDataQueryFolder return 404 %s %s", qUtf8Printable(item.id),
                qUtf8Printable(item.fullPath));
        return true;
    }
    if (scan.unchanged)
        return deleteServerFolderWhole(item);

    // Another device put something here that this PC never saw: only what is
    // known goes, and the folder comes back with the rest.
    qCWarning(lcSync, "delete server folder: keeps unseen items %s %s", qUtf8Printable(item.id),
              qUtf8Printable(item.fullPath));
    if (!deleteKnownContents(scan))
        return false;
    const DiskEntry local(localPath(item.fullPath));
    if (pathExists(local.filePath()) && !local.isDir()) {
        QString noHash;
        if (!resolveConflict(item.fullPath, noHash))
            return false;
    }
    if (restored)
        *restored = true;
    return syncServerFolder(item);
}

bool SyncManager::deleteKnownContents(const ServerFolderScan& scan)
{
    for (SyncItem file : scan.files) {
        if (!deleteServerFile(file))
            return false;
        storeItem(file, StoreDelete);
    }
    for (const ServerFolderScan& sub : scan.folders) {
        SyncItem folder = sub.folder;
        if (sub.unchanged) {
            if (!deleteServerFolderWhole(folder))
                return false;
            storeItem(folder, StoreDelete);
        } else if (!deleteKnownContents(sub)) {
            return false;
        }
    }
    return true;
}

bool SyncManager::deleteServerFolderWhole(SyncItem item)
{
    const QString absolute = joinPath(rootPath, item.fullPath);
    const QByteArray id = item.id.toUtf8();
    const QByteArray path = item.fullPath.toUtf8();
    // A share that is already gone leaves nothing to delete here.
    auto shareStepFailed = [&](const char* call, const char* step) {
        if (protocol.lastHttpStatus == 404) {
            qCDebug(lcSync, "deleteServerFolder %s return 404 %s %s", call, id.constData(), path.constData());
            return true;
        }
        qCWarning(lcSync, "delete server folder failed: %s share %s %s", step, id.constData(), path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    };
    if (item.shareType == ShareOwn) {
        if (!protocol.shareDrop(item.id, false))
            return shareStepFailed("shareDrop", "drop");
    } else if (item.shareType == ShareJoined) {
        QVariantMap reply;
        if (!protocol.shareWithdraw(item.id, reply))
            return shareStepFailed("shareWithdraw", "withdraw");
        item.id = reply.value(QStringLiteral("data")).toMap().value(item.id).toString();
    }

    if (protocol.fileOpsDeleteFolder(item.id))
        return true;
    const int status = protocol.lastHttpStatus;
    if (status == 404) {
        qCDebug(lcSync, "deleteServerFolder fileOpsDeleteFolder return 404 %s %s", qUtf8Printable(item.id),
                path.constData());
        return true;
    }
    if (status != 903 && status != 412) {
        qCWarning(lcSync, "delete server folder failed: delete folder %s %s", qUtf8Printable(item.id),
                  path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    }
    QVariantList shared;
    if (!protocol.shareInfo(item.id, shared)) {
        qCWarning(lcSync, "delete server folder failed: share list %s %s", qUtf8Printable(item.id), path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    }
    for (const QVariant& listed : std::as_const(shared)) {
        const QString sharedId = listed.toString();
        if (!protocol.shareDrop(sharedId, false) && protocol.lastHttpStatus != 404) {
            qCWarning(lcSync, "delete server folder failed: drop share(in list) %s(%s %s)", qUtf8Printable(sharedId),
                      qUtf8Printable(item.id), path.constData());
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
    }
    if (protocol.fileOpsDeleteFolder(item.id))
        return true;
    qCWarning(lcSync, "delete server folder failed: delete folder(has shared) %s %s", qUtf8Printable(item.id),
              path.constData());
    result.setError(ResultProtocolError, absolute, true);
    return false;
}

bool SyncManager::keptAsItIsNow(const DiskEntry& local, bool folderRow)
{
    // A link to nothing is an entry of its own, not one out of reach.
    if (syncinternal::isLinkToNothing(local))
        return false;
    if (local.cannotLook()) {
        leaveOutUnlookable(local.filePath(), folderRow, local.lookError());
        return true;
    }
    if (!local.exists() || local.isDir() == folderRow)
        return false;
    qCInfo(lcSync, "delete local: kept, a %s where the %s was %s", folderRow ? "file" : "folder",
           folderRow ? "folder" : "file", qUtf8Printable(local.filePath()));
    return true;
}

bool SyncManager::deleteLocalFolder(SyncItem folder, bool* kept, const SyncItem* successor)
{
    const DiskEntry info(localPath(folder.fullPath));
    if (!pathExists(info.filePath()))
        return true;
    qCInfo(lcSync, "delete local folder: %s %s", qUtf8Printable(folder.id), qUtf8Printable(folder.fullPath));
    setModified();
    // What the disk holds at the path now decides, not the row: what cannot
    // be looked at waits, and a file there is one the user put in the
    // folder's place.
    if (keptAsItIsNow(info, true)) {
        *kept = true;
        return true;
    }
    // A link standing for the folder goes itself; what it points at is not
    // the sync folder's to delete. Where another folder took the path, the
    // link stands for that one now.
    if (info.isSymLink() && successor) {
        *kept = true;
        return true;
    }
    if (info.isSymLink()) {
        if (!removeFileInSyncFolder(info.filePath())) {
            qCWarning(lcSync, "delete local folder: remove link failed %s", qUtf8Printable(info.filePath()));
            return false;
        }
        result.lists[SyncResult::FoldersDeleted].add(info.filePath());
        return true;
    }
    // Below such a link: kept like a folder holding what this PC never saw.
    if (!isUnderSyncFolder(info.filePath())) {
        qCInfo(lcSync, "delete local folder: kept, reached through a link %s", qUtf8Printable(info.filePath()));
        *kept = true;
        return true;
    }
    // The live folder's marker and look are its own.
    if (!successor) {
        folder.shareType = ShareNone;
        saveShareInfo(folder);
    }

    bool failed = false;
    if (!folder.id.isEmpty()) {
        LocalDatabase::ItemIndex children;
        // What the live folder holds here, by name: its rows, not the old
        // ones, own those paths.
        LocalDatabase::ItemIndex held;
        if (!LocalDatabase::instance()->listChildren(diskId, folder.id, children)
            || (successor && !LocalDatabase::instance()->listChildren(diskId, successor->id, held))) {
            qCWarning(lcSync, "delete local folder failed: query db folder %s %s", qUtf8Printable(folder.id),
                      qUtf8Printable(folder.fullPath));
            result.setError(ResultDatabaseError, info.filePath(), true);
            return false;
        }
        for (const SyncItem& child : std::as_const(children)) {
            const QByteArray id = child.id.toUtf8();
            const QByteArray path = child.fullPath.toUtf8();
            if (child.status == StatusBlocked) {
                qCInfo(lcSync, "delete local folder: ignored file %s %s", id.constData(), path.constData());
                continue;
            }
            const SyncItem* holder = liveNamesake(held, child);
            if (holder) {
                qCInfo(lcSync, "delete local folder: held by %s %s %s", qUtf8Printable(holder->id), id.constData(),
                       path.constData());
                if (!child.isDir || !holder->isDir)
                    continue;
            }
            if (child.isDir) {
                bool childKept = false;
                if (!deleteLocalFolder(child, &childKept, holder))
                    failed = true;
                if (!*kept)
                    *kept = childKept;
                continue;
            }
            const DiskEntry local(localPath(child.fullPath));
            if (!pathExists(local.filePath())) {
                qCDebug(lcSync, "deleteLocalFolder: file not exist %s %s", id.constData(), path.constData());
                continue;
            }
            // Unchanged or not, nobody can tell yet: it stays, and its row
            // with it, until it can be looked at. A folder there is the
            // user's.
            if (keptAsItIsNow(local, false)) {
                *kept = true;
                continue;
            }
            if (child.status == StatusUploadPending || local.size() != child.size
                || modifiedUtc(local) != child.modified) {
                qCInfo(lcSync, "delete local folder: modified file %s %s %llu %lld %d", id.constData(),
                          path.constData(), static_cast<unsigned long long>(child.size),
                          static_cast<long long>(local.size()), int(statusLetter(child.status)));
                *kept = true;
                continue;
            }
            const QString localHash = hasher.hashHex(local.filePath(), -1, 5);
            if (localHash.isEmpty()) {
                qCDebug(lcSync, "deleteLocalFolder failed: stop hash");
                if (!unreadableUnlessStopped(local.filePath()))
                    return false;
                *kept = true;
                continue;
            }
            qCInfo(lcSync, "delete local folder: delete file %s %s %s %s", id.constData(), path.constData(),
                      qUtf8Printable(child.hash), qUtf8Printable(localHash));
            if (localHash.compare(child.hash, Qt::CaseInsensitive) != 0) {
                *kept = true;
            } else if (removeFileInSyncFolder(local.filePath())) {
                result.lists[SyncResult::FilesDeleted].add(local.filePath());
            } else {
                qCWarning(lcSync, "delete local folder: remove file failed %s", qUtf8Printable(local.filePath()));
                failed = true;
            }
        }
        if (failed)
            return false;
    }
    // The path is the live folder's: the folder stays, with what it holds.
    if (successor)
        return true;

    {
        int listError = 0;
        const QList<DiskEntry> entries = listFolder(info.filePath(), &listError);
        // What it holds cannot be known: it stays, and waits until it can.
        if (listError != 0) {
            leaveOutUnlookable(info.filePath(), true, listError);
            *kept = true;
        }
        for (const DiskEntry& entry : entries) {
            const bool dir = entry.isDir();
            if (dir && entry.isSymLink())
                continue;
            if (!isIgnoredName(entry.fileName(), dir))
                *kept = true;
        }
    }
    if (!*kept) {
        if (!removeTreeInSyncFolder(info.filePath(), true)) {
            sleepMs(1000);
            if (!removeTreeInSyncFolder(info.filePath(), true))
                return false;
        }
        result.lists[SyncResult::FoldersDeleted].add(info.filePath());
    }
    return true;
}

bool SyncManager::keepRowsLeftOut(const SyncItem& old, const QString& successorId)
{
    const QString folder = joinPath(rootPath, old.fullPath);
    if (pass.unlookable.isEmpty() || !(holdsUnlookable(folder) || underUnlookable(folder)))
        return true;
    LocalDatabase* db = LocalDatabase::instance();
    LocalDatabase::ItemIndex children;
    LocalDatabase::ItemIndex held;
    if (!db->listChildren(diskId, old.id, children) || !db->listChildren(diskId, successorId, held))
        return false;
    for (SyncItem child : std::as_const(children)) {
        const QString absolute = joinPath(rootPath, child.fullPath);
        if (!underUnlookable(absolute) && !(child.isDir && holdsUnlookable(absolute)))
            continue;
        if (const SyncItem* holder = liveNamesake(held, child)) {
            if (child.isDir && holder->isDir && !keepRowsLeftOut(child, holder->id))
                return false;
            continue;
        }
        // Deleted there with its old folder: so the row says, under the
        // folder that took the path, until the entry can be looked at.
        qCInfo(lcSync, "deleted there, waits until it can be looked at %s %s", qUtf8Printable(child.id),
               qUtf8Printable(child.fullPath));
        child.parentId = successorId;
        child.status = StatusDeleted;
        if (!db->saveItem(diskId, child))
            return false;
    }
    return true;
}
