/*
 * Keeps share folders on disk in step with the database through a hidden marker file in each share
 * that holds its id. syncSharedFolder walks the sync folder with collectSharedFolders, gathering
 * each marker id with every relative path it was found at, then settles each id. Unknown ids, ids
 * of non-shares and extra copies lose their marker and shared icon, and deleted shares are made
 * plain. A share found away from its recorded path is moved on the service by
 * syncSharedFolderMove. When a joined share is moved out of its parent it is withdrawn and gets a
 * new id, which rekeyFolder carries over to its children.
 */
#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/ShareAncestry.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

#include <QDir>
#include <QSet>

using namespace syncinternal;

// A missing or unreadable marker gives an empty string, which saveShareInfo treats as differing
// from any id.
QString SyncManager::readShareInfo(const QString& local)
{
    QString text;
    if (!readTextFile(FileSystem::instance()->resolve(joinPath(local, markerName)), text))
        return QString();
    return text;
}

bool SyncManager::saveShareInfo(const SyncItem& item)
{
    FileSystem* fs = FileSystem::instance();
    const QString local = localPath(item.fullPath);
    const QString marker = fs->resolve(joinPath(local, markerName));
    if (item.shareType == ShareNone) {
        setFolderIcon(local, FolderIconPlain);
        fs->removeFile(marker);
        return true;
    }
    setFolderIcon(local, FolderIconShared);
    // When the marker already names this id the write is skipped, so an unchanged share costs one
    // read.
    if (readShareInfo(local) == item.id)
        return true;
    // A failed write leaves the folder plain rather than showing it as shared with no marker
    // behind it.
    if (!writeTextFile(marker, item.id)) {
        setFolderIcon(local, FolderIconPlain);
        fs->removeFile(marker);
        qCWarning(lcSync, "save share info failed: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
        result.setError(ResultDatabaseError, local, true);
        return false;
    }
    // Only a freshly written marker is flagged hidden here; one that already matched is left as it
    // is.
    fs->setFlag(QDir::toNativeSeparators(marker), FileSystem::Flag::Hidden, true);
    return true;
}

bool SyncManager::isInSharedFolder(const SyncItem& item)
{
    return isBelowShareRoot(diskId, item);
}

// found maps each marker id to every relative path holding it. A stop request ends the walk early
// but still returns true; only a marker whose id cannot be read returns false.
bool SyncManager::collectSharedFolders(const QString& relPath, QMultiHash<QString, QString>& found)
{
    const QString local = joinPath(rootPath, relPath);
    int listError = 0;
    const QList<DiskEntry> entries = listFolder(local, &listError);
    // A share in there cannot be seen: none is taken for moved out of it.
    if (listError != 0)
        leaveOutUnlookable(local, true, listError);
    for (const DiskEntry& entry : entries) {
        if (stopRequested)
            break;
        const FileSystem::Attributes facts = listedFacts(entry);
        const QString name = entry.fileName();
        const bool dir = facts.directory;
        if (name == markerName && !dir) {
            // The sync folder itself is never a share.
            if (relPath == QLatin1String("/"))
                continue;
            QString id;
            if (!readMarkerId(DiskEntry(entry.filePath()), id)) { // as it is now, not as listed
                qCWarning(lcSync, "share failed: get shared folder id %s", qUtf8Printable(relPath));
                result.setError(ResultAccessError, local, true);
                return false;
            }
            found.insert(id, relPath);
            continue;
        }
        // Only real subfolders are descended into. A symbolic link is followed only when
        // checkSymbolicLink returns false for it.
        if ((facts.link && checkSymbolicLink(entry)) || isIgnoredName(name, dir) || !dir)
            continue;
        // Records, from this entry's own attributes, whether the walk below passes through a
        // symbolic link.
        RaisedFlag link(pass.insideSymbolicLink, facts.link);
        if (!collectSharedFolders(joinPath(relPath, name), found))
            return false;
    }
    return true;
}

void SyncManager::makePlainFolder(const QString& path)
{
    setModified();
    const QString local = localPath(path);
    setFolderIcon(local, FolderIconPlain);
    const QString marker = FileSystem::instance()->resolve(joinPath(local, markerName));
    if (pathExists(marker))
        removeFileInSyncFolder(marker);
}

bool SyncManager::syncSharedFolder()
{
    // Reset so the walk from the top starts outside any link.
    pass.insideSymbolicLink = false;
    QMultiHash<QString, QString> found;
    if (!collectSharedFolders(QStringLiteral("/"), found))
        return false;
    LocalDatabase* db = LocalDatabase::instance();
    bool ok = true;
    const QList<QString> ids = found.uniqueKeys();
    for (const QString& id : ids) {
        // Markers missed by a stopped walk could make a copy look like a move.
        if (stopRequested) {
            qCDebug(lcSync, "syncSharedFolder failed: stop");
            return false;
        }
        const QStringList paths = found.values(id); // the one recorded last first
        SyncItem item;
        // Only a share may be moved by its marker: one naming anything else
        // is as good as one naming nothing.
        if (id.isEmpty() || !db->getItemById(diskId, id, true, item) || item.shareType == ShareNone) {
            qCWarning(lcSync, "unknown share folder id %s", qUtf8Printable(id));
            for (const QString& path : paths)
                makePlainFolder(path);
            continue;
        }
        // With ShareNone, saveShareInfo clears the icon and marker at the database's path,
        // localPath(item.fullPath), not at the paths found.
        if (item.status == StatusDeleted) {
            qCInfo(lcSync, "deleted share folder %s %s", qUtf8Printable(id), qUtf8Printable(item.fullPath));
            setModified();
            item.shareType = ShareNone;
            saveShareInfo(item);
            continue;
        }
        QString current = paths.first();
        // Example: id X is found at /A/S and /B/S and the row says /a/s. /A/S becomes current and
        // /B/S is made plain. Because /A/S matches the row ignoring case, no move follows.
        if (paths.size() > 1) {
            // The copy where the database expects the share keeps it.
            for (const QString& path : paths) {
                if (path.compare(item.fullPath, Qt::CaseInsensitive) == 0) {
                    current = path;
                    break;
                }
            }
            for (const QString& path : paths) {
                if (path == current)
                    continue;
                qCDebug(lcSync, "syncSharedFolder: normal %s", qUtf8Printable(path));
                makePlainFolder(path);
            }
        }
        // Its own place cannot be looked at: the share may well be there.
        if (current.compare(item.fullPath, Qt::CaseInsensitive) != 0 && underUnlookable(localPath(item.fullPath))) {
            qCInfo(lcSync, "share folder's place left out %s %s", qUtf8Printable(id), qUtf8Printable(item.fullPath));
            continue;
        }
        // A failed move only clears ok, and the remaining ids are still settled.
        if (current.compare(item.fullPath, Qt::CaseInsensitive) != 0 && !syncSharedFolderMove(item, current))
            ok = false;
    }
    return ok;
}

// The row is saved under the new id before its children are repointed. A failed child save stops
// the remaining saves and skips deleting the old row, and only the database error code is set.
void SyncManager::rekeyFolder(SyncItem& item, const QString& newId)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QString oldId = item.id;
    item.id = newId;
    storeItem(item, StoreSave);
    if (newId == oldId)
        return;
    LocalDatabase::ItemIndex children;
    bool ok = db->listChildren(diskId, oldId, children);
    for (auto it = children.begin(); ok && it != children.end(); ++it) {
        it.value().parentId = newId;
        ok = db->saveItem(diskId, it.value());
    }
    // Only the old row is left under the old id now.
    if (!ok || !db->deleteItem(diskId, oldId, true))
        result.setCode(ResultDatabaseError);
}

