#pragma once
#include "data/CaseInsensitiveKey.h"
#include "data/FileHasher.h"
#include "data/SyncItem.h"
#include "data/SyncResult.h"
#include "net/SyncProtocol.h"
#include "platform/FileSystem.h"
#include "sync/SyncResultCode.h"

#include <QDateTime>
#include "platform/DiskEntry.h"
#include <QHash>
#include <QMutex>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <optional>
#include <utility>

class UploadReport;
class TransferChannel;

// The sync engine: the state of the signed-in account's synchronisation and
// the passes that keep the sync folder and the service in step. It lives on
// the sync scheduler's thread, which builds it, prepares it with init(), runs
// its passes one at a time and deletes it. stop() is the one entry point
// meant for another thread.
//
// The implementation is split by concern:
//   SyncManager.cpp               set-up, stop, item storage, the guarded local
//                                 changes and the pass itself (sync())
//   SyncManagerNotifications.cpp  the push thread's notification history
//   SyncManagerServerPass.cpp     the full server folder pass
//   SyncManagerDownloads.cpp      one file from the service onto the disk
//   SyncManagerDeletions.cpp      deletions carried either way
//   SyncManagerConflicts.cpp      conflict copies, links and blocked files
//   SyncManagerHistory.cpp        the history replay and its file entries
//   SyncManagerHistoryMoves.cpp   history moves, renames, folders and shares
//   SyncManagerLocalPass.cpp      the local folder pass
//   SyncManagerUploads.cpp        one file from the disk to the service
//   SyncManagerSharedFolders.cpp  share markers and moved shared folders
//   SyncManagerLocalMoves.cpp     letter-case clashes and local move detection
// SyncManagerInternal.h holds the small helpers these files share.
class FileSyncMgr;

class SyncManager : public QObject {
    Q_OBJECT
public:
    explicit SyncManager(QObject* parent = nullptr);
    ~SyncManager() override;

    // Checks the account and this PC with the service and loads the account's
    // row; false leaves the reason in result.code. Virtual, like sync() and
    // fetchNotifications(), so the scheduler's tests can script the engine.
    virtual bool init();
    // Notes the device the sync folder at path lives on, for the account's
    // passes to compare with. Set-up and every good pass call it; so does
    // whatever moves the sync folder for the user (any thread).
    static void recordSyncFolderDevice(const QString& path);
    // Any thread. Ends the running step at its next check and interrupts the
    // server call or transfer in flight; the manager stays stopped for good.
    void stop();

    // Emits the server's notifications that arrived since the last call; the
    // first call only notes where the history stands. Any thread, also from
    // the nested event loop of a call running: a call while another runs
    // leaves the fetch to that one, which fetches again when it is done, and
    // returns true at once.
    virtual bool fetchNotifications();

    // How storeItem writes an item; any other number writes nothing.
    enum StoreOperation : unsigned {
        StoreSave = 0,          // the item's row
        StoreSaveShown = 1,     // that, and the file manager redraws the path
        StoreSaveTree = 2,      // the row and, for a folder, every row below under its new path
        StoreSaveTreeShown = 3, // that, and the redraw
        StoreDelete = 4,        // the row and, for a folder, its whole subtree
    };
    // The type of progress(): the numbers are what the controller receives.
    enum ProgressType {
        ProgressDownload = 0,  // a download runs: its path, bytes and speed
        ProgressUpload = 1,    // an upload runs
        ProgressLocalMove = 2, // a local rename or move starts: its target
        ProgressEnd = 4,       // a transfer or local move ended (3 is never sent)
    };
    // How a download meets its local file.
    enum DownloadMode {
        DownloadNew = 0,       // no file there yet
        DownloadReplacing = 1, // an older copy is replaced
        DownloadContinued = 2, // a partial file is continued
    };

    // The first database change of a pass announces itself once.
    void setModified();
    // A failed write sets result code 9.
    void storeItem(SyncItem& item, unsigned op);
    void setItemStatus(SyncItem& item, int status);
    // An entry the service sent could not be made, moved or renamed at this
    // local path: this PC's trouble, told as a download that cannot be
    // written.
    void tellUnwritable(const QString& path, bool isDir);
    // The folders holding a full path say failed, up to the sync folder.
    void showFailedAbove(const QString& fullPath);
    // Beyond the path limit, or a name longer than one component may be.
    static bool isPathTooLong(const DiskEntry& info, bool isDir);

    // The shared-folder marker in a folder (absolute path); empty when none.
    QString readShareInfo(const QString& local);
    // Marker and look of the item's local folder follow its share type.
    bool saveShareInfo(const SyncItem& item);
    // Whether an ancestor of the item is a share root.
    bool isInSharedFolder(const SyncItem& item);
    // The folder row at a full path ("/a/b"); missing levels are created on
    // the server one at a time when create is set.
    bool getFolder(const QString& path, SyncItem& folder, bool create);
    // A local rename or move, announced as progress; never replaces a target.
    bool renameLocal(const QString& source, const QString& target);

