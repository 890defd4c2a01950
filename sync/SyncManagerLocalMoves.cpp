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

using namespace syncinternal;

QList<DiskEntry> SyncManager::listFolder(const QString& folder, int* error)
{
    FileSystem* fs = FileSystem::instance();
    if (error)
        *error = 0;
    // Only a listing kept this pass needs a look to tell it still holds; a
    // new one takes its stamp from the folder it opens.
    const auto kept = pass.listings.constFind(folder);
    if (kept != pass.listings.cend()) {
        FileSystem::Stamp now;
        if (fs->targetStamp(folder, &now) && kept->stamp == now) {
            pass.listedWhole.insert(folder);
            QList<DiskEntry> entries = kept->entries;
            // Where a link leads may change while its folder stays as it was.
            for (DiskEntry& entry : entries) {
                if (entry.listedKind() == FileSystem::Listed::Kind::Link)
                    entry.refresh();
            }
            return entries;
        }
    }
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    QList<FileSystem::Listed> names;
    FileSystem::Stamp before;
    const int failed = fs->listFolder(folder, &names, &before);
    if (failed != 0) {
        // A folder that went lists nothing, as it always did; any other
        // failure is no listing of what it holds.
        if (error && !FileSystem::isGone(failed))
            *error = failed;
        pass.listings.remove(folder);
        return {};
    }
    pass.listedWhole.insert(folder);
    QList<DiskEntry> entries;
    entries.reserve(names.size());
    for (const FileSystem::Listed& name : std::as_const(names))
        entries << DiskEntry(folder, name);
    // A change within the clock tick of the stamp's own time leaves the
    // stamp as it was: only a folder last changed well before the listing
    // began can be known unchanged by its stamp.
    if (before.size >= 0 && before.modifiedNs / 1000000 < startedMs - 2000)
        pass.listings.insert(folder, {before, entries});
    else
        pass.listings.remove(folder);
    return entries;
}

QList<SyncManager::LocalEntry> SyncManager::localEntries(const QString& relative, int* listError)
{
    QList<LocalEntry> entries;
    for (const DiskEntry& info : listFolder(joinPath(rootPath, relative), listError)) {
        if (stopRequested)
            break;
        LocalEntry entry{info, {}};
        entry.facts = listedFacts(entry.info);
        if ((entry.facts.link && checkSymbolicLink(entry.info)) || isOtherKind(entry.facts)
            || isIgnoredName(entry.info.fileName(), entry.facts.directory))
            continue;
        entries << entry;
    }
    return entries;
}

QString SyncManager::freeConflictName(const DiskEntry& entry)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString made = makeConflictName(entry, 1, now);
    const QString folder = entry.path();
    if (!pathExists(joinPath(folder, made)))
        return made;
    // Names alike but for letter case get names alike but for letter case in
    // the same second: number them apart.
    for (int n = 2; n < 1000; ++n) {
        const QString name = makeConflictName(entry, n, now);
        if (!pathExists(joinPath(folder, name)))
            return name;
    }
    return made;
}