// Moves the share to newPath on the service, with a parent change first and then a rename. item is
// updated in place and stored as each step succeeds, so a later failure keeps what already went
// through.
bool SyncManager::syncSharedFolderMove(SyncItem& item, const QString& newPath)
{
    const QByteArray id = item.id.toUtf8();
    if (item.shareType == ShareNone) {
        qCWarning(lcSync, "share failed: not a shared folder %s %s", id.constData(), qUtf8Printable(item.fullPath));
        return false;
    }
    setModified();
    const QString oldParent = DiskEntry(item.fullPath).path();
    const QString newParent = DiskEntry(newPath).path();
    const QString newName = DiskEntry(newPath).fileName();
    const QString newLocal = joinPath(rootPath, newPath);
    // A parent renamed only in letter case is still the same parent: leaving
    // a share for that would lose it for nothing.
    const bool sameParent = oldParent.compare(newParent, Qt::CaseInsensitive) == 0;

    if (!sameParent) {
        SyncItem parent;
        if (!getFolder(newParent, parent, true)) {
            qCWarning(lcSync, "share failed: get folder %s", qUtf8Printable(newParent));
            result.setError(ResultProtocolError, newLocal, true);
            return false;
        }
        // The marker and the look are where the folder is now.
        SyncItem here = item;
        here.fullPath = newPath;
        here.shareType = ShareNone;
        bool shareChanged = false;
        // A joined share is withdrawn before the move. The service answers with the folder's new
        // id under the old id in its data map. An empty id counts as failure, and nothing has
        // changed locally at that point.
        if (item.shareType == ShareJoined) {
            QVariantMap answer;
            const QString newId = protocol.shareWithdraw(item.id, answer)
                                      ? answer.value(QStringLiteral("data")).toMap().value(item.id).toString()
                                      : QString();
            if (newId.isEmpty()) {
                qCWarning(lcSync, "share failed: draw share %s %s", id.constData(), qUtf8Printable(item.fullPath));
                result.setError(ResultProtocolError, newLocal, true);
                return false;
            }
            item.shareType = ShareNone;
            rekeyFolder(item, newId);
            saveShareInfo(here);
            shareChanged = true;
        } else if (item.shareType == ShareOwn && (parent.shareType != ShareNone || isInSharedFolder(parent))) {
            if (!protocol.shareDrop(item.id, false)) {
                qCWarning(lcSync, "share failed: drop share %s %s", id.constData(), qUtf8Printable(item.fullPath));
                result.setError(ResultProtocolError, newLocal, true);
                return false;
            }
            item.shareType = ShareNone;
            saveShareInfo(here);
            shareChanged = true;
        }

        emit progress(ProgressLocalMove, newLocal, 0, 0, 0);
        const bool moved = protocol.folderMove(parent.id, item.id);
        emit progress(ProgressEnd, QString(), 0, 0, 0);
        if (!moved) {
            const bool limit = isMoveLimit(protocol.lastHttpStatus);
            qCWarning(lcSync,
                      limit ? "local failed: move folder(max) %s %s to %s %s"
                            : "share failed: move folder %s %s to %s %s",
                      qUtf8Printable(item.id), qUtf8Printable(item.fullPath), qUtf8Printable(parent.id),
                      qUtf8Printable(parent.fullPath));
            result.setError(limit ? ResultLimitExceeded : ResultProtocolError, newLocal, true);
            // The share change has already gone through on the service, so the row records
            // ShareNone even though the move failed.
            if (shareChanged)
                storeItem(item, StoreSave);
            return false;
        }
        item.parentId = parent.id;
    }

    // A name that differs only in letter case is not sent as a rename, but the new spelling is
    // still stored below.
    if (item.name.compare(newName, Qt::CaseInsensitive) != 0 && !protocol.folderRename(item.id, newName)) {
        if (!sameParent) {
            // Moved, with its old name.
            item.fullPath = joinPath(newParent, item.name);
            storeItem(item, StoreSaveTree);
        }
        qCWarning(lcSync, "share failed: rename folder %s %s %s", qUtf8Printable(item.id),
                  qUtf8Printable(item.fullPath), qUtf8Printable(newPath));
        result.setError(ResultProtocolError, newLocal, true);
        return false;
    }
    item.name = newName;
    item.fullPath = newPath;
    // The tree is saved from the new path, so entries below the folder take its new location.
    storeItem(item, StoreSaveTreeShown);
    return true;
}