    // Brings one server folder and everything below it onto the disk; false
    // ends the pass with the reason in result.
    bool syncServerFolder(SyncItem folder);
    bool syncServerFolderImpl(SyncItem& folder);
    // A known file whose content may have to come down again.
    bool syncServerFile(SyncItem& folder, SyncItem& entry, SyncItem row, const DiskEntry& local);
    // A folder the history reports: created locally and brought in line.
    bool createFolderFromHistory(const QString& folderId, const QString& folderName);

    // One file from the service into the sync folder; the row follows. Its
    // data must hash to listedHash, the service's listing of the file, when
    // the item carries another hash (the row's); else to the item's own.
    bool download(SyncItem item, bool resume, const std::optional<QString>& listedHash = std::nullopt);
    bool downloadImpl(SyncItem& item, bool resume, const QString& listedHash);
    // While the server pass defers them, the rows of whole downloads are
    // written a batch in one commit rather than one commit a file. A crash
    // before the commit leaves their rows at "transferring" over complete
    // files, which the next pass finds equal to the service's and keeps.
    void deferRow(const SyncItem& item);
    bool flushDeferredRows();
    static constexpr int deferredRowLimit = 64;
    // Defers the rows for its lifetime when asked to; what is still
    // deferred when it ends is written then.
    class RowDeferral {
    public:
        RowDeferral(SyncManager& manager, bool defer);
        ~RowDeferral();
        RowDeferral(const RowDeferral&) = delete;
        RowDeferral& operator=(const RowDeferral&) = delete;

    private:
        SyncManager& manager;
        const bool before;
    };
    // The pass's result for a transfer's result. Sets the result (and the
    // fatal flag) as the transfer ends; true when the file counts as handled.
    bool mapDownloadResult(int transferResult, DownloadMode mode, const QString& path, SyncItem& item);
    // Whether the local file is what an unfinished download of the row wrote.
    static bool leftByEngine(const SyncItem& row, const DiskEntry& local);
    // What a row left "transferring" by an earlier pass holds at its file:
    // None when it is not provably the engine's own; Stamped when the
    // engine's last block is the last write to it (continued where it
    // stopped, or replaced by another revision); Unstamped when its last
    // write came after and the service still holds that revision (replaced,
    // and only when the file holds nothing but the start of what comes);
    // Empty when it holds nothing (fetched again). The download's record
    // decides which file is the engine's; without one (a file written in
    // one block, or a download beside the file, which never writes into it),
    // or when the volume no longer gives its file the recorded number, its
    // last stamp does, as before.
    enum class LeftOff { None, Stamped, Unstamped, Empty };
    LeftOff downloadLeftOff(const SyncItem& row, const SyncItem& entry, const DiskEntry& local);
    // Reads the download record of a row an earlier pass left
    // "transferring", so that whatever ends that state takes it along.
    void noteDownloadRecord(const SyncItem& row);
    // Fetches the service's file over one an earlier pass left as LeftOff.
    bool downloadLeftOver(SyncItem& entry, const SyncItem& row, const DiskEntry& local, LeftOff left);
    // The database notes the file a download writes in place before its
    // first byte; false when it could not.
    bool recordDownloadFile(const QString& fileId, const FileSystem::Identity& made);
    // Drops the record of a temporary made beside a file, once it is gone.
    void forgetDownloadTemp(const QString& fileId, const QString& folderId);
    // storeItem for a row that may end a download: the download's record
    // goes in the same commit.
    void storeDownloadRow(SyncItem& item, unsigned op);
    // A placeholder written or replaced since the pass made it is the
    // user's: its row goes and the entry is kept as any local one in the way.
    bool keepTakenPlaceholder(const SyncItem& row);
    // Notes the local file as the pass looks at it, before it compares it.
    void noteSeen(const QString& absolute);
    // A replacing download into its own temporary file, then put in place
    // unless the user saved the target meanwhile.
    int downloadBeside(SyncItem& item, const QString& temp, FileSyncMgr& transfer);
    // With proveLeftPrefix the file there is a download an earlier pass
    // left cut off: it goes only while it holds nothing but the start of
    // what came, else it stays beside under its conflict name.
    bool putDownloadInPlace(SyncItem& item, const DiskEntry& info, const QString& temp,
                            const FileSystem::Stamp& seen, bool proveLeftPrefix = false);

    // Local deletions carried to the service. A folder holding anything
    // this PC has not seen in its current state is not deleted whole: what
    // is known is deleted file by file and the folder comes back locally at
    // once with the rest (restored is then set).
    bool deleteServerFile(const SyncItem& item);
    bool deleteServerFolder(SyncItem item, bool* restored = nullptr);
    // A server deletion carried to the disk: only provably synced files go.
    // successor: the live folder of another id that the service made at the
    // same path; what it holds there, and the folder itself, stay.
    bool deleteLocalFolder(SyncItem folder, bool* kept, const SyncItem* successor = nullptr);
    // After the deletion of a folder another id took the path of: the rows
    // of what it kept because it could not be looked at move under that
    // folder, marked deleted there, so they outlive the old folder's rows
    // and the deletion is carried once they can be looked at. False when a
    // row could not be read or written.
    bool keepRowsLeftOut(const SyncItem& old, const QString& successorId);

