#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/DirIterator.h"
#include "data/FileHashing.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/LocalFile.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/LifecycleController.h"
#include "net/TransferResult.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "sync/UploadReport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QFileInfo>
#include <QSet>
#include <QUrl>
#include <optional>

namespace {

const QString markerName = QStringLiteral(".nbinfo");

// A parent chain longer than any real tree means a damaged database.
constexpr int maxFolderDepth = 256;

// What a walk needs to know of an entry it listed. The listing itself tells a
// plain file or folder (no link) from the rest on most file systems; links,
// other kinds and entries the listing leaves open go to the platform layer.
FileSystem::Attributes listedFacts(const QFileInfo& entry)
{
    if (!entry.isSymLink() && (entry.isDir() || entry.isFile())) {
        FileSystem::Attributes facts;
        facts.exists = true;
        facts.directory = entry.isDir();
        facts.regular = !facts.directory;
        return facts;
    }
    return FileSystem::instance()->attributes(entry.filePath());
}

bool isSignInRejected(int httpStatus)
{
    return httpStatus == 401 || httpStatus == 402 || httpStatus == 407 || httpStatus == 410;
}

// The names in a local folder; none when it is no plain folder.
std::optional<QSet<CaseInsensitiveKey>> listedNames(const QString& folder)
{
    const FileSystem::Attributes kind = FileSystem::instance()->attributes(folder);
    if (!kind.directory || kind.link)
        return std::nullopt;
    QSet<CaseInsensitiveKey> names;
    for (DirIterator it(folder, DirIterator::walkFilter()); it.hasNext();) {
        it.next();
        names.insert(CaseInsensitiveKey(it.fileName()));
    }
    return names;
}

QByteArray emptyContentHash()
{
    return QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha1);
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
        LocalDatabase::instance()->setUserStatus(diskId, QStringLiteral("X"));
}

void SyncManager::stop()
{
    qWarning("stop sync");
    stopRequested = true;
    hasher.cancel();
    emit needToStop();
}

// ---- Session set-up ----

bool SyncManager::init()
{
    result.clear();
    stopRequested = false;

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

    pushServer = account.value(QStringLiteral("server")).toString();
    pushPort = account.value(QStringLiteral("port")).toString().toInt(nullptr, 10);
    pushChannel = account.value(QStringLiteral("channel")).toString();
    accountInfoTime = QDateTime::currentDateTime();
    rootFolderId = account.value(QStringLiteral("rootId")).toString();
    notiCount = qMax(1, account.value(QStringLiteral("notiCount")).toInt());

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
    return true;
}

// ---- Notification history ----

bool SyncManager::fetchNotifications()
{
    QMutexLocker locker(&notifyMutex);
    SyncProtocol client;
    connect(this, &SyncManager::needToStop, &client, &SyncProtocol::interrupt, Qt::QueuedConnection);
    // A stop announced before the connection was made would not reach this
    // client; stop() sets the flag before it announces.
    if (stopRequested)
        return false;

    if (notifyHistoryId.isEmpty())
        return client.historyCurrent(notifyHistoryId, QString(), false);

    const QString mode = QStringLiteral("NS");
    QVariantMap reply;
    if (!client.historyList(mode, notifyHistoryId, 10, reply, false))
        return notificationsFailed(client);
    int total = reply.value(QStringLiteral("totalCnt")).toInt();
    if (total > 10) {
        for (int tries = 1;; ++tries) {
            QVariantMap again;
            if (!client.historyList(mode, notifyHistoryId, total, again, false))
                return notificationsFailed(client);
            const int newTotal = again.value(QStringLiteral("totalCnt")).toInt();
            if (newTotal <= total) {
                reply = again;
                break;
            }
            // Still growing: better nothing than a list with a gap.
            if (tries == 3)
                return false;
            total = newTotal;
        }
    }

    const QVariantList list = reply.value(QStringLiteral("list")).toList();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        const QVariantMap entry = it->toMap();
        emit notify(entry);
        notifyHistoryId = entry.value(QStringLiteral("histid")).toString();
    }
    return true;
}

bool SyncManager::notificationsFailed(const SyncProtocol& client)
{
    if (isSignInRejected(client.lastHttpStatus))
        emit restartRequest(1000);
    return false;
}

// ---- Item storage ----

void SyncManager::setModified()
{
    if (modifiedEmitted)
        return;
    modifiedEmitted = true;
    emit modified();
}

void SyncManager::storeItem(SyncItem& item, unsigned op)
{
    setModified();
    if (op > 4)
        return;
    if (op <= 3 && item.status == StatusUnknown) {
        qDebug("warning");
        qDebug("unknown file status %s", qUtf8Printable(item.fullPath));
    }
    LocalDatabase* db = LocalDatabase::instance();
    bool ok = true;
    switch (op) {
    case 0:
    case 1:
        ok = db->saveItem(diskId, item);
        break;
    case 2:
    case 3:
        ok = db->saveItemTree(diskId, item);
        break;
    case 4:
        ok = db->deleteItem(diskId, item.id, item.isDir);
        break;
    }
    if (!ok)
        result.setCode(ResultDatabaseError);
    if (op == 1 || op == 3)
        notifyShellPathChanged(localPath(item.fullPath));
}

void SyncManager::setItemStatus(SyncItem& item, int status)
{
    if (item.status == status)
        return;
    item.status = status;
    storeItem(item, 1);
}

bool SyncManager::isPathTooLong(const QFileInfo& info, bool isDir)
{
    return info.filePath().size() > (isDir ? 247 : 259);
}

void SyncManager::onDownloadProgress(qint64 bytesGot, qint64 bytesTotal, int nSpeed)
{
    emit progress(0, currentTransferPath, bytesGot, bytesTotal, nSpeed);
}

void SyncManager::onUploadProgress(qint64 bytesSent, qint64 bytesTotal, int nSpeed)
{
    emit progress(1, currentTransferPath, bytesSent, bytesTotal, nSpeed);
}

QString SyncManager::localPath(const QString& fullPath) const
{
    return FileSystem::instance()->resolve(joinPath(rootPath, fullPath));
}

// ---- Local changes kept inside the sync folder ----

bool SyncManager::isUnderSyncFolder(const QString& path) const
{
    if (!QDir::isAbsolutePath(path) || !QDir::isAbsolutePath(rootPath))
        return false;
    const QStringList root = QDir::cleanPath(rootPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() <= root.size() || parts.contains(QStringLiteral("..")))
        return false;
    for (int i = 0; i < root.size(); ++i) {
        if (parts.at(i) != root.at(i))
            return false;
    }
    return true;
}

bool SyncManager::renameInSyncFolder(const QString& source, const QString& target)
{
    if (!isUnderSyncFolder(source) || !isUnderSyncFolder(target)) {
        qWarning("refused: rename outside the sync folder %s %s", qUtf8Printable(source), qUtf8Printable(target));
        return false;
    }
    return LocalFile::rename(source, target, &stopRequested);
}

bool SyncManager::removeFileInSyncFolder(const QString& path)
{
    if (!isUnderSyncFolder(path)) {
        qWarning("refused: remove outside the sync folder %s", qUtf8Printable(path));
        return false;
    }
    return removeFile(path);
}

bool SyncManager::removeTreeInSyncFolder(const QString& path, bool removeFolder)
{
    if (!isUnderSyncFolder(path)) {
        qWarning("refused: remove outside the sync folder %s", qUtf8Printable(path));
        return false;
    }
    return removeAllFiles(path, removeFolder);
}

// ---- Shared-folder marker, folder lookup, local renames ----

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
    if (item.shareType == 0) {
        setFolderIcon(local, 0);
        fs->removeFile(marker);
        return true;
    }
    setFolderIcon(local, 1);
    if (readShareInfo(local) == item.id)
        return true;
    if (!writeTextFile(marker, item.id)) {
        setFolderIcon(local, 0);
        fs->removeFile(marker);
        qWarning("save share info failed: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
        result.setError(ResultDatabaseError, local, true);
        return false;
    }
    fs->setFlag(QDir::toNativeSeparators(marker), FileSystem::Flag::Hidden, true);
    return true;
}

bool SyncManager::isInSharedFolder(const SyncItem& item)
{
    LocalDatabase* db = LocalDatabase::instance();
    QSet<QString> seen;
    QString parentId = item.parentId;
    for (int depth = 0; depth < maxFolderDepth; ++depth) {
        if (parentId.isEmpty())
            return false;
        if (seen.contains(parentId))
            break;
        seen.insert(parentId);
        SyncItem parent;
        if (!db->getItemById(diskId, parentId, true, parent))
            return false;
        if (parent.shareType != 0)
            return true;
        parentId = parent.parentId;
    }
    qWarning("shared folder check: broken parent chain above %s", qUtf8Printable(item.fullPath));
    return false;
}

bool SyncManager::getFolder(const QString& path, SyncItem& folder, bool create)
{
    if (LocalDatabase::instance()->getItemByPath(diskId, path, true, folder))
        return true;
    if (!create) {
        qWarning("get folder: unknown %s", qUtf8Printable(path));
        return false;
    }
    setModified();
    const QFileInfo info(path);
    const QString parentPath = info.path();
    // A path that is no full path has no parent to climb to.
    if (info.isRoot() || parentPath == path) {
        qWarning("get folder: unknown folder %s", qUtf8Printable(path));
        return false;
    }
    SyncItem parent;
    if (!getFolder(parentPath, parent, true))
        return false;
    QVariantMap reply;
    if (!protocol.fileOpsCreateFolder(parent.id, info.fileName(), reply)) {
        qWarning("get folder failed: create folder %s in %s %s", qUtf8Printable(path), qUtf8Printable(parent.id),
                 qUtf8Printable(parent.fullPath));
        return false;
    }
    folder = SyncItem(reply.value(QStringLiteral("folder")).toMap(), path);
    if (folder.id.isEmpty()) {
        qWarning("get folder failed: create folder result %s in %s %s", qUtf8Printable(path),
                 qUtf8Printable(parent.id), qUtf8Printable(parent.fullPath));
        return false;
    }
    qDebug("getFolder fileOpsCreateFolder: %s %s", qUtf8Printable(folder.id), qUtf8Printable(folder.fullPath));
    folder.status = StatusSynced;
    storeItem(folder, 1);
    return true;
}

bool SyncManager::renameLocal(const QString& source, const QString& target)
{
    emit progress(2, target, 0, 0, 0);
    const bool ok = renameInSyncFolder(source, target);
    emit progress(4, QString(), 0, 0, 0);
    return ok;
}

// ---- Deletions ----