bool SyncManager::prepareLocal(const QString& relative)
{
    LocalDatabase* db = LocalDatabase::instance();
    QList<CaseInsensitiveKey> order;
    QHash<CaseInsensitiveKey, QList<LocalEntry>> groups;
    int listError = 0;
    const QList<LocalEntry> entries = localEntries(relative, &listError);
    // A folder whose listing fails is out from this first walk on: the
    // history replay that comes next passes over nothing of it unnoted.
    if (listError != 0 && relative != QLatin1String("/")) {
        leaveOutUnlookable(joinPath(rootPath, relative), true, listError);
        return true;
    }
    for (const LocalEntry& listed : entries) {
        const DiskEntry& entry = listed.info;
        const bool dir = listed.facts.directory;
        if ((!listed.facts.exists && !pathExists(entry.filePath())) || isPathTooLong(entry, dir))
            continue;
        const CaseInsensitiveKey key(entry.fileName());
        auto group = groups.find(key);
        if (group == groups.end()) {
            order << key;
            groups.insert(key, {listed});
        } else {
            group->append(listed);
        }
    }

    bool ok = true;
    QList<QPair<QString, bool>> subfolders; // name, reached through a link; walked once the clashes are settled
    for (const CaseInsensitiveKey& key : std::as_const(order)) {
        QList<LocalEntry> group = groups.value(key);
        // A file left out for its size takes no part in a clash; only names
        // alike need a look at theirs.
        if (group.size() > 1)
            group.removeIf([](const LocalEntry& e) { return !e.facts.directory && e.info.size() > qint64(0xFFFFFFFFLL); });
        // For this group only: conflict names elsewhere carry the device name.
        const QScopedValueRollback<bool> shared(pass.inSharedFolder);
        int keep = 0;
        if (group.size() > 1) {
            SyncItem self;
            if (db->getItemByPath(diskId, relative, true, self)
                && (self.shareType != ShareNone || isInSharedFolder(self)))
                pass.inSharedFolder = true;
            // The row's spelling keeps its name; else the first listed.
            for (int i = 0; i < group.size(); ++i) {
                SyncItem row;
                const QString name = group.at(i).info.fileName();
                if (db->getItemByPath(diskId, joinPath(relative, name), group.at(i).facts.directory, row)
                    && row.name == name) {
                    keep = i;
                    break;
                }
            }
        }
        for (int i = 0; i < group.size(); ++i) {
            const DiskEntry& entry = group.at(i).info;
            const bool dir = group.at(i).facts.directory;
            const bool link = dir && group.at(i).facts.link;
            if (i == keep) {
                if (dir)
                    subfolders.append({entry.fileName(), link});
                continue;
            }
            setModified();
            const QString name = freeConflictName(entry);
            qCInfo(lcSync, "prepare local rename %s %s", qUtf8Printable(entry.filePath()), qUtf8Printable(name));
            if (renameInSyncFolder(entry.filePath(), joinPath(entry.path(), name))) {
                if (dir)
                    subfolders.append({name, link});
                continue;
            }
            if (stopRequested) {
                qCDebug(lcSync, "prepare local failed: stop");
                return false;
            }
            qCWarning(lcSync, "prepare local failed: rename %s to %s",
                      qUtf8Printable(joinPath(relative, entry.fileName())), qUtf8Printable(name));
            result.setError(ResultAccessError, entry.filePath(), dir);
            ok = false;
        }
    }
    for (const auto& subfolder : std::as_const(subfolders)) {
        RaisedFlag link(pass.insideSymbolicLink, subfolder.second);
        if (!prepareLocal(joinPath(relative, subfolder.first)))
            ok = false;
    }
    if (firstPrepare)
        notifyShellPathChanged(joinPath(rootPath, relative));
    return ok;
}

bool SyncManager::syncLocalFileMoveOrRename(const QString& relative)
{
    LocalDatabase* db = LocalDatabase::instance();
    bool ok = true;
    // One read of the folder's rows answers for all its known files.
    SyncItem self;
    const FolderRows rows =
        db->getItemByPath(diskId, relative, true, self) ? readFolderRows(self.id) : FolderRows();
    const QList<LocalEntry> entries = localEntries(relative);
    for (const LocalEntry& listed : entries) {
        if (stopRequested) {
            qCDebug(lcSync, "syncLocalFileMoveOrRename failed: stop");
            return false;
        }
        if (!ok && result.code == ResultQuotaExceeded) {
            qCWarning(lcSync, "lfmv: quota is over");
            return false;
        }
        const QString rel = joinPath(relative, listed.info.fileName());
        if (listed.facts.directory) {
            RaisedFlag link(pass.insideSymbolicLink, listed.facts.link);
            if (!syncLocalFileMoveOrRename(rel))
                ok = false;
            continue;
        }
        // A known file needs no size: most of them never cost a look at the disk here.
        SyncItem row;
        if (rowByPath(rows, rel, false, row))
            continue;
        // As it is now: the listing may be older than this step.
        const DiskEntry entry(listed.info.filePath());
        const qint64 size = entry.size();
        if (size == 0 || rowByPath(rows, rel, true, row) || !db->hasFileOfSize(diskId, quint64(size)))
            continue;
        const QString hash = hasher.hashHex(entry.filePath(), -1, 5);
        if (hash.isEmpty()) {
            if (stopRequested) {
                qCDebug(lcSync, "syncLocalFileMoveOrRename failed: stop hash");
                return false;
            }
            // Unreadable: the local pass leaves it out and tells it.
            continue;
        }
        LocalDatabase::ItemIndex candidates;
        if (db->findFilesByHash(diskId, hash, quint64(size), candidates) && !candidates.isEmpty()) {
            qCInfo(lcSync, "local found file %s", qUtf8Printable(rel));
            if (!applyLocalMove(entry, rel, relative, candidates))
                ok = false;
        }
    }
    return ok;
}

