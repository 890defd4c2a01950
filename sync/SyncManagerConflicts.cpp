#include "sync/SyncManager.h"

#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "net/VelkoSession.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

namespace {

// Said once a pass, however many walks meet it.
void tellRefusedLink(QSet<QString>& told, const QString& link, LinkVerdict verdict)
{
    if (told.contains(link))
        return;
    told.insert(link);
    const QByteArray path = link.toUtf8();
    if (verdict == LinkVerdict::Depth)
        qCDebug(lcSync, linkRefusalFormat(verdict), path.constData());
    else
        qCWarning(lcSync, linkRefusalFormat(verdict), path.constData());
}

} // namespace

bool SyncManager::checkSymbolicLink(const DiskEntry& entry)
{
    const LinkVerdict verdict = checkLink(entry, pass.insideSymbolicLink);
    if (verdict == LinkVerdict::Follow)
        return false;
    tellRefusedLink(pass.refusedLinks, entry.filePath(), verdict);
    return true;
}

void SyncManager::passOverDeadLink(const DiskEntry& link, bool owed)
{
    // Its row stays: the user deleted no file of that name, and what the
    // service holds under it is neither deleted nor written through it.
    tellRefusedLink(pass.refusedLinks, link.filePath(), LinkVerdict::TargetFile);
    if (!owed)
        return;
    // Noted before the history id moves past the change: once the link
    // leads somewhere again, only a full pass weighs the two.
    pass.deadLinksOwed.insert(link.filePath());
    noteLeftOut(link.filePath());
}

QString SyncManager::makeConflictName(const DiskEntry& entry, int number, const QDateTime& when)
{
    const QString who = pass.inSharedFolder ? VelkoSession::instance()->userId : deviceName;
    // The copy goes up as well: its path is kept to what the sync carries.
    const int room = maxPathLength(entry.isDir()) - int(entry.path().size()) - 1;
    return conflictName(entry.fileName(), entry.isDir(), who, when.isValid() ? when : QDateTime::currentDateTime(),
                        number, room);
}

bool SyncManager::isCopyrightedFile(SyncItem& item, const DiskEntry& entry)
{
    QVariantMap reply;
    if (!protocol.metaDataQueryFile(item.id, reply, false))
        return false;
    SyncItem server;
    server.setFromMap(reply);
    if (server.status != StatusBlocked)
        return false;
    qCInfo(lcSync, "ignore copyrighted file %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    if (item.status != StatusBlocked)
        result.addBlockedFile(entry.filePath());
    item.status = StatusBlocked;
    storeItem(item, StoreSaveShown);
    return true;
}

bool SyncManager::resolveConflict(const QString& relativePath, QString& hash)
{
    const QString absolute = localPath(relativePath);
    const DiskEntry entry(absolute);
    if (!syncinternal::entryThere(absolute))
        return true;
    setModified();
    const bool dir = entry.isDir();
    SyncItem row;
    const bool known = LocalDatabase::instance()->getItemByPath(diskId, relativePath, dir, row);
    if (!known && pass.unwrittenRowPaths.contains(CaseInsensitiveKey(relativePath))) {
        // Rowless only because this pass could not write its row (a move
        // carried here): the item itself, not another's in its way. It stays
        // as it is until a pass can write.
        qCWarning(lcSync, "resolve conflict: row not written, kept %s", qUtf8Printable(relativePath));
        result.setCode(ResultDatabaseError);
        return false;
    }
    if (known && !dir && entry.size() == row.size) {
        if (hash.isEmpty()) {
            hash = hasher.hashHex(absolute, -1, 5);
            if (hash.isEmpty()) {
                qCDebug(lcSync, "resolveConflict failed: stop hash");
                return false;
            }
        }
        qCInfo(lcSync, "resolve conflict existing file %s %s %s %s", qUtf8Printable(row.id),
                  qUtf8Printable(row.fullPath), qUtf8Printable(row.hash), qUtf8Printable(hash));
        if (hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
            qCInfo(lcSync, "resolve conflict remove file: %s", qUtf8Printable(relativePath));
            if (!removeFileInSyncFolder(absolute)) {
                qCWarning(lcSync, "resolve conflict failed: remove file %s", qUtf8Printable(relativePath));
                result.setError(ResultAccessError, absolute, false);
                return false;
            }
            storeItem(row, StoreDelete);
            return true;
        }
    } else if (known && dir) {
        bool kept = false;
        if (!deleteLocalFolder(row, &kept)) {
            qCWarning(lcSync, "resolveConflict failed: remove folder %s %s", qUtf8Printable(row.id),
                      qUtf8Printable(row.fullPath));
            result.setError(ResultAccessError, absolute, true);
            return false;
        }
        if (!kept) {
            storeItem(row, StoreDelete);
            return true;
        }
        // Not all it holds could be looked at: nobody can tell yet whether
        // that is only what was synced. It stays as it is, and nothing comes
        // down at its path this pass.
        if (holdsUnlookable(absolute) || underUnlookable(absolute)) {
            qCInfo(lcSync, "resolve conflict: waits until it can be looked at %s", qUtf8Printable(relativePath));
            return true;
        }
    }

    return setAside(absolute, relativePath, dir);
}

bool SyncManager::setLinkAside(const QString& relativePath)
{
    const QString absolute = localPath(relativePath);
    if (!FileSystem::instance()->attributes(absolute).link)
        return true;
    setModified();
    return setAside(absolute, relativePath, DiskEntry(absolute).isDir());
}

bool SyncManager::setAside(const QString& absolute, const QString& relativePath, bool dir)
{
    const DiskEntry entry(absolute);
    // Another conflict of the same name within the same second may have
    // taken the name already.
    const QString name = freeConflictName(entry);
    qCInfo(lcSync, "resolve conflict: rename %s %s", qUtf8Printable(absolute), qUtf8Printable(name));
    if (renameInSyncFolder(absolute, joinPath(entry.path(), name)))
        return true;
    if (stopRequested) {
        qCDebug(lcSync, "resolve conflict failed: stop");
        return false;
    }
    qCWarning(lcSync, "resolve conflict failed: rename %s to %s", qUtf8Printable(relativePath), qUtf8Printable(name));
    result.setError(ResultAccessError, absolute, dir);
    return false;
}