    // Whether a local link must be skipped.
    bool checkSymbolicLink(const DiskEntry& entry);
    // A synced file's link that leads nowhere: left out as it is, said once
    // a pass. owed: the service holds a change for it that this pass passes
    // over; the first pass after it leads somewhere again is a full one.
    void passOverDeadLink(const DiskEntry& link, bool owed);
    // Number 2 on is told in the name; when taken once for several names,
    // all carry the same time (none: now).
    QString makeConflictName(const DiskEntry& entry, int number = 1, const QDateTime& when = QDateTime());
    bool isCopyrightedFile(SyncItem& item, const DiskEntry& entry);
    // Frees a local path for the server's item: the known, unchanged entry
    // goes; anything else is kept under a conflict name.
    bool resolveConflict(const QString& relativePath, QString& hash);
    // A link where the server's file goes is kept under a conflict name: a
    // download never writes through it.
    bool setLinkAside(const QString& relativePath);
    bool setAside(const QString& absolute, const QString& relativePath, bool dir);

    // One whole pass: history replay or the full server pass, then the local
    // pass; false leaves the reason in result.code.
    virtual bool sync(bool full, bool dirty, bool pushSync);
    // Applies at most count history entries after historyId.
    bool syncHistory(int count);
    bool checkCurrentHistory(QString& current);

    // One server history entry applied to the disk and the rows.
    static int historyAction(const QString& acttype);
    bool syncHistoryItem(QVariantMap& entry);

    // Local changes carried to the service, folder by folder.
    bool syncLocalFolder(SyncItem& folder);
    bool syncLocalFolderImpl(SyncItem& folder);

    // One new or changed local file sent up; false ends the local pass.
    bool upload(SyncItem& item, QString& hash, UploadReport& report);
    bool uploadImpl(SyncItem& item, UploadReport& report);
    // The record that a known file is going up, with the revision it
    // builds on, written before its row and its request; false (nothing to
    // send) when not written.
    bool noteUploadSending(const SyncItem& item);
    // Removes a record an upload left for the file; false when one could
    // not be removed.
    bool forgetUploadSent(const QString& fileId);
    // Whether the service lists, for the row's file at the row's path, the
    // very content an upload of this PC carried (its record says so): the
    // service's content is this PC's own, whatever the local file became
    // since.
    bool uploadLanded(const SyncItem& row, const SyncItem& entry);
    // The row takes what the service lists and waits to go up, as the
    // answer would have left it; the record goes once that is written.
    bool takeLandedUpload(SyncItem& row, const SyncItem& entry);
    // New files' uploads whose answers' rows were never written: their
    // records, read once a pass; those the pass did not meet go at its good
    // end, as the service proved them of no use.
    void readNewUploadsSent();
    void dropUnmetNewUploads();
    // Whether a new entry of the service, with no row here, is a new file's
    // upload of this PC's (its record names the entry's path and content).
    // A record of that path naming other content proves nothing and goes.
    bool newUploadLanded(const SyncItem& entry);
    // The entry becomes the file's row, with no download and no copy:
    // synced when the file here is what went up or is gone (moved or
    // deleted here since, as the local pass finds), else waiting to go up
    // over it; the record goes in the same commit. False only on a stop.
    bool takeNewUpload(const SyncItem& entry, const DiskEntry& local);

    // Shared folders the user renamed or moved, carried to the service.
    bool collectSharedFolders(const QString& relPath, QMultiHash<QString, QString>& found);
    bool syncSharedFolder();
    bool syncSharedFolderMove(SyncItem& item, const QString& newPath);

    // Letter-case clashes renamed apart; known content found under a new
    // name or place becomes a server-side rename, move or copy.
    bool prepareLocal(const QString& relative);
    bool syncLocalFileMoveOrRename(const QString& relative);
    bool applyLocalMove(const DiskEntry& file, const QString& rel, const QString& folderRel,
                        const QMultiHash<CaseInsensitiveKey, SyncItem>& candidates);

    SyncProtocol protocol;
    QString rootFolderId;
    QString diskId;
    QString syncId;
    QString historyId; // empty: the next pass runs the full server pass
    QString rootPath;
    QString deviceName;
    QString notifyHistoryId;
    QString pushServer;
    int pushPort = 0;
    QString pushChannel;
    QDateTime accountInfoTime;
    // Set from another thread, polled by every step.
    std::atomic<bool> stopRequested{false};
    bool lastFullSyncOk = true;
    // Entries (absolute paths) left out since the last full pass, or by it:
    // the first pass that can look at one again is full.
    QSet<QString> leftOutLooks;
    bool leftOutLooksRead = false;
    // A folder whose volume went away (see leftOutAsVolumeAway): its path
    // below the sync folder and the device it is to be on.
    struct VolumeAway {
        QString fullPath;
        quint64 device = 0;
    };
    // Folders (absolute paths) passes left out as volumes away: the first
    // pass that finds one back is full.
    QHash<QString, VolumeAway> leftOutVolumes;
    bool lookedAgainAtLeftOut();
    // The left-out entries as the settings keep them, and read back (once).
    QString leftOutText() const;
    void readLeftOutNote();
    // An entry the pass leaves out, noted as owed a full pass; kept in the
    // settings by the next saveLeftOut().
    void noteLeftOut(const QString& absolute);
    // Writes the note when something was noted since it was last written;
    // false when it could not be.
    bool saveLeftOut();
    // After a full pass compared everything: the note becomes what it left
    // out.
    void noteLeftOutOfFullPass();
    // Moves the history id on, the note of what was left out written first.
    bool saveHistoryId(const QString& id);
    QString savedLeftOut; // the settings' text as last read or written
    bool leftOutUnsaved = false; // noted since the note was last written
    int uploadsSinceNoti = 0;
    int notiCount = 5;
    bool firstPrepare = true;
    bool asyncHistory = false;
    FileHasher hasher;
    SyncResult result;

