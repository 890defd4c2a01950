#include "sync/SyncManager.h"

#include "data/DesktopIntegration.h"
#include "data/LocalDatabase.h"
#include "net/FileSyncMgr.h"
#include "net/TransferResult.h"
#include "sync/SyncLog.h"
#include "sync/SyncRules.h"
#include "sync/UploadReport.h"

#include <QScopeGuard>

bool SyncManager::upload(SyncItem& item, QString& hash, UploadReport& report)
{
    const int statusOnEntry = item.status;
    const SyncItem onEntry = item;
    const QString knownId = item.id;
    LocalDatabase* db = LocalDatabase::instance();
    pass.uploadUnanswered = false;
    pass.uploadUnreadable = false;
    pass.newUploadNoted = false;
    pass.newUploadInSlot = false;
    // A new file's record is keyed by the path it goes up from.
    const QString newPath = item.fullPath;
    // A known file's record goes in before its row says "transferring" and
    // out only after the row says something else (every way out below
    // writes it first): no row of an upload is ever at "transferring"
    // without it. Unanswered, it stays beside the pending row.
    const bool noted = knownId.isEmpty() || noteUploadSending(item);
    // Kept when no answer came, and when the row could not say what did:
    // the record is what makes the next pass look.
    bool keepRecord = false;
    const auto forget = qScopeGuard([&] {
        if (!knownId.isEmpty() && !pass.uploadUnanswered && !keepRecord && !db->removeUploadSent(diskId, knownId))
            result.setCode(ResultDatabaseError);
    });
    if (noted && !item.id.isEmpty()) {
        item.status = StatusTransferring;
        storeItem(item, StoreSaveShown);
    }
    qCInfo(lcSync, "upload: %s, %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
    const bool ok = noted && uploadImpl(item, report);
    emit progress(ProgressEnd, QString(), 0, 0, 0);

    if (ok) {
        // The row holds what the service now holds. A file saved while it
        // went up (or sent in an order that leaves its hash unknown) stays
        // pending: the next pass sends it again.
        bool pending = pass.uploadRaced;
        if (!pass.uploadedHash.isEmpty()) {
            hash = pass.uploadedHash;
        } else {
            pending = true;
            hash = hasher.hashHex(localPath(item.fullPath), -1, 5);
        }
        if (!hash.isEmpty())
            item.hash = hash;
        if (pending)
            qCWarning(lcSync, "upload: changed while sent %s", qUtf8Printable(item.fullPath));
        item.status = pending ? StatusUploadPending : StatusSynced;
        setModified();
        // The record goes with the row that makes it of no more use.
        keepRecord = true;
        const QString recordKey = !knownId.isEmpty() ? knownId : pass.newUploadNoted ? newPath : QString();
        // A record in the slot needs the id before the row: after a kill,
        // it is what tells a spent record from one whose row never came.
        const bool idNoted = !pass.newUploadInSlot || db->addNewUploadId(diskId, item.id);
        if (!idNoted || !db->saveUploadedItem(diskId, item, recordKey)) {
            result.setCode(ResultDatabaseError);
            pass.unwrittenRowIds.insert(item.id);
        }
        notifyShellPathChanged(localPath(item.fullPath));
        ++uploadsSinceNoti;
        if (pass.lastUploadWasUpdate)
            ++report.updates;
        ++report.uploads;
        if (uploadsSinceNoti >= notiCount) {
            QVariantMap unused;
            protocol.notiCall(item.parentId, unused);
            uploadsSinceNoti = 0;
        }
        return true;
    }

    qCWarning(lcSync, "upload failed: %s", qUtf8Printable(item.fullPath));
    if (pass.uploadUnreadable) {
        // Left out, and the walk goes on. A known file's row keeps what the
        // service holds (a size or time of the unsent save would read as a
        // change there), pending: the first pass that can read it sends it.
        if (item.id.isEmpty()) {
            storeItem(item, StoreDelete);
        } else {
            item = onEntry;
            item.status = StatusUploadPending;
            storeItem(item, StoreSaveShown);
        }
        leaveOutUnreadable(DiskEntry(localPath(item.fullPath)));
        return true;
    }
    if (item.status == StatusRefused || item.status == StatusBlocked) {
        if (item.status == StatusRefused && statusOnEntry != StatusBlocked) {
            qCInfo(lcSync, "ignore copyrighted %s %s", qUtf8Printable(item.id), qUtf8Printable(item.fullPath));
            result.addBlockedFile(localPath(item.fullPath));
        }
        // Skipped from now on until its size or time changes.
        storeItem(item, StoreDelete);
        db->addIgnored(diskId, item);
        return true;
    }
    if (item.id.isEmpty()) {
        storeItem(item, StoreDelete);
        return false;
    }
    item.status = StatusUploadPending;
    storeItem(item, StoreSaveShown);
    return false;
}

bool SyncManager::uploadImpl(SyncItem& item, UploadReport& report)
{
    pass.lastUploadWasUpdate = false;
    FileSyncMgr transfer(pass.network);
    if (pass.uploadHost.isEmpty()) {
        QVariantMap answer;
        if (protocol.uploadPathQuery(answer))
            pass.uploadHost = answer.value(QStringLiteral("uploadpath")).toString();
    }
    // An address that is no plain https host keeps the configured one.
    if (!pass.uploadHost.isEmpty() && !transfer.useServerUploadBase(pass.uploadHost))
        qCWarning(lcSync, "upload host not taken");
    connect(this, &SyncManager::needToStop, &transfer, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
    if (stopRequested) {
        qCWarning(lcSync, "upload failed: stop");
        return false;
    }

    const QString path = localPath(item.fullPath);
    const DiskEntry info(path);
    item.size = info.size();
    item.modified = modifiedUtc(info);
    pass.uploadedHash.clear();
    pass.uploadRaced = false;
    FileSystem* fs = FileSystem::instance();
    FileSystem::Stamp before;
    if (!fs->stamp(path, &before))
        before = FileSystem::Stamp();
    pass.currentTransferPath = path;
    connect(&transfer, &FileSyncMgr::uploadProgress, this, &SyncManager::onUploadProgress);

    const bool known = !item.id.isEmpty();
    // Before the service can hold the whole of it, the record names what
    // goes up: once listed there, that content is this PC's own. A new
    // file's record is its only write before the answer; an answer that
    // refuses it leaves the record to the next good pass's end.
    if (known) {
        transfer.beforeBodyEnds = [this, &item](const QByteArray& sha1) {
            return LocalDatabase::instance()->setUploadSentContent(diskId, item.id, QString::fromLatin1(sha1.toHex()));
        };
    } else {
        transfer.beforeBodyEnds = [this, &item](const QByteArray& sha1) {
            // A record of the same key the pass began with is replaced by
            // this one, in the table that holds it.
            const auto earlier = pass.newUploadsSent.constFind(CaseInsensitiveKey(item.fullPath));
            const bool replaces = earlier != pass.newUploadsSent.cend() && earlier->key == item.fullPath;
            const LocalDatabase::NewUploadRecord record = LocalDatabase::instance()->recordNewUpload(
                diskId, item.fullPath, QString::fromLatin1(sha1.toHex()), replaces);
            pass.newUploadNoted = record != LocalDatabase::NewUploadRecord::None;
            pass.newUploadInSlot = record == LocalDatabase::NewUploadRecord::Slot;
            if (pass.newUploadNoted && replaces)
                pass.newUploadsSent.erase(earlier);
            return pass.newUploadNoted;
        };
    }
    const QByteArray pathText = path.toUtf8();
    UploadKind kind = UploadPlain;
    int transferResult = 0;
    if (!known || item.size <= 1024) {
        transferResult = transfer.upload(path, item.parentId, report.taskId, item.revision, known);
        qCInfo(lcSync, "upload result = %x, %s, %s", transferResult, qUtf8Printable(transfer.fileId),
                  pathText.constData());
    } else {
        kind = UploadReplacing;
        pass.lastUploadWasUpdate = true;
        transferResult = transfer.upload(path, item.parentId, report.taskId, item.revision, true);
        qCInfo(lcSync, "upload result = %x, %s, %s, %s", transferResult, qUtf8Printable(transfer.fileId),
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
            pass.lastUploadWasUpdate = true;
            transferResult = transfer.upload(path, item.parentId, report.taskId, QString(), true);
            qCInfo(lcSync, "upload result(revision fixed) = %x, %s, %s, %s", transferResult,
                      qUtf8Printable(transfer.fileId), qUtf8Printable(item.revision), pathText.constData());
        }
    }
    pass.uploadUnanswered = transferResult == TransferResult::ConnectionError
                            || transferResult == TransferResult::Interrupted
                            || transferResult == TransferResult::NoServerCode;
    if (transfer.bodyEndRefused) {
        // Its end never went out: the service holds what it held.
        qCWarning(lcSync, "upload failed: content not recorded %s", pathText.constData());
        pass.uploadUnanswered = false;
        result.setError(ResultDatabaseError, path, false);
        return false;
    }
    // Nobody is using it: no code that would hold the passes for it.
    pass.uploadUnreadable = transferResult == TransferResult::LocalFileUnusable && transfer.sourceUnreadable;
    if (pass.uploadUnreadable)
        return false;
    if (!mapUploadResult(transferResult, kind, path, item))
        return false;

    const QByteArray id = item.id.toUtf8();
    const QByteArray replyId = transfer.fileId.toUtf8();
    if (kind == UploadPlain && !known) {
        item.id = transfer.fileId;
    } else if (transfer.fileId != item.id) {
        qCWarning(lcSync,
                  kind == UploadPlain       ? "uf invalid response %s, %s"
                  : kind == UploadReplacing ? "ufr invalid response %s, %s"
                                            : "uff invalid response %s, %s",
                  id.constData(), replyId.constData());
        result.setError(ResultProtocolError, path, false);
        return false;
    } else {
        if (kind == UploadPlain)
            pass.lastUploadWasUpdate = true;
        report.lastWasUpdate = true;
    }
    report.fileId = item.id;
    item.revision = transfer.revisionId;
    item.hash.clear();
    // What went up, and whether the file still is what it was when it began.
    item.size = transfer.sentSize;
    pass.uploadedHash = QString::fromLatin1(transfer.sentHash.toHex());
    FileSystem::Stamp after;
    pass.uploadRaced = before.size < 0 || !fs->stamp(path, &after) || after != before;
    return true;
}

bool SyncManager::noteUploadSending(const SyncItem& item)
{
    // What decides after a kill is the revision the upload builds on; the
    // hash kept beside it is the row's, so the file is read once, by the
    // transfer.
    if (!LocalDatabase::instance()->setUploadSent(diskId, item.id, item.hash, item.revision)) {
        result.setError(ResultDatabaseError, localPath(item.fullPath), false);
        return false;
    }
    return true;
}

bool SyncManager::forgetUploadSent(const QString& fileId)
{
    LocalDatabase* db = LocalDatabase::instance();
    QString hash;
    QString revision;
    bool failed = false;
    // Read first: most files have none, and a read costs no commit. A read
    // that failed proves nothing: the record is removed all the same.
    if ((!db->getUploadSent(diskId, fileId, hash, revision, &failed) && !failed)
        || db->removeUploadSent(diskId, fileId))
        return true;
    result.setCode(ResultDatabaseError);
    return false;
}

bool SyncManager::uploadLanded(const SyncItem& row, const SyncItem& entry)
{
    if (row.id.isEmpty() || entry.hash.size() != 40 || row.fullPath.compare(entry.fullPath, Qt::CaseInsensitive) != 0)
        return false;
    QString rowHash;
    QString builtOn;
    QString sent;
    return LocalDatabase::instance()->getUploadSent(diskId, row.id, rowHash, builtOn, nullptr, &sent)
           && sent.compare(entry.hash, Qt::CaseInsensitive) == 0;
}

bool SyncManager::takeLandedUpload(SyncItem& row, const SyncItem& entry)
{
    qCInfo(lcSync, "upload landed %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
           qUtf8Printable(entry.revision));
    row.hash = entry.hash;
    row.revision = entry.revision;
    row.size = entry.size;
    row.status = StatusUploadPending;
    pass.unwrittenRowIds.remove(row.id);
    storeDownloadRow(row, StoreSaveShown);
    if (pass.unwrittenRowIds.contains(row.id))
        return true;
    return forgetUploadSent(row.id);
}

void SyncManager::readNewUploadsSent()
{
    QList<QPair<QString, QString>> records;
    // Unread, no record proves anything this pass: the service's entries
    // are met as they always were.
    pass.newUploadsRead = LocalDatabase::instance()->newUploadsSent(diskId, records);
    for (const auto& [path, hash] : std::as_const(records))
        pass.newUploadsSent.insert(CaseInsensitiveKey(path), {path, hash});
}

void SyncManager::dropUnmetNewUploads()
{
    // The pass met every entry the service added since the last good one:
    // an upload not among them never landed, and its record would only
    // wait for another's file of the same content to take it for this PC's.
    for (auto it = pass.newUploadsSent.cbegin(); it != pass.newUploadsSent.cend(); ++it) {
        qCInfo(lcSync, "upload record not met, dropped %s", qUtf8Printable(it->key));
        if (!LocalDatabase::instance()->removeUploadSent(diskId, it->key))
            qCWarning(lcSync, "failed: drop upload record %s", qUtf8Printable(it->key));
    }
    pass.newUploadsSent.clear();
}

bool SyncManager::newUploadLanded(const SyncItem& entry)
{
    if (entry.isDir || entry.hash.size() != 40 || pass.newUploadsSent.isEmpty())
        return false;
    const auto record = pass.newUploadsSent.constFind(CaseInsensitiveKey(entry.fullPath));
    if (record == pass.newUploadsSent.cend())
        return false;
    if (record->hash.compare(entry.hash, Qt::CaseInsensitive) == 0)
        return true;
    // Another's content there now: the user's file is met as any other's.
    qCInfo(lcSync, "upload record of other content, dropped %s", qUtf8Printable(record->key));
    if (LocalDatabase::instance()->removeUploadSent(diskId, record->key))
        pass.newUploadsSent.erase(record);
    return false;
}

bool SyncManager::takeNewUpload(const SyncItem& entry, const DiskEntry& local)
{
    const auto record = pass.newUploadsSent.constFind(CaseInsensitiveKey(entry.fullPath));
    if (record == pass.newUploadsSent.cend())
        return true;
    if (local.cannotLook()) {
        leaveOutUnlookable(local.filePath(), false, local.lookError());
        return true;
    }
    SyncItem row = entry;
    row.status = StatusSynced;
    if (local.exists()) {
        QString hash;
        if (local.size() == entry.size && !hashOrStop(local.filePath(), hash, "take new upload failed: stop hash"))
            return unreadableUnlessStopped(local.filePath());
        if (!hash.isEmpty() && hash.compare(entry.hash, Qt::CaseInsensitive) == 0)
            row.modified = modifiedUtc(local);
        else
            row.status = StatusUploadPending; // saved since: it goes up over it
    }
    qCInfo(lcSync, "upload landed(new) %s %s %s", qUtf8Printable(row.id), qUtf8Printable(row.fullPath),
           row.status == StatusSynced ? "synced" : "pending");
    setModified();
    if (!LocalDatabase::instance()->saveUploadedItem(diskId, row, record->key)) {
        result.setCode(ResultDatabaseError);
        pass.unwrittenRowIds.insert(row.id);
        pass.unwrittenRowPaths.insert(CaseInsensitiveKey(row.fullPath));
        pass.newUploadNotTaken = true;
        return true;
    }
    pass.newUploadsSent.erase(record);
    notifyShellPathChanged(local.filePath());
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
