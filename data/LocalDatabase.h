#pragma once
#include "data/CaseInsensitiveKey.h"
#include "data/SyncItem.h"

#include <QDateTime>
#include <QHash>
#include <QMultiHash>
#include <QRecursiveMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

class NewUploadSlot;
class QSqlError;
struct CachedSqlStatement; // a statement kept prepared on one connection

// The program's one SQLite store ("nimbrel.sqlite" in the data directory),
// shared by every thread. Each public operation holds `mutex` for its whole
// run, so statements run one at a time; each thread still talks to the file
// through a connection of its own, because Qt refuses to use a connection on
// a thread other than the one that made it. A thread's connection is opened on
// its first statement and closed when the thread ends. The statements of the
// item and account operations stay prepared on their connection and go with
// it: a pass looks rows up by path for every file, and parsing the SQL again
// each time would cost more than the look-up.
//
// The implementation is split by concern:
//   LocalDatabase.cpp         connections, prepared statements, transactions,
//                             settings rows and the test hooks
//   LocalDatabaseSchema.cpp   the tables, their indexes and the in-place
//                             upgrade of older files
//   LocalDatabaseItems.cpp    account, item and ignored rows; tree saves and
//                             deletions
//   LocalDatabaseUploads.cpp  the records of uploads in flight and the row
//                             that ends each
// LocalDatabaseInternal.h holds what these files share.
class LocalDatabase {
public:
    static LocalDatabase* instance();

    // Guards every operation; recursive, because tree walks call other
    // operations while holding it.
    QRecursiveMutex mutex;

    // Adds and opens the calling thread's connection. The caller holds the mutex.
    bool open();
    void createTables();
    bool prepare(QSqlQuery& query, const char* sql);
    bool exec(QSqlQuery& query);

    bool loadConfig(QHash<QString, QString>& values);
    bool saveConfig(const QHash<QString, QString>& values);

    // The account row (DISKUSER). Out arguments are written only when a row
    // is found; the setters succeed when their statement ran, row or not.
    bool getUser(const QString& velkoId, QString& diskId, QString& syncId, QString& historyId, QString& status,
                 QString& path);
    bool addUser(const QString& diskId, const QString& velkoId, const QString& syncId, const QString& path);
    bool setUserStatus(const QString& diskId, const QString& status);
    bool setUserPath(const QString& diskId, const QString& path);
    bool setUserHistoryId(const QString& diskId, const QString& historyId);

    // Files the server refused (IGNORED). An item read back is a file with
    // status StatusBlocked and no id; `item` is written only when found.
    bool getIgnoredByPath(const QString& diskId, const QString& fullPath, SyncItem& item);
    bool getIgnored(const QString& diskId, const QString& folderId, const QString& fileName, SyncItem& item);
    bool addIgnored(const QString& diskId, const SyncItem& item);
    bool removeIgnored(const QString& diskId, const QString& folderId, const QString& fileName);

    // Removes every item row of the disk (files, folders, ignored files,
    // upload and download records); the account row stays. Every deletion is tried; false
    // when any fails.
    bool clearDisk(const QString& diskId);

