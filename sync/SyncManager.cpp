#include "sync/SyncManager.h"

#include <QFileInfo>

#include "data/ConfigStore.h"
#include "data/DesktopIntegration.h"
#include "data/DirIterator.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/LocalFile.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/LifecycleController.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "platform/HeapReuse.h"
#include "platform/VolumeInfo.h"
#include "sync/SyncLog.h"
#include "sync/SyncManagerInternal.h"
#include "sync/SyncRules.h"

#include <QDir>
#include <algorithm>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <memory>
#include <QUrl>

using namespace syncinternal;

namespace {

// "<device>|<sync folder>": the device the sync folder lived on when it was
// last synced well. Kept with the folder's path, so a folder chosen anew
// starts without one.
const QString syncFolderDeviceKey = QStringLiteral("SyncFolderDevice");

bool notedSyncFolderDevice(const QString& path, quint64* device)
{
    const QString noted = ConfigStore::instance()->value(syncFolderDeviceKey);
    const int bar = int(noted.indexOf(QLatin1Char('|')));
    if (bar < 0 || noted.mid(bar + 1) != QDir::cleanPath(path))
        return false;
    bool ok = false;
    *device = noted.left(bar).toULongLong(&ok);
    return ok;
}

} // namespace

SyncManager::SyncManager(QObject* parent) : QObject(parent)
{
    connect(this, &SyncManager::needToStop, &protocol, &SyncProtocol::interrupt, Qt::QueuedConnection);
    connect(&protocol, &SyncProtocol::serviceUnavailable, this, &SyncManager::serviceUnavailable);
    if (LifecycleController* controller = LifecycleController::instance())
        connect(this, &SyncManager::progress, controller, &LifecycleController::onProgress, Qt::QueuedConnection);
}

SyncManager::~SyncManager()
{
    if (!diskId.isEmpty())
        writeEndLetter("X");
}

void SyncManager::stop()
{
    qCInfo(lcSync, "stop sync");
    stopRequested = true;
    hasher.cancel();
    emit needToStop();
}

// ---- Session set-up ----

bool SyncManager::init()
{
    // Walks free and take heap folder after folder.
    keepFreedHeapForReuse();
    // A stop that came before set-up still holds: only a new manager starts
    // unstopped.
    result.clear();

    // A body that parses but is no map is as good as no answer.
    QVariant answer;
    if (!protocol.readVariant(protocol.sendAccountInfo(), answer) || answer.typeId() != QMetaType::QVariantMap) {
        const int status = protocol.lastHttpStatus;
        if (status == 401)
            result.setCode(ResultUnauthorized);
        else if (status == 402 || status == 407 || status == 410)
            result.setCode(ResultLoginRequired);
        else
            result.setCode(ResultProtocolError);
        return false;
    }
    const QVariantMap account = answer.toMap();
    // Without a root there is nothing to compare the stored root with.
    if (account.value(QStringLiteral("rootId")).toString().isEmpty()) {
        qCWarning(lcSync, "init failed: no root id");
        result.setCode(ResultProtocolError);
        return false;
    }

    QString status;
    if (!LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status,
                                            rootPath)) {
        result.setCode(ResultDatabaseError);
        return false;
    }
    // Too short to be one the service hands out, or left by a pass that
    // never ended and may have left rows and disk apart: a full pass puts
    // things right.
    if (historyId.size() <= 5 || status == QLatin1String("S"))
        historyId.clear();

    takeAccountInfo(account);
    rootFolderId = account.value(QStringLiteral("rootId")).toString();

    if (account.value(QStringLiteral("diskId")).toString() != diskId) {
        // Another disk: leave the stored account's row as it is.
        diskId.clear();
        result.setCode(ResultDatabaseError);
        return false;
    }

    QVariantMap device;
    if (!protocol.deviceInfo(syncId, device)) {
        result.setCode(protocol.lastHttpStatus == 404 ? ResultDeviceUnregistered : ResultProtocolError);
        return false;
    }
    if (device.value(QStringLiteral("status")).toString().compare(QLatin1String("N"), Qt::CaseInsensitive) == 0) {
        result.setCode(ResultDeviceUnregistered);
        return false;
    }
    // The service gives the name percent-encoded.
    deviceName = QUrl::fromPercentEncoding(device.value(QStringLiteral("name")).toString().toUtf8());

    LocalDatabase* db = LocalDatabase::instance();
    db->deleteItem(diskId, QString(), true);
    db->deleteItem(diskId, QString(), false);

    // Noted only while the folder shows what its rows hold: noting a bare
    // mount point would make the real disk look foreign once it is back.
    quint64 noted = 0;
    if (!notedSyncFolderDevice(rootPath, &noted) && pathExists(rootPath) && !syncFolderLooksEmptied())
        recordSyncFolderDevice(rootPath);
    return true;
}

