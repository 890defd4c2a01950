#include "sync/SyncManager.h"

#include "data/LocalDatabase.h"
#include "platform/FileSystem.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"

#include <algorithm>
#include <cerrno>

using namespace syncinternal;

namespace {

// The records as the pass keeps them. Unread, none is known: each folder is
// judged by its parent's volume.
QHash<QString, quint64> readFolderDevices(const QString& diskId, QList<LocalDatabase::FolderDevice>& records)
{
    QHash<QString, quint64> byId;
    if (LocalDatabase::instance()->folderDevices(diskId, records)) {
        for (const LocalDatabase::FolderDevice& record : std::as_const(records))
            byId.insert(record.folderId, record.device);
    }
    return byId;
}

} // namespace

QHash<QString, quint64>& SyncManager::folderDevices()
{
    if (!pass.folderDevices) {
        QList<LocalDatabase::FolderDevice> records;
        pass.folderDevices = readFolderDevices(diskId, records);
    }
    return *pass.folderDevices;
}

void SyncManager::leaveOutVolumesAway()
{
    QList<LocalDatabase::FolderDevice> records;
    pass.folderDevices = readFolderDevices(diskId, records);
    FileSystem* fs = FileSystem::instance();
    for (const LocalDatabase::FolderDevice& record : std::as_const(records)) {
        const QString absolute = localPath(record.fullPath);
        if (record.fullPath.isEmpty() || absolute == rootPath || underUnlookable(absolute))
            continue;
        const FileSystem::Attributes facts = fs->attributes(absolute);
        // Gone, out of reach or another kind: the walks meet it as such.
        if (!facts.exists || facts.cannotLook() || !facts.directory)
            continue;
        leftOutAsVolumeAway(absolute, record.fullPath, record.folderId, facts.device, record.device);
    }
}

bool SyncManager::leftOutAsVolumeAway(const QString& absolute, const QString& fullPath, const QString& folderId,
                                      quint64 device, quint64 synced)
{
    if (device == 0 || synced == 0 || device == synced || !holdsNoneOfItsEntries(absolute, folderId))
        return false;
    qCWarning(lcSync, "volume away: %s on device %llu, synced on %llu, holds none of its entries",
              qUtf8Printable(absolute), static_cast<unsigned long long>(device),
              static_cast<unsigned long long>(synced));
    pass.volumesAway.insert(absolute, {fullPath, synced});
    leaveOutUnlookable(absolute, true, ENOMEDIUM);
    return true;
}

bool SyncManager::holdsNoneOfItsEntries(const QString& absolute, const QString& folderId)
{
    LocalDatabase::ItemIndex rows;
    if (folderId.isEmpty() || !LocalDatabase::instance()->listChildren(diskId, folderId, rows))
        return false;
    // What has a local entry when all is well; blocked files and the like
    // never have one.
    QSet<CaseInsensitiveKey> held;
    for (const SyncItem& row : std::as_const(rows)) {
        if (row.status == StatusSynced || row.status == StatusUploadPending
            || (row.isDir && row.status == StatusFailed))
            held.insert(CaseInsensitiveKey(row.name));
    }
    if (held.isEmpty())
        return false;
    int error = 0;
    const QList<DiskEntry> listing = listFolder(absolute, &error);
    // Not listed, it is left out as a folder that cannot be looked at.
    if (error != 0)
        return false;
    return std::none_of(listing.cbegin(), listing.cend(),
                        [&](const DiskEntry& entry) { return held.contains(CaseInsensitiveKey(entry.fileName())); });
}

quint64 SyncManager::parentDevice(const QString& absolute)
{
    const QString parent = DiskEntry(absolute).path();
    if (!pass.walkVolume.folder.isEmpty() && parent == pass.walkVolume.folder)
        return pass.walkVolume.device;
    // Reached outside a walk (a folder the history adds): one look.
    return FileSystem::instance()->attributes(parent).device;
}

bool SyncManager::volumeAwayOnEntry(const SyncItem& folder, const QString& absolute, quint64 device,
                                    PassState::WalkVolume& entered)
{
    entered = {absolute, device, parentDevice(absolute)};
    // A folder new here has held nothing that could be lost.
    if (folder.id.isEmpty())
        return false;
    const QHash<QString, quint64>& records = folderDevices();
    const auto noted = records.constFind(folder.id);
    return leftOutAsVolumeAway(absolute, folder.fullPath, folder.id, device,
                               noted != records.cend() ? *noted : entered.parentDevice);
}

bool SyncManager::volumeAwayAbove(const QString& folder, quint64 device)
{
    if (!folder.startsWith(rootPath + QLatin1Char('/')) || pass.volumesJudged.contains(folder))
        return false;
    pass.volumesJudged.insert(folder);
    const QString fullPath = folder.mid(rootPath.size());
    SyncItem row;
    if (!LocalDatabase::instance()->getItemByPath(diskId, fullPath, true, row))
        return false;
    const QHash<QString, quint64>& records = folderDevices();
    const auto noted = records.constFind(row.id);
    const quint64 synced = noted != records.cend() ? *noted : parentDevice(folder);
    return leftOutAsVolumeAway(folder, fullPath, row.id, device, synced);
}

bool SyncManager::noteFolderDevice(const QString& folderId, const PassState::WalkVolume& entered)
{
    if (folderId.isEmpty() || entered.device == 0 || entered.parentDevice == 0)
        return true;
    QHash<QString, quint64>& records = folderDevices();
    const auto noted = records.find(folderId);
    LocalDatabase* db = LocalDatabase::instance();
    if (entered.device == entered.parentDevice) {
        if (noted == records.end())
            return true;
        // Back on its parent's volume: an ordinary folder again.
        if (!db->removeFolderDevice(diskId, folderId))
            return true;
        records.erase(noted);
        return true;
    }
    if (noted != records.end() && *noted == entered.device)
        return true;
    // Before any of its entries gets a row: a folder that held synced
    // entries always has the record that tells its volume away.
    if (!db->setFolderDevice(diskId, folderId, entered.device)) {
        qCWarning(lcSync, "failed: note folder device %s", qUtf8Printable(entered.folder));
        result.setError(ResultDatabaseError, entered.folder, true);
        return false;
    }
    qCInfo(lcSync, "folder on its own volume %s %llu", qUtf8Printable(entered.folder),
           static_cast<unsigned long long>(entered.device));
    records.insert(folderId, entered.device);
    return true;
}