bool SyncManager::deleteServerFile(const SyncItem& item)
{
    if (protocol.fileOpsDeleteFile(item.id))
        return true;
    if (protocol.lastHttpStatus == 404) {
        qDebug("deleteServerFile fileOpsDeleteFile return 404 %s %s", qUtf8Printable(item.id),
               qUtf8Printable(item.fullPath));
        return true;
    }
    qWarning("delete server file failed: delete file %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    result.setError(ResultProtocolError, joinPath(rootPath, item.fullPath), false);
    return false;
}

bool SyncManager::sameServerContent(const SyncItem& entry, const SyncItem& row)
{
    if (!entry.revision.isEmpty() && entry.revision == row.revision)
        return true;
    return entry.hash.size() == 40 && row.hash.size() == 40 && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0;
}

bool SyncManager::listServerFolder(const SyncItem& folder, QMultiHash<CaseInsensitiveKey, SyncItem>& entries,
                                   QString* metadataLog, bool* gone)
{
    const QString absolute = joinPath(rootPath, folder.fullPath);
    int page = 1;
    for (;;) {
        if (stopRequested) {
            qDebug("syncServerFolderImpl failed: stop");
            return false;
        }
        QVariantMap reply;
        if (!protocol.metaDataQueryFolder(folder.id, QString::number(page), QStringLiteral("1000"), reply,
                                          asyncHistory)) {
            if (gone && protocol.lastHttpStatus == 404) {
                *gone = true;
                return false;
            }
            qDebug("syncServerFolderImpl failed: metaDataQueryFolder %s", qUtf8Printable(folder.id));
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
        if (metadataLog)
            *metadataLog += QString::number(page) + QStringLiteral("-1000\n") + QString::fromUtf8(protocol.lastBody)
                            + QLatin1Char('\n');
        indexServerEntries(reply.value(QStringLiteral("contents")).toList(), entries, folder.fullPath);
        const int count = reply.value(QStringLiteral("countContents")).toInt();
        if (page < (count + 999) / 1000) {
            ++page;
            continue;
        }
        if (count != entries.size()) {
            qDebug("syncServerFolderImpl failed: mismatch file count %s", qUtf8Printable(folder.id));
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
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
        const bool known = db->getItemById(diskId, entry.id, entry.isDir, row) && row.status != StatusDeleted;
        if (!entry.isDir) {
            if (known && sameServerContent(entry, row))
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
    QSet<QString> seen(serverFolderStack);
    if (!scanServerFolder(item, scan, gone, seen))
        return false;
    if (gone) {
        qDebug("deleteServerFolder metaDataQueryFolder return 404 %s %s", qUtf8Printable(item.id),
               qUtf8Printable(item.fullPath));
        return true;
    }
    if (scan.unchanged)
        return deleteServerFolderWhole(item);

    // Another device put something here that this PC never saw: only what is
    // known goes, and the folder comes back with the rest.
    qWarning("delete server folder: keeps unseen items %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    if (!deleteKnownContents(scan))
        return false;
    const QFileInfo local(localPath(item.fullPath));
    if (fileExists(local) && !isDirectory(local)) {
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
        storeItem(file, 4);
    }
    for (const ServerFolderScan& sub : scan.folders) {
        SyncItem folder = sub.folder;
        if (sub.unchanged) {
            if (!deleteServerFolderWhole(folder))
                return false;
            storeItem(folder, 4);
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
            qDebug("deleteServerFolder %s return 404 %s %s", call, id.constData(), path.constData());
            return true;
        }
        qWarning("delete server folder failed: %s share %s %s", step, id.constData(), path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    };
    if (item.shareType == 1) {
        if (!protocol.shareDrop(item.id, false))
            return shareStepFailed("shareDrop", "drop");
    } else if (item.shareType == 2) {
        QVariantMap reply;
        if (!protocol.shareWithdraw(item.id, reply))
            return shareStepFailed("shareWithdraw", "withdraw");
        item.id = reply.value(QStringLiteral("data")).toMap().value(item.id).toString();
    }

    if (protocol.fileOpsDeleteFolder(item.id))
        return true;
    const int status = protocol.lastHttpStatus;
    if (status == 404) {
        qDebug("deleteServerFolder fileOpsDeleteFolder return 404 %s %s", qUtf8Printable(item.id), path.constData());
        return true;
    }
    if (status != 903 && status != 412) {
        qWarning("delete server folder failed: delete folder %s %s", qUtf8Printable(item.id), path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    }
    QVariantList shared;
    if (!protocol.shareInfo(item.id, shared)) {
        qWarning("delete server folder failed: share list %s %s", qUtf8Printable(item.id), path.constData());
        result.setError(ResultProtocolError, absolute, true);
        return false;
    }
    for (const QVariant& listed : std::as_const(shared)) {
        const QString sharedId = listed.toString();
        if (!protocol.shareDrop(sharedId, false) && protocol.lastHttpStatus != 404) {
            qWarning("delete server folder failed: drop share(in list) %s(%s %s)", qUtf8Printable(sharedId),
                     qUtf8Printable(item.id), path.constData());
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
    }
    if (protocol.fileOpsDeleteFolder(item.id))
        return true;
    qWarning("delete server folder failed: delete folder(has shared) %s %s", qUtf8Printable(item.id), path.constData());
    result.setError(ResultProtocolError, absolute, true);
    return false;
}

bool SyncManager::deleteLocalFolder(SyncItem folder, bool* kept)
{
    const QFileInfo info(localPath(folder.fullPath));
    if (!fileExists(info))
        return true;
    qWarning("delete local folder: %s %s", qUtf8Printable(folder.id), qUtf8Printable(folder.fullPath));
    setModified();
    folder.shareType = 0;
    saveShareInfo(folder);

    bool failed = false;
    if (!folder.id.isEmpty()) {
        LocalDatabase::ItemIndex children;
        if (!LocalDatabase::instance()->listChildren(diskId, folder.id, children)) {
            qWarning("delete local folder failed: query db folder %s %s", qUtf8Printable(folder.id),
                     qUtf8Printable(folder.fullPath));
            result.setError(ResultDatabaseError, info.filePath(), true);
            return false;
        }
        for (const SyncItem& child : std::as_const(children)) {
            const QByteArray id = child.id.toUtf8();
            const QByteArray path = child.fullPath.toUtf8();
            if (child.status == StatusBlocked) {
                qWarning("delete local folder: ignored file %s %s", id.constData(), path.constData());
                continue;
            }
            if (child.isDir) {
                bool childKept = false;
                if (!deleteLocalFolder(child, &childKept))
                    failed = true;
                if (!*kept)
                    *kept = childKept;
                continue;
            }
            const QFileInfo local(localPath(child.fullPath));
            if (!fileExists(local)) {
                qDebug("deleteLocalFolder: file not exist %s %s", id.constData(), path.constData());
                continue;
            }
            if (child.status == StatusUploadPending || local.size() != child.size
                || local.lastModified() != child.modified) {
                qWarning("delete local folder: modified file %s %s %llu %lld %d", id.constData(), path.constData(),
                         static_cast<unsigned long long>(child.size), static_cast<long long>(local.size()),
                         int(statusLetter(child.status)));
                *kept = true;
                continue;
            }
            const QString localHash = hasher.hashHex(local.filePath(), -1, 5);
            if (localHash.isEmpty()) {
                qDebug("deleteLocalFolder failed: stop hash");
                return false;
            }
            qWarning("delete local folder: delete file %s %s %s %s", id.constData(), path.constData(),
                     qUtf8Printable(child.hash), qUtf8Printable(localHash));
            if (localHash.compare(child.hash, Qt::CaseInsensitive) != 0) {
                *kept = true;
            } else if (removeFileInSyncFolder(local.filePath())) {
                result.lists[6].add(local.filePath());
            } else {
                qWarning("delete local folder: remove file failed %s", qUtf8Printable(local.filePath()));
                failed = true;
            }
        }
        if (failed)
            return false;
    }

    {
        DirIterator it(info.filePath(), DirIterator::walkFilter());
        while (it.hasNext()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            const bool dir = isDirectory(entry);
            if (dir && isReparsePoint(entry))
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
        result.lists[5].add(info.filePath());
    }
    return true;
}

// ---- Conflicts, links and blocked files ----

bool SyncManager::checkSymbolicLink(const QFileInfo& entry)
{
    if (!isReparsePoint(entry))
        return false;
    const QByteArray path = entry.filePath().toUtf8();
    const QString target = reparseTarget(entry);
    if (isDirectory(entry)) {
        if (insideSymbolicLink) {
            qDebug("invalid symbolic link(depth) %s", path.constData());
            return true;
        }
        if (entry.filePath().startsWith(target)) {
            qWarning("invalid symbolic link(recur) %s", path.constData());
            return true;
        }
        const QFileInfo t(target);
        if (fileExists(t) && !isReparsePoint(t) && isDirectory(t))
            return false;
        qWarning("invalid symbolic link(target dir) %s", path.constData());
        return true;
    }
    const QFileInfo t(target);
    if (!target.isEmpty() && fileExists(t) && !isReparsePoint(t) && !isDirectory(t))
        return false;
    qWarning("invalid symbolic link(target file) %s", path.constData());
    return true;
}

QString SyncManager::makeConflictName(const QFileInfo& entry)
{
    const bool dir = isDirectory(entry);
    const QString base = dir ? entry.fileName() : entry.completeBaseName();
    const QString who = sanitizeFileName(inSharedFolder ? VelkoSession::instance()->userId : deviceName);
    const QString time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy년 M월 d일 h시 m분 s초"));
    QString name = base + QLatin1Char('(') + who + QLatin1Char('-') + time + QLatin1Char(')');
    if (!dir && !entry.suffix().isEmpty())
        name += QLatin1Char('.') + entry.suffix();
    return name;
}

bool SyncManager::isCopyrightedFile(SyncItem& item, const QFileInfo& entry)
{
    QVariantMap reply;
    if (!protocol.metaDataQueryFile(item.id, reply, false))
        return false;
    SyncItem server;
    server.setFromMap(reply);
    if (server.status != StatusBlocked)
        return false;
    qWarning("ignore copyrighted file %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    if (item.status != StatusBlocked)
        result.addBlockedFile(entry.filePath());
    item.status = StatusBlocked;
    storeItem(item, 1);
    return true;
}

bool SyncManager::resolveConflict(const QString& relativePath, QString& hash)
{
    const QString absolute = localPath(relativePath);
    const QFileInfo entry(absolute);
    if (!fileExists(entry))
        return true;
    setModified();
    const bool dir = isDirectory(entry);
    SyncItem row;
    const bool known = LocalDatabase::instance()->getItemByPath(diskId, relativePath, dir, row);
    if (known && !dir && entry.size() == row.size) {
        if (hash.isEmpty()) {
            hash = hasher.hashHex(absolute, -1, 5);
            if (hash.isEmpty()) {
                qDebug("resolveConflict failed: stop hash");
                return false;
            }
        }
        qWarning("resolve conflict existing file %s %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                 qUtf8Printable(row.hash), qUtf8Printable(hash));
        if (hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
            qWarning("resolve conflict remove file: %s", qUtf8Printable(relativePath));
            if (!removeFileInSyncFolder(absolute)) {
                qWarning("resolve conflict failed: remove file %s", qUtf8Printable(relativePath));
                result.setError(ResultAccessError, absolute, false);
                return false;
            }
            storeItem(row, 4);
            return true;
        }
    } else if (known && dir) {
        bool kept = false;
        if (!deleteLocalFolder(row, &kept)) {
            qWarning("resolveConflict failed: remove folder %s %s", qUtf8Printable(row.id),
                     qUtf8Printable(row.fullPath));
            result.setError(ResultAccessError, absolute, true);
            return false;
        }
        if (!kept) {
            storeItem(row, 4);
            return true;
        }
    }

    const QString name = makeConflictName(entry);
    qWarning("resolve conflict: rename %s %s", qUtf8Printable(absolute), qUtf8Printable(name));
    if (renameInSyncFolder(absolute, joinPath(entry.path(), name)))
        return true;
    if (stopRequested) {
        qDebug("resolve conflict failed: stop");
        return false;
    }
    qWarning("resolve conflict failed: rename %s to %s", qUtf8Printable(relativePath), qUtf8Printable(name));
    result.setError(ResultAccessError, absolute, dir);
    return false;
}

// ---- Server folder pass ----

bool SyncManager::syncServerFolder(SyncItem folder)
{
    FileSystem* fs = FileSystem::instance();
    const QString absolute = localPath(folder.fullPath);
    if (!fileExists(QFileInfo(absolute))) {
        setItemStatus(folder, StatusTransferring);
        if (!fs->makeDirectory(absolute)) {
            qWarning("failed: mkdir %s", qUtf8Printable(absolute));
            result.setError(ResultAccessError, absolute, true);
            return false;
        }
        qWarning("create local folder : %s", qUtf8Printable(absolute));
        result.lists[0].add(absolute);
    }
    if (!folder.parentId.isEmpty() && !saveShareInfo(folder)) {
        setItemStatus(folder, StatusFailed);
        return false;
    }
    if (folder.shareType != 0)
        inSharedFolder = true;

    pendingNewFiles.clear();
    serverFolderStack.insert(folder.id);
    const bool ok = syncServerFolderImpl(folder);
    serverFolderStack.remove(folder.id);
    removePendingPlaceholders();

    if (folder.shareType != 0)
        inSharedFolder = false;
    if (!ok) {
        qWarning("failed server folder: %s", qUtf8Printable(folder.fullPath));
        if (!(folder.parentId.isEmpty() && (result.code == ResultProtocolError || result.code == ResultAccessError)))
            setItemStatus(folder, StatusFailed);
        return false;
    }
    setItemStatus(folder, StatusSynced);
    return true;
}

void SyncManager::removePendingPlaceholders()
{
    // A placeholder the user has written to since is theirs now.
    for (auto it = pendingNewFiles.begin(); it != pendingNewFiles.end(); ++it) {
        SyncItem& item = it.value();
        const QString path = localPath(item.fullPath);
        const QFileInfo info(path);
        if (!fileExists(info) || isDirectory(info) || info.size() != 0 || info.lastModified() != item.modified)
            continue;
        if (removeFileInSyncFolder(path))
            storeItem(item, 4);
    }
    pendingNewFiles.clear();
}

bool SyncManager::syncServerFolderImpl(SyncItem& folder)
{
    LocalDatabase* db = LocalDatabase::instance();
    FileSystem* fs = FileSystem::instance();
    const QString folderAbsolute = joinPath(rootPath, folder.fullPath);
    auto stopped = [this] {
        if (!stopRequested)
            return false;
        qDebug("syncServerFolderImpl failed: stop");
        return true;
    };

    // The listing.
    QMultiHash<CaseInsensitiveKey, SyncItem> entries;
    QString metadataLog;
    if (!listServerFolder(folder, entries, &metadataLog))
        return false;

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
            qWarning("ignore server invalid file name %s %s", id.constData(), path.constData());
            continue;
        }
        // A folder that lists one of its own ancestors would be walked for ever.
        if (entry.isDir && serverFolderStack.contains(entry.id)) {
            qWarning("ignore server folder loop %s %s", id.constData(), path.constData());
            continue;
        }
        if (duplicates.contains(key) || entries.count(key) > 1) {
            qWarning("ignore server duplicated file name %s %s", id.constData(), path.constData());
            duplicates.insert(key);
            continue;
        }
        const QString absolute = joinPath(rootPath, entry.fullPath);
        if (entry.status == StatusBlocked) {
            SyncItem row;
            if (!db->getItemById(diskId, entry.id, entry.isDir, row) || row.status != StatusBlocked) {
                qWarning("ignore copyrighted %s %s", id.constData(), path.constData());
                result.addBlockedFile(absolute);
            }
            storeItem(entry, 0);
            continue;
        }
        if (isPathTooLong(QFileInfo(absolute), entry.isDir)) {
            SyncItem row;
            if (!db->getItemById(diskId, entry.id, entry.isDir, row) || row.status != StatusBlocked) {
                qWarning("ignore server long file name %s %s", id.constData(), path.constData());
                if (entry.isDir)
                    result.addLongNameFolder(absolute);
                else
                    result.addLongNameFile(absolute);
            }
            entry.status = StatusBlocked;
            storeItem(entry, 0);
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
    std::optional<QSet<CaseInsensitiveKey>> localNames;
    QString localFolder;
    QList<SyncItem> newFiles;
    QStringList newFilePaths; // on disk, as found above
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
        qDebug("syncServerFolderImpl: new %s %s", id.constData(), path.constData());
        if (!looked) {
            looked = true;
            localFolder = localPath(folder.fullPath);
            localNames = listedNames(localFolder);
        }
        QString absolute;
        if (localNames && joinPath(folder.fullPath, entry.name) == entry.fullPath
            && !localNames->contains(CaseInsensitiveKey(entry.name))) {
            absolute = joinPath(localFolder, entry.name);
        } else {
            absolute = localPath(entry.fullPath);
            if (fileExists(QFileInfo(absolute)))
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
            qDebug("syncServerFolderImpl: create new folder %s %s", id.constData(), path.constData());
            if (fs->makeDirectory(absolute)) {
                entry.status = StatusTransferring;
                storeItem(entry, 0);
                result.lists[0].add(absolute);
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
        qDebug("syncServerFolderImpl: create new file %s %s", qUtf8Printable(placed.id), qUtf8Printable(placed.fullPath));
        {
            QFile placeholder(absolute);
            if (placeholder.open(QIODevice::WriteOnly | QIODevice::Append))
                placeholder.close();
        }
        if (pathExists(absolute)) {
            placed.modified = QFileInfo(absolute).lastModified();
            pendingNewFiles.insert(CaseInsensitiveKey(placed.name), placed);
        }
    }
    if (metNew) {
        if (folder.status == StatusTransferring)
            notifyShellPathChanged(localPath(folder.fullPath));
        else
            setItemStatus(folder, StatusTransferring);
    }
    if (stopped())
        return false;

    // Reconciling, files first: their downloads end before any sub-folder
    // starts afresh.
    for (int sweep = 0; sweep < 2; ++sweep) {
        for (SyncItem& entry : remaining) {
            if (entry.isDir != (sweep == 1))
                continue;
            if (stopped())
                return false;
            if (!reconcileServerEntry(folder, entry, metadataLog))
                return false;
        }
    }

    // Rows whose entries are gone from the server.
    if (stopped())
        return false;
    LocalDatabase::ItemIndex children;
    if (!db->listChildren(diskId, folder.id, children)) {
        qWarning("failed: query db folder files path %s", qUtf8Printable(folder.fullPath));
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
            qWarning("set server deleted %s %s", qUtf8Printable(child.id), qUtf8Printable(child.fullPath));
            child.status = StatusDeleted;
            storeItem(child, 0);
        } else if (it.value() != child.id) {
            qWarning("delete old server file/folder %s %s", qUtf8Printable(child.id), qUtf8Printable(child.fullPath));
            if (!db->deleteItem(diskId, child.id, child.isDir))
                result.setCode(ResultDatabaseError);
        }
    }
    return true;
}

bool SyncManager::reconcileServerEntry(SyncItem& folder, SyncItem& entry, const QString& metadataLog)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QByteArray id = entry.id.toUtf8();
    SyncItem row;
    const bool found = db->getItemById(diskId, entry.id, entry.isDir, row);
    const bool tracked = found && row.status != StatusTransferring && row.status != StatusDeleted
                         && row.status != StatusBlocked && !row.fullPath.isEmpty();
    const bool moved = found && movedAway(entry, row);
    if (moved)
        row.status = StatusSynced;

    if ((tracked || moved) && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0) {
        qWarning("metadata : %s\n%s", qUtf8Printable(folder.id), qUtf8Printable(metadataLog));
        setItemStatus(folder, StatusTransferring);
        qDebug("syncServerFolderImpl changed path %s %s %s", id.constData(), qUtf8Printable(row.fullPath),
               qUtf8Printable(entry.fullPath));
        QString noHash;
        if (!resolveConflict(entry.fullPath, noHash))
            return false;
        const QString oldPath = localPath(row.fullPath);
        const QString newPath = localPath(entry.fullPath);
        if (fileExists(QFileInfo(oldPath))) {
            qWarning("rename by server: %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(entry.fullPath));
            if (!renameLocal(oldPath, newPath)) {
                if (stopRequested) {
                    qDebug("syncServerFolderImpl failed: stop");
                } else {
                    qWarning("failed: rename by server %s to %s", qUtf8Printable(row.fullPath),
                             qUtf8Printable(entry.fullPath));
                    result.setError(ResultAccessError, oldPath, entry.isDir);
                }
                return false;
            }
            // One write: the row keyed by its id takes the new place.
            row.parentId = entry.parentId;
            row.name = entry.name;
            row.fullPath = entry.fullPath;
            storeItem(row, 2);
            result.lists[entry.isDir ? 2 : 3].add(oldPath);
            result.lists[entry.isDir ? 2 : 3].add(newPath);
        }
        if (!entry.isDir) {
            qWarning("sync server renamed file %s %s", id.constData(), qUtf8Printable(entry.fullPath));
            return syncServerFile(folder, entry, row, QFileInfo(localPath(entry.fullPath)));
        }
        qWarning("sync server renamed folder %s %s", id.constData(), qUtf8Printable(entry.fullPath));
        return syncServerFolder(entry);
    }

    if (tracked) {
        const QFileInfo info(localPath(entry.fullPath));
        // An entry that is there answers for its folder as well.
        const FileSystem::Attributes facts = FileSystem::instance()->attributes(info.filePath());
        if (!facts.exists) {
            if (!pathExists(info.path())) {
                result.setError(ResultAccessError, info.filePath(), false);
                return false;
            }
            if (!fileExists(info))
                return removedLocally(folder, entry, row, false);
        }
        if ((facts.exists ? facts.directory : isDirectory(info)) != entry.isDir)
            return removedLocally(folder, entry, row, true);
        entry.status = row.status;
        if (!entry.isDir)
            return syncServerFile(folder, entry, row, info);
        return syncServerFolder(entry);
    }

    setItemStatus(folder, StatusTransferring);
    if (entry.isDir) {
        qWarning("sync new server folder %s %s", id.constData(), qUtf8Printable(entry.fullPath));
        return syncServerFolder(entry);
    }
    const QFileInfo local(localPath(entry.fullPath));
    if (!pendingNewFiles.contains(CaseInsensitiveKey(entry.name)) && fileExists(local)) {
        QString localHash;
        if (entry.hash.size() == 40 && local.size() == entry.size) {
            localHash = hasher.hashHex(local.filePath(), -1, 5);
            if (localHash.isEmpty()) {
                qDebug("syncServerFolderImpl z: stop hash");
                return false;
            }
        }
        if (!localHash.isEmpty() && localHash.compare(entry.hash, Qt::CaseInsensitive) == 0) {
            qDebug("syncServerFolderImpl: merge file %s %s %s", id.constData(), qUtf8Printable(entry.fullPath),
                   qUtf8Printable(localHash));
            entry.status = StatusSynced;
            entry.modified = local.lastModified();
            storeItem(entry, 1);
            return true;
        }
        if (!resolveConflict(entry.fullPath, localHash))
            return false;
    }
    qWarning("download new server file %s %s", id.constData(), qUtf8Printable(entry.fullPath));
    download(entry, false);
    return !lastDownloadFatal;
}

bool SyncManager::movedAway(const SyncItem& entry, const SyncItem& row) const
{
    return !entry.isDir && row.status == StatusDeleted && !row.fullPath.isEmpty()
           && row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0
           && fileExists(QFileInfo(localPath(row.fullPath)));
}

bool SyncManager::removedLocally(SyncItem& folder, SyncItem& entry, const SyncItem& row, bool otherKind)
{
    // With the shared folders not reconciled the item may be a share seen in
    // the wrong place: it stays on the server until a later pass.
    if (sharedFoldersFailed && (entry.isDir || sameServerContent(entry, row))) {
        qDebug("removedLocally: shared folders not reconciled %s", qUtf8Printable(entry.fullPath));
        return true;
    }
    setItemStatus(folder, StatusTransferring);
    const QByteArray id = entry.id.toUtf8();
    const QByteArray path = entry.fullPath.toUtf8();
    if (entry.isDir) {
        if (otherKind)
            qWarning("delete server folder(file exists): %s %s", id.constData(), path.constData());
        else
            qWarning("delete server folder(not exists): %s %s", id.constData(), path.constData());
        bool restored = false;
        if (!deleteServerFolder(entry, &restored))
            return false;
        if (!restored)
            storeItem(entry, 4);
        return true;
    }
    if (!sameServerContent(entry, row)) {
        // Changed elsewhere since this PC saw it: the newer file comes back.
        qWarning("server file changed since local delete %s %s", id.constData(), path.constData());
        SyncItem old = row;
        storeItem(old, 4);
        if (otherKind) {
            QString noHash;
            if (!resolveConflict(entry.fullPath, noHash))
                return false;
        }
        download(entry, false);
        return !lastDownloadFatal;
    }
    if (otherKind)
        qWarning("delete server file(folder exists): %s %s", id.constData(), path.constData());
    else
        qWarning("delete server file(not exists): %s %s", id.constData(), path.constData());
    if (!deleteServerFile(entry))
        return false;
    storeItem(entry, 4);
    return true;
}

bool SyncManager::syncServerFile(SyncItem& folder, SyncItem& entry, SyncItem row, const QFileInfo& local)
{
    if ((row.status == StatusSynced || row.status == StatusUploadPending) && entry.size == row.size) {
        if (entry.hash.size() == 40 && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
            if (entry.revision != row.revision) {
                row.revision = entry.revision;
                storeItem(row, 0);
            }
            return true;
        }
        if (entry.hash.size() != 40 && entry.revision == row.revision)
            return true;
    }
    setItemStatus(folder, StatusTransferring);
    const QByteArray id = entry.id.toUtf8();
    qDebug("syncServerFile: download file %s %s %s", id.constData(), qUtf8Printable(entry.fullPath),
           qUtf8Printable(row.hash));
    QString localHash;
    if (!fileExists(local)) {
        // Nothing lies there to keep or compare.
    } else if (local.size() == row.size) {
        localHash = hasher.hashHex(local.filePath(), -1, 5);
        if (localHash.isEmpty()) {
            qDebug("syncServerFile failed: stop hash");
            return false;
        }
        qDebug("syncServerFile: download file(local) %s %s %s %s", id.constData(), qUtf8Printable(entry.fullPath),
               qUtf8Printable(row.hash), qUtf8Printable(localHash));
        if (localHash.compare(row.hash, Qt::CaseInsensitive) != 0 && !resolveConflict(entry.fullPath, localHash))
            return false;
    } else if (!resolveConflict(entry.fullPath, localHash)) {
        return false;
    }
    entry.hash = row.hash;
    const bool resume = entry.revision == row.revision && entry.size > row.size;
    download(entry, resume);
    return !lastDownloadFatal;
}

// ---- Downloads ----

bool SyncManager::download(SyncItem item, bool resume)
{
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
        storeItem(item, 1);
    }
    qWarning("download: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    const bool ok = downloadImpl(item, resume);
    emit progress(4, QString(), 0, 0, 0);
    const QFileInfo local(localPath(item.fullPath));
    if (ok) {
        if (item.status == StatusBlocked) {
            qWarning("file is skipped");
        } else {
            item.status = StatusSynced;
            item.modified = local.lastModified();
        }
        storeItem(item, 1);
        return true;
    }
    qWarning("download failed: %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    if (!fileExists(local)) {
        storeItem(item, 4);
    } else if (!downloadWroteData && hadRow) {
        // The file on disk is still the one the row describes.
        storeItem(before, 1);
    } else {
        if (!downloadWroteData)
            item.hash = QString::fromLatin1(sha1OfFile(local.filePath()).toHex());
        item.size = local.size();
        item.status = StatusFailed;
        item.modified = local.lastModified();
        storeItem(item, 1);
    }
    return false;
}

bool SyncManager::downloadImpl(SyncItem& item, bool resume)
{
    downloadWroteData = false;
    const QFileInfo info(localPath(item.fullPath));
    FileSyncMgr transfer(passNetwork);
    connect(this, &SyncManager::needToStop, &transfer, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
    if (stopRequested) {
        qWarning("downloadImpl failed: stop");
        return false;
    }
    bool exists = false;
    if (pendingNewFiles.remove(CaseInsensitiveKey(item.name)) == 0)
        exists = fileExists(info);
    currentTransferPath = info.filePath();
    connect(&transfer, &FileSyncMgr::downloadProgress, this, &SyncManager::onDownloadProgress);

    lastDownloadFatal = false;
    int mode = 0;
    if (exists && resume)
        mode = 2;
    else if (exists && info.size() > 1024 && item.size > 1024)
        mode = 1;
    const int transferResult =
        mode == 2 ? transfer.continueDownload(info.filePath(), item.parentId, item.id, item.revision, item.size,
                                              item.name)
                  : transfer.download(info.path(), item.parentId, item.id, item.size, item.name);
    // A transfer that never opened its file, or never got to read the
    // partial one, left the disk as it was: the row's hash still holds.
    downloadWroteData = mode == 2 ? !transfer.receivedHash.isEmpty() : transfer.fileOpened;
    if (downloadWroteData)
        item.hash = QString::fromLatin1(transfer.receivedHash.toHex());
    qWarning(mode == 2 ? "download continue result = %x, %s, %s, %s" : "download result = %x, %s, %s, %s",
             transferResult, qUtf8Printable(item.id), qUtf8Printable(info.filePath()), qUtf8Printable(item.hash));

    if (!mapDownloadResult(transferResult, mode, info.filePath(), item))
        return false;
    if (transferResult != TransferResult::Success)
        return true;
    const QFileInfo done(localPath(item.fullPath));
    if (!fileExists(done)) {
        qWarning("download file not exists %s %s", qUtf8Printable(item.id), qUtf8Printable(done.filePath()));
        result.setError(ResultAccessError, done.filePath(), false);
        return false;
    }
    if (transfer.revisionId != item.revision) {
        item.revision = transfer.revisionId;
        item.modified = transfer.modifiedTime;
    }
    result.lists[exists ? 4 : 1].add(done.filePath());
    return true;
}

bool SyncManager::mapDownloadResult(int transferResult, int mode, const QString& path, SyncItem& item)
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
        if (mode != 1) {
            result.setCode(ResultUnauthorized);
            return false;
        }
        break;
    case ServerCode403:
        lastDownloadFatal = true;
        break;
    case NoFreeSpace:
        code = ResultDiskFull;
        break;
    case ConnectionError:
        code = mode == 2 ? ResultProtocolError : ResultNetworkError;
        break;
    case ServerCode420:
        break;
    default:
        code = mode == 2 ? ResultAccessError : ResultProtocolError;
        break;
    }
    result.setError(code, path, false);
    return false;
}

// ---- Folders from the history ----

bool SyncManager::createFolderFromHistory(const QString& folderId, const QString& folderName)
{
    const QByteArray id = folderId.toUtf8();
    const QByteArray name = folderName.toUtf8();
    auto storeDeleted = [&] {
        SyncItem gone(folderName, true, QString(), folderId, QString(), 0, 0, QString(), StatusDeleted, QDateTime(),
                      QString(), QString());
        storeItem(gone, 0);
        return true;
    };

    QVariantMap reply;
    if (!protocol.metaDataQueryFolder(folderId, QStringLiteral("1"), QStringLiteral("1"), reply, asyncHistory)) {
        if (protocol.lastHttpStatus == 404)
            return storeDeleted();
        qWarning("h: create folder failed: metadata %s %s", id.constData(), name.constData());
        result.setError(ResultProtocolError, folderName, true);
        return false;
    }
    const QString status = reply.value(QStringLiteral("status")).toString();
    if (status.compare(QLatin1String("D"), Qt::CaseInsensitive) == 0
        || status.compare(QLatin1String("X"), Qt::CaseInsensitive) == 0)
        return storeDeleted();

    LocalDatabase* db = LocalDatabase::instance();
    SyncItem parent;
    if (!db->getItemById(diskId, reply.value(QStringLiteral("parentId")).toString(), true, parent)) {
        qWarning("h: create folder failed: metadata %s %s", id.constData(), name.constData());
        result.setError(ResultHistoryError, folderName, true);
        return false;
    }
    if (parent.status == StatusDeleted || parent.status == StatusBlocked) {
        qWarning("h: no parent");
        return true;
    }
    SyncItem item(reply);
    if (item.id.isEmpty()) {
        qWarning("h: create folder failed: query parent id %s %s", id.constData(), name.constData());
        result.setError(ResultHistoryError, folderName, true);
        return false;
    }
    item.name = folderName;
    item.fullPath = joinPath(parent.fullPath, folderName);
    const QFileInfo info(joinPath(rootPath, item.fullPath));
    const QByteArray itemId = item.id.toUtf8();
    const QByteArray path = item.fullPath.toUtf8();
    // The marker name is no folder the service may place here either.
    if (!isValidFileName(folderName) || folderName.compare(markerName, Qt::CaseInsensitive) == 0) {
        qWarning("h: create folder ignore invalid file name %s %s", itemId.constData(), path.constData());
        return true;
    }
    if (isPathTooLong(info, true)) {
        qWarning("h: create folder ignore long file name %s %s", itemId.constData(), path.constData());
        SyncItem row;
        if (!db->getItemById(diskId, item.id, true, row) || row.status != StatusBlocked)
            result.addLongNameFolder(info.filePath());
        return true;
    }

    const QFileInfo local(localPath(item.fullPath));
    if (fileExists(local) && isDirectory(local))
        return syncServerFolder(item);
    if (fileExists(local)) {
        inSharedFolder = parent.shareType != 0 || isInSharedFolder(parent);
        QString noHash;
        if (!resolveConflict(item.fullPath, noHash))
            return false;
    }
    if (!FileSystem::instance()->makeDirectory(local.filePath())) {
        qWarning("h: create folder failed: mkdir %s", path.constData());
        result.setError(ResultAccessError, info.filePath(), true);
        return false;
    }
    result.lists[0].add(info.filePath());
    return syncServerFolder(item);
}

// ---- The sync pass ----

void SyncManager::writeStatusLetter(const char* letter)
{
    LocalDatabase::instance()->setUserStatus(diskId, QString::fromLatin1(letter));
}

bool SyncManager::passFailed(bool distrustHistory)
{
    writeStatusLetter("F");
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

    const QFileInfo info(folder);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh.mm.ss"));
    const QString base = info.fileName() + QLatin1Char(' ') + stamp;
    QString aside;
    for (int n = 1;; ++n) {
        aside = joinPath(info.path(), n == 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n));
        if (fs->makeDirectory(aside))
            break;
        // Only a name already taken is worth another try.
        if (n == 20 || !fs->attributes(aside).exists) {
            qWarning("reset failed: mkdir %s", qUtf8Printable(aside));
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
        qWarning("reset failed: move %s to %s", qUtf8Printable(source), qUtf8Printable(aside));
        // Half a folder set aside helps nobody: put back what went.
        for (const QString& back : std::as_const(moved))
            fs->move(joinPath(aside, back), joinPath(folder, back));
        fs->removeDirectory(aside);
        result.setError(ResultAccessError, rootPath, true);
        return false;
    }
    qWarning("root changed: contents of %s set aside in %s", qUtf8Printable(folder), qUtf8Printable(aside));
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

    qDebug("sync error(h)");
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
        qWarning("sync failed(acq): ec=%d", protocol.lastNetworkError);
        // 407 arrives filed as a proxy error, yet it is a sign-in refusal.
        if (protocol.lastNetworkError < 200 && !isSignInRejected(status)) {
            qWarning("sync failed(acq): network error");
            result.setCode(ResultNetworkError);
        } else {
            qWarning("sync failed(acq) : sc=%d", status);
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
    pushServer = account.value(QStringLiteral("server")).toString();
    pushPort = account.value(QStringLiteral("port")).toString().toInt(nullptr, 10);
    pushChannel = account.value(QStringLiteral("channel")).toString();
    accountInfoTime = QDateTime::currentDateTime();
    notiCount = account.value(QStringLiteral("notiCount")).toInt();

    if ((current.isEmpty() || !asyncHistory) && !checkCurrentHistory(current)) {
        result.setCode(ResultServerError);
        return passFailed();
    }
    if (current == historyId && !full)
        return true;

    // A replay's code is superseded by the full pass; a shared-folder
    // failure is not, and keeps the history id where it is.
    if (!sharedFoldersFailed)
        result.setCode(ResultOk);
    inSharedFolder = false;
    if (!syncServerFolder(root)) {
        qWarning("sync failed: server");
        requireFailureCode();
        return passFailed(true);
    }
    if (stopRequested) {
        qWarning("sync failed: stop");
        return false;
    }
    if (result.code == ResultOk) {
        historyId = current;
        LocalDatabase::instance()->setUserHistoryId(diskId, historyId);
    }
    return true;
}

bool SyncManager::replayOwnChanges()
{
    asyncHistory = true;
    int count = 0;
    if (!protocol.historyCount(historyId, QStringLiteral("ES"), count, true)) {
        qWarning("sync error(hc)");
        result.setCode(ResultProtocolError);
        return passFailed(true);
    }
    if (count > 1000) {
        qWarning("sync error(max hc)");
        result.setCode(ResultProtocolError);
        return passFailed(true);
    }
    if (count >= 1 && !syncHistory(count)) {
        qWarning("sync error(h2)");
        // More entries than counted leave no code of their own.
        if (result.code == ResultOk)
            result.setCode(ResultProtocolError);
        return passFailed(true);
    }
    return true;
}

bool SyncManager::sync(bool full, bool dirty, bool pushSync)
{
    qWarning("sync start");
    if (stopRequested) {
        qWarning("sync failed: stop");
        return false;
    }
    result.clear();
    uploadHost.clear();
    const std::unique_ptr<QNetworkAccessManager> network = FileSyncMgr::newTransferManager();
    passNetwork = network.get();
    const auto forgetNetwork = qScopeGuard([this] { passNetwork = nullptr; });
    modifiedEmitted = false;
    compareModifiedTime = dirty;
    sharedFoldersFailed = false;
    writeStatusLetter("S");

    SyncItem root;
    if (!loadRootItem(root))
        return passFailed();

    if (!fileExists(QFileInfo(rootPath))) {
        result.setCode(ResultNoSyncFolder);
        return passFailed();
    }
    setFolderIcon(rootPath, 2);

    const bool prepared = prepareLocal(QStringLiteral("/"));
    firstPrepare = false;
    if (!prepared) {
        requireFailureCode();
        return false;
    }

    QString current;
    bool fullNeeded = false;
    if (!replayHistory(full, pushSync, current, fullNeeded))
        return false;
    if (stopRequested) {
        qWarning("sync failed: stop");
        return false;
    }

    if (!syncSharedFolder()) {
        // A share seen in the wrong place must not cost the server its
        // content: no server deletion and no move detection this pass.
        sharedFoldersFailed = true;
        if (result.code == ResultOk && !stopRequested)
            result.setCode(ResultProtocolError);
    }

    insideSymbolicLink = false;
    if (!sharedFoldersFailed && !syncLocalFileMoveOrRename(QStringLiteral("/")) && !fullNeeded &&
        result.code == ResultProtocolError && protocol.lastHttpStatus == 421)
        return false;
    if (stopRequested) {
        qWarning("sync failed: stop");
        return false;
    }

    if (fullNeeded && !runServerPass(root, full, current))
        return false;

    insideSymbolicLink = false;
    SyncItem localRoot = root;
    if (!syncLocalFolder(localRoot)) {
        qWarning("sync failed(local)");
        requireFailureCode();
        return passFailed(true);
    }
    LocalDatabase::instance()->deleteByStatus(diskId, StatusDeleted);

    if (result.code != ResultOk) {
        qWarning("sync failed(error result)");
        return passFailed(true);
    }
    if (modifiedEmitted && !replayOwnChanges())
        return false;

    writeStatusLetter("G");
    qWarning("sync succeeded");
    lastFullSyncOk = true;
    return true;
}

bool SyncManager::syncHistory(int count)
{
    QVariantMap reply;
    if (!protocol.historyList(QStringLiteral("ES"), historyId, count, reply, asyncHistory)) {
        const int status = protocol.lastHttpStatus;
        qWarning("Sync failed(hq): ec=%d", protocol.lastNetworkError);
        // A sign-in refusal is one whatever category the network layer
        // filed it under (407 comes as a proxy error).
        if (protocol.lastNetworkError < 200 && !isSignInRejected(status)) {
            qWarning("sync failed(hq): network error");
            result.setCode(ResultNetworkError);
            return false;
        }
        qWarning("sync failed(hq): sc=%d", status);
        if (status == 401)
            result.setCode(ResultUnauthorized);
        else if (isSignInRejected(status))
            result.setCode(ResultLoginRequired);
        else if (status == 518)
            result.setCode(ResultHistoryError);
        else
            result.setCode(ResultProtocolError);
        return false;
    }
    const int total = reply.value(QStringLiteral("totalCnt")).toInt();
    // More pending than one call brings: the caller runs the full pass.
    if (total > count)
        return false;
    if (total == 0)
        return true;

    const QVariantList list = reply.value(QStringLiteral("list")).toList();
    LocalDatabase* db = LocalDatabase::instance();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        if (stopRequested) {
            qDebug("syncHistory failed: stop");
            return false;
        }
        QVariantMap entry = it->toMap();
        if (!syncHistoryItem(entry))
            return false;
        // Stored entry by entry: a later failure resumes after this one.
        historyId = entry.value(QStringLiteral("histid")).toString();
        db->setUserHistoryId(diskId, historyId);
    }
    return true;
}

bool SyncManager::checkCurrentHistory(QString& current)
{
    QVariantMap reply;
    if (!protocol.historyCurrentCheck(historyId, reply))
        return false;
    asyncHistory = reply.value(QStringLiteral("async")).toBool();
    current = reply.value(QStringLiteral("current")).toString();
    return true;
}

// ---- History replay ----

namespace {

struct HistoryActionText {
    const char* text;
    int action;
};

// Compared exactly: the service writes them in upper case.
const HistoryActionText historyActions[] = {
    {"EF0", 0},  {"EF1", 1},  {"EF2", 2},  {"EF5", 5},  {"EF3", 3},  {"EF4", 4},  {"EF6", 6},  {"ED0", 7},
    {"ED5", 8},  {"ED2", 9},  {"ED3", 10}, {"ED4", 11}, {"ED6", 12}, {"E7", 13},  {"EF7", 13}, {"ED7", 13},
    {"S0", 14},  {"S1", 15},  {"S2", 16},  {"S3", 17},  {"S5", 17},  {"S10", 17}, {"ED9", 18}, {"S4", 19},
    {"S6", 19},  {"S7", 19},  {"S8", 19},  {"S9", 19},
};

QString entryText(const QVariantMap& entry, const char* key)
{
    return entry.value(QLatin1String(key)).toString();
}

bool isDeletedOnServer(const QVariantMap& meta)
{
    const QString status = meta.value(QStringLiteral("status")).toString();
    return status.compare(QLatin1String("D"), Qt::CaseInsensitive) == 0
           || status.compare(QLatin1String("X"), Qt::CaseInsensitive) == 0;
}

} // namespace

int SyncManager::historyAction(const QString& acttype)
{
    for (const HistoryActionText& known : historyActions) {
        if (acttype == QLatin1String(known.text))
            return known.action;
    }
    return 20;
}

bool SyncManager::syncHistoryItem(QVariantMap& entry)
{
    qWarning("h: %s, %s, %s", qUtf8Printable(entryText(entry, "histid")), qUtf8Printable(entryText(entry, "acttype")),
             qUtf8Printable(entryText(entry, "taskyn")));
    if (entryText(entry, "taskyn").compare(QLatin1String("N"), Qt::CaseInsensitive) != 0)
        return true;
    const int action = historyAction(entryText(entry, "acttype"));
    LocalDatabase* db = LocalDatabase::instance();
    switch (action) {
    case 0:
    case 1:
    case 2:
    case 5:
        return historyFileChanged(action, entry);
    case 3:
        return historyMoved(entry, false);
    case 4:
    case 11: {
        const bool isDir = action == 11;
        const QString id = entryText(entry, isDir ? "folderid" : "fileid");
        qWarning("h: %d %s", action, qUtf8Printable(id));
        SyncItem row;
        if (db->getItemById(diskId, id, isDir, row)) {
            qWarning("h: %s", qUtf8Printable(row.fullPath));
            historyMarkDeleted(row);
        }
        return true;
    }
    case 6:
        return historyRenamed(action, entry, false);
    case 7:
    case 8:
    case 9:
    case 15: {
        if (action == 15 && entryText(entry, "diskid") != diskId)
            return true;
        const QString folderId = entryText(entry, "folderid");
        const QString folderName = entryText(entry, "foldername");
        if (!historyNameAccepted(action, folderId, folderName, true))
            return false;
        qWarning("h: %d, %s, %s", action, qUtf8Printable(folderId), qUtf8Printable(folderName));
        return createFolderFromHistory(folderId, folderName);
    }
    case 10:
        return historyMoved(entry, true);
    case 12:
    case 18:
        if (action == 18 && entryText(entry, "diskid") != diskId)
            return true;
        return historyRenamed(action, entry, true);
    case 13:
        qDebug("syncHistoryItem recyclebin is ignored");
        return true;
    case 14:
    case 16:
        return historyShareChanged(action, entry);
    case 17:
        return historyShareWithdrawn(entry);
    case 19:
        qDebug("syncHistoryItem this share is ignored");
        return true;
    default:
        qWarning("h: unknown");
        result.setCode(ResultProtocolError);
        return false;
    }
}

bool SyncManager::historyNameAccepted(int action, const QString& id, const QString& name, bool isDir)
{
    if (isValidHistoryName(name))
        return true;
    // Logged and recorded with its unsafe characters replaced.
    const QString shown = sanitizeFileName(name);
    qWarning("h: failed: invalid name %d %s %s", action, qUtf8Printable(id), qUtf8Printable(shown));
    result.setError(ResultHistoryError, shown, isDir);
    return false;
}

void SyncManager::historyMarkDeleted(SyncItem& row)
{
    row.status = StatusDeleted;
    if (row.isDir)
        row.shareType = 0;
    storeItem(row, 0);
    if (row.isDir)
        saveShareInfo(row);
}

bool SyncManager::hashOrStop(const QString& path, QString& hash, const char* stopLog)
{
    hash = hasher.hashHex(path, -1, 5);
    if (!hash.isEmpty())
        return true;
    qDebug("%s", stopLog);
    return false;
}

void SyncManager::setInSharedFolder(const SyncItem& parent)
{
    inSharedFolder = parent.shareType != 0 || isInSharedFolder(parent);
}

bool SyncManager::historyLocalFailed(const QString& oldAbsolute, bool isDir)
{
    if (stopRequested) {
        qDebug("h failed: stop");
        return false;
    }
    result.setError(ResultAccessError, oldAbsolute, isDir);
    return false;
}

bool SyncManager::historyFileChanged(int action, const QVariantMap& entry)
{
    const QString fileId = entryText(entry, "fileid");
    const QString fileName = historyEntryFileName(entry);
    if (!historyNameAccepted(action, fileId, fileName, false))
        return false;
    const QByteArray id = fileId.toUtf8();
    const QByteArray name = fileName.toUtf8();
    qWarning("h: %d, %s, %s, %s", action, id.constData(), qUtf8Printable(entryText(entry, "filename")),
             qUtf8Printable(entryText(entry, "extension")));

    QVariantMap meta;
    if (!protocol.metaDataQueryFile(fileId, meta, asyncHistory)) {
        if (protocol.lastHttpStatus == 404)
            return true;
        qWarning("h: failed: metadata %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultProtocolError, fileName, false);
        return false;
    }
    SyncItem item(meta);
    LocalDatabase* db = LocalDatabase::instance();
    SyncItem parent;
    if (!db->getItemById(diskId, item.parentId, true, parent)) {
        qWarning("h: failed: parent id %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultHistoryError, fileName, false);
        return false;
    }
    if (parent.status == StatusDeleted || parent.status == StatusBlocked) {
        qWarning("h: no parent");
        return true;
    }
    if (item.id.isEmpty()) {
        qWarning("h: failed: metadata result %d %s %s", action, id.constData(), name.constData());
        result.setError(ResultHistoryError, fileName, false);
        return false;
    }
    // The service's own name must be the checked one before it goes into a
    // path, also for a row that only records a deletion.
    if (item.name.compare(fileName, Qt::CaseInsensitive) != 0) {
        result.setError(ResultHistoryError, joinPath(parent.fullPath, fileName), false);
        return false;
    }
    item.fullPath = joinPath(parent.fullPath, item.name);
    if (isDeletedOnServer(meta)) {
        item.status = StatusDeleted;
        storeItem(item, 0);
        return true;
    }

    const QString absolute = joinPath(rootPath, item.fullPath);
    const QByteArray itemId = item.id.toUtf8();
    const QByteArray path = item.fullPath.toUtf8();
    SyncItem row;
    const bool known = db->getItemById(diskId, item.id, false, row);
    if (item.status == StatusBlocked) {
        qWarning("ignore copyrighted file %s %s", itemId.constData(), path.constData());
        if (!known || row.status != StatusBlocked)
            result.addBlockedFile(absolute);
        storeItem(item, 1);
        return true;
    }
    if (isPathTooLong(QFileInfo(absolute), item.isDir)) {
        qWarning("h: ignore long file name %s %s", itemId.constData(), path.constData());
        if (!known || row.status != StatusBlocked)
            result.addLongNameFile(absolute);
        item.status = StatusBlocked;
        storeItem(item, 0);
        return true;
    }
    if (!known)
        return historyNewFile(item, parent, QFileInfo(localPath(item.fullPath)));
    return historyKnownFile(item, row, parent);
}

bool SyncManager::historyNewFile(SyncItem& item, const SyncItem& parent, const QFileInfo& local)
{
    if (fileExists(local)) {
        QString hash;
        if (item.hash.size() == 40 && local.size() == item.size) {
            if (!hashOrStop(local.filePath(), hash, "syncHistoryItem failed: stop hash"))
                return false;
            if (hash.compare(item.hash, Qt::CaseInsensitive) == 0) {
                qDebug("syncServerFolderImpl: merge file %s %s %s", qUtf8Printable(item.id),
                       qUtf8Printable(item.fullPath), qUtf8Printable(hash));
                item.status = StatusSynced;
                item.modified = local.lastModified();
                storeItem(item, 1);
                return true;
            }
        }
        setInSharedFolder(parent);
        if (!resolveConflict(item.fullPath, hash))
            return false;
    }
    return download(item, false);
}

bool SyncManager::historyKnownFile(SyncItem& item, SyncItem& row, const SyncItem& parent)
{
    if (item.revision == row.revision && row.status == StatusSynced)
        return true;
    const QFileInfo old(localPath(row.fullPath));
    if (!fileExists(old)) {
        // Left alone, the row would make the local pass delete the newer
        // file on the service; only what this PC last saw may go that way.
        if (sameServerContent(item, row))
            return true;
        qWarning("h: server file changed since local delete %s %s", qUtf8Printable(item.id),
                 qUtf8Printable(item.fullPath));
        setInSharedFolder(parent);
        QString noHash;
        if (!resolveConflict(item.fullPath, noHash))
            return false;
        return download(item, false);
    }

    QString hash;
    bool changed = true;
    if (old.size() == row.size) {
        if (!hashOrStop(old.filePath(), hash, "syncHistoryItem failed: stop hash"))
            return false;
        qWarning("h: existing file %s %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                 qUtf8Printable(row.hash), qUtf8Printable(hash));
        changed = hash.compare(row.hash, Qt::CaseInsensitive) != 0;
    }
    setInSharedFolder(parent);
    if (changed) {
        if (!resolveConflict(item.fullPath, hash))
            return false;
        return download(item, false);
    }
    if (row.status == StatusSynced || row.status == StatusUploadPending) {
        if (item.revision == row.revision)
            return true;
        if (item.hash == row.hash && item.size == row.size) {
            row.revision = item.revision;
            storeItem(row, 0);
            return true;
        }
    }
    item.hash = row.hash;
    const bool resume = row.revision == item.revision && row.size < item.size;
    return download(item, resume);
}

bool SyncManager::historyMoved(const QVariantMap& entry, bool isDir)
{
    const int action = isDir ? 10 : 3;
    const QString id = entryText(entry, isDir ? "folderid" : "fileid");
    const QString name = isDir ? entryText(entry, "foldername") : historyEntryFileName(entry);
    const QString toFolderId = entryText(entry, "tofolderid");
    if (!historyNameAccepted(action, id, name, isDir))
        return false;
    const QByteArray idText = id.toUtf8();
    const QByteArray nameText = name.toUtf8();
    if (isDir)
        qWarning("h: %d %s, %s, %s", action, idText.constData(), nameText.constData(), qUtf8Printable(toFolderId));
    else
        qWarning("h: %d, %s, %s, %s, %s", action, idText.constData(), qUtf8Printable(entryText(entry, "filename")),
                 qUtf8Printable(entryText(entry, "extension")), qUtf8Printable(toFolderId));

    LocalDatabase* db = LocalDatabase::instance();
    SyncItem row;
    if (!db->getItemById(diskId, id, isDir, row)) {
        qWarning(isDir ? "h: failed: query parent id %d %s %s" : "h: failed: query file id %d %s %s", action,
                 idText.constData(), nameText.constData());
        result.setError(ResultHistoryError, name, isDir);
        return false;
    }
    if (row.status == StatusDeleted || row.parentId.compare(toFolderId, Qt::CaseInsensitive) == 0)
        return true;
    SyncItem target;
    if (!db->getItemById(diskId, toFolderId, true, target)) {
        if (isDir)
            qWarning("h: failed: query to folder id %s %s", qUtf8Printable(toFolderId), qUtf8Printable(row.fullPath));
        else
            qWarning("h: failed: query parent id %d %s %s", action, idText.constData(), qUtf8Printable(row.fullPath));
        result.setError(ResultHistoryError, joinPath(rootPath, row.fullPath), isDir);
        return false;
    }
    return historyRelocate(row, joinPath(target.fullPath, name), toFolderId, name, true);
}

bool SyncManager::historyRenamed(int action, const QVariantMap& entry, bool isDir)
{
    const QString id = entryText(entry, isDir ? "folderid" : "fileid");
    const QString name = isDir ? entryText(entry, "foldername") : historyEntryFileName(entry);
    if (!historyNameAccepted(action, id, name, isDir))
        return false;
    const QByteArray idText = id.toUtf8();
    const QByteArray nameText = name.toUtf8();
    if (isDir)
        qWarning("h: %d %s, %s", action, idText.constData(), nameText.constData());
    else
        qWarning("h: %d %s, %s, %s", action, idText.constData(), qUtf8Printable(entryText(entry, "filename")),
                 qUtf8Printable(entryText(entry, "extension")));

    SyncItem row;
    if (!LocalDatabase::instance()->getItemById(diskId, id, isDir, row)) {
        qWarning("h: failed: query file id %s %s", idText.constData(), nameText.constData());
        result.setError(ResultHistoryError, name, isDir);
        return false;
    }
    if (row.status == StatusDeleted || row.name == name)
        return true;
    return historyRelocate(row, joinPath(QFileInfo(row.fullPath).path(), name), row.parentId, name, false);
}

bool SyncManager::historyRelocate(SyncItem& row, const QString& newPath, const QString& newParentId,
                                  const QString& name, bool move)
{
    const bool isDir = row.isDir;
    const QString oldAbsolute = joinPath(rootPath, row.fullPath);
    const QString newAbsolute = joinPath(rootPath, newPath);
    const QFileInfo old(localPath(row.fullPath));
    if (!fileExists(old) || isDirectory(old) != isDir)
        return true;
    if (isPathTooLong(QFileInfo(newAbsolute), isDir))
        return historyBlockLong(row, newPath, newParentId, name, move);
    const QString target = localPath(newPath);
    if (fileExists(QFileInfo(target))) {
        if (!move && !isDir)
            qDebug("syncHistoryItem failed: file exists %s", qUtf8Printable(row.fullPath));
        else
            qWarning("h: failed: file exists %s", qUtf8Printable(row.fullPath));
        return false;
    }

    if (!(move ? renameLocal(old.filePath(), target) : renameInSyncFolder(old.filePath(), target))) {
        if (!stopRequested) {
            if (move)
                qWarning(isDir ? "h: %s %s" : "h: failed : rename %s %s", qUtf8Printable(row.fullPath),
                         qUtf8Printable(newPath));
            else
                qWarning(isDir ? "h: %s to %s" : "h: failed: rename %s %s", qUtf8Printable(row.fullPath),
                         qUtf8Printable(name));
        }
        return historyLocalFailed(oldAbsolute, isDir);
    }
    if (move) {
        result.lists[isDir ? 0 : 1].add(newAbsolute);
        if (!isDir)
            storeItem(row, 4);
    } else {
        result.lists[isDir ? 2 : 3].add(oldAbsolute);
        result.lists[isDir ? 2 : 3].add(newAbsolute);
    }
    row.parentId = newParentId;
    row.name = name;
    row.fullPath = newPath;
    storeItem(row, isDir ? 2 : 0);
    return true;
}

bool SyncManager::historyBlockLong(SyncItem& row, const QString& newPath, const QString& newParentId,
                                   const QString& name, bool move)
{
    const QString oldAbsolute = joinPath(rootPath, row.fullPath);
    const QString newAbsolute = joinPath(rootPath, newPath);
    const QString old = localPath(row.fullPath);
    qWarning("h: ignore long file name %s %s", qUtf8Printable(row.id), qUtf8Printable(newPath));
    if (row.status != StatusBlocked) {
        if (row.isDir)
            result.addLongNameFolder(newAbsolute);
        else
            result.addLongNameFile(newAbsolute);
    }
    auto block = [&] {
        row.status = StatusBlocked;
        row.parentId = newParentId;
        row.name = name;
        row.fullPath = newPath;
        storeItem(row, 0);
    };
    if (row.isDir) {
        bool kept = false;
        if (!deleteLocalFolder(row, &kept)) {
            if (move)
                qWarning("h: failed: delete %s %s", qUtf8Printable(row.fullPath), qUtf8Printable(newPath));
            else
                qWarning("h: %s %s", qUtf8Printable(row.id), qUtf8Printable(newPath));
            result.setError(ResultAccessError, oldAbsolute, true);
            return false;
        }
        block();
        return true;
    }
    block();
    QString hash;
    if (!hashOrStop(old, hash, "syncHistoryItem failed: stop hash"))
        return false;
    if (move)
        qWarning("h: old file %s %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
                 qUtf8Printable(row.hash), qUtf8Printable(hash));
    else
        qWarning("h: old file %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
    // A changed old copy is the user's: it stays.
    if (hash.compare(row.hash, Qt::CaseInsensitive) == 0 && !removeFileInSyncFolder(old)) {
        qWarning("h: failed: remove file %s", qUtf8Printable(row.fullPath));
        result.setError(ResultAccessError, oldAbsolute, false);
        return false;
    }
    return true;
}

bool SyncManager::historyShareChanged(int action, const QVariantMap& entry)
{
    const QString folderId = entryText(entry, "folderid");
    const QString folderName = entryText(entry, "foldername");
    if (!historyNameAccepted(action, folderId, folderName, true))
        return false;
    qWarning("h: %d, %s, %s", action, qUtf8Printable(folderId), qUtf8Printable(folderName));
    SyncItem row;
    if (!LocalDatabase::instance()->getItemById(diskId, folderId, true, row) || row.status == StatusDeleted)
        return true;
    row.shareType = action == 14 ? 1 : 0;
    storeItem(row, 0);
    const QFileInfo local(localPath(row.fullPath));
    if (fileExists(local) && isDirectory(local))
        return saveShareInfo(row);
    return true;
}

bool SyncManager::historyShareWithdrawn(const QVariantMap& entry)
{
    const QString fromFolderId = entryText(entry, "fromfolderid");
    const QString toFolderId = entryText(entry, "tofolderid");
    const QString folderName = entryText(entry, "foldername");
    if (!historyNameAccepted(17, fromFolderId, folderName, true))
        return false;
    qWarning("h: %d, %s, %s, %s", 17, qUtf8Printable(fromFolderId), qUtf8Printable(toFolderId),
             qUtf8Printable(folderName));
    LocalDatabase* db = LocalDatabase::instance();
    if (toFolderId.isEmpty()) {
        SyncItem row;
        if (db->getItemById(diskId, fromFolderId, true, row)) {
            qDebug("syncHistoryItem share withdraw deleted %s", qUtf8Printable(row.fullPath));
            historyMarkDeleted(row);
        }
        return true;
    }
    // The old rows describe what lies on disk until the folder lives on
    // under its new id; a failed creation keeps them.
    if (!createFolderFromHistory(toFolderId, folderName))
        return false;
    if (toFolderId == fromFolderId)
        return true;
    if (!db->deleteItem(diskId, fromFolderId, true)) {
        qWarning("h: delete db failed %s", qUtf8Printable(fromFolderId));
        result.setCode(ResultDatabaseError);
        return false;
    }
    return true;
}

// ---- Local folder pass ----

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
                qWarning("failed: create server folder result %s", path.constData());
                result.setError(ResultProtocolError, absolute, true);
                return false;
            }
            qWarning("create server folder: %s %s", qUtf8Printable(folder.id), path.constData());
        } else if (protocol.lastHttpStatus == 411) {
            qWarning("ignore local %s", path.constData());
            folder.status = StatusBlocked;
            storeItem(folder, 0);
            return true;
        } else {
            qWarning("failed: create server folder %s", path.constData());
            result.setError(ResultProtocolError, absolute, true);
            return false;
        }
    }

    if (syncLocalFolderImpl(folder)) {
        setItemStatus(folder, StatusSynced);
        return true;
    }
    qWarning("failed(local): %s", path.constData());
    if (!(folder.parentId.isEmpty() && (result.code == ResultProtocolError || result.code == ResultAccessError)))
        setItemStatus(folder, StatusFailed);
    return false;
}

bool SyncManager::syncLocalFolderImpl(SyncItem& folder)
{
    // The whole listing first: what the visit itself creates here is not
    // met again.
    QList<QFileInfo> candidates;
    {
        DirIterator it(localPath(folder.fullPath), DirIterator::walkFilter());
        while (it.hasNext()) {
            if (stopRequested) {
                qDebug("syncLocalFolderImpl failed: stop");
                return false;
            }
            it.next();
            const QFileInfo entry = it.fileInfo();
            const FileSystem::Attributes facts = listedFacts(entry);
            if ((facts.link && checkSymbolicLink(entry)) || (!facts.exists && !fileExists(entry)))
                continue;
            const bool dir = facts.directory;
            if (isIgnoredName(entry.fileName(), dir))
                continue;
            if (!dir && (quint64(entry.size()) >> 32) != 0)
                continue;
            if (isPathTooLong(entry, dir))
                continue;
            candidates << entry;
        }
    }
    if (stopRequested) {
        qWarning("syncLocalFolderImpl failed: stop");
        return false;
    }

    UploadReport report(&protocol);
    report.folderId = folder.id;
    LocalDatabase* db = LocalDatabase::instance();
    for (const QFileInfo& listed : std::as_const(candidates)) {
        if (stopRequested) {
            qDebug("syncLocalFolderImpl failed: stop");
            return false;
        }
        // Sizes and times as they are now, not as they were listed: one look
        // gives them all for an entry that is there (a link's target's).
        const QFileInfo entry(listed.filePath());
        const bool there = entry.exists();
        if (!there && !pathExists(listed.filePath()))
            continue;
        const QString relative = joinPath(folder.fullPath, entry.fileName());
        SyncItem row;
        const bool ok = db->getItemByPath(diskId, relative, there ? entry.isDir() : isDirectory(entry), row)
                            ? syncKnownLocalEntry(folder, entry, row, report)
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
        qWarning("syncLocalFolderImpl failed: stop");
        return false;
    }
    return syncVanishedEntries(folder);
}

bool SyncManager::syncNewLocalEntry(SyncItem& folder, const QFileInfo& entry, const QString& relative,
                                    UploadReport& report)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QString absolute = entry.filePath();
    SyncItem ignored;
    if (db->getIgnored(diskId, folder.id, entry.fileName(), ignored)) {
        if (entry.size() == ignored.size && entry.lastModified() == ignored.modified)
            return true;
        db->removeIgnored(diskId, ignored.parentId, ignored.name);
    }
    setItemStatus(folder, StatusTransferring);

    if (isDirectory(entry)) {
        // A share the reconciliation could not place would go up as a copy
        // of itself and make the next reconciliation collide with it.
        if (sharedFoldersFailed && !readShareInfo(absolute).isEmpty()) {
            qWarning("skip unreconciled share folder %s", qUtf8Printable(relative));
            return true;
        }
        qWarning("sync new local folder %s", qUtf8Printable(relative));
        SyncItem item(entry.fileName(), true, QString(), QString(), folder.id, 0, 0, QString(), StatusTransferring,
                      QDateTime::currentDateTime(), QString(), relative);
        return syncLocalSubfolder(item, entry);
    }

    // Only content the disk already holds somewhere can stand in for an
    // upload, and only a size some row has can be such content.
    QString hash;
    const qint64 size = entry.size();
    if (size > 0 && db->hasFileOfSize(diskId, quint64(size))) {
        if (!canOpenExclusively(absolute)) {
            qWarning("failed: access to open new %s", qUtf8Printable(absolute));
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
            return false;
        LocalDatabase::ItemIndex found;
        // While the shared folders are not reconciled a match may be a share
        // seen in the wrong place: the file goes up as new instead.
        if (!sharedFoldersFailed && db->findFilesByHash(diskId, hash, quint64(size), found) && !found.isEmpty()) {
            qWarning("found file %s", qUtf8Printable(relative));
            if (applyLocalMove(entry, relative, folder.fullPath, found))
                return true;
            if (result.code == ResultQuotaExceeded
                || (result.code == ResultProtocolError && protocol.lastHttpStatus == 421))
                return false;
        }
    }
    qWarning("upload file(new) %s", qUtf8Printable(relative));
    SyncItem item(entry.fileName(), false, QString(), QString(), folder.id, size, 0, QString(), StatusTransferring,
                  entry.lastModified(), QString(), relative);
    return uploadLocalChange(folder, item, hash, report);
}

bool SyncManager::syncKnownLocalEntry(SyncItem& folder, const QFileInfo& entry, SyncItem& row, UploadReport& report)
{
    if (row.status == StatusBlocked)
        return true;
    const QString absolute = entry.filePath();
    const QByteArray id = row.id.toUtf8();
    const QByteArray path = row.fullPath.toUtf8();

    if (row.isDir) {
        if (row.status != StatusDeleted)
            return syncLocalSubfolder(row, entry);
        setItemStatus(folder, StatusTransferring);
        bool kept = false;
        if (!deleteLocalFolder(row, &kept)) {
            qWarning("failed: remove local folder %s", qUtf8Printable(absolute));
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        return true;
    }

    // After a crash such a file may be an empty placeholder or half a
    // download: sending it up would replace the service's file. The full
    // pass that code 5 asks for sorts it out.
    if (row.status == StatusTransferring || row.status == StatusFailed) {
        qWarning("skip unfinished transfer %s %s %c", id.constData(), path.constData(), statusLetter(row.status));
        if (result.code == ResultOk)
            result.setError(ResultHistoryError, absolute, false);
        return true;
    }

    QString hash;
    if (row.status == StatusUploadPending) {
        qWarning("upload file(updated) %s %s", id.constData(), path.constData());
        return uploadLocalChange(folder, row, hash, report);
    }

    if (entry.size() == row.size) {
        if (row.status != StatusDeleted && (!compareModifiedTime || entry.lastModified() == row.modified))
            return true;
        if (!canOpenExclusively(absolute)) {
            qWarning("failed: access to open updated %s %s", id.constData(), path.constData());
            result.setError(ResultAccessError, absolute, false);
            return false;
        }
        if (row.status == StatusDeleted) {
            if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
                return false;
            if (hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
                // Unchanged here and deleted on the service: it goes here too.
                setItemStatus(folder, StatusTransferring);
                qWarning("delete local file: %s", path.constData());
                if (!removeFileInSyncFolder(absolute)) {
                    qWarning("failed: remove local file %s", qUtf8Printable(absolute));
                    result.setError(ResultAccessError, absolute, false);
                    return false;
                }
                result.lists[6].add(absolute);
                storeItem(row, 4);
                return true;
            }
        } else if (!row.modified.isValid() || row.modified.date().year() < 1900) {
            // A stored time that cannot be compared: the content decides.
            if (!hashOrStop(absolute, hash, "syncLocalFolderImpl failed: stop hash"))
                return false;
            if (hash.compare(row.hash, Qt::CaseInsensitive) == 0) {
                row.modified = entry.lastModified();
                storeItem(row, 0);
                return true;
            }
        }
    }

    const bool deleted = row.status == StatusDeleted;
    qWarning(deleted ? "upload file(deleted) %s %s" : "upload file(updated) %s %s", id.constData(), path.constData());
    const QString timeFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss");
    qWarning(" %lld %lld %s %s", static_cast<long long>(row.size), static_cast<long long>(entry.size()),
             qUtf8Printable(row.modified.toLocalTime().toString(timeFormat)),
             qUtf8Printable(entry.lastModified().toString(timeFormat)));
    if (!deleted)
        return uploadLocalChange(folder, row, hash, report);
    // The deleted row stays for the pass's purge; the file goes up anew.
    SyncItem item(entry.fileName(), false, QString(), QString(), folder.id, entry.size(), 0, QString(),
                  StatusTransferring, entry.lastModified(), QString(), row.fullPath);
    return uploadLocalChange(folder, item, hash, report);
}

bool SyncManager::syncLocalSubfolder(SyncItem& item, const QFileInfo& entry)
{
    const bool link = isReparsePoint(entry);
    if (link) {
        qDebug("syncLocalFolderImpl: symbolic link %s", qUtf8Printable(entry.filePath()));
        insideSymbolicLink = true;
    }
    const bool ok = syncLocalFolder(item);
    if (link)
        insideSymbolicLink = false;
    return ok;
}

bool SyncManager::uploadLocalChange(SyncItem& folder, SyncItem& item, QString& hash, UploadReport& report)
{
    setItemStatus(folder, StatusTransferring);
    report.ensureTaskId();
    return upload(item, hash, report);
}


bool SyncManager::syncVanishedEntries(SyncItem& folder)
{
    LocalDatabase::ItemIndex children;
    if (!LocalDatabase::instance()->listChildren(diskId, folder.id, children)) {
        qWarning("failed: query db folder files id %s", qUtf8Printable(folder.fullPath));
        result.setError(ResultDatabaseError, joinPath(rootPath, folder.fullPath), true);
        return false;
    }
    for (SyncItem row : std::as_const(children)) {
        if (stopRequested) {
            qWarning("syncLocalFolderImpl failed: stop");
            return false;
        }
        if (row.status != StatusSynced)
            continue;
        // Still there as the row spells it: nothing to look into.
        if (FileSystem::instance()->attributes(joinPath(rootPath, row.fullPath)).exists)
            continue;
        const QFileInfo local(localPath(row.fullPath));
        // The folder itself went while it was walked: its rows say nothing
        // about what the user meant to delete.
        if (!pathExists(local.path())) {
            result.setError(ResultAccessError, local.filePath(), row.isDir);
            return false;
        }
        if (fileExists(local) || sharedFoldersFailed)
            continue;
        setItemStatus(folder, StatusTransferring);
        if (row.isDir) {
            qWarning("delete server folder(local): %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
            // Whatever this PC had not seen comes back in place of the folder.
            if (!removedLocally(folder, row, row, false))
                return false;
        } else if (!removeVanishedFile(folder, row)) {
            return false;
        }
    }
    return true;
}

bool SyncManager::removeVanishedFile(SyncItem& folder, SyncItem& row)
{
    const QByteArray id = row.id.toUtf8();
    const QByteArray path = row.fullPath.toUtf8();
    QVariantMap reply;
    if (!protocol.metaDataQueryFile(row.id, reply, false)) {
        if (protocol.lastHttpStatus == 404) {
            qWarning("server file gone(local): %s %s", id.constData(), path.constData());
            storeItem(row, 4);
            return true;
        }
        // Unchecked, nothing is deleted; the row waits for the next pass.
        qWarning("failed: query server file(local) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    const QString state = reply.value(QStringLiteral("status")).toString();
    if (state.compare(QLatin1String("D"), Qt::CaseInsensitive) == 0
        || state.compare(QLatin1String("X"), Qt::CaseInsensitive) == 0) {
        qWarning("server file gone(local): %s %s", id.constData(), path.constData());
        storeItem(row, 4);
        return true;
    }
    SyncItem server(reply);
    if (server.id != row.id || server.isDir) {
        qWarning("failed: query server file result(local) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    const bool samePlace = server.parentId == row.parentId && server.name.compare(row.name, Qt::CaseInsensitive) == 0;
    if (sameServerContent(server, row)) {
        qWarning("delete server file(local): %s %s", id.constData(), path.constData());
        server.fullPath = row.fullPath;
    } else if (samePlace) {
        server.fullPath = joinPath(folder.fullPath, server.name);
    } else {
        // Changed and moved elsewhere: only a full pass knows where it
        // belongs now.
        qWarning("server file changed and moved since local delete %s %s", id.constData(), path.constData());
        if (result.code == ResultOk)
            result.setError(ResultHistoryError, joinPath(rootPath, row.fullPath), false);
        return true;
    }
    return removedLocally(folder, server, row, false);
}

// ---- Uploads ----

bool SyncManager::upload(SyncItem& item, QString& hash, UploadReport& report)
{
    const int statusOnEntry = item.status;
    if (!item.id.isEmpty()) {
        item.status = StatusTransferring;
        storeItem(item, 1);
    }
    qWarning("upload: %s, %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    const bool ok = uploadImpl(item, report);
    emit progress(4, QString(), 0, 0, 0);

    LocalDatabase* db = LocalDatabase::instance();
    if (ok) {
        db->deleteItem(diskId, QString(), false);
        item.hash = hash;
        if (hash.isEmpty()) {
            hash = hasher.hashHex(localPath(item.fullPath), -1, 5);
            if (!hash.isEmpty())
                item.hash = hash;
        }
        item.status = StatusSynced;
        storeItem(item, 1);
        ++uploadsSinceNoti;
        if (lastUploadWasUpdate)
            ++report.updates;
        ++report.uploads;
        if (uploadsSinceNoti >= notiCount) {
            QVariantMap unused;
            protocol.notiCall(item.parentId, unused);
            uploadsSinceNoti = 0;
        }
        return true;
    }

    qWarning("upload failed: %s", qUtf8Printable(item.fullPath));
    if (item.status == StatusRefused || item.status == StatusBlocked) {
        if (item.status == StatusRefused && statusOnEntry != StatusBlocked) {
            qWarning("ignore copyrighted %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
            result.addBlockedFile(localPath(item.fullPath));
        }
        // Skipped from now on until its size or time changes.
        storeItem(item, 4);
        db->addIgnored(diskId, item);
        return true;
    }
    if (item.id.isEmpty()) {
        storeItem(item, 4);
        return false;
    }
    item.status = StatusUploadPending;
    storeItem(item, 1);
    return false;
}

bool SyncManager::uploadImpl(SyncItem& item, UploadReport& report)
{
    lastUploadWasUpdate = false;
    FileSyncMgr transfer(passNetwork);
    if (uploadHost.isEmpty()) {
        QVariantMap answer;
        if (protocol.uploadPathQuery(answer))
            uploadHost = answer.value(QStringLiteral("uploadpath")).toString();
    }
    // An address that is no plain https host keeps the configured one.
    if (!uploadHost.isEmpty() && !transfer.useServerUploadBase(uploadHost))
        qWarning("upload host not taken");
    connect(this, &SyncManager::needToStop, &transfer, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
    if (stopRequested) {
        qWarning("upload failed: stop");
        return false;
    }

    const QString path = localPath(item.fullPath);
    const QFileInfo info(path);
    item.size = info.size();
    item.modified = info.lastModified();
    currentTransferPath = path;
    connect(&transfer, &FileSyncMgr::uploadProgress, this, &SyncManager::onUploadProgress);

    const bool known = !item.id.isEmpty();
    const QByteArray pathText = path.toUtf8();
    UploadKind kind = UploadPlain;
    int transferResult = 0;
    if (!known || item.size <= 1024) {
        transferResult = transfer.upload(path, item.parentId, report.taskId, item.revision, known);
        qWarning("upload result = %x, %s, %s", transferResult, qUtf8Printable(transfer.fileId), pathText.constData());
    } else {
        kind = UploadReplacing;
        lastUploadWasUpdate = true;
        transferResult = transfer.upload(path, item.parentId, report.taskId, item.revision, true);
        qWarning("upload result = %x, %s, %s, %s", transferResult, qUtf8Printable(transfer.fileId),
                 qUtf8Printable(item.revision), pathText.constData());
        if (transferResult == TransferResult::ServerCode422) {
            // The service refused the revision: replace without one only
            // when the service's file still is the one this PC knows.
            QVariantMap meta;
            if (!protocol.metaDataQueryFile(item.id, meta, false)) {
                result.setError(ResultProtocolError, path, false);
                return false;
            }
            const SyncItem server(meta, item.fullPath);
            if (server.name.compare(item.name, Qt::CaseInsensitive) != 0 || server.revision != item.revision) {
                result.setError(ResultProtocolError, path, false);
                return false;
            }
            kind = UploadRevisionFixed;
            lastUploadWasUpdate = true;
            transferResult = transfer.upload(path, item.parentId, report.taskId, QString(), true);
            qWarning("upload result(revision fixed) = %x, %s, %s, %s", transferResult,
                     qUtf8Printable(transfer.fileId), qUtf8Printable(item.revision), pathText.constData());
        }
    }
    if (!mapUploadResult(transferResult, kind, path, item))
        return false;

    const QByteArray id = item.id.toUtf8();
    const QByteArray replyId = transfer.fileId.toUtf8();
    if (kind == UploadPlain && !known) {
        item.id = transfer.fileId;
    } else if (transfer.fileId != item.id) {
        qWarning(kind == UploadPlain       ? "uf invalid response %s, %s"
                 : kind == UploadReplacing ? "ufr invalid response %s, %s"
                                           : "uff invalid response %s, %s",
                 id.constData(), replyId.constData());
        result.setError(ResultProtocolError, path, false);
        return false;
    } else {
        if (kind == UploadPlain)
            lastUploadWasUpdate = true;
        report.lastWasUpdate = true;
    }
    report.fileId = item.id;
    item.revision = transfer.revisionId;
    item.hash.clear();
    return true;
}

bool SyncManager::mapUploadResult(int transferResult, UploadKind kind, const QString& path, SyncItem& item)
{
    using namespace TransferResult;
    switch (transferResult) {
    case Success:
        return true;
    case LocalFileUnusable:
        result.setError(ResultAccessError, path, false);
        break;
    case ServerCode401:
        result.setCode(ResultUnauthorized);
        break;
    case ServerCode421:
        result.setError(ResultQuotaExceeded, path, false);
        break;
    case NoFreeSpace:
        result.setError(ResultDiskFull, path, false);
        break;
    case ServerCode411:
        if (kind == UploadPlain)
            item.status = StatusBlocked;
        else
            result.setError(ResultProtocolError, path, false);
        break;
    case ServerCode426:
        result.setCode(ResultLimitExceeded);
        break;
    case ServerCode508:
        item.status = StatusRefused;
        break;
    default:
        result.setError(ResultProtocolError, path, false);
        break;
    }
    return false;
}

// ---- Shared folders ----

namespace {

// Far more than any id the service hands out; a bigger marker is no marker.
constexpr qint64 maxMarkerBytes = 4096;
constexpr int maxMarkerIdLength = 256;

// The id a marker holds. The marker is outside input: a link is not followed
// (it could show a file from anywhere), and text that cannot be an id comes
// back empty. False only when a plain marker file cannot be read.
bool readMarkerId(const QFileInfo& entry, QString& id)
{
    id.clear();
    if (isReparsePoint(entry) || entry.size() > maxMarkerBytes)
        return true;
    QString text;
    if (!readTextFile(entry.filePath(), text))
        return false;
    text = text.trimmed();
    if (text.size() > maxMarkerIdLength)
        return true;
    for (const QChar c : std::as_const(text)) {
        if (!c.isPrint())
            return true;
    }
    id = text;
    return true;
}

// Marks the walk as below a link for one folder reached through one.
class LinkScope {
public:
    LinkScope(bool& flag, bool link) : flag(flag), set(link && !flag)
    {
        if (set)
            flag = true;
    }
    ~LinkScope()
    {
        if (set)
            flag = false;
    }
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;

private:
    bool& flag;
    const bool set;
};

bool isMoveLimit(int httpStatus)
{
    return httpStatus == 516 || httpStatus == 517;
}

} // namespace

bool SyncManager::collectSharedFolders(const QString& relPath, QMultiHash<QString, QString>& found)
{
    const QString local = joinPath(rootPath, relPath);
    DirIterator it(local, DirIterator::walkFilter());
    while (it.hasNext() && !stopRequested) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        const FileSystem::Attributes facts = listedFacts(entry);
        const QString name = entry.fileName();
        const bool dir = facts.directory;
        if (name == markerName && !dir) {
            // The sync folder itself is never a share.
            if (relPath == QLatin1String("/"))
                continue;
            QString id;
            if (!readMarkerId(entry, id)) {
                qWarning("share failed: get shared folder id %s", qUtf8Printable(relPath));
                result.setError(ResultAccessError, local, true);
                return false;
            }
            found.insert(id, relPath);
            continue;
        }
        if ((facts.link && checkSymbolicLink(entry)) || isIgnoredName(name, dir) || !dir)
            continue;
        LinkScope link(insideSymbolicLink, facts.link);
        if (!collectSharedFolders(joinPath(relPath, name), found))
            return false;
    }
    return true;
}

void SyncManager::makePlainFolder(const QString& path)
{
    setModified();
    const QString local = localPath(path);
    setFolderIcon(local, 0);
    const QString marker = FileSystem::instance()->resolve(joinPath(local, markerName));
    if (pathExists(marker))
        removeFileInSyncFolder(marker);
}

bool SyncManager::syncSharedFolder()
{
    insideSymbolicLink = false;
    QMultiHash<QString, QString> found;
    if (!collectSharedFolders(QStringLiteral("/"), found))
        return false;
    LocalDatabase* db = LocalDatabase::instance();
    bool ok = true;
    const QList<QString> ids = found.uniqueKeys();
    for (const QString& id : ids) {
        // Markers missed by a stopped walk could make a copy look like a move.
        if (stopRequested) {
            qDebug("syncSharedFolder failed: stop");
            return false;
        }
        const QStringList paths = found.values(id); // the one recorded last first
        SyncItem item;
        // Only a share may be moved by its marker: one naming anything else
        // is as good as one naming nothing.
        if (id.isEmpty() || !db->getItemById(diskId, id, true, item) || item.shareType == 0) {
            qWarning("unknown share folder id %s", qUtf8Printable(id));
            for (const QString& path : paths)
                makePlainFolder(path);
            continue;
        }
        if (item.status == StatusDeleted) {
            qWarning("deleted share folder %s %s", qUtf8Printable(id), qUtf8Printable(item.fullPath));
            setModified();
            item.shareType = 0;
            saveShareInfo(item);
            continue;
        }
        QString current = paths.first();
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
                qDebug("syncSharedFolder: normal %s", qUtf8Printable(path));
                makePlainFolder(path);
            }
        }
        if (current.compare(item.fullPath, Qt::CaseInsensitive) != 0 && !syncSharedFolderMove(item, current))
            ok = false;
    }
    return ok;
}

void SyncManager::rekeyFolder(SyncItem& item, const QString& newId)
{
    LocalDatabase* db = LocalDatabase::instance();
    const QString oldId = item.id;
    item.id = newId;
    storeItem(item, 0);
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

bool SyncManager::syncSharedFolderMove(SyncItem& item, const QString& newPath)
{
    const QByteArray id = item.id.toUtf8();
    if (item.shareType == 0) {
        qWarning("share failed: not a shared folder %s %s", id.constData(), qUtf8Printable(item.fullPath));
        return false;
    }
    setModified();
    const QString oldParent = QFileInfo(item.fullPath).path();
    const QString newParent = QFileInfo(newPath).path();
    const QString newName = QFileInfo(newPath).fileName();
    const QString newLocal = joinPath(rootPath, newPath);
    // A parent renamed only in letter case is still the same parent: leaving
    // a share for that would lose it for nothing.
    const bool sameParent = oldParent.compare(newParent, Qt::CaseInsensitive) == 0;

    if (!sameParent) {
        SyncItem parent;
        if (!getFolder(newParent, parent, true)) {
            qWarning("share failed: get folder %s", qUtf8Printable(newParent));
            result.setError(ResultProtocolError, newLocal, true);
            return false;
        }
        // The marker and the look are where the folder is now.
        SyncItem here = item;
        here.fullPath = newPath;
        here.shareType = 0;
        bool shareChanged = false;
        if (item.shareType == 2) {
            QVariantMap answer;
            const QString newId = protocol.shareWithdraw(item.id, answer)
                                      ? answer.value(QStringLiteral("data")).toMap().value(item.id).toString()
                                      : QString();
            if (newId.isEmpty()) {
                qWarning("share failed: draw share %s %s", id.constData(), qUtf8Printable(item.fullPath));
                result.setError(ResultProtocolError, newLocal, true);
                return false;
            }
            item.shareType = 0;
            rekeyFolder(item, newId);
            saveShareInfo(here);
            shareChanged = true;
        } else if (item.shareType == 1 && (parent.shareType != 0 || isInSharedFolder(parent))) {
            if (!protocol.shareDrop(item.id, false)) {
                qWarning("share failed: drop share %s %s", id.constData(), qUtf8Printable(item.fullPath));
                result.setError(ResultProtocolError, newLocal, true);
                return false;
            }
            item.shareType = 0;
            saveShareInfo(here);
            shareChanged = true;
        }

        emit progress(2, newLocal, 0, 0, 0);
        const bool moved = protocol.folderMove(parent.id, item.id);
        emit progress(4, QString(), 0, 0, 0);
        if (!moved) {
            const bool limit = isMoveLimit(protocol.lastHttpStatus);
            qWarning(limit ? "local failed: move folder(max) %s %s to %s %s"
                           : "share failed: move folder %s %s to %s %s",
                     qUtf8Printable(item.id), qUtf8Printable(item.fullPath), qUtf8Printable(parent.id),
                     qUtf8Printable(parent.fullPath));
            result.setError(limit ? ResultLimitExceeded : ResultProtocolError, newLocal, true);
            if (shareChanged)
                storeItem(item, 0);
            return false;
        }
        item.parentId = parent.id;
    }

    if (item.name.compare(newName, Qt::CaseInsensitive) != 0 && !protocol.folderRename(item.id, newName)) {
        if (!sameParent) {
            // Moved, with its old name.
            item.fullPath = joinPath(newParent, item.name);
            storeItem(item, 2);
        }
        qWarning("share failed: rename folder %s %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath),
                 qUtf8Printable(newPath));
        result.setError(ResultProtocolError, newLocal, true);
        return false;
    }
    item.name = newName;
    item.fullPath = newPath;
    storeItem(item, 3);
    return true;
}

// ---- Local preparation and move detection ----

QList<SyncManager::LocalEntry> SyncManager::localEntries(const QString& relative)
{
    QList<LocalEntry> entries;
    DirIterator it(joinPath(rootPath, relative), DirIterator::walkFilter());
    while (it.hasNext() && !stopRequested) {
        it.next();
        LocalEntry entry{it.fileInfo(), {}};
        entry.facts = listedFacts(entry.info);
        if ((entry.facts.link && checkSymbolicLink(entry.info))
            || isIgnoredName(entry.info.fileName(), entry.facts.directory))
            continue;
        entries << entry;
    }
    return entries;
}

QString SyncManager::freeConflictName(const QFileInfo& entry)
{
    const QString made = makeConflictName(entry);
    const QString folder = entry.path();
    if (!pathExists(joinPath(folder, made)))
        return made;
    // Names alike but for letter case get names alike but for letter case in
    // the same second: number them apart.
    const QString suffix = isDirectory(entry) ? QString() : entry.suffix();
    const QString stem = suffix.isEmpty() ? made : made.left(made.size() - suffix.size() - 1);
    for (int n = 2; n < 1000; ++n) {
        QString name = stem + QStringLiteral("(%1)").arg(n);
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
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
    const QList<LocalEntry> entries = localEntries(relative);
    for (const LocalEntry& listed : entries) {
        const QFileInfo& entry = listed.info;
        const bool dir = listed.facts.directory;
        if ((!listed.facts.exists && !fileExists(entry)) || (!dir && entry.size() > qint64(0xFFFFFFFFLL))
            || isPathTooLong(entry, dir))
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
        const QList<LocalEntry> group = groups.value(key);
        const bool wasInShared = inSharedFolder;
        int keep = 0;
        if (group.size() > 1) {
            SyncItem self;
            if (db->getItemByPath(diskId, relative, true, self) && (self.shareType != 0 || isInSharedFolder(self)))
                inSharedFolder = true;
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
            const QFileInfo& entry = group.at(i).info;
            const bool dir = group.at(i).facts.directory;
            const bool link = dir && group.at(i).facts.link;
            if (i == keep) {
                if (dir)
                    subfolders.append({entry.fileName(), link});
                continue;
            }
            setModified();
            const QString name = freeConflictName(entry);
            qWarning("prepare local rename %s %s", qUtf8Printable(entry.filePath()), qUtf8Printable(name));
            if (renameInSyncFolder(entry.filePath(), joinPath(entry.path(), name))) {
                if (dir)
                    subfolders.append({name, link});
                continue;
            }
            if (stopRequested) {
                qDebug("prepare local failed: stop");
                inSharedFolder = wasInShared;
                return false;
            }
            qWarning("prepare local failed: rename %s to %s", qUtf8Printable(joinPath(relative, entry.fileName())),
                     qUtf8Printable(name));
            result.setError(ResultAccessError, entry.filePath(), dir);
            ok = false;
        }
        // Conflict names elsewhere carry the device name again.
        inSharedFolder = wasInShared;
    }
    for (const auto& subfolder : std::as_const(subfolders)) {
        LinkScope link(insideSymbolicLink, subfolder.second);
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
    const QList<LocalEntry> entries = localEntries(relative);
    for (const LocalEntry& listed : entries) {
        const QFileInfo& entry = listed.info;
        if (stopRequested) {
            qDebug("syncLocalFileMoveOrRename failed: stop");
            return false;
        }
        if (!ok && result.code == ResultQuotaExceeded) {
            qWarning("lfmv: quota is over");
            return false;
        }
        const QString rel = joinPath(relative, entry.fileName());
        if (listed.facts.directory) {
            LinkScope link(insideSymbolicLink, listed.facts.link);
            if (!syncLocalFileMoveOrRename(rel))
                ok = false;
            continue;
        }
        // A known file needs no size: most of them never cost a look at the disk here.
        SyncItem row;
        if (db->getItemByPath(diskId, rel, false, row))
            continue;
        const qint64 size = entry.size();
        if (size == 0 || db->getItemByPath(diskId, rel, true, row) || !db->hasFileOfSize(diskId, quint64(size)))
            continue;
        const QString hash = hasher.hashHex(entry.filePath(), -1, 5);
        if (hash.isEmpty()) {
            qDebug("syncLocalFileMoveOrRename failed: stop hash");
            return false;
        }
        LocalDatabase::ItemIndex candidates;
        if (db->findFilesByHash(diskId, hash, quint64(size), candidates) && !candidates.isEmpty()) {
            qWarning("local found file %s", qUtf8Printable(rel));
            if (!applyLocalMove(entry, rel, relative, candidates))
                ok = false;
        }
    }
    return ok;
}

int SyncManager::moveCandidate(SyncItem& row, const QFileInfo& file, const QString& folderRel, const char* what)
{
    SyncItem parent;
    if (!getFolder(folderRel, parent, true))
        return 0;
    if (protocol.fileMove(parent.id, row.id)) {
        row.parentId = parent.id;
        row.modified = file.lastModified();
        return 1;
    }
    const bool limit = isMoveLimit(protocol.lastHttpStatus);
    qWarning(limit ? "local failed: %s from(max) %s %s to %s %s" : "local failed: %s from %s %s to %s %s", what,
             qUtf8Printable(row.id), qUtf8Printable(row.fullPath), qUtf8Printable(parent.id),
             qUtf8Printable(parent.fullPath));
    result.setError(limit ? ResultLimitExceeded : ResultProtocolError, file.filePath(), false);
    return -1;
}

bool SyncManager::copyCandidate(const SyncItem& row, const SyncItem& parent, const QFileInfo& file)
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
            qWarning("local failed: copy from(quota) %s %s", id.constData(), path.constData());
            result.setError(ResultQuotaExceeded, file.filePath(), false);
        } else if (isMoveLimit(status)) {
            qWarning("local failed: copy from(max) %s %s", id.constData(), path.constData());
            result.setError(ResultLimitExceeded, file.filePath(), false);
        } else {
            qWarning("local failed: copy from %s %s", id.constData(), path.constData());
            result.setError(ResultProtocolError, file.filePath(), false);
        }
        return false;
    }
    const QString newId = answer.value(row.id).toString();
    if (newId.isEmpty()) {
        qWarning("local failed: copy from(no id) %s %s", id.constData(), path.constData());
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    QVariantMap meta;
    if (!protocol.metaDataQueryFile(newId, meta, false)) {
        qWarning("local failed: copy from(no meta) %s %s to %s", id.constData(), path.constData(),
                 qUtf8Printable(newId));
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    SyncItem item(meta);
    if (item.id.isEmpty()) {
        qWarning("local failed: copy from(meta result) %s %s to %s", id.constData(), path.constData(),
                 qUtf8Printable(newId));
        result.setError(ResultProtocolError, file.filePath(), false);
        return false;
    }
    item.hash = row.hash;
    item.size = row.size;
    item.modified = file.lastModified();
    item.fullPath = joinPath(parent.fullPath, item.name);
    if (item.status == StatusBlocked) {
        qWarning("ignore copyrighted file(copy) %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
        result.addBlockedFile(file.filePath());
    } else {
        item.status = StatusSynced;
    }
    storeItem(item, 1);
    return true;
}

bool SyncManager::applyLocalMove(const QFileInfo& file, const QString& rel, const QString& folderRel,
                                 const QMultiHash<CaseInsensitiveKey, SyncItem>& candidates)
{
    // A share seen in the wrong place this pass must not pull files out of it.
    if (sharedFoldersFailed) {
        qDebug("applyLocalMove: shared folders not reconciled %s", qUtf8Printable(rel));
        return false;
    }
    setModified();
    const QString name = file.fileName();
    const QString folder = joinPath(rootPath, folderRel);
    auto inFolder = [&](const SyncItem& row) {
        return QFileInfo(joinPath(rootPath, row.fullPath)).path().compare(folder, Qt::CaseInsensitive) == 0;
    };
    // Gone also when its folder went with it: a file of a renamed folder is
    // moved, not copied.
    auto gone = [&](const SyncItem& row) {
        return !FileSystem::instance()->attributes(joinPath(rootPath, row.fullPath)).exists;
    };

    for (SyncItem row : candidates) {
        if (!inFolder(row) || !gone(row))
            continue;
        qWarning("local rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        if (!protocol.fileRename(row.id, name)) {
            qWarning("local failed: rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
            result.setError(ResultProtocolError, file.filePath(), false);
            return false;
        }
        row.modified = file.lastModified();
        row.name = name;
        row.fullPath = rel;
        storeItem(row, 1);
        return true;
    }

    for (SyncItem row : candidates) {
        if (row.name != name || inFolder(row) || !gone(row))
            continue;
        qWarning("local move from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        const int moved = moveCandidate(row, file, folderRel, "move");
        if (moved == 0)
            continue;
        if (moved < 0)
            return false;
        row.fullPath = joinPath(folderRel, row.name);
        if (!isCopyrightedFile(row, file))
            storeItem(row, 1);
        return true;
    }

    for (SyncItem row : candidates) {
        if (row.name == name || inFolder(row) || !gone(row))
            continue;
        qWarning("local move & rename from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        const int moved = moveCandidate(row, file, folderRel, "move & rename");
        if (moved == 0)
            continue;
        if (moved < 0)
            return false;
        if (!protocol.fileRename(row.id, name)) {
            row.fullPath = joinPath(folderRel, row.name);
            if (isCopyrightedFile(row, file))
                return true;
            storeItem(row, 0);
            qWarning("local failed: move & rename from(rename) %s %s", qUtf8Printable(row.id),
                     qUtf8Printable(row.fullPath));
            result.setError(ResultProtocolError, file.filePath(), false);
            return false;
        }
        row.name = name;
        row.fullPath = rel;
        if (!isCopyrightedFile(row, file))
            storeItem(row, 1);
        return true;
    }

    if (result.code == ResultQuotaExceeded)
        return false;
    for (const SyncItem& row : candidates) {
        if (gone(row))
            continue;
        qWarning("local copy from %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath));
        SyncItem parent;
        if (!getFolder(folderRel, parent, true))
            continue;
        return copyCandidate(row, parent, file);
    }
    return false;
}