void SyncManager::recordSyncFolderDevice(const QString& path)
{
    quint64 device = 0;
    quint64 noted = 0;
    if (!VolumeInfo::instance()->deviceId(path, &device) ||
        (notedSyncFolderDevice(path, &noted) && noted == device))
        return;
    ConfigStore* config = ConfigStore::instance();
    config->setValue(syncFolderDeviceKey, QString::number(device) + QLatin1Char('|') + QDir::cleanPath(path));
    config->save();
}

namespace {

// Whether the folder holds an entry of the user's, one the sync carries or
// one it leaves out (a refused name, a name the disk's encoding garbles).
// Only what the system or the engine leaves there does not count: the
// folder look's files, lock and temporary files.
bool holdsUsersEntry(const QString& folder)
{
    if (!pathExists(folder))
        return false;
    FileSystem* fs = FileSystem::instance();
    const QString disk = fs->resolve(folder);
    QList<FileSystem::Listed> names;
    const int error = fs->listFolder(disk, &names);
    // A folder this user cannot list is no empty folder.
    if (error != 0)
        return !FileSystem::isGone(error);
    for (const FileSystem::Listed& listed : std::as_const(names)) {
        const QString& name = listed.name;
        if (!isIgnoredName(name, DiskEntry(disk, listed).isDir()))
            return true;
        // Refused, yet the user's; the icon file other systems leave is not.
        if (!isValidFileName(name) && name != QLatin1String("Icon\r"))
            return true;
    }
    return !fs->undecodableNames(disk).isEmpty();
}

} // namespace

bool SyncManager::syncFolderLooksEmptied() const
{
    // A folder that holds anything of the user's is taken as it is: a user
    // who renamed every top-level entry, even to names the sync refuses,
    // has not lost a disk.
    if (holdsUsersEntry(rootPath))
        return false;
    LocalDatabase::ItemIndex rows;
    // Without the rows there is nothing to judge by; the pass meets the
    // database failure on its own.
    if (!LocalDatabase::instance()->listChildrenByPath(diskId, QStringLiteral("/"), rows))
        return false;
    // Blocked files and the like never have a local entry; a synced row
    // has one, and so has a folder that says "failed" for a file in it.
    return std::any_of(rows.cbegin(), rows.cend(), [](const SyncItem& row) {
        return row.status == StatusSynced || (row.isDir && row.status == StatusFailed);
    });
}

bool SyncManager::syncFolderUnavailable() const
{
    quint64 noted = 0;
    quint64 device = 0;
    if (notedSyncFolderDevice(rootPath, &noted) && VolumeInfo::instance()->deviceId(rootPath, &device) &&
        device != noted) {
        qCWarning(lcSync, "sync failed: sync folder on another device %s", qUtf8Printable(rootPath));
        return true;
    }
    if (syncFolderLooksEmptied()) {
        qCWarning(lcSync, "sync failed: sync folder holds none of its entries %s", qUtf8Printable(rootPath));
        return true;
    }
    return false;
}

void SyncManager::takeAccountInfo(const QVariantMap& account)
{
    pushServer = account.value(QStringLiteral("server")).toString();
    pushPort = account.value(QStringLiteral("port")).toString().toInt(nullptr, 10);
    pushChannel = account.value(QStringLiteral("channel")).toString();
    accountInfoTime = QDateTime::currentDateTime();
    // Uploads between two notice calls: at least one.
    notiCount = qMax(1, account.value(QStringLiteral("notiCount")).toInt());
}