    // The upload of a known file in flight (UPLOADSENT): written before its
    // row says "transferring" and before its request, removed once the
    // service answered and the row was written again (kept when no answer
    // came); a row left "transferring" with one was cut off going up. The
    // revision it built on decides; hash is the row's as it began (what it
    // replaces: the file is not read for the record). getUploadSent is true
    // only when a record was read, its out values written only then;
    // *failed (when given) tells a failed read from no record. The SHA-1 of
    // what the upload carries joins it before the body's last bytes go out
    // (setUploadSentContent; empty until then): with it the record proves
    // whose the service's content is once that content is listed.
    bool setUploadSent(const QString& diskId, const QString& fileId, const QString& hash, const QString& revision);
    bool setUploadSentContent(const QString& diskId, const QString& fileId, const QString& sentHash);
    bool getUploadSent(const QString& diskId, const QString& fileId, QString& hash, QString& revision,
                       bool* failed = nullptr, QString* sentHash = nullptr);
    bool removeUploadSent(const QString& diskId, const QString& fileId);
    // A new file's upload has no id before the answer: its record is keyed
    // by the path it goes up from (a path starts with "/", an id never
    // does) and holds only the SHA-1 of what it carries, written before the
    // body's last bytes go out. The service's file at that path with that
    // content is then this PC's own, whatever ended the program before the
    // answer's row was written. removeUploadSent takes the path as key.
    bool setNewUploadSent(const QString& diskId, const QString& path, const QString& sentHash);
    // Every such record of the disk: (path, SHA-1) pairs. False when it
    // could not be read. A pass reads them as it begins: first the slot
    // (NewUploadSlot) is settled, its record dropped when the row its id
    // names went in, else moved into the table, and emptied; until it is
    // emptied no record is read.
    bool newUploadsSent(const QString& diskId, QList<QPair<QString, QString>>& records);
    // The new file going up now: its record goes to the slot when the slot
    // was settled and holds no other upload's record that may have landed,
    // and the table has no record of that path (`tableHasPath`: the table's
    // is replaced); else to the table.
    enum class NewUploadRecord { None, Slot, Table };
    NewUploadRecord recordNewUpload(const QString& diskId, const QString& path, const QString& sentHash,
                                    bool tableHasPath);
    // Joins the answer's id to the record in the slot. False when it could
    // not be written: the row must then not be written either, or a kill
    // after it would leave a record that reads as not landed.
    bool addNewUploadId(const QString& diskId, const QString& id);

    // Item queries. Indexes gain entries (never replacing one) under the
    // item's name; rows without an id are left out. Out values are touched
    // only when the statement ran (and, for single items, a row was found).
    using ItemIndex = QMultiHash<CaseInsensitiveKey, SyncItem>;
    bool hasFileOfSize(const QString& diskId, quint64 size);
    bool findFilesByHash(const QString& diskId, const QString& hash, quint64 size, ItemIndex& index);
    bool recentFiles(const QString& diskId, QStringList& paths, int limit);
    bool listChildren(const QString& diskId, const QString& folderId, ItemIndex& index);
    bool listChildrenByPath(const QString& diskId, const QString& path, ItemIndex& index);
    bool getItemById(const QString& diskId, const QString& id, bool isFolder, SyncItem& item);
    bool getItemByPath(const QString& diskId, const QString& path, bool isFolder, SyncItem& item);
    // Every row of one folder's files and of its sub-folders, rows without an
    // id too, each kind in the order getItemByPath meets rows of one path,
    // with the paths as stored: a walk of the folder matches its entries
    // against them in memory instead of asking once per entry.
    bool listFolderRows(const QString& diskId, const QString& folderId, QList<SyncItem>& files,
                        QList<SyncItem>& folders);
    // Every file and folder row of the disk, with the paths as stored (no
    // parent ids): what unlinking may take from the folder once they are gone.
    bool listDiskRows(const QString& diskId, QList<SyncItem>& files, QList<SyncItem>& folders);
    // Grows with every statement that may change the store, run on any
    // thread: rows read while it stood still are as good as a fresh read.
    quint64 changeCount() const { return changes.load(std::memory_order_acquire); }
    // One row; for a folder, nothing below it changes.
    bool saveItem(const QString& diskId, const SyncItem& item);
    // Saves the item and, for a folder, rewrites the paths of everything below
    // it under item.fullPath, all in one transaction: on failure (a folder
    // found below itself among them) nothing is changed and the result is
    // false.
    bool saveItemTree(const QString& diskId, const SyncItem& item);
    // Rows of files, all in one transaction: all saved, or none and false.
    // The download records of the files droppedRecords names go in the same
    // commit.
    bool saveFileItems(const QString& diskId, const QList<SyncItem>& items,
                       const QStringList& droppedRecords = QStringList());
    // An uploaded file's row, with the rows an upload left without an id
    // removed first and the upload's record (uploadSentKey, when not empty:
    // the file's id, or the path a new file went up from) after it, in one
    // commit; a new file's record in the slot, under this row's id, is
    // cleared once the commit is done.
    bool saveUploadedItem(const QString& diskId, const SyncItem& item, const QString& uploadSentKey = QString());
    // A file row, or a folder with everything below it (ignored files too),
    // all in one transaction: on failure nothing is deleted. A folder found
    // below itself (a loop of parent ids) fails it.
    bool deleteItem(const QString& diskId, const QString& id, bool isFolder);
    // Every file and every folder tree of that status; tries all folders.
    // With keep, a row whose path it names stays, and so does a folder of
    // that status holding one (only its other rows go).
    bool deleteByStatus(const QString& diskId, int status,
                        const std::function<bool(const QString& fullPath)>& keep = {});

