/*
 * Reads and writes the account, item, ignored-file, download and folder-device rows, with each
 * public operation holding the recursive mutex for its whole run. Item reads go through readItems,
 * which runs one statement and fills a SyncItem per row over a copy of a caller-given base, so a
 * field whose column a SELECT leaves out keeps the caller's value. readItem narrows that to the
 * first row, and readIndex to a name-keyed index. Folder saves and deletions run inside
 * inTransaction and walk sub-folders recursively through listChildren, sharing a visited set so
 * that a loop of parent ids fails the whole transaction. Operations called inside these walks take
 * the mutex again, and a walk releases its statement before the same texts are needed deeper in
 * the call.
 */
#include "data/LocalDatabase.h"
#include "data/LocalDatabaseInternal.h"
#include <algorithm>

#include "data/DataLog.h"
#include "data/NewUploadSlot.h"
#include "data/PathUtils.h"

#include <QSqlRecord>

namespace {

// What an IGNORED row always is: a file the server blocks, with no id.
SyncItem ignoredItem()
{
    SyncItem item;
    item.status = StatusBlocked;
    return item;
}

// The id is not selected: getItemById puts the asked id into the base, and ItemColumns leaves a
// field untouched when its column is missing. Files have no share columns, so blank ones are
// selected to give files and folders one column set.
const char* const fileByIdSql =
    "SELECT FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
    "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=? AND FILEID=?";
const char* const folderByIdSql =
    "SELECT FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, '' AS HASHADDR , 0 AS FILESIZE, "
    "SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, FULLPATH FROM FOLDER WHERE DISKID=? AND FOLDERID=?";
// FULLPATH is not selected here, so the row getItemByPath returns carries the path as the caller
// spelled it.
const char* const fileByPathSql =
    "SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, FILESIZE, "
    "'' AS SHAREYN, '' AS SHAREID, STATUS,  LASTDTTM, REVISIONID FROM DISKFILE WHERE DISKID=? AND FULLPATH=?";
const char* const folderByPathSql =
    "SELECT FOLDERID AS ID, FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, '' AS HASHADDR , "
    "0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID FROM FOLDER WHERE DISKID=? AND FULLPATH=?";

} // namespace

bool LocalDatabase::readItems(const char* sql, const QVariantList& values, const SyncItem& base,
                              const std::function<bool(SyncItem&)>& take)
{
    // The statement lives until this function returns, after every row has been handed to take,
    // and is reset then.
    Statement query;
    if (!run(query, sql, values))
        return false;
    // The columns of a statement never change: looked up on its first run.
    std::optional<ItemColumns> local;
    // A cached statement keeps its column map across runs; without a cache entry, a local map is
    // built on each call.
    std::optional<ItemColumns>& columnsOf = query.cached ? query.cached->columns : local;
    if (!columnsOf)
        columnsOf.emplace(query->record());
    const ItemColumns& columns = *columnsOf;
    while (query->next()) {
        // Each row starts from the base. For example, listChildren selects no PARENTID, so every
        // child keeps the folder id its caller put in the base.
        SyncItem item = base;
        columns.read(*query, item);
        if (!take(item))
            break;
    }
    // This is true once the statement ran, even with no rows or an early stop by take; callers
    // keep their own flags to tell "nothing found" apart.
    return true;
}

bool LocalDatabase::readItem(const char* sql, const QVariantList& values, const SyncItem& base, SyncItem& item,
                             bool requireId)
{
    bool found = false;
    // The walk stops after the first row whatever it held. So, with requireId, a first row lacking
    // an id makes the result false even when a later row has one.
    const bool ran = readItems(sql, values, base, [&](SyncItem& row) {
        if (!requireId || !row.id.isEmpty()) {
            item = row;
            found = true;
        }
        return false; // only the first row counts
    });
    // Both a failed statement and an empty result give false; item is written only when a row was
    // taken.
    return ran && found;
}