// ---- Item storage ----

void SyncManager::setModified()
{
    if (pass.modifiedEmitted)
        return;
    pass.modifiedEmitted = true;
    emit modified();
}

void SyncManager::startStep(const StepSetup& setup)
{
    pass = PassState();
    pass.compareModifiedTime = setup.compareModifiedTime;
    pass.insideSymbolicLink = setup.insideSymbolicLink;
    pass.inSharedFolder = setup.inSharedFolder;
    pass.currentTransferPath = setup.currentTransferPath;
}

void SyncManager::storeItem(SyncItem& item, unsigned op)
{
    setModified();
    if (op > StoreDelete)
        return;
    if (op != StoreDelete && item.status == StatusUnknown) {
        qCDebug(lcSync, "warning");
        qCDebug(lcSync, "unknown file status %s", qUtf8Printable(item.fullPath));
    }
    LocalDatabase* db = LocalDatabase::instance();
    bool ok = true;
    switch (op) {
    case StoreSave:
    case StoreSaveShown:
        ok = db->saveItem(diskId, item);
        break;
    case StoreSaveTree:
    case StoreSaveTreeShown:
        ok = db->saveItemTree(diskId, item);
        break;
    case StoreDelete:
        ok = db->deleteItem(diskId, item.id, item.isDir);
        break;
    }
    if (!ok) {
        result.setCode(ResultDatabaseError);
        if (!item.id.isEmpty())
            pass.unwrittenRowIds.insert(item.id);
        if (op != StoreDelete && !item.fullPath.isEmpty())
            pass.unwrittenRowPaths.insert(CaseInsensitiveKey(item.fullPath));
    }
    if (op == StoreSaveShown || op == StoreSaveTreeShown)
        notifyShellPathChanged(localPath(item.fullPath));
}

void SyncManager::setItemStatus(SyncItem& item, int status)
{
    if (item.status == status)
        return;
    item.status = status;
    storeItem(item, StoreSaveShown);
}

void SyncManager::tellUnwritable(const QString& path, bool isDir)
{
    result.setError(ResultAccessError, path, isDir);
    result.addUnwritableFile(path);
}

void SyncManager::showFailedAbove(const QString& fullPath)
{
    LocalDatabase* db = LocalDatabase::instance();
    QString folder = fullPath;
    while (folder.startsWith(QLatin1Char('/')) && folder != QLatin1String("/")) {
        folder = DiskEntry(folder).path();
        SyncItem row;
        if (db->getItemByPath(diskId, folder, true, row))
            setItemStatus(row, StatusFailed);
    }
}

bool SyncManager::isPathTooLong(const DiskEntry& info, bool isDir)
{
    // A name the file system cannot hold is as unplaceable as a long path.
    return info.filePath().size() > maxPathLength(isDir) || isNameTooLong(info.fileName());
}

void SyncManager::onDownloadProgress(qint64 bytesGot, qint64 bytesTotal, int nSpeed)
{
    emit progress(ProgressDownload, pass.currentTransferPath, bytesGot, bytesTotal, nSpeed);
}

void SyncManager::onUploadProgress(qint64 bytesSent, qint64 bytesTotal, int nSpeed)
{
    emit progress(ProgressUpload, pass.currentTransferPath, bytesSent, bytesTotal, nSpeed);
}

QString SyncManager::localPath(const QString& fullPath) const
{
    return FileSystem::instance()->resolve(joinPath(rootPath, fullPath));
}

// ---- Local changes kept inside the sync folder ----

bool SyncManager::isUnderSyncFolder(const QString& path) const
{
    // The text alone is not enough: a folder link inside would lead out.
    return isReallyInside(rootPath, path);
}

bool SyncManager::renameInSyncFolder(const QString& source, const QString& target)
{
    if (!isUnderSyncFolder(source) || !isUnderSyncFolder(target)) {
        qCWarning(lcSync, "refused: rename outside the sync folder %s %s", qUtf8Printable(source),
                  qUtf8Printable(target));
        return false;
    }
    return LocalFile::rename(source, target, &stopRequested);
}