    // What lives for one pass only. sync() starts each pass with a fresh
    // one and clears it when the pass ends; a step run on its own (a test's)
    // works on what startStep() left.
    struct PassState {
        bool modifiedEmitted = false;     // modified() was emitted
        bool compareModifiedTime = false; // a dirty pass: times decide, too
        // Set when the shared folders could not be reconciled: for the rest
        // of the pass nothing is deleted on the server and no move is
        // detected, so a share seen in the wrong place cannot cost the
        // server its content.
        bool sharedFoldersFailed = false;
        bool insideSymbolicLink = false; // the local walk is below a link
        // The item lies in a shared folder: a conflict copy carries the
        // login id instead of the device name.
        bool inSharedFolder = false;
        // New server files of the folder being compared whose placeholder
        // is made and whose download has not started: the row it went in
        // with, and the placeholder as it was made.
        struct Placeholder {
            SyncItem row;
            FileSystem::Stamp made;
        };
        QHash<CaseInsensitiveKey, Placeholder> pendingNewFiles;
        // Server folders being compared, from the root down: a listing that
        // names one of them again is not followed.
        QSet<QString> serverFolderStack;
        bool lastDownloadFatal = false; // the last download ends the server pass
        bool downloadWroteData = false; // the last download put data into its file
        // Files whose download record the database holds, as written or read
        // this pass: whatever ends their download drops it.
        QHash<QString, FileSystem::Identity> downloadRecords;
        QStringList deferredRecordDrops; // go with deferredRows
        // The next download replaces a file an earlier pass left cut off
        // unstamped: only data that are the start of the service's file go.
        bool proveLeftPrefix = false;
        // The next download's row was left "transferring" by an earlier
        // pass: a temporary of its beside it is of no more use in place.
        bool rowLeftTransferring = false;
        // Temporaries this pass's broken downloads left beside their files,
        // for the next pass to continue.
        QSet<CaseInsensitiveKey> keptTemporaries;
        // The last download found another file than the engine's own at its
        // name (a save or a link since the engine left it), and wrote nothing.
        bool downloadTargetTaken = false;
        // Files whose rows say "failed" as the pass left or met them: a
        // folder whose visit saw the count grow holds one and says so.
        int failedFiles = 0;
        // Where rows this pass failed to write would have put their items
        // (relative paths): an entry there without a row may be one of them,
        // moved there here, and is never taken for another's in its way.
        QSet<CaseInsensitiveKey> unwrittenRowPaths;
        QSet<QString> unwrittenRowIds; // their ids
        // Deletions there the local walk did not carry for such a row
        // (relative paths): the purge keeps their rows for a later pass.
        QSet<CaseInsensitiveKey> deletionsOwed;
        // Files a download could not write here this pass, by id: the
        // local walk does not try them again before the next pass.
        QSet<QString> unwritable;
        // A replacing download's target as the pass looked at it before
        // deciding that it may go: a save since then keeps it.
        QString seenPath;
        FileSystem::Stamp seenStamp;
        QString currentWritePath; // the file the transfer in flight writes
        bool lastUploadWasUpdate = false;
        QString uploadedHash; // the SHA-1 of what the last upload sent
        bool uploadRaced = false; // the file changed while it went up
        bool uploadUnanswered = false; // the last upload's request got no answer
        bool newUploadNoted = false; // the last upload, of a new file, wrote its record
        bool newUploadInSlot = false; // that record is in the slot, not the table
        // Records of new files' uploads as the pass began, by path: each
        // record's key and the SHA-1 it names. newUploadsRead: that read worked.
        struct NewUploadSent {
            QString key;
            QString hash;
        };
        QHash<CaseInsensitiveKey, NewUploadSent> newUploadsSent;
        bool newUploadsRead = false;
        // The row that would take a new file's landed upload was not
        // written: no new file goes up this pass (it might be that one,
        // moved here).
        bool newUploadNotTaken = false;
        bool uploadUnreadable = false; // this user may not read the last upload's file
        QString uploadHost; // asked once a pass
        QString currentTransferPath; // the progress slots report it
        bool deferRows = false;        // see deferRow()
        QList<SyncItem> deferredRows;  // downloaded, not yet written
        // Local entries the walk passed over and said so: once a pass each.
        QSet<QString> reportedSkips;
        // Links the walks refused and said so: once a pass each, however
        // many walks meet them.
        QSet<QString> refusedLinks;
        // Synced files' links leading nowhere whose service change this pass
        // passed over: still owed a full pass after a full one.
        QSet<QString> deadLinksOwed;
        // Local entries left out this pass and told of, as leftOutTold keeps them.
        QHash<QString, std::pair<qint64, QDateTime>> leftOutSeen;
        // Local files of a name the rules refuse, as the pass listed them.
        QList<DiskEntry> refusedFiles;
        // Each folder's listing as the pass last read it, with the folder's
        // stamp then: while the stamp stays, the folder holds the same names
        // and the pass's walks share the one listing.
        struct Listing {
            FileSystem::Stamp stamp;
            QList<DiskEntry> entries;
        };
        QHash<QString, Listing> listings;
        // Local entries (absolute paths) the pass could not look at, with
        // the errno: nothing at or under one is deleted, moved or uploaded
        // on the service, nor written here.
        QHash<CaseInsensitiveKey, int> unlookable;
        // The folders above them (case-folded), made of as many entries as
        // madeOf says.
        struct Above {
            QSet<QString> folders;
            qsizetype madeOf = 0;
        };
        Above unlookableAbove;
        // Folders (absolute paths) the pass listed whole: a child left out
        // there is out on its own.
        QSet<QString> listedWhole;
        // Those of them left out as volumes away, by absolute path.
        QHash<QString, VolumeAway> volumesAway;
        // The folder a walk is in (absolute path), the volume it is on and
        // its parent's, as the walk's own looks found them (0: not known).
        struct WalkVolume {
            QString folder;
            quint64 device = 0;
            quint64 parentDevice = 0;
        };
        WalkVolume walkVolume;
        // Folders (absolute paths) volumeAwayAbove() judged this pass.
        QSet<QString> volumesJudged;
        // The folders' volume records by folder id, read once a pass.
        std::optional<QHash<QString, quint64>> folderDevices;
        // The pass's transfers share its kept connections; outside a pass
        // each transfer connects on its own.
        TransferChannel* network = nullptr;
    };
    const PassState& passState() const { return pass; }
    // What a test sets before it runs one step outside sync().
    struct StepSetup {
        bool compareModifiedTime = false;
        bool insideSymbolicLink = false;
        bool inSharedFolder = false;
        QString currentTransferPath;
    };
    // A fresh pass state with the setup's values.
    void startStep(const StepSetup& setup);

signals:
    void reset();
    void modified();
    void needToStop();
    void notify(QVariantMap history);
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void progress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed);
    void restartRequest(int msec);

