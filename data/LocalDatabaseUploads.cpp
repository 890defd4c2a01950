#include "data/LocalDatabase.h"
#include "data/LocalDatabaseInternal.h"

#include "data/DataLog.h"
#include "data/NewUploadSlot.h"

#include <QCryptographicHash>

namespace {

// The slot's steps as the test seam sees them: writes, like a statement's.
const QString slotWrite = QStringLiteral("WRITE new upload slot");
const QString slotIdWrite = QStringLiteral("WRITE new upload slot id");
const QString slotClear = QStringLiteral("CLEAR new upload slot");

} // namespace

bool LocalDatabase::setUploadSent(const QString& diskId, const QString& fileId, const QString& hash,
                                  const QString& revision)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "INSERT INTO UPLOADSENT (DISKID, FILEID, HASHADDR, REVISIONID) VALUES (?, ?, ?, ?)",
               {diskId, fileId, hash, revision});
}

bool LocalDatabase::setUploadSentContent(const QString& diskId, const QString& fileId, const QString& sentHash)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE UPLOADSENT SET SENTHASH=? WHERE DISKID=? AND FILEID=?", {sentHash, diskId, fileId});
}

bool LocalDatabase::getUploadSent(const QString& diskId, const QString& fileId, QString& hash, QString& revision,
                                  bool* failed, QString* sentHash)
{
    QMutexLocker locker(&mutex);
    Statement query;
    const bool read =
        run(query, "SELECT HASHADDR, REVISIONID, SENTHASH FROM UPLOADSENT WHERE DISKID=? AND FILEID=?", {diskId, fileId});
    if (failed)
        *failed = !read;
    if (!read || !query->next())
        return false;
    hash = query->value(0).toString();
    revision = query->value(1).toString();
    if (sentHash)
        *sentHash = query->value(2).toString();
    return true;
}

bool LocalDatabase::removeUploadSent(const QString& diskId, const QString& fileId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM UPLOADSENT WHERE DISKID=? AND FILEID=?", {diskId, fileId});
}

bool LocalDatabase::setNewUploadSent(const QString& diskId, const QString& path, const QString& sentHash)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "INSERT INTO UPLOADSENT (DISKID, FILEID, SENTHASH) VALUES (?, ?, ?)", {diskId, path, sentHash});
}

NewUploadSlot* LocalDatabase::uploadSlotOf(const QString& diskId)
{
    // Asked on every new file going up: the name is made only when the disk
    // or the database file changed.
    if (uploadSlot && slotDisk == diskId && slotGeneration == generation)
        return uploadSlot.get();
    // Beside the database it belongs to, named by the disk without taking
    // the service's spelling of it into a file name.
    const QString name = filePath() + QStringLiteral("-upload-")
                         + QString::fromLatin1(
                             QCryptographicHash::hash(diskId.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    if (!uploadSlot || uploadSlot->filePath() != name) {
        uploadSlot = std::make_unique<NewUploadSlot>(name);
        slot = SlotState();
    }
    slotDisk = diskId;
    slotGeneration = generation;
    return uploadSlot.get();
}

bool LocalDatabase::settleUploadSlot(const QString& diskId)
{
    NewUploadSlot* file = uploadSlotOf(diskId);
    slot = SlotState();
    NewUploadSlot::Record record;
    if (!file->read(record))
        return false;
    if (record.path.isEmpty()) {
        slot.free = true;
        return true;
    }
    bool spent = false;
    if (!record.id.isEmpty()) {
        // The answer came: whether its row went in decides.
        Statement query;
        if (!run(query, "SELECT 1 FROM DISKFILE WHERE DISKID=? AND FILEID=?", {diskId, record.id}))
            return false;
        spent = query->next();
    }
    if (spent)
        qCInfo(lcData, "upload slot: spent %s", qUtf8Printable(record.path));
    else if (!setNewUploadSent(diskId, record.path, record.hash))
        return false; // its upload may have landed: the table keeps it from now on
    // Left there, it would be read again after the table's record was taken
    // (or, spent, after its row was gone): no record counts until it goes.
    if (injectedFailure(Step::Execute, slotClear) || !file->clear())
        return false;
    slot.free = true;
    return true;
}

bool LocalDatabase::newUploadsSent(const QString& diskId, QList<QPair<QString, QString>>& records)
{
    QMutexLocker locker(&mutex);
    if (!settleUploadSlot(diskId))
        return false;
    Statement query;
    // The keys that start with "/" ('0' follows it), through the table's key.
    if (!run(query, "SELECT FILEID, SENTHASH FROM UPLOADSENT WHERE DISKID=? AND FILEID>='/' AND FILEID<'0'", {diskId}))
        return false;
    records.clear();
    while (query->next())
        records.append({query->value(0).toString(), query->value(1).toString()});
    return true;
}

LocalDatabase::NewUploadRecord LocalDatabase::recordNewUpload(const QString& diskId, const QString& path,
                                                              const QString& sentHash, bool tableHasPath)
{
    QMutexLocker locker(&mutex);
    NewUploadSlot* file = uploadSlotOf(diskId);
    if (slot.free && !tableHasPath) {
        if (injectedFailure(Step::Execute, slotWrite))
            return NewUploadRecord::None;
        slot.free = false;
        if (file->write(path, sentHash)) {
            slot.path = path;
            slot.id.clear();
            return NewUploadRecord::Slot;
        }
        // Whatever part of it is there reads as no record; until a pass
        // reads it again, records go to the table.
    }
    return setNewUploadSent(diskId, path, sentHash) ? NewUploadRecord::Table : NewUploadRecord::None;
}

bool LocalDatabase::addNewUploadId(const QString& diskId, const QString& id)
{
    QMutexLocker locker(&mutex);
    NewUploadSlot* file = uploadSlotOf(diskId);
    if (slot.free || slot.path.isEmpty() || !slot.id.isEmpty() || id.isEmpty()
        || injectedFailure(Step::Execute, slotIdWrite) || !file->addId(id))
        return false;
    slot.id = id;
    return true;
}

bool LocalDatabase::saveUploadedItem(const QString& diskId, const SyncItem& item, const QString& uploadSentKey)
{
    QMutexLocker locker(&mutex);
    NewUploadSlot* file = uploadSlotOf(diskId);
    // In the slot with this row's id, the record goes after the commit: a
    // kill between the two leaves it spent, as its id tells.
    const bool inSlot = !slot.free && !uploadSentKey.isEmpty() && slot.path == uploadSentKey && !slot.id.isEmpty()
                        && slot.id == item.id;
    const bool saved = inTransaction([&] {
        if (!deleteItem(diskId, QString(), false) || !saveItem(diskId, item))
            return false;
        Statement query;
        return inSlot || uploadSentKey.isEmpty()
               || run(query, "DELETE FROM UPLOADSENT WHERE DISKID=? AND FILEID=?", {diskId, uploadSentKey});
    });
    if (saved && inSlot) {
        slot = SlotState();
        slot.free = true;
        if (!injectedFailure(Step::Execute, slotClear))
            file->clear(); // else the next record replaces it
    }
    return saved;
}