bool LocalDatabase::readIndex(const char* sql, const QVariantList& values, const SyncItem& base, ItemIndex& index,
                              const QString* parentPath)
{
    // A row without an id is skipped but the walk goes on to the last row. The index is not
    // cleared, so new entries join whatever it already holds.
    return readItems(sql, values, base, [&](SyncItem& item) {
        if (!item.id.isEmpty()) {
            // listChildrenByPath selects no FULLPATH, so each child's path is built from the asked
            // parent path and the child's name.
            if (parentPath)
                item.fullPath = joinPath(*parentPath, item.name);
            // A QMultiHash insert adds beside any entry of an equal key; a file and a folder of
            // one name both stay.
            index.insert(item.name, item);
        }
        return true;
    });
}

bool LocalDatabase::getUser(const QString& velkoId, QString& diskId, QString& syncId, QString& historyId,
                            QString& status, QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    if (!run(query, "SELECT DISKID, SYNCID, HISTID, STATUS, PATH FROM DISKUSER WHERE VELKOID=?", {velkoId}))
        return false;
    // Column positions are taken from the record of the executed SELECT before the first next().
    const QSqlRecord record = query->record();
    const int diskColumn = record.indexOf(QLatin1String("DISKID"));
    const int syncColumn = record.indexOf(QLatin1String("SYNCID"));
    const int historyColumn = record.indexOf(QLatin1String("HISTID"));
    const int statusColumn = record.indexOf(QLatin1String("STATUS"));
    const int pathColumn = record.indexOf(QLatin1String("PATH"));
    // Only the first matching row is read. With none, the out arguments keep the caller's values
    // and the result is false, as for a failed statement.
    if (!query->next())
        return false;
    diskId = query->value(diskColumn).toString();
    syncId = query->value(syncColumn).toString();
    historyId = query->value(historyColumn).toString();
    status = query->value(statusColumn).toString();
    path = query->value(pathColumn).toString();
    return true;
}

bool LocalDatabase::addUser(const QString& diskId, const QString& velkoId, const QString& syncId,
                            const QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // A new account row starts with status 'X' and no history id; the setters below change it
    // later, keyed by disk id.
    return run(query, "INSERT INTO DISKUSER (DISKID, VELKOID, SYNCID, STATUS, PATH) VALUES (?, ?, ?, 'X', ?)",
               {diskId, velkoId, syncId, path});
}

bool LocalDatabase::setUserStatus(const QString& diskId, const QString& status)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // This also succeeds when no row has that disk id: an UPDATE that touches nothing still ran.
    return run(query, "UPDATE DISKUSER SET STATUS=? WHERE DISKID=?", {status, diskId});
}

bool LocalDatabase::setUserPath(const QString& diskId, const QString& path)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE DISKUSER SET PATH=? WHERE DISKID=?", {path, diskId});
}

bool LocalDatabase::setUserHistoryId(const QString& diskId, const QString& historyId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "UPDATE DISKUSER SET HISTID=? WHERE DISKID=?", {historyId, diskId});
}

bool LocalDatabase::getIgnoredByPath(const QString& diskId, const QString& fullPath, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    // ignoredItem supplies the blocked status and the empty id. The SELECT fills name, parent,
    // hash, size and time.
    SyncItem base = ignoredItem();
    base.fullPath = fullPath; // the caller's spelling, not the stored one
    return readItem("SELECT FILENAME AS NAME, FOLDERID AS PARENTID, HASHADDR, FILESIZE, LASTDTTM FROM IGNORED "
                    "WHERE DISKID=? AND FULLPATH=?",
                    {diskId, fullPath}, base, item);
}

bool LocalDatabase::getIgnored(const QString& diskId, const QString& folderId, const QString& fileName,
                               SyncItem& item)
{
    QMutexLocker locker(&mutex);
    // Name and folder come from the arguments the row was matched on; the SELECT adds hash, size,
    // time and the stored path.
    SyncItem base = ignoredItem();
    base.name = fileName;
    base.parentId = folderId;
    return readItem("SELECT HASHADDR, FILESIZE, LASTDTTM, FULLPATH FROM IGNORED WHERE DISKID=? AND FOLDERID=? "
                    "AND FILENAME=?",
                    {diskId, folderId, fileName}, base, item);
}