    // The file a download writes in place (DOWNLOADMADE): its device and
    // inode, written once the download has made or opened it and before its
    // first byte, removed with the row the download ends with. A row left
    // "transferring" whose file is still that one holds the engine's own
    // partial data, whatever the file's time says; any other file at the
    // name (a save by rename, a new file) is someone else's.
    // getDownloadMade is true only when a record was read; *failed (when
    // given) tells a failed read from no record.
    bool setDownloadMade(const QString& diskId, const QString& fileId, quint64 device, quint64 inode);
    bool getDownloadMade(const QString& diskId, const QString& fileId, quint64& device, quint64& inode,
                         bool* failed = nullptr);
    bool removeDownloadMade(const QString& diskId, const QString& fileId);

    // A temporary a download makes beside the file it replaces
    // (DOWNLOADTEMP): the file's id, the folder it is made in and that
    // folder's device and inode, written before it is made and removed only
    // once it is gone. Such a file is the engine's wherever its row is now,
    // once the row is gone and under a folder renamed since; one of that
    // name without a record may be a user's.
    bool setDownloadTemp(const QString& diskId, const QString& fileId, const QString& folderId, quint64 device,
                         quint64 inode);
    // The records (file id, folder id) of the temporaries made in a folder,
    // found by its id or, when the inode is not 0, by its device and inode.
    bool downloadTempsIn(const QString& diskId, const QString& folderId, quint64 device, quint64 inode,
                         QList<std::pair<QString, QString>>& made);
    bool removeDownloadTemp(const QString& diskId, const QString& fileId, const QString& folderId);
    // The volume a folder lived on when it was synced, where that was not
    // its parent's (a volume mounted inside the sync folder, a linked
    // folder's target) (FOLDERDEVICE): written before anything in the folder
    // is synced, removed once it is on its parent's volume again and with
    // the folder's row. A folder without one was on its parent's volume.
    struct FolderDevice {
        QString folderId;
        QString fullPath;
        quint64 device = 0;
    };
    bool setFolderDevice(const QString& diskId, const QString& folderId, quint64 device);
    bool removeFolderDevice(const QString& diskId, const QString& folderId);
    // Every record of the disk whose folder has a row, with its path.
    bool folderDevices(const QString& diskId, QList<FolderDevice>& out);

    // LASTDTTM columns hold milliseconds since the epoch; an invalid time is 0.
    // Rows come back in UTC: the moment is the same (comparisons hold), and
    // each conversion to local time costs a look at the time-zone file, which
    // a pass would pay for every row it reads. What shows a time converts it.
    static qint64 toStoredTime(const QDateTime& time);
    static QDateTime fromStoredTime(qint64 msecs);

    // Test seam, compiled into every build but used only by tests: when set,
    // the hook is asked before each statement is prepared or executed, and a
    // true answer makes that step fail (and be logged) as if the driver had
    // refused it.
    enum class Step { Prepare, Execute };
    using FailHook = std::function<bool(Step step, const QString& sql)>;
    static void setFailHook(FailHook hook);