bool SyncManager::removeFileInSyncFolder(const QString& path)
{
    if (!isUnderSyncFolder(path)) {
        qCWarning(lcSync, "refused: remove outside the sync folder %s", qUtf8Printable(path));
        return false;
    }
    return removeFile(path);
}

bool SyncManager::removeTreeInSyncFolder(const QString& path, bool removeFolder)
{
    if (!isUnderSyncFolder(path)) {
        qCWarning(lcSync, "refused: remove outside the sync folder %s", qUtf8Printable(path));
        return false;
    }
    return removeAllFiles(path, removeFolder);
}

bool SyncManager::getFolder(const QString& path, SyncItem& folder, bool create)
{
    if (LocalDatabase::instance()->getItemByPath(diskId, path, true, folder))
        return true;
    if (!create) {
        qCWarning(lcSync, "get folder: unknown %s", qUtf8Printable(path));
        return false;
    }
    setModified();
    const DiskEntry info(path);
    const QString parentPath = info.path();
    // A path that is no full path has no parent to climb to.
    if (QFileInfo(path).isRoot() || parentPath == path) {
        qCWarning(lcSync, "get folder: unknown folder %s", qUtf8Printable(path));
        return false;
    }
    SyncItem parent;
    if (!getFolder(parentPath, parent, true))
        return false;
    QVariantMap reply;
    if (!protocol.fileOpsCreateFolder(parent.id, info.fileName(), reply)) {
        qCWarning(lcSync, "get folder failed: create folder %s in %s %s", qUtf8Printable(path),
                  qUtf8Printable(parent.id), qUtf8Printable(parent.fullPath));
        return false;
    }
    folder = SyncItem(reply.value(QStringLiteral("folder")).toMap(), path);
    if (folder.id.isEmpty()) {
        qCWarning(lcSync, "get folder failed: create folder result %s in %s %s", qUtf8Printable(path),
                  qUtf8Printable(parent.id), qUtf8Printable(parent.fullPath));
        return false;
    }
    qCDebug(lcSync, "getFolder fileOpsCreateFolder: %s %s", qUtf8Printable(folder.id), qUtf8Printable(folder.fullPath));
    folder.status = StatusSynced;
    storeItem(folder, StoreSaveShown);
    return true;
}

bool SyncManager::renameLocal(const QString& source, const QString& target)
{
    emit progress(ProgressLocalMove, target, 0, 0, 0);
    const bool ok = renameInSyncFolder(source, target);
    emit progress(ProgressEnd, QString(), 0, 0, 0);
    return ok;
}

// ---- The sync pass ----

void SyncManager::writeStatusLetter(const char* letter)
{
    LocalDatabase::instance()->setUserStatus(diskId, QString::fromLatin1(letter));
}

bool SyncManager::writeEndLetter(const char* letter)
{
    if (!saveLeftOut())
        return false;
    writeStatusLetter(letter);
    return true;
}

bool SyncManager::passFailed(bool distrustHistory)
{
    writeEndLetter("F");
    if (distrustHistory)
        lastFullSyncOk = false;
    return false;
}

void SyncManager::requireFailureCode()
{
    if (result.code == ResultOk && !stopRequested)
        result.setError(ResultAccessError, rootPath, true);
}