bool LocalDatabase::addIgnored(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // The item's id and status are not stored: a row read back gets both from ignoredItem.
    return run(query,
               "INSERT INTO IGNORED (DISKID, FOLDERID, FILENAME, HASHADDR, FILESIZE, LASTDTTM, FULLPATH) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               {diskId, item.parentId, item.name, item.hash, item.size, toStoredTime(item.modified), item.fullPath});
}

bool LocalDatabase::removeIgnored(const QString& diskId, const QString& folderId, const QString& fileName)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM IGNORED WHERE DISKID=? AND FOLDERID=? AND FILENAME=?",
               {diskId, folderId, fileName});
}

bool LocalDatabase::clearDisk(const QString& diskId)
{
    // Every statement runs even after an earlier one failed; ok only records the failure, so as
    // much as possible is emptied.
    static const char* const statements[] = {
        "DELETE FROM DISKFILE WHERE DISKID=?",
        "DELETE FROM FOLDER WHERE DISKID=?",
        "DELETE FROM IGNORED WHERE DISKID=?",
        "DELETE FROM UPLOADSENT WHERE DISKID=?",
        "DELETE FROM DOWNLOADMADE WHERE DISKID=?",
        "DELETE FROM DOWNLOADTEMP WHERE DISKID=?",
        "DELETE FROM FOLDERDEVICE WHERE DISKID=?",
    };
    QMutexLocker locker(&mutex);
    bool ok = true;
    for (const char* sql : statements) {
        Statement query;
        if (!run(query, sql, {diskId}))
            ok = false;
    }
    // The record of an upload in flight goes with the disk's other records.
    if (injectedFailure(Step::Execute, QStringLiteral("REMOVE new upload slot")) || !uploadSlotOf(diskId)->remove())
        ok = false;
    // The slot state is reset even when removal failed. Its default has free false, so the slot is
    // not written over until it is settled again.
    slot = SlotState();
    return ok;
}

// Example: an inode of 2^63 is stored as -2^63, and the casts in getDownloadMade give back 2^63.
bool LocalDatabase::setDownloadMade(const QString& diskId, const QString& fileId, quint64 device, quint64 inode)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // SQLite keeps signed 64-bit numbers: the bits go in as they are.
    return run(query, "INSERT INTO DOWNLOADMADE (DISKID, FILEID, DEVICE, INODE) VALUES (?, ?, ?, ?)",
               {diskId, fileId, qint64(device), qint64(inode)});
}

bool LocalDatabase::getDownloadMade(const QString& diskId, const QString& fileId, quint64& device, quint64& inode,
                                    bool* failed)
{
    QMutexLocker locker(&mutex);
    Statement query;
    const bool read = run(query, "SELECT DEVICE, INODE FROM DOWNLOADMADE WHERE DISKID=? AND FILEID=?", {diskId, fileId});
    if (failed)
        *failed = !read;
    // *failed is false both when a record was read and when none exists; only a failing statement
    // sets it.
    if (!read || !query->next())
        return false;
    device = quint64(query->value(0).toLongLong());
    inode = quint64(query->value(1).toLongLong());
    return true;
}

bool LocalDatabase::removeDownloadMade(const QString& diskId, const QString& fileId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM DOWNLOADMADE WHERE DISKID=? AND FILEID=?", {diskId, fileId});
}

bool LocalDatabase::setDownloadTemp(const QString& diskId, const QString& fileId, const QString& folderId,
                                    quint64 device, quint64 inode)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "INSERT INTO DOWNLOADTEMP (DISKID, FILEID, FOLDERID, DEVICE, INODE) VALUES (?, ?, ?, ?, ?)",
               {diskId, fileId, folderId, qint64(device), qint64(inode)});
}

bool LocalDatabase::downloadTempsIn(const QString& diskId, const QString& folderId, quint64 device, quint64 inode,
                                    QList<std::pair<QString, QString>>& made)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // made is emptied before the statement, so a failed read leaves it empty rather than holding
    // older records.
    made.clear();
    // A record matches by folder id, or by device and inode. INODE<>0 keeps inode 0 from matching
    // by number. For example, folder "F2" passed with device 5 and inode 0 finds only records
    // stored under "F2".
    if (!run(query,
             "SELECT FILEID, FOLDERID FROM DOWNLOADTEMP WHERE DISKID=? AND (FOLDERID=? OR "
             "(INODE<>0 AND DEVICE=? AND INODE=?))",
             {diskId, folderId, qint64(device), qint64(inode)}))
        return false;
    while (query->next())
        made.append({query->value(0).toString(), query->value(1).toString()});
    return true;
}