    // Test seam: drops every thread's connection (each reconnects on its next
    // statement) and opens `path`, or the usual file when empty, creating the
    // tables as a start does.
    static void reopenForTests(const QString& path = QString());

private:
    // One use of a statement on the calling thread's connection, kept
    // prepared there for the next use of the same text. Ending the use resets
    // it, so no unread rows (and no read transaction) stay behind. A text
    // still in use further up the call gets a statement of its own.
    class Statement {
    public:
        Statement() = default;
        ~Statement() { release(); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        QSqlQuery& operator*() const { return *query; }
        QSqlQuery* operator->() const { return query; }
        void release();

    private:
        friend class LocalDatabase;
        QSqlQuery* query = nullptr;
        CachedSqlStatement* cached = nullptr;
        std::unique_ptr<QSqlQuery> own;
    };

    LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    QString filePath() const;
    // The calling thread's connection, added on first use and reopened when
    // closed. The caller holds the mutex.
    QSqlDatabase connection();
    bool openConnection(QSqlDatabase& db);
    // A query on the calling thread's connection. An operation declares its
    // QMutexLocker first, so the query is gone before the lock is released.
    QSqlQuery newQuery();
    bool injectedFailure(Step step, const QString& sql);
    // Asks the test seam, then runs the step; a failure is logged against `sql`.
    bool runStep(Step step, QSqlQuery& query, const QString& sql, const std::function<bool()>& action);
    // The calling thread's prepared statement for `sql` (the test seam is
    // asked about the prepare step on every use, as if it were prepared
    // anew); false with the failure logged.
    bool borrow(Statement& statement, const char* sql);
    // One statement of the usual pattern on the calling thread's connection:
    // prepare, bind in placeholder order (texts as QString, STATUS and SHAREYN
    // as int, sizes and times as qint64), execute; a failing step is logged.
    // Rows are read through `query` before the caller releases the mutex.
    bool run(Statement& query, const char* sql, const QVariantList& values = {});
    // A fixed statement executed without preparing.
    bool runDirect(QSqlQuery& query, const char* sql);
    static void logError(const QSqlError& error, const QString& what);
    // Runs one item SELECT and hands each row, read over a copy of `base`
    // (fields of columns the statement lacks keep base's values), to `take`,
    // which returns false to stop. The caller holds the mutex.
    bool readItems(const char* sql, const QVariantList& values, const SyncItem& base,
                   const std::function<bool(SyncItem&)>& take);
    // The first row into `item`; false when the statement failed or found no
    // row (with `requireId`, no row with an id).
    bool readItem(const char* sql, const QVariantList& values, const SyncItem& base, SyncItem& item,
                  bool requireId = false);
    // readItems into an index, skipping rows without an id; with `parentPath`
    // each item's path is built from it and the item's name.
    bool readIndex(const char* sql, const QVariantList& values, const SyncItem& base, ItemIndex& index,
                   const QString* parentPath = nullptr);
    // Runs work between BEGIN and COMMIT, rolled back when it or the commit
    // fails; the caller holds the mutex.
    bool inTransaction(const std::function<bool()>& work);
    // Brings item tables of an older file to the current collation, once.
    void upgradeSchema(QSqlQuery& query);
    // Re-paths one item and its subtree; the caller holds the transaction.
    bool saveTree(const QString& diskId, const SyncItem& item, QSet<QString>& visited);
    // Deletes one folder's rows and everything below; the caller holds the
    // transaction.
    bool deleteTree(const QString& diskId, const QString& id, QSet<QString>& visited);
    // Marks a folder of a tree walk as seen; false, logged, when it was seen
    // already: its parent ids form a loop.
    static bool enterFolder(const QString& id, QSet<QString>& visited);

    // Counts a statement that is no plain read before it runs.
    void noteChange(const QString& sql);
    // The disk's slot (made anew when the disk or the database file changes)
    // and what this process knows of it. The caller holds the mutex.
    NewUploadSlot* uploadSlotOf(const QString& diskId);
    bool settleUploadSlot(const QString& diskId);

    FailHook failHook;
    std::unique_ptr<NewUploadSlot> uploadSlot;
    QString slotDisk;
    int slotGeneration = -1;
    struct SlotState {
        bool free = false; // nothing there may have landed: it may be written over
        QString path;      // the record this process wrote, while not free
        QString id;        // the id joined to it
    } slot;
    QString pathOverride;
    std::atomic<quint64> changes{0};
    int generation = 0;
};