int SyncManager::moveCandidate(SyncItem& row, const DiskEntry& file, const QString& folderRel, const char* what)
{
    SyncItem parent;
    if (!getFolder(folderRel, parent, true))
        return 0;
    if (protocol.fileMove(parent.id, row.id)) {
        row.parentId = parent.id;
        row.modified = modifiedUtc(file);
        return 1;
    }
    const bool limit = isMoveLimit(protocol.lastHttpStatus);
    qCWarning(lcSync, limit ? "local failed: %s from(max) %s %s to %s %s" : "local failed: %s from %s %s to %s %s",
              what, qUtf8Printable(row.id), qUtf8Printable(row.fullPath), qUtf8Printable(parent.id),
              qUtf8Printable(parent.fullPath));
    result.setError(limit ? ResultLimitExceeded : ResultProtocolError, file.filePath(), false);
    return -1;
}

bool SyncManager::sameRevisionOnService(const SyncItem& row)
{
    QVariantMap meta;
    if (!protocol.metaDataQueryFile(row.id, meta, false))
        return false;
    const SyncItem server(meta);
    if (!row.revision.isEmpty() && server.revision == row.revision && !isDeletedOnServer(meta))
        return true;
    qCInfo(lcSync, "local copy: source changed on the service %s %s", qUtf8Printable(row.id),
           qUtf8Printable(row.fullPath));
    return false;
}