bool LocalDatabase::removeDownloadTemp(const QString& diskId, const QString& fileId, const QString& folderId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM DOWNLOADTEMP WHERE DISKID=? AND FILEID=? AND FOLDERID=?",
               {diskId, fileId, folderId});
}

bool LocalDatabase::setFolderDevice(const QString& diskId, const QString& folderId, quint64 device)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "INSERT INTO FOLDERDEVICE (DISKID, FOLDERID, DEVICE) VALUES (?, ?, ?)",
               {diskId, folderId, qint64(device)});
}

bool LocalDatabase::removeFolderDevice(const QString& diskId, const QString& folderId)
{
    QMutexLocker locker(&mutex);
    Statement query;
    return run(query, "DELETE FROM FOLDERDEVICE WHERE DISKID=? AND FOLDERID=?", {diskId, folderId});
}

bool LocalDatabase::folderDevices(const QString& diskId, QList<FolderDevice>& out)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // The inner JOIN drops records whose folder has no row and gives each kept record the folder's
    // stored path. out is not cleared: records are appended.
    if (!run(query,
             "SELECT D.FOLDERID, F.FULLPATH, D.DEVICE FROM FOLDERDEVICE D JOIN FOLDER F ON F.DISKID=D.DISKID "
             "AND F.FOLDERID=D.FOLDERID WHERE D.DISKID=?",
             {diskId}))
        return false;
    while (query->next())
        out.append({query->value(0).toString(), query->value(1).toString(), quint64(query->value(2).toLongLong())});
    return true;
}

bool LocalDatabase::hasFileOfSize(const QString& diskId, quint64 size)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // This is false both on a failed statement and when no file of that size exists; LIMIT 1 stops
    // at the first match.
    return run(query, "SELECT FILEID FROM DISKFILE WHERE DISKID=? AND FILESIZE=? LIMIT 1",
               {diskId, qint64(size)})
        && query->next();
}

bool LocalDatabase::findFilesByHash(const QString& diskId, const QString& hash, quint64 size, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    // HASHADDR and FILESIZE are not selected, so every indexed item takes them from the base,
    // which holds the same values the WHERE matched. Only rows with status StatusSynced come back.
    SyncItem base;
    base.hash = hash;
    base.size = qint64(size);
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, STATUS,  LASTDTTM, REVISIONID, "
                     "FULLPATH FROM DISKFILE WHERE DISKID=? AND HASHADDR=? AND FILESIZE=? AND STATUS=?",
                     {diskId, hash, qint64(size), int(StatusSynced)}, base, index);
}

bool LocalDatabase::recentFiles(const QString& diskId, QStringList& paths, int limit)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // Newest first, by stored milliseconds. A negative limit puts no bound on SQLite's LIMIT.
    // paths is appended to, not cleared.
    if (!run(query,
             "SELECT FULLPATH, LASTDTTM FROM DISKFILE WHERE DISKID=? AND STATUS=? ORDER BY LASTDTTM DESC LIMIT ?",
             {diskId, int(StatusSynced), limit}))
        return false;
    const int column = query->record().indexOf(QLatin1String("FULLPATH"));
    while (query->next())
        paths << query->value(column).toString();
    return true;
}

bool LocalDatabase::listChildren(const QString& diskId, const QString& folderId, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    // One UNION ALL statement returns files and sub-folders. Its column names come from the first
    // SELECT, and it has no PARENTID, so every item keeps folderId from this base.
    SyncItem base;
    base.parentId = folderId;
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
                     "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=? AND "
                     "FOLDERID=? UNION ALL SELECT FOLDERID AS ID, FOLDERNAME AS NAME, 'Y' AS ISFOLDER, "
                     "'' AS HASHADDR , 0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, "
                     "FULLPATH FROM FOLDER WHERE DISKID=? AND PFOLDERID=?",
                     {diskId, folderId, diskId, folderId}, base, index);
}