bool SyncManager::setSyncFolderAside()
{
    // The guarded rename helpers refuse anything outside the sync folder on
    // purpose; this move is the one meant to leave it, so it goes to the
    // file system directly.
    FileSystem* fs = FileSystem::instance();
    const QString folder = QDir::cleanPath(fs->resolve(rootPath));
    QStringList names;
    {
        DirIterator it(folder, DirIterator::walkFilter());
        while (it.hasNext()) {
            it.next();
            // The folder's own look stays with it.
            if (it.fileName().compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) != 0)
                names << it.fileName();
        }
    }
    if (names.isEmpty())
        return true;

    const DiskEntry info(folder);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh.mm.ss"));
    const QString base = info.fileName() + QLatin1Char(' ') + stamp;
    QString aside;
    for (int n = 1;; ++n) {
        aside = joinPath(info.path(), n == 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n));
        if (fs->makeDirectory(aside))
            break;
        // Only a name already taken is worth another try.
        if (n == 20 || !fs->attributes(aside).exists) {
            qCWarning(lcSync, "reset failed: mkdir %s", qUtf8Printable(aside));
            result.setError(ResultAccessError, rootPath, true);
            return false;
        }
    }

    QStringList moved;
    for (const QString& name : std::as_const(names)) {
        const QString source = joinPath(folder, name);
        if (fs->move(source, joinPath(aside, name)) == FileSystem::MoveResult::Moved) {
            moved << name;
            continue;
        }
        qCWarning(lcSync, "reset failed: move %s to %s", qUtf8Printable(source), qUtf8Printable(aside));
        // Half a folder set aside helps nobody: put back what went.
        for (const QString& back : std::as_const(moved))
            fs->move(joinPath(aside, back), joinPath(folder, back));
        fs->removeDirectory(aside);
        result.setError(ResultAccessError, rootPath, true);
        return false;
    }
    qCWarning(lcSync, "root changed: contents of %s set aside in %s", qUtf8Printable(folder), qUtf8Printable(aside));
    return true;
}

bool SyncManager::loadRootItem(SyncItem& root)
{
    LocalDatabase* db = LocalDatabase::instance();
    if (db->getItemById(diskId, rootFolderId, true, root))
        return true;

    SyncItem oldRoot;
    if (db->getItemByPath(diskId, QStringLiteral("/"), true, oldRoot)) {
        // Another root: what the folder holds belongs to the old one, and
        // the user's unsent edits among it must survive.
        if (!setSyncFolderAside())
            return false;
        db->clearDisk(diskId);
        emit reset();
    }
    root = SyncItem(QStringLiteral("/"), true, QString(), rootFolderId, QString(), 0, 0, QString(), StatusUnknown,
                    QDateTime::currentDateTime(), QString(), QStringLiteral("/"));
    if (!historyId.isEmpty()) {
        historyId.clear();
        db->setUserHistoryId(diskId, historyId);
    }
    return true;
}

bool SyncManager::replayHistory(bool full, bool pushSync, QString& current, bool& fullNeeded)
{
    fullNeeded = full || !lastFullSyncOk || historyId.isEmpty();
    if (fullNeeded)
        return true;

    if (!pushSync) {
        asyncHistory = true;
    } else if (!checkCurrentHistory(current)) {
        result.setCode(ResultServerError);
        return passFailed();
    }
    if (syncHistory(100))
        return true;

    qCDebug(lcSync, "sync error(h)");
    const int code = result.code;
    const int status = protocol.lastHttpStatus;
    const bool serverTrouble =
        status == 500 || status == 501 || status == 502 || status == 503 || status == 550;
    if (code == ResultNetworkError || code == ResultUnauthorized || code == ResultLoginRequired ||
        (code == ResultProtocolError && serverTrouble))
        return passFailed();
    fullNeeded = true;
    return true;
}