bool SyncManager::copyCandidate(const SyncItem& row, const SyncItem& parent, const DiskEntry& file)
{
    const QByteArray id = row.id.toUtf8();
    const QByteArray path = row.fullPath.toUtf8();
    QVariantMap answer;
    if (!protocol.fileCopy(row.id, parent.id, file.fileName(), answer)) {
        int status = protocol.lastHttpStatus;
        if (status != 507 && !isMoveLimit(status)) {
            const QVariantList codes =
                answer.value(QStringLiteral("file")).toMap().value(row.id).toList();
            status = codes.isEmpty() ? 0 : codes.first().toString().toInt();
        }
        if (status == 507) {
            qCWarning(lcSync, "local failed: copy from(quota) %s %s", id.constData(), path.constData());
            result.setError(ResultQuotaExceeded, file.filePath(), false);
        } else if (isMoveLimit(status)) {
            qCWarning(lcSync, "local failed: copy from(max) %s %s", id.constData(), path.constData());
            result.setError(ResultLimitExceeded, file.filePath(), false);
        } else {
            qCWarning(lcSync, "local failed: copy from %s %s", id.constData(), path.constData());
            result.setError(ResultProtocolError, file.filePath(), false);
        }
        return false;
    }
    const QString newId = answer.value(row.id).toString();
    if (newId.isEmpty()) {
        qCWarning(lcSync, "local failed: copy from(no id) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    QVariantMap meta;
    if (!protocol.metaDataQueryFile(newId, meta, false)) {
        qCWarning(lcSync, "local failed: copy from(no meta) %s %s to %s", id.constData(), path.constData(),
                  qUtf8Printable(newId));
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    SyncItem item(meta);
    if (item.id.isEmpty()) {
        qCWarning(lcSync, "local failed: copy from(meta result) %s %s to %s", id.constData(), path.constData(),
                  qUtf8Printable(newId));
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    // The candidates were found by the local file's hash: the row takes
    // what the disk holds.
    item.hash = row.hash;
    item.size = file.size();
    item.modified = modifiedUtc(file);
    item.fullPath = joinPath(parent.fullPath, item.name);
    if (item.status == StatusBlocked) {
        qCInfo(lcSync, "ignore copyrighted file(copy) %s %s", qUtf8Printable(item.id),
                  qUtf8Printable(item.fullPath));
        result.addBlockedFile(file.filePath());
    } else {
        item.status = StatusSynced;
    }
    storeItem(item, StoreSaveShown);
    return true;
}

bool SyncManager::applyLocalMove(const DiskEntry& file, const QString& rel, const QString& folderRel,
                                 const QMultiHash<CaseInsensitiveKey, SyncItem>& candidates)
{
    // A share seen in the wrong place this pass must not pull files out of it.
    if (pass.sharedFoldersFailed) {
        qCDebug(lcSync, "applyLocalMove: shared folders not reconciled %s", qUtf8Printable(rel));
        return false;
    }
    setModified();
    const QString name = file.fileName();
    const QString folder = joinPath(rootPath, folderRel);
    auto inFolder = [&](const SyncItem& row) {
        return DiskEntry(joinPath(rootPath, row.fullPath)).path().compare(folder, Qt::CaseInsensitive) == 0;
    };
    // Gone also when its folder went with it: a file of a renamed folder is
    // moved, not copied. What the pass left out is not gone, nor what lies
    // in a folder whose volume went away.
    auto gone = [&](const SyncItem& row) {
        FileSystem* fs = FileSystem::instance();
        const QString path = joinPath(rootPath, row.fullPath);
        if (underUnlookable(path) || fs->attributes(path).exists)
            return false;
        const QString folder = DiskEntry(localPath(row.fullPath)).path();
        const FileSystem::Attributes held = fs->attributes(folder);
        return !(held.exists && !held.cannotLook() && volumeAwayAbove(folder, held.device));
    };

    for (SyncItem row : candidates) {
        if (!inFolder(row) || !gone(row))
            continue;
        qCInfo(lcSync, "local rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        if (!protocol.fileRename(row.id, name)) {
            qCWarning(lcSync, "local failed: rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
            result.setError(ResultProtocolError, file.filePath(), false);
            return false;
        }
        row.modified = modifiedUtc(file);
        row.name = name;
        row.fullPath = rel;
        storeItem(row, StoreSaveShown);
        return true;
    }

    for (SyncItem row : candidates) {
        if (row.name != name || inFolder(row) || !gone(row))
            continue;
        qCInfo(lcSync, "local move from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        const int moved = moveCandidate(row, file, folderRel, "move");
        if (moved == 0)
            continue;
        if (moved < 0)
            return false;
        row.fullPath = joinPath(folderRel, row.name);
        if (!isCopyrightedFile(row, file))
            storeItem(row, StoreSaveShown);
        return true;
    }

    for (SyncItem row : candidates) {
        if (row.name == name || inFolder(row) || !gone(row))
            continue;
        qCInfo(lcSync, "local move & rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        const int moved = moveCandidate(row, file, folderRel, "move & rename");
        if (moved == 0)
            continue;
        if (moved < 0)
            return false;
        if (!protocol.fileRename(row.id, name)) {
            row.fullPath = joinPath(folderRel, row.name);
            if (isCopyrightedFile(row, file))
                return true;
            storeItem(row, StoreSave);
            qCWarning(lcSync, "local failed: move & rename from(rename) %s %s", qUtf8Printable(row.id),
                      qUtf8Printable(row.fullPath));
            result.setError(ResultProtocolError, file.filePath(), false);
            return false;
        }
        row.name = name;
        row.fullPath = rel;
        if (!isCopyrightedFile(row, file))
            storeItem(row, StoreSaveShown);
        return true;
    }

    if (result.code == ResultQuotaExceeded)
        return false;
    for (const SyncItem& row : candidates) {
        if (gone(row) || !sameRevisionOnService(row))
            continue;
        qCInfo(lcSync, "local copy from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        SyncItem parent;
        if (!getFolder(folderRel, parent, true))
            continue;
        return copyCandidate(row, parent, file);
    }
    return false;
}