bool LocalDatabase::listChildrenByPath(const QString& diskId, const QString& path, ItemIndex& index)
{
    QMutexLocker locker(&mutex);
    // Children are found through the folder rows stored at path; if several folder rows share it,
    // the children of each are returned. No FULLPATH is selected, so readIndex builds each path
    // from path and the name.
    return readIndex("SELECT FILEID AS ID, FILENAME AS NAME, FOLDERID AS PARENTID, 'N' AS ISFOLDER, HASHADDR, "
                     "FILESIZE, '' AS SHAREYN, '' AS SHAREID, STATUS,  LASTDTTM, REVISIONID FROM DISKFILE WHERE "
                     "DISKID=? AND FOLDERID IN (SELECT FOLDERID FROM FOLDER WHERE DISKID=? AND FULLPATH=?) "
                     "UNION ALL SELECT FOLDERID AS ID, FOLDERNAME AS NAME, PFOLDERID AS PARENTID, 'Y' AS ISFOLDER, "
                     "'' AS HASHADDR , 0 AS FILESIZE, SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID FROM "
                     "FOLDER WHERE DISKID=? AND PFOLDERID IN (SELECT FOLDERID FROM FOLDER WHERE DISKID=? AND "
                     "FULLPATH=?)",
                     {diskId, diskId, path, diskId, diskId, path}, SyncItem(), index, &path);
}

bool LocalDatabase::getItemById(const QString& diskId, const QString& id, bool isFolder, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.id = id;
    // Neither statement selects the id, so the item keeps the asked one from the base.
    return readItem(isFolder ? folderByIdSql : fileByIdSql, {diskId, id}, base, item);
}

bool LocalDatabase::getItemByPath(const QString& diskId, const QString& path, bool isFolder, SyncItem& item)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.fullPath = path; // the caller's spelling, not the stored one
    // requireId makes a first row without an id count as not found, matching how listFolderRows
    // orders rows of one path.
    return readItem(isFolder ? folderByPathSql : fileByPathSql, {diskId, path}, base, item, true);
}

bool LocalDatabase::listFolderRows(const QString& diskId, const QString& folderId, QList<SyncItem>& files,
                                   QList<SyncItem>& folders)
{
    QMutexLocker locker(&mutex);
    SyncItem base;
    base.parentId = folderId;
    // Each collector appends to the list it was made for, by reference; neither list is cleared
    // first.
    auto into = [](QList<SyncItem>& rows) {
        return [&rows](SyncItem& item) {
            rows << item;
            return true;
        };
    };
    // Rows of one path meet a look-up in the order they were added: so do
    // these, so the one a look-up would take comes first here too.
    return readItems("SELECT FILEID AS ID, FILENAME AS NAME, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
                     "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=? AND "
                     "FOLDERID=? ORDER BY rowid",
                     {diskId, folderId}, base, into(files))
           && readItems("SELECT FOLDERID AS ID, FOLDERNAME AS NAME, 'Y' AS ISFOLDER, '' AS HASHADDR , 0 AS FILESIZE, "
                        "SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, FULLPATH FROM FOLDER WHERE DISKID=? "
                        "AND PFOLDERID=? ORDER BY rowid",
                        {diskId, folderId}, base, into(folders));
}

bool LocalDatabase::listDiskRows(const QString& diskId, QList<SyncItem>& files, QList<SyncItem>& folders)
{
    QMutexLocker locker(&mutex);
    auto into = [](QList<SyncItem>& rows) {
        return [&rows](SyncItem& item) {
            rows << item;
            return true;
        };
    };
    // No PARENTID is selected and the base is empty, so items carry an empty parent id. Without
    // ORDER BY, rows come in no set order.
    return readItems("SELECT FILEID AS ID, FILENAME AS NAME, 'N' AS ISFOLDER, HASHADDR, FILESIZE, '' AS SHAREYN, "
                     "'' AS SHAREID, STATUS,  LASTDTTM, REVISIONID, FULLPATH FROM DISKFILE WHERE DISKID=?",
                     {diskId}, SyncItem(), into(files))
           && readItems("SELECT FOLDERID AS ID, FOLDERNAME AS NAME, 'Y' AS ISFOLDER, '' AS HASHADDR , 0 AS FILESIZE, "
                        "SHAREYN, SHAREID, STATUS, LASTDTTM, '' AS REVISIONID, FULLPATH FROM FOLDER WHERE DISKID=?",
                        {diskId}, SyncItem(), into(folders));
}