bool SyncManager::runServerPass(const SyncItem& root, bool full, QString& current)
{
    QVariantMap account;
    if (!protocol.accountInfo(account)) {
        const int status = protocol.lastHttpStatus;
        qCWarning(lcSync, "sync failed(acq): ec=%d", protocol.lastNetworkError);
        // 407 arrives filed as a proxy error, yet it is a sign-in refusal.
        if (protocol.lastNetworkError < 200 && !isSignInRejected(status)) {
            qCWarning(lcSync, "sync failed(acq): network error");
            result.setCode(ResultNetworkError);
        } else {
            qCWarning(lcSync, "sync failed(acq) : sc=%d", status);
            if (status == 401)
                result.setCode(ResultUnauthorized);
            else if (isSignInRejected(status))
                result.setCode(ResultLoginRequired);
            else
                result.setCode(ResultServerError);
        }
        return passFailed();
    }
    const QString newRoot = account.value(QStringLiteral("rootId")).toString();
    // An answer without a root names no new root: taken for one, the next
    // pass would set the whole sync folder aside.
    if (newRoot.isEmpty()) {
        qCWarning(lcSync, "sync failed(acq): no root id");
        result.setCode(ResultProtocolError);
        return passFailed();
    }
    if (newRoot != rootFolderId) {
        // The next pass finds no row for it and starts over.
        rootFolderId = newRoot;
        result.setCode(ResultProtocolError);
        return passFailed();
    }
    if (account.value(QStringLiteral("diskId")).toString() != diskId) {
        diskId.clear();
        result.setCode(ResultDatabaseError);
        return false;
    }
    takeAccountInfo(account);

    if ((current.isEmpty() || !asyncHistory) && !checkCurrentHistory(current)) {
        result.setCode(ResultServerError);
        return passFailed();
    }
    if (current == historyId && !full)
        return true;

    // A replay's code is superseded by the full pass; a shared-folder
    // failure is not, and keeps the history id where it is.
    if (!pass.sharedFoldersFailed)
        result.setCode(ResultOk);
    pass.inSharedFolder = false;
    if (!syncServerFolder(root)) {
        qCWarning(lcSync, "sync failed: server");
        requireFailureCode();
        return passFailed(true);
    }
    if (stopRequested) {
        qCWarning(lcSync, "sync failed: stop");
        return false;
    }
    if (result.code == ResultOk && saveHistoryId(current))
        noteLeftOutOfFullPass();
    return true;
}

bool SyncManager::replayOwnChanges()
{
    asyncHistory = true;
    int count = 0;
    if (!protocol.historyCount(historyId, QStringLiteral("ES"), count, true)) {
        qCWarning(lcSync, "sync error(hc)");
        result.setCode(ResultProtocolError);
        return passFailed(true);
    }
    if (count > 1000) {
        qCWarning(lcSync, "sync error(max hc)");
        result.setCode(ResultFullPassNext);
        return passFailed(true);
    }
    if (count >= 1 && !syncHistory(count)) {
        qCWarning(lcSync, "sync error(h2)");
        // Without a code of its own the replay left the rest to the full
        // pass: another device's entries came after the count, or an entry
        // only that pass can weigh. Nothing failed, and it follows at once.
        if (result.code == ResultOk)
            result.setCode(stopRequested ? ResultProtocolError : ResultFullPassNext);
        return passFailed(true);
    }
    return true;
}

