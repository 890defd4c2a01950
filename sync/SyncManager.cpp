#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/LocalDatabase.h"
#include "data/LocalFile.h"
#include "data/PathUtils.h"
#include "net/LifecycleController.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

const QString markerName = QStringLiteral(".nbinfo");

// A parent chain longer than any real tree means a damaged database.
constexpr int maxFolderDepth = 256;

bool isSignInRejected(int httpStatus)
{
    return httpStatus == 401 || httpStatus == 402 || httpStatus == 407 || httpStatus == 410;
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
    // Too short to be one the service hands out: start from a full pass.
    if (historyId.size() <= 5)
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
    deviceName = device.value(QStringLiteral("name")).toString();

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
    const bool ok = LocalFile::rename(source, target, &stopRequested);
    emit progress(4, QString(), 0, 0, 0);
    return ok;
}