bool LocalDatabase::saveItem(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    Statement query;
    // Times are stored as milliseconds, or 0 for an invalid time. A folder's hash, size and
    // revision, and a file's share fields, are not stored.
    const qint64 modified = toStoredTime(item.modified);
    if (item.isDir)
        return run(query,
                   "INSERT INTO FOLDER (DISKID, FOLDERID, PFOLDERID, FOLDERNAME, SHAREYN, SHAREID, STATUS, LASTDTTM, "
                   "FULLPATH) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {diskId, item.id, item.parentId, item.name, item.shareType, item.shareId, item.status, modified,
                    item.fullPath});
    return run(query,
               "INSERT INTO DISKFILE (DISKID, FILEID, FOLDERID, FILENAME, HASHADDR, FILESIZE, STATUS, LASTDTTM, "
               "REVISIONID, FULLPATH) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {diskId, item.id, item.parentId, item.name, item.hash, item.size, item.status, modified, item.revision,
                item.fullPath});
}

bool LocalDatabase::saveItemTree(const QString& diskId, const SyncItem& item)
{
    QMutexLocker locker(&mutex);
    // A file has nothing below it, so it is saved alone, without a transaction. saveItem takes the
    // mutex again, which the recursive mutex allows.
    if (!item.isDir)
        return saveItem(diskId, item);
    // A half-done re-path would leave the folder at its old path with its
    // children at new ones, and the next pass would take the folder for one
    // deleted on this side.
    QSet<QString> visited;
    // One visited set serves the whole walk, so a folder met a second time anywhere in it fails
    // the transaction.
    return inTransaction([&] { return saveTree(diskId, item, visited); });
}

bool LocalDatabase::saveFileItems(const QString& diskId, const QList<SyncItem>& items,
                                  const QStringList& droppedRecords)
{
    QMutexLocker locker(&mutex);
    // One commit for a folder's worth of rows instead of one a row.
    return inTransaction([&] {
        // all_of stops at the first failing save, and a folder in items counts as a failure, so
        // the transaction rolls back. Download records are dropped only after every row went in.
        return std::all_of(items.cbegin(), items.cend(),
                           [&](const SyncItem& item) { return !item.isDir && saveItem(diskId, item); })
               && std::all_of(droppedRecords.cbegin(), droppedRecords.cend(),
                              [&](const QString& id) { return removeDownloadMade(diskId, id); });
    });
}

bool LocalDatabase::saveTree(const QString& diskId, const SyncItem& item, QSet<QString>& visited)
{
    if (!item.isDir)
        return saveItem(diskId, item);
    // A folder already entered ends the walk with false, and the caller's transaction then undoes
    // every row saved so far.
    if (!enterFolder(item.id, visited))
        return false;
    // The index holds the folder's files and sub-folders that have an id, listed under the
    // folder's own id.
    ItemIndex children;
    if (!listChildren(diskId, item.id, children))
        return false;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        SyncItem child = it.value();
        // Example: a folder moved to "/Papers" gives its child "a.txt" a path joined from
        // "/Papers" and "a.txt". That child's own children are then joined under the new path,
        // depth first.
        child.fullPath = joinPath(item.fullPath, child.name);
        if (!saveTree(diskId, child, visited))
            return false;
    }
    // The folder's own row is saved last, after everything below it.
    return saveItem(diskId, item);
}