bool SyncManager::sync(bool full, bool dirty, bool pushSync)
{
    qCInfo(lcSync, "sync start");
    if (stopRequested) {
        qCWarning(lcSync, "sync failed: stop");
        return false;
    }
    result.clear();
    // Every pass starts afresh and leaves nothing of its own behind.
    pass = PassState();
    // What was left out stays noted across a restart: the full pass it is
    // owed must come even when it can be looked at again before the start.
    readLeftOutNote();
    const auto endPass = qScopeGuard([this] {
        pass = PassState();
        saveLeftOut();
        // The names read to resolve the pass's paths without regard to case
        // served this pass alone.
        FileSystem::instance()->letGoOfFolderNames();
        // What a pass over a big folder held (its rows, listings and names)
        // has gone; left to the allocator, it would stay resident at rest.
        handFreedHeapBack();
    });
    const std::unique_ptr<TransferChannel> network = FileSyncMgr::newTransferChannel();
    pass.network = network.get();
    pass.compareModifiedTime = dirty;
    writeStatusLetter("S");

    if (!pathExists(rootPath)) {
        result.setCode(ResultNoSyncFolder);
        return passFailed();
    }
    // Before anything is set aside, looked at or written: the rows stay as
    // they are for when the disk is back.
    if (syncFolderUnavailable()) {
        result.setError(ResultSyncFolderUnavailable, rootPath, true);
        return passFailed();
    }

    SyncItem root;
    if (!loadRootItem(root))
        return passFailed();
    setFolderIcon(rootPath, FolderIconSyncFolder);
    readNewUploadsSent();
    // Before any step compares or writes: a folder whose volume went is out
    // of every one of them.
    leaveOutVolumesAway();

    const bool prepared = prepareLocal(QStringLiteral("/"));
    firstPrepare = false;
    if (!prepared) {
        requireFailureCode();
        return false;
    }

    QString current;
    bool fullNeeded = false;
    if ((!leftOutLooks.isEmpty() || !leftOutVolumes.isEmpty()) && lookedAgainAtLeftOut()) {
        qCInfo(lcSync, "sync: left out entries can be looked at again");
        full = true;
    }
    if (!replayHistory(full, pushSync, current, fullNeeded))
        return false;
    if (stopRequested) {
        qCWarning(lcSync, "sync failed: stop");
        return false;
    }

    if (!syncSharedFolder()) {
        // A share seen in the wrong place must not cost the server its
        // content: no server deletion and no move detection this pass.
        pass.sharedFoldersFailed = true;
        if (result.code == ResultOk && !stopRequested)
            result.setCode(ResultProtocolError);
    }

    pass.insideSymbolicLink = false;
    if (!pass.sharedFoldersFailed && !syncLocalFileMoveOrRename(QStringLiteral("/")) && !fullNeeded &&
        result.code == ResultProtocolError && protocol.lastHttpStatus == 421)
        return false;
    if (stopRequested) {
        qCWarning(lcSync, "sync failed: stop");
        return false;
    }

    if (fullNeeded && !runServerPass(root, full, current))
        return false;

    pass.insideSymbolicLink = false;
    SyncItem localRoot = root;
    // The server pass wrote the root's row from a copy of its own: a status
    // the walk then finds unchanged in its copy would not be written.
    SyncItem written;
    if (fullNeeded && LocalDatabase::instance()->getItemById(diskId, root.id, true, written))
        localRoot.status = written.status;
    if (!syncLocalFolder(localRoot)) {
        qCWarning(lcSync, "sync failed(local)");
        requireFailureCode();
        return passFailed(true);
    }
    // What the whole walk no longer met is told again when it comes back.
    leftOutTold = pass.leftOutSeen;
    // A row deleted there whose entry here could not be looked at, or whose
    // deletion the walk left for a pass that can write its row, stays: the
    // deletion is carried out later, never undone by an upload.
    if (pass.unlookable.isEmpty() && pass.deletionsOwed.isEmpty())
        LocalDatabase::instance()->deleteByStatus(diskId, StatusDeleted);
    else
        LocalDatabase::instance()->deleteByStatus(diskId, StatusDeleted, [this](const QString& fullPath) {
            return pass.deletionsOwed.contains(CaseInsensitiveKey(fullPath))
                   || underUnlookable(joinPath(rootPath, fullPath)) || holdsUnlookable(joinPath(rootPath, fullPath));
        });

    if (result.code != ResultOk) {
        qCWarning(lcSync, "sync failed(error result)");
        return passFailed(true);
    }
    if (pass.modifiedEmitted && !replayOwnChanges())
        return false;

    recordSyncFolderDevice(rootPath);
    // Only entries this pass could not look at or read stayed out: the rest
    // went as in a good pass, and the pass is failed for them, naming the
    // first folder, else the first file.
    const BoundedPathList& unreadableFolders = result.lists[SyncResult::UnreadableFolders];
    const BoundedPathList& unreadable = result.lists[SyncResult::UnreadableFiles];
    if (unreadableFolders.count > 0 || unreadable.count > 0) {
        qCWarning(lcSync, "sync failed(unreadable files): %d %d", unreadableFolders.count, unreadable.count);
        const bool folder = unreadableFolders.count > 0;
        result.setError(ResultAccessError, folder ? unreadableFolders.paths.first() : unreadable.paths.first(),
                        folder);
        lastFullSyncOk = true;
        return passFailed();
    }
    if (pass.newUploadsRead)
        dropUnmetNewUploads();
    if (!writeEndLetter("G")) {
        qCWarning(lcSync, "sync failed(note)");
        result.setCode(ResultDatabaseError);
        return false;
    }
    qCInfo(lcSync, "sync succeeded");
    lastFullSyncOk = true;
    return true;
}