public slots:
    void onDownloadProgress(qint64 bytesGot, qint64 bytesTotal, int nSpeed);
    void onUploadProgress(qint64 bytesSent, qint64 bytesTotal, int nSpeed);

private:
    Q_DISABLE_COPY(SyncManager)

    // The local path of a full path, as the disk spells it.
    QString localPath(const QString& fullPath) const;
    // The push channel, the notice count and when they were read, from an
    // account/info answer (set-up and every full pass read one).
    void takeAccountInfo(const QVariantMap& account);
    // Ends a failed notification request; a rejected sign-in asks for a
    // restart.
    bool notificationsFailed(const SyncProtocol& client);

    // What a server folder holds against the rows: unchanged when every file
    // has a row of the same revision or hash and every sub-folder is known
    // and unchanged.
    struct ServerFolderScan {
        SyncItem folder;
        bool unchanged = true;
        QList<SyncItem> files;   // known, unchanged
        QList<ServerFolderScan> folders;
    };
    // False when a listing failed (result set); gone is set when the service
    // no longer has the folder.
    bool scanServerFolder(const SyncItem& folder, ServerFolderScan& scan, bool& gone, QSet<QString>& seen);
    bool deleteServerFolderWhole(SyncItem item);
    bool deleteKnownContents(const ServerFolderScan& scan);
    // Reads every page of a folder's listing into entries; false (result set)
    // on a failed call or a count that does not add up. With gone, a folder
    // the service no longer has sets it and leaves the result alone.
    bool listServerFolder(const SyncItem& folder, QMultiHash<CaseInsensitiveKey, SyncItem>& entries,
                          QString* metadataLog, bool* gone = nullptr);
    void removePendingPlaceholders();
    // A server folder's local folder (absolute, as resolved) as its visit
    // listed it once, by name; no names when it is no plain folder or could
    // not be listed.
    struct LocalListing {
        QString folder;
        std::optional<QHash<CaseInsensitiveKey, FileSystem::Listed>> names;
        // The entry listed under name exactly as written, with the kind the
        // listing told; none when it is not.
        std::optional<DiskEntry> asWritten(const QString& name) const
        {
            if (!names)
                return std::nullopt;
            const auto it = names->constFind(CaseInsensitiveKey(name));
            if (it == names->cend() || it->name != name)
                return std::nullopt;
            return DiskEntry(folder, *it);
        }
    };
    // Brings one listed entry in line with its row and the disk; the first
    // move logs the folder's listing and empties it.
    bool reconcileServerEntry(SyncItem& folder, SyncItem& entry, QString& metadataLog, const LocalListing& here);
    // An entry whose row is missing, deleted, blocked or left mid-transfer
    // (found: whether there is one): fetched, merged or continued here.
    bool reconcileUntracked(SyncItem& folder, SyncItem& entry, bool found, SyncItem& row);
    // A file the server has and the disk lost, or that a local folder took
    // the place of: deleted on the server only when the row still describes
    // it, else fetched again.
    bool removedLocally(SyncItem& folder, SyncItem& entry, const SyncItem& row, bool otherKind);
    // A row at "transferring" over a local file the user changed since: an
    // upload of it ended with the program while the service still holds
    // the revision the row names. Only an upload's own record says so: a
    // download's row names the service's content too, over the engine's own
    // partial file, and never has one.
    bool uploadCutOff(const SyncItem& row, const SyncItem& entry, const DiskEntry& local) const;

    // Whether a local file holds what the service lists for an entry: the
    // same size and 40-digit hash. When it does, row is stored as synced with
    // it, whatever the row remembered (a placeholder whose row never got
    // written, an upload the service stored but never answered): nothing
    // comes down and nothing is set aside. hash is the file's when already
    // taken, else taken here when the sizes match; Unknown (stopLog logged)
    // when hashing stopped.
    // Unknown: a stop; LeftOut: the local file could not be read and waits.
    enum class ServerContent { Other, Same, Unknown, LeftOut };
    ServerContent keepIfServerContent(SyncItem& row, const SyncItem& entry, const DiskEntry& local, QString& hash,
                                      const char* stopLog);
    // A file or folder moved to another folder on the service whose old
    // folder this pass walked first: its row was just marked deleted there
    // while the local one still waits at the old place. Taken for new, it
    // would come down (or be made) again and the old one would go back up.
    bool movedAway(const SyncItem& entry, const SyncItem& row) const;

    // Whether an absolute path lies strictly inside the sync folder, its
    // parent's real path (links resolved) included; the entry itself is not
    // followed.
    bool isUnderSyncFolder(const QString& path) const;
    // Every local rename, move and removal of the engine goes through these:
    // a server name or a row never makes them touch anything outside the
    // sync folder (refused with a warning, as a failure).
    bool renameInSyncFolder(const QString& source, const QString& target);
    bool removeFileInSyncFolder(const QString& path);
    bool removeTreeInSyncFolder(const QString& path, bool removeFolder);

    PassState pass;
    // Local entries left out of the sync (too long a path, a refused name,
    // 4 GiB or more) already told of, by absolute path, with a file's size
    // and time of last change (none for a folder). Kept across passes; a
    // local pass that ended keeps only what it met.
    QHash<QString, std::pair<qint64, QDateTime>> leftOutTold;

    // ---- helpers of the whole pass ----

    // The sync folder exists but not as it was synced: it lives on another
    // device than the one noted, or it looks emptied. Such a pass changes
    // nothing on either side, so an unmounted disk or an emptied folder
    // never reads as everything deleted.
    bool syncFolderUnavailable() const;
    // The rows hold synced top-level entries while the folder holds nothing
    // the sync carries.
    bool syncFolderLooksEmptied() const;

    // ---- volumes of folders below the sync folder ----

    // A folder whose volume is not the one it was synced on (its record,
    // else its parent's) and that holds none of its synced entries is a
    // volume away, unmounted or covered by an empty one: left out with all
    // it holds, as a folder that cannot be looked at, and told. True then.
    bool leftOutAsVolumeAway(const QString& absolute, const QString& fullPath, const QString& folderId,
                             quint64 device, quint64 synced);
    // Every folder with a record, looked at before any step of the pass
    // compares or writes anything.
    void leaveOutVolumesAway();
    // The rows say the folder held synced entries, and its listing holds
    // none of their names.
    bool holdsNoneOfItsEntries(const QString& absolute, const QString& folderId);
    // The folder volume records by folder id, read once a pass.
    QHash<QString, quint64>& folderDevices();
    // The device of the folder holding absolute: the walk's, else one look.
    quint64 parentDevice(const QString& absolute);
    // On entering a folder below the sync folder (device from the walk's own
    // look): true when it is a volume away, left out; entered gets the walk's
    // new volume.
    bool volumeAwayOnEntry(const SyncItem& folder, const QString& absolute, quint64 device,
                           PassState::WalkVolume& entered);
    // For a step outside the walks (the history replay) that misses an
    // entry in a folder (device from its own look): whether that folder is
    // a volume away, then left out. Judged once a pass per folder.
    bool volumeAwayAbove(const QString& folder, quint64 device);
    // Brings the folder's record in line with the volume entered, before
    // anything in it is synced; false (code 9) when it could not be written.
    bool noteFolderDevice(const QString& folderId, const PassState::WalkVolume& entered);

    void writeStatusLetter(const char* letter);
    // A letter other than "S" asks the next start for no full pass: it is
    // written only once the note of what was left out is, else "S" stays
    // (false).
    bool writeEndLetter(const char* letter);
    // The pass ends as failed with the letter "F" (as writeEndLetter allows
    // it); a failure of the server or local side also makes the next passes
    // distrust the history.
    bool passFailed(bool distrustHistory = false);
    // A failed step that named no reason: unless a stop explains it, the
    // disk is taken as the reason, so a failed pass always carries a code.
    void requireFailureCode();
    // The pass's root item: the stored one, or a new one when the account's
    // root changed (contents set aside, rows dropped) or was never synced.
    // False when the old contents could not be set aside (result set).
    bool loadRootItem(SyncItem& root);
    // Moves everything in the sync folder into a new dated folder beside it;
    // on failure what was moved goes back and code 4 is set.
    bool setSyncFolderAside();
    // The history replay; false ends the pass (letter written). fullNeeded
    // tells whether the full server pass must be considered.
    bool replayHistory(bool full, bool pushSync, QString& current, bool& fullNeeded);
    // Account check and the full server pass; false ends the pass.
    bool runServerPass(const SyncItem& root, bool full, QString& current);
    // Replays the history entries the pass's own changes produced.
    bool replayOwnChanges();

    // ---- helpers of the history replay ----

    // A name from an entry is checked before it names anything; a bad one
    // stops the replay with code 5, so a full server pass follows.
    bool historyNameAccepted(int action, const QString& id, const QString& name, bool isDir);
    // A file new or changed on the service (actions 0, 1, 2, 5).
    bool historyFileChanged(int action, const QVariantMap& entry);
    bool historyNewFile(SyncItem& item, const SyncItem& parent, const DiskEntry& local);
    bool historyKnownFile(SyncItem& item, SyncItem& row, const SyncItem& parent);
    // A file or folder moved to another folder, or renamed in its own.
    bool historyMoved(const QVariantMap& entry, bool isDir);
    bool historyRenamed(int action, const QVariantMap& entry, bool isDir);
    // The local side of either: row goes to newPath under newParentId.
    bool historyRelocate(SyncItem& row, const QString& newPath, const QString& newParentId, const QString& name,
                         bool move);
    // The new place is too long a path: the row is blocked there and the
    // old local copy goes when it is provably the synced content.
    bool historyBlockLong(SyncItem& row, const QString& newPath, const QString& newParentId, const QString& name,
                          bool move);
    bool historyShareChanged(int action, const QVariantMap& entry);
    bool historyShareWithdrawn(const QVariantMap& entry);
    // Marked deleted for the purge; a folder also loses its share.
    void historyMarkDeleted(SyncItem& row);
    // A stop leaves no code; any other failure of a local step is code 4,
    // a move or rename refused here told as this PC's trouble.
    bool historyLocalFailed(const QString& oldAbsolute, bool isDir);
    // A whole-file hash; empty (a stop or an unreadable file) logs stopLog.
    bool hashOrStop(const QString& path, QString& hash, const char* stopLog);
    // Conflict copies inside a shared folder carry the login id.
    void setInSharedFolder(const SyncItem& parent);

    // ---- helpers of the local pass and uploads ----

    // One entry of a folder visit, without a row or with one; false ends
    // the local pass.
    bool syncNewLocalEntry(SyncItem& folder, const DiskEntry& entry, const QString& relative,
                           UploadReport& report);
    bool syncKnownLocalEntry(SyncItem& folder, const DiskEntry& entry, SyncItem& row, UploadReport& report);
    // What the deletion of a folder the service no longer has kept here
    // (the user's changes, what this PC never synced) goes up anew in the
    // same pass, as a new folder; what cannot be looked at waits.
    bool carryKeptFolder(SyncItem& folder, const DiskEntry& entry, const SyncItem& row, UploadReport& report);
    // A sub-folder's visit; one reached through a link marks the walk as
    // inside it for that long.
    bool syncLocalSubfolder(SyncItem& item, const DiskEntry& entry);
    bool uploadLocalChange(SyncItem& folder, SyncItem& item, QString& hash, UploadReport& report);
    // One folder's rows as one read gave them, keyed by their stored paths
    // (the first row of each path, as a look-up by path takes it).
    struct FolderRows {
        bool read = false;
        quint64 asOf = 0; // the store's change count at the read
        QList<SyncItem> rows; // all of them, files first
        QHash<CaseInsensitiveKey, SyncItem> files;
        QHash<CaseInsensitiveKey, SyncItem> folders;
        // Deleted rows whose path a live row of the same kind and another id
        // holds, by path, each with that id: the service made another item
        // there.
        QMultiHash<CaseInsensitiveKey, std::pair<SyncItem, QString>> replaced;
    };
    // Synced rows of a folder whose entries are gone from the disk; the rows
    // the visit read of the folder spare a second read when none went.
    bool syncVanishedEntries(SyncItem& folder, const FolderRows& rows);
    FolderRows readFolderRows(const QString& folderId);
    // The deletion of rows the service replaced by another id at the path of
    // an entry, carried before the live row takes the entry; carried is
    // cleared when a write failed and the entry waits for a later pass.
    bool carryReplacedRows(SyncItem& folder, const FolderRows& rows, const DiskEntry& entry, bool dir,
                           bool& carried);
    // Engine temporaries among a folder's entries whose rows no longer
    // replace their files here: removed, unless this pass left one to
    // continue. Only the temporary of a row of the folder, or one recorded
    // as made in it, is the engine's; any other name stays.
    void dropStaleTemporaries(const SyncItem& folder, const FolderRows& rows, const QStringList& names);
    // getItemByPath for an entry of the folder the rows were read of: from
    // the rows while nothing was written since, else from the store.
    bool rowByPath(const FolderRows& rows, const QString& relative, bool isDir, SyncItem& row);
    // A synced file gone from the disk goes from the service only when the
    // service still holds what this PC last saw; otherKind: an entry of the
    // other kind took its name here.
    bool removeVanishedFile(SyncItem& folder, SyncItem& row, bool otherKind = false);
    // A synced item whose name an entry of the other kind took here: the
    // old kind's deletion goes first, as the server pass would carry it.
    bool carryReplacedKind(SyncItem& folder, SyncItem& row);

    enum UploadKind { UploadPlain, UploadReplacing, UploadRevisionFixed };
    // The pass's result (or the item's refusal status) for a transfer's
    // result; true only for success.
    bool mapUploadResult(int transferResult, UploadKind kind, const QString& path, SyncItem& item);

    // ---- helpers of shared folders and move detection ----

    // Plain look and no marker for a local folder a marker wrongly made a share.
    void makePlainFolder(const QString& path);
    // The service gave a folder a new id: its row and its children's rows
    // follow, so nothing stays behind under the old one.
    void rekeyFolder(SyncItem& item, const QString& newId);
    // A listed entry and what the walk learnt of it while listing.
    struct LocalEntry {
        DiskEntry info;
        FileSystem::Attributes facts;
    };
    // The entries of a local folder (relative path) that the local walks look
    // at: no refused links, no FIFOs or the like, no ignored names; cut short
    // by a stop. A listing that fails as listFolder's does sets *listError.
    QList<LocalEntry> localEntries(const QString& relative, int* listError = nullptr);
    // Every entry of a folder (absolute path) as the walk filter lists them,
    // read again only when the folder changed since the pass last read it.
    // A listing that fails for another reason than the folder not being
    // there comes back empty with *error set (the folder is then left out,
    // see leaveOutUnlookable); without error, such a folder lists nothing.
    QList<DiskEntry> listFolder(const QString& folder, int* error = nullptr);
    // A local entry (absolute path) that cannot be looked at, for any reason
    // but not being there: left out with everything under it, told as an
    // unreadable file is, once until it changes, and its folders fail. A
    // look at a child that fails because its folder cannot be entered
    // leaves the folder out instead.
    void leaveOutUnlookable(const QString& absolute, bool isDir, int error);
    // Records an entry (absolute path) as left out this pass, and notes it.
    void markUnlookable(const QString& absolute, int error);
    // Whether the path is, or lies under, an entry left out so this pass.
    bool underUnlookable(const QString& absolute) const;
    // Whether an entry left out so lies below the folder (absolute path).
    bool holdsUnlookable(const QString& absolute);
    // After a hash of a local file came back empty: false for a stop; else
    // the file could not be read, is left out, and the walk goes on (true).
    bool unreadableUnlessStopped(const QString& absolute);
    // A history entry's local entry the pass left out, or now leaves out
    // because it cannot be looked at (a link to nothing is no such entry).
    bool leftOutByLook(const DiskEntry& local, bool isDir);
    // Before a deletion here takes the local entry of a row (a folder's or
    // a file's): true when it must stay as it is now, because it cannot be
    // looked at (left out) or is of the other kind, an entry the user put
    // in the row's place.
    bool keptAsItIsNow(const DiskEntry& local, bool folderRow);
    // A local entry that never goes up, logged with why, once a pass, so the
    // user can learn why the service lacks it.
    void reportSkippedLocal(const QString& path, const char* why);
    // Why a local entry stays out of the sync (for good, or while this user
    // may not read it).
    enum class LeftOut { LongPath, RefusedName, Large, Unreadable, UnreadableFolder };
    // A local entry the service will never hold: logged and put in the
    // result's list for its reason, whose notice says it was not added and
    // why, once until it changes or is renamed. error: the errno of a look
    // that failed, which the line names.
    void reportLeftOutLocal(const DiskEntry& entry, bool isDir, LeftOut why, int error = 0);
    // A file this user may not read: nobody is using it, so the walk goes
    // on without it, and the pass ends failed naming it; it goes up at the
    // first pass that can read it.
    void leaveOutUnreadable(const DiskEntry& entry);
    // The look before a content check: a file this user may not read is
    // left out here.
    FileSystem::Use useBeforeContentCheck(const DiskEntry& entry);
    // The service's copy of a synced file just went because its local name
    // vanished: when a file of a refused name beside it holds the row's
    // content, the user renamed it to that name, and is told so.
    void tellRefusedRename(const SyncItem& row);
    // A conflict name for the entry that nothing in its folder has yet, in any
    // letter case.
    QString freeConflictName(const DiskEntry& entry);
    // A known file moved on the service into a local folder: 1 moved, 0 no
    // server folder for it (try the next), -1 refused (result set).
    int moveCandidate(SyncItem& row, const DiskEntry& file, const QString& folderRel, const char* what);
    // Whether the service still holds the revision of the file this PC's row
    // names: only then is a copy made there the content the user copied.
    bool sameRevisionOnService(const SyncItem& row);
    // The service copies a known file for a local duplicate and the copy's
    // row is stored; false with the result set.
    bool copyCandidate(const SyncItem& row, const SyncItem& parent, const DiskEntry& file);

    bool fetchNotificationsOnce();
    // Keep the notification fetches of every thread apart: only the one that
    // set notifyRunning touches notifyHistoryId. notifyAsks counts the calls
    // since the running fetch began.
    std::atomic<bool> notifyRunning{false};
    std::atomic<int> notifyAsks{0};
};