bool LocalDatabase::enterFolder(const QString& id, QSet<QString>& visited)
{
    // Parent ids come from the service: a folder listed as its own parent,
    // or any loop of them, would otherwise be walked without end.
    if (visited.contains(id)) {
        // Example: folder A has parent B and B has parent A. The walk from A enters A, then B as
        // A's child, then meets A again as B's child, and stops here.
        qCWarning(lcData, "db error: folder %s lies below itself", qUtf8Printable(id));
        return false;
    }
    visited.insert(id);
    return true;
}

bool LocalDatabase::deleteItem(const QString& diskId, const QString& id, bool isFolder)
{
    QMutexLocker locker(&mutex);
    // Example: deleteItem(disk, "", true) removes only folder rows whose id is empty, in one
    // DELETE with no walk.
    if (!isFolder || id.isEmpty()) {
        // Below an empty id lies every row whose parent id is empty: search
        // nothing there.
        Statement query;
        return isFolder ? run(query, "DELETE FROM FOLDER WHERE DISKID=? AND FOLDERID=?", {diskId, id})
                        : run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND FILEID=?", {diskId, id});
    }
    // A tree goes whole or not at all: rows left below a folder whose own
    // row is gone could never be reached to be deleted again.
    QSet<QString> visited;
    // visited starts empty for each call, so separate deletions do not share seen folders.
    return inTransaction([&] { return deleteTree(diskId, id, visited); });
}

bool LocalDatabase::deleteTree(const QString& diskId, const QString& id, QSet<QString>& visited)
{
    if (!enterFolder(id, visited))
        return false;
    Statement query;
    if (!run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND FOLDERID=?", {diskId, id}))
        return false;
    if (!run(query, "DELETE FROM IGNORED WHERE DISKID=? AND FOLDERID=?", {diskId, id}))
        return false;
    query.release(); // the folders below use the same statements
    ItemIndex children; // only folders are left below
    if (!listChildren(diskId, id, children))
        return false;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        if (!deleteTree(diskId, it.value().id, visited))
            return false;
    }
    // The folder's own records go last, after every folder below it: its FOLDERDEVICE record, then
    // its row.
    return run(query, "DELETE FROM FOLDERDEVICE WHERE DISKID=? AND FOLDERID=?", {diskId, id})
           && run(query, "DELETE FROM FOLDER WHERE DISKID=? AND FOLDERID=?", {diskId, id});
}

bool LocalDatabase::deleteByStatus(const QString& diskId, int status,
                                   const std::function<bool(const QString& fullPath)>& keep)
{
    QMutexLocker locker(&mutex);
    Statement query;
    bool ok = true;
    if (!keep) {
        // Without keep, one DELETE removes every file row of that status.
        ok = run(query, "DELETE FROM DISKFILE WHERE DISKID=? AND STATUS=?", {diskId, status});
    } else {
        QStringList files;
        if (!run(query, "SELECT FILEID, FULLPATH FROM DISKFILE WHERE DISKID=? AND STATUS=?", {diskId, status}))
            return false;
        while (query->next()) {
            if (!keep(query->value(1).toString()))
                files << query->value(0).toString();
        }
        // Ids are gathered and the read finished before anything is deleted, so deleteItem can use
        // the statement texts itself.
        query.release();
        // Each file is deleted on its own. A failure clears ok, but the rest are still tried.
        for (const QString& id : std::as_const(files)) {
            if (!deleteItem(diskId, id, false))
                ok = false;
        }
    }
    if (!run(query, "SELECT FOLDERID AS ID, FULLPATH FROM FOLDER WHERE DISKID=? AND STATUS=?", {diskId, status}))
        return false;
    const int column = query->record().indexOf(QLatin1String("ID"));
    QStringList ids;
    while (query->next()) {
        const QString id = query->value(column).toString();
        // Empty ids are skipped. A kept folder is not passed to deleteItem, but its sub-folders of
        // that status are still tried unless kept themselves.
        if (!id.isEmpty() && !(keep && keep(query->value(1).toString())))
            ids << id;
    }
    query.release();
    // Each folder tree runs in its own transaction. A folder already removed with an earlier tree
    // in the list still succeeds, because its statements match no rows.
    for (const QString& id : ids) {
        if (!deleteItem(diskId, id, true))
            ok = false;
    }
    return ok;
}
