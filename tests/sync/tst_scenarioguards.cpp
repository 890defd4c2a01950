#include "StandInFixture.h"

#include "platform/VolumeInfo.h"
#include "support/HungFolder.h"
#include "support/DbInspect.h"
#include "sync/SyncResultCode.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

using namespace localtree;

// The volume facts of the system, but the sync folder can be made to live
// on another device, as when its disk is unmounted or another one is
// mounted in its place.
class SwappableDisk : public VolumeInfo {
public:
    SwappableDisk() : system(VolumeInfo::instance()) { setInstance(this); }
    ~SwappableDisk() override { setInstance(nullptr); }
    SwappableDisk(const SwappableDisk&) = delete;
    SwappableDisk& operator=(const SwappableDisk&) = delete;

    bool freeBytes(const QString& path, qint64* bytes) override
    {
        if (free < 0)
            return system->freeBytes(path, bytes);
        *bytes = free;
        return true;
    }
    bool isFixed(const QString& path) override { return system->isFixed(path); }
    bool deviceId(const QString& path, quint64* device) override
    {
        if (!system->deviceId(path, device))
            return false;
        if (!swappedFolder.isEmpty() && QDir::cleanPath(path) == swappedFolder)
            *device += 1000;
        return true;
    }
    QString swappedFolder; // set before a pass, read on the engine's thread
    qint64 free = -1;      // every volume's free bytes; negative: the system's

private:
    VolumeInfo* system;
};

// A folder this PC cannot write into, as the platform reports it (a folder
// made read-only or immutable): nothing is made, written, moved, replaced
// or removed in it.
class UnwritableFolder : public FileSystem {
public:
    explicit UnwritableFolder(const QString& folder) : folder(QDir::cleanPath(folder) + QLatin1Char('/'))
    {
        setInstance(this);
    }
    ~UnwritableFolder() override { setInstance(nullptr); }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool makeDirectory(const QString& path) override { return !refused(path) && FileSystem::makeDirectory(path); }
    bool removeFile(const QString& path) override { return !refused(path) && FileSystem::removeFile(path); }
    bool createFileIfMissing(const QString& path, Stamp* made) override
    {
        return !refused(path) && FileSystem::createFileIfMissing(path, made);
    }
    int openOwnFile(const QString& path, const Stamp& made, bool readToo) override
    {
        return refused(path) ? -1 : FileSystem::openOwnFile(path, made, readToo);
    }
    MoveResult move(const QString& source, const QString& target) override
    {
        return refused(source) || refused(target) ? MoveResult::Failed : FileSystem::move(source, target);
    }
    bool replaceWithOwnFile(const QString& ownFile, const QString& target) override
    {
        return !refused(ownFile) && !refused(target) && FileSystem::replaceWithOwnFile(ownFile, target);
    }

private:
    // Inside the folder: refused as the system refuses it.
    bool refused(const QString& path) const
    {
        if (!QDir::cleanPath(path).startsWith(folder))
            return false;
        errno = EACCES;
        return true;
    }
    const QString folder;
};

// Files this user may not read, as the platform reports them (a file of
// mode 000, or one that root left its own 0600): the open to read them is
// refused for permissions, which no waiting ends.
class DeniedFiles : public FileSystem {
public:
    explicit DeniedFiles(const QStringList& paths) : paths(paths.cbegin(), paths.cend()) { setInstance(this); }
    ~DeniedFiles() override { setInstance(nullptr); }
    DeniedFiles(const DeniedFiles&) = delete;
    DeniedFiles& operator=(const DeniedFiles&) = delete;

    int openUnused(const QString& path, qint64* size) override
    {
        if (paths.contains(QDir::cleanPath(path))) {
            errno = EACCES;
            return -1;
        }
        return FileSystem::openUnused(path, size);
    }

private:
    const QSet<QString> paths;
};

// What the user owns survives a sync folder whose disk went away, folder
// links that lead out of the sync folder, a copy of a file that another
// device edits before the copy goes up, and the placeholders of downloads
// that failed going away.
class TestScenarioGuards : public QObject, ScenarioFixture {
    Q_OBJECT

    QString outside(const QString& name) const
    {
        return QFileInfo(syncRoot).path() + QLatin1Char('/') + QFileInfo(syncRoot).fileName() + QLatin1Char('.') + name;
    }
    // Everything in the sync folder into a folder beside it (or back).
    bool moveContents(const QString& from, const QString& to)
    {
        QDir().mkpath(to);
        const QStringList names = QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names)
            if (!QDir().rename(from + '/' + name, to + '/' + name))
                return false;
        return true;
    }
    int rowCount()
    {
        return sqlRows(dbFile, "SELECT (SELECT COUNT(*) FROM DISKFILE) + (SELECT COUNT(*) FROM FOLDER)").value(0).toInt();
    }
    QString statusLetter() { return sqlRows(dbFile, "SELECT STATUS FROM DISKUSER").value(0); }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // A sync folder whose disk is unmounted (the bare mount point left,
    // or another disk in its place), or that a restore emptied, is not
    // everything deleted: the pass changes nothing on either side, says
    // which folder, and once the disk is back all is where it was.
    void unmountedSyncFolderDeletesNothing_data()
    {
        QTest::addColumn<bool>("otherDevice");
        QTest::addColumn<bool>("emptied");
        QTest::newRow("disk unmounted, bare mount point") << true << true;
        QTest::newRow("another disk mounted in its place") << true << false;
        QTest::newRow("folder emptied on the same disk") << false << true;
    }
    void unmountedSyncFolderDeletesNothing()
    {
        QFETCH(bool, otherDevice);
        QFETCH(bool, emptied);
        SwappableDisk disk;
        seed("/Docs/report.txt", "the quarterly report");
        seed("/top.txt", "a file at the top");
        folderAt("/Empty");
        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));
        remember();
        const int rows = rowCount();
        const QString away = outside("away");

        if (emptied)
            QVERIFY(moveContents(syncRoot, away));
        if (otherDevice)
            disk.swappedFolder = QDir::cleanPath(syncRoot);
        // Elsewhere the drive goes on changing meanwhile.
        upload("/Docs/later.txt", "added elsewhere while the disk was away");
        const QStringList before = localNames(syncRoot);

        for (bool full : {false, true}) {
            const PassRun run = pass(full);
            QVERIFY2(!run.ok, qPrintable(describe(run)));
            QCOMPARE(run.code(), int(ResultSyncFolderUnavailable));
            QCOMPARE(run.result.path, syncRoot);
            QVERIFY2(!run.mutating(), qPrintable(describe(run)));
            QCOMPARE(run.calls("download"), 0);
            QCOMPARE(localNames(syncRoot), before);
            QCOMPARE(rowCount(), rows);
            QCOMPARE(statusLetter(), QStringLiteral("F"));
        }
        QCOMPARE(QString::fromUtf8(serverContent("/top.txt")), QStringLiteral("a file at the top"));

        disk.swappedFolder.clear();
        if (emptied)
            QVERIFY(moveContents(away, syncRoot));
        const PassRun back = pass();
        QVERIFY2(back.ok, qPrintable(describe(back)));
        checkSettled();
        QCOMPARE(get("/Docs/later.txt"), QByteArray("added elsewhere while the disk was away"));
        QCOMPARE(get("/top.txt"), QByteArray("a file at the top"));
    }

    // The same when every top-level entry is a folder that says "failed"
    // for a file in it that could not be written: it was there all the
    // same, and its absence is no deletion.
    void emptiedFolderOfFailedFoldersDeletesNothing()
    {
        seed("/Docs/report.txt", "the quarterly report");
        QVERIFY(pass().ok);
        upload("/Docs/later.txt", "added elsewhere, not writable here");
        {
            const UnwritableFolder readOnly(local("/Docs"));
            const PassRun failed = pass();
            QCOMPARE(failed.code(), int(ResultAccessError));
        }
        QCOMPARE(rowAt("/Docs", true).status, int(StatusFailed));
        remember();
        const QString away = outside("away");
        QVERIFY(moveContents(syncRoot, away));
        const QStringList before = localNames(syncRoot);

        for (bool full : {false, true}) {
            const PassRun run = pass(full);
            QCOMPARE(run.code(), int(ResultSyncFolderUnavailable));
            QVERIFY2(!run.mutating(), qPrintable(describe(run)));
            QCOMPARE(localNames(syncRoot), before);
        }
        QVERIFY(liveOnServer(idAt("/Docs/report.txt")));

        QVERIFY(moveContents(away, syncRoot));
        checkSettled();
        QCOMPARE(get("/Docs/report.txt"), QByteArray("the quarterly report"));
        QCOMPARE(get("/Docs/later.txt"), QByteArray("added elsewhere, not writable here"));
    }

    // The only top-level folder renamed to a name the service refuses: the
    // sync folder still holds the user's entries, so no disk went away.
    // Each pass goes on, the refused name is told the first time, and the
    // old name goes from the service as for any rename to such a name.
    void refusedNamesStillTheUsersFolder()
    {
        seed("/Docs/report.txt", "the quarterly report");
        QVERIFY(pass().ok);
        remember();
        QVERIFY(moveLocal("/Docs", "/Do?cs"));

        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));
        QCOMPARE(first.result.lists[SyncResult::RefusedFolders].paths, QStringList{local("/Do?cs")});
        const PassRun second = pass();
        QVERIFY2(second.ok, qPrintable(describe(second)));
        QCOMPARE(second.result.lists[SyncResult::RefusedFolders].paths, QStringList());
        QCOMPARE(statusLetter(), QStringLiteral("G"));
        QCOMPARE(get("/Do?cs/report.txt"), QByteArray("the quarterly report"));
        QCOMPARE(idAt("/Docs"), QString());
        checkSettled({"/Do?cs"});
    }

    // The sync folder moved by the program onto another disk keeps
    // syncing: the move notes the new device.
    void syncFolderMovedByProgramKeepsSyncing()
    {
        SwappableDisk disk;
        seed("/moved.txt", "moved with its folder");
        QVERIFY(pass().ok);
        disk.swappedFolder = QDir::cleanPath(syncRoot);
        QCOMPARE(pass().code(), int(ResultSyncFolderUnavailable));
        remember();

        SyncManager::recordSyncFolderDevice(syncRoot);
        const PassRun moved = pass();
        QVERIFY2(moved.ok, qPrintable(describe(moved)));
        checkSettled();
        QCOMPARE(get("/moved.txt"), QByteArray("moved with its folder"));
    }

    // A pass held in a look the system does not return, told to stop, and
    // the sync folder moved away meanwhile (the settings' folder move goes
    // on once its wait for the engine has run out): when the look returns,
    // nothing is there, yet nothing goes from the service.
    void heldPassStoppedThenFolderMoved()
    {
        seed("/Docs/a.txt", "kept on the service");
        seed("/Docs/b.txt", "kept too");
        QVERIFY(pass().ok);
        remember();
        HungFolder hung(local("/Docs/a.txt"));
        std::atomic<bool> held{false};
        hung.onHeld = [&] { held = true; };
        FileSystem::setInstance(&hung);
        const auto restored = qScopeGuard([] { FileSystem::setInstance(nullptr); });
        startPass(true);
        QTRY_VERIFY_WITH_TIMEOUT(held, OutcomeWaitMs);
        engine->manager->stop();
        QVERIFY(QDir().rename(syncRoot, away()));
        hung.release();
        const PassRun run = finishPass();
        QVERIFY(!run.ok);
        QVERIFY2(!run.mutating(), qPrintable(describe(run)));
        QVERIFY(!idAt("/Docs/a.txt").isEmpty());
        QVERIFY(!idAt("/Docs/b.txt").isEmpty());
    }

    // A folder link inside the sync folder that leads to a folder outside
    // it: when another device deletes that folder, the link may go, the
    // files outside stay.
    void deletionThroughLinkKeepsOutsideFiles_data()
    {
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<bool>("full");
        QTest::newRow("the linked folder, history replay") << "/Work" << false;
        QTest::newRow("the linked folder, full server pass") << "/Work" << true;
        QTest::newRow("a folder behind the link") << "/Work/Inner" << false;
        QTest::newRow("a file behind the link") << "/Work/precious.txt" << false;
    }
    void deletionThroughLinkKeepsOutsideFiles()
    {
        QFETCH(QString, deleted);
        QFETCH(bool, full);
        const QString target = outside("work");
        QVERIFY(QDir().mkpath(target + "/Inner"));
        QVERIFY(writeFile(target + "/precious.txt", "kept outside the sync folder"));
        QVERIFY(writeFile(target + "/Inner/deep.txt", "deeper outside"));
        QVERIFY(QFile::link(target, local("/Work")));
        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));
        QCOMPARE(serverContent("/Work/precious.txt"), QByteArray("kept outside the sync folder"));
        QVERIFY(pass().ok);

        QVERIFY(drive().remove(me, idAt(deleted)).ok());
        // The local scan would take the link for a file of its own; what it
        // leads to is the outside tree.
        oracle.recordBefore(scanLocalTree(target), drive().tree(me));
        const PassRun run = pass(full);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(readFile(target + "/precious.txt"), QByteArray("kept outside the sync folder"));
        QCOMPARE(readFile(target + "/Inner/deep.txt"), QByteArray("deeper outside"));
        // The link itself may go with its folder; behind it nothing goes,
        // and what the service lost comes back from here.
        QCOMPARE(QFileInfo(local("/Work")).isSymLink(), deleted != "/Work");
        if (deleted == "/Work")
            checkSettled({}, {scanLocalTree(target)});
        else {
            QVERIFY(!runUntilQuiet().last().mutating());
            QCOMPARE(serverContent("/Work/precious.txt"), QByteArray("kept outside the sync folder"));
            QCOMPARE(serverContent("/Work/Inner/deep.txt"), QByteArray("deeper outside"));
            QCOMPARE(lost({scanLocalTree(target)}), QStringList());
        }
        QCOMPARE(readFile(target + "/precious.txt"), QByteArray("kept outside the sync folder"));
    }

    // A new file whose download fails leaves a placeholder of content that
    // never arrived. The placeholder going (the user removes it, or the
    // folder's disk is unmounted), or its whole folder, is no deletion of
    // the service's only copy: the file comes down whole and stays there.
    void failedDownloadNeverDeletes_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("wholeFolder");
        QTest::addColumn<bool>("restart"); // else the tray's sync-now, a full pass
        for (const char* failure : {"no room", "cut", "service error"})
            for (const bool wholeFolder : {false, true})
                for (const bool restart : {false, true})
                    QTest::addRow("%s, %s, %s", failure, wholeFolder ? "folder removed" : "placeholders removed",
                                  restart ? "new engine replays the history" : "sync now")
                        << QString::fromLatin1(failure) << wholeFolder << restart;
    }
    void failedDownloadNeverDeletes()
    {
        QFETCH(QString, failure);
        QFETCH(bool, wholeFolder);
        QFETCH(bool, restart);
        SwappableDisk disk;
        seed("/small/kept.txt", "synced before, in the folder");
        seed("/top.txt", "synced before, at the top");
        QVERIFY(pass().ok);
        const QByteArray report = patternData(30000);
        const QByteArray notes = content("notes from the laptop", 20000);
        const QString reportId = upload("/small/report-from-laptop.docx", report);
        const QString notesId = upload("/small/notes-from-laptop.txt", notes);
        remember();

        if (failure == "no room") {
            disk.free = 2 << 20;
        } else {
            ServiceFault fault;
            fault.path = "/file/d/*";
            fault.times = 0;
            if (failure == "cut")
                fault.closeAfterBytes = 10000;
            else
                fault.xCode = 500;
            service->addFault(fault);
        }
        const PassRun failed = pass();
        QVERIFY2(!failed.ok, qPrintable(describe(failed)));
        QVERIFY(exists("/small/report-from-laptop.docx"));
        QVERIFY(get("/small/report-from-laptop.docx") != report);
        disk.free = -1;
        service->clearFaults();

        if (wholeFolder) {
            QVERIFY(removeLocal("/small"));
            deletedOnPurpose("synced before, in the folder");
        } else {
            // The second one may not have been tried yet.
            for (const char* placeholder : {"/small/report-from-laptop.docx", "/small/notes-from-laptop.txt"})
                QVERIFY(!exists(placeholder) || removeLocal(placeholder));
        }
        if (restart)
            QVERIFY(startEngine());
        const PassRun next = pass(!restart);
        QVERIFY2(liveOnServer(reportId) && liveOnServer(notesId), qPrintable(describe(next)));
        checkSettled();
        QCOMPARE(get("/small/report-from-laptop.docx"), report);
        QCOMPARE(get("/small/notes-from-laptop.txt"), notes);
        QCOMPARE(serverContent("/small/report-from-laptop.docx"), report);
        QCOMPARE(exists("/small/kept.txt"), !wholeFolder);
        QCOMPARE(idAt("/small/kept.txt").isEmpty(), wholeFolder);
    }

    // Another device adds a file to a folder this PC cannot write into, or
    // changes one there. Each download fails as this PC's trouble, naming
    // the file; the file shows failed, and so does every folder holding it,
    // until a pass brings it; nothing goes up or away meanwhile.
    void unwritableFolderShowsFailed_data()
    {
        QTest::addColumn<bool>("added");
        QTest::addColumn<bool>("changed");
        QTest::newRow("a new file") << true << false;
        QTest::newRow("a changed file") << false << true;
        QTest::newRow("both") << true << true;
    }
    void unwritableFolderShowsFailed()
    {
        QFETCH(bool, added);
        QFETCH(bool, changed);
        const QByteArray notes = content("notes, as first synced", 3000);
        seed("/사진/여행/notes.txt", notes);
        seed("/사진/elsewhere.txt", "beside the folder");
        QVERIFY(pass().ok);
        const QByteArray sea = patternData(5000);
        const QByteArray edited = content("notes, edited on the laptop", 4000);
        QStringList unwritable;
        if (added) {
            upload("/사진/여행/바다.jpg", sea);
            unwritable << local("/사진/여행/바다.jpg");
        }
        if (changed) {
            QVERIFY(drive().overwrite(me, idAt("/사진/여행/notes.txt"), edited).ok());
            deletedOnPurpose(notes);
            unwritable << local("/사진/여행/notes.txt");
        }
        unwritable.sort();
        remember();

        {
            const UnwritableFolder readOnly(local("/사진/여행"));
            // The push's pass, then the tray's sync-now (a full pass).
            for (const bool full : {false, true}) {
                const PassRun run = pass(full);
                QVERIFY2(!run.ok, qPrintable(describe(run)));
                QCOMPARE(run.code(), int(ResultAccessError));
                QVERIFY2(unwritable.contains(run.result.path), qPrintable(run.result.path));
                QStringList told = run.result.lists[SyncResult::UnwritableFiles].paths;
                told.sort();
                QCOMPARE(told, unwritable);
                QCOMPARE(mutatingCalls(run), QStringList());
                QCOMPARE(letter("/사진/여행/바다.jpg", false), added ? 'F' : 'X');
                QCOMPARE(letter("/사진/여행/notes.txt", false), changed ? 'F' : 'G');
                for (const char* folder : {"/사진/여행", "/사진", "/"})
                    QVERIFY2(letter(folder, true) == 'F', folder);
                QCOMPARE(letter("/사진/elsewhere.txt", false), 'G');
                QCOMPARE(get("/사진/여행/notes.txt"), notes);
                QVERIFY(!exists("/사진/여행/바다.jpg"));
            }
        }

        // Writable again: the next passes bring what waited.
        checkSettled();
        if (added)
            QCOMPARE(get("/사진/여행/바다.jpg"), sea);
        QCOMPARE(get("/사진/여행/notes.txt"), changed ? edited : notes);
        QCOMPARE(conflictCopiesIn("/사진/여행"), QStringList());
        for (const char* file : {"/사진/여행/notes.txt", "/사진/elsewhere.txt"})
            QCOMPARE(letter(file, false), 'G');
        if (added)
            QCOMPARE(letter("/사진/여행/바다.jpg", false), 'G');
        for (const char* folder : {"/사진/여행", "/사진", "/"})
            QVERIFY2(letter(folder, true) == 'G', folder);
    }

    // A file this user may not read is nobody's: the pass leaves it out and
    // goes on (new files listed before and after it go up, another device's
    // file comes down); it is told once, naming it, with its folders and
    // the pass failed, and it goes up at the first pass that can read it.
    void unreadableFileLeftOut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a new file") << "new";
        QTest::newRow("a new file of a synced file's size") << "same size";
        QTest::newRow("a synced file saved") << "saved";
    }
    void unreadableFileLeftOut()
    {
        QFETCH(QString, kind);
        const QByteArray first = content("the secret, as first synced", 2000);
        const QByteArray secret = content("the secret, as root saved it", 3000);
        seed("/Docs/kept.txt", kind == "same size" ? QByteArray(secret.size(), 'k') : content("kept", 50));
        if (kind == "saved")
            seed("/Docs/비밀.txt", first);
        QVERIFY(pass().ok);
        QVERIFY(put("/Docs/비밀.txt", secret));
        if (kind == "saved")
            deletedOnPurpose(first);
        const QList<std::pair<QString, QByteArray>> beside{
            {"/Docs/a.txt", content("listed before it", 100)},
            {"/Docs/하늘.txt", content("listed after it", 200)},
            {"/Docs/zz/inner.txt", content("in a folder listed after it", 300)}};
        for (const auto& [rel, data] : beside)
            QVERIFY(put(rel, data));
        const QByteArray laptop = content("from the laptop", 400);
        upload("/Docs/from-laptop.txt", laptop);
        remember();
        const QString path = local("/Docs/비밀.txt");
        const auto letter = [this](const char* rel, bool dir) {
            SyncItem row;
            return LocalDatabase::instance()->getItemByPath(diskId(), QString::fromUtf8(rel), dir, row)
                       ? ::statusLetter(row.status)
                       : 'X';
        };

        // Mode 000. Root reads it all the same (CI): there the platform
        // refuses it as the mode would; run without the right to override
        // permissions (setpriv, or as a user) the mode itself refuses it.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        const int probe = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        if (probe >= 0)
            ::close(probe);
        {
            std::optional<DeniedFiles> denied;
            if (probe >= 0)
                denied.emplace(QStringList{path});
            // The push's pass, then the tray's sync-now (a full pass).
            for (const bool full : {false, true}) {
                capture->clear();
                const PassRun run = pass(full);
                QVERIFY2(!run.ok, qPrintable(describe(run)));
                QCOMPARE(run.code(), int(ResultAccessError));
                QCOMPARE(run.result.path, path);
                QCOMPARE(run.result.lists[SyncResult::UnreadableFiles].paths, QStringList{path});
                // Told once: the second pass names it but tells nothing new.
                QCOMPARE(run.result.lists[SyncResult::UnreadableToTell].paths, full ? QStringList() : QStringList{path});
                QCOMPARE(capture->lines(QtWarningMsg).filter("skip local (cannot be read)").size(), full ? 0 : 1);
                for (const auto& [rel, data] : beside)
                    QCOMPARE(serverContent(rel), data);
                QCOMPARE(get("/Docs/from-laptop.txt"), laptop);
                QCOMPARE(serverContent("/Docs/비밀.txt"), kind == "saved" ? first : QByteArray("<missing>"));
                QVERIFY(exists("/Docs/비밀.txt"));
                QCOMPARE(letter("/Docs/비밀.txt", false), kind == "saved" ? 'U' : 'X');
                for (const char* folder : {"/Docs", "/"})
                    QVERIFY2(letter(folder, true) == 'F', folder);
                QCOMPARE(letter("/Docs/하늘.txt", false), 'G');
                QCOMPARE(sqlRows(dbFile, QStringLiteral("SELECT STATUS FROM DISKUSER")), QStringList{"F"});
            }
        }

        // Readable again: the next pass sends it.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(get("/Docs/비밀.txt"), secret);
        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(serverContent("/Docs/비밀.txt"), secret);
        checkSettled();
        QCOMPARE(letter("/Docs/비밀.txt", false), 'G');
        for (const char* folder : {"/Docs", "/"})
            QVERIFY2(letter(folder, true) == 'G', folder);
    }

    // Another device makes a folder, or moves or renames an entry, into a
    // folder this PC cannot write into. Whether the push's replay or a full
    // pass meets it, it is told as a download that cannot be written: the
    // path this PC could not write, the entry failed where it stands and
    // every folder above it and above the place it could not go, the sync
    // folder included; the next pass tells nothing new, nothing goes up or
    // away, and once the folder is writable it comes.
    void unwritableFolderRefusesServerEntries_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("told");  // the path this PC could not write (either)
        QTest::addColumn<bool>("toldIsDir");
        QTest::addColumn<QStringList>("failed"); // folders (and the entry) that say failed
        QTest::addColumn<QString>("arrives");   // where it stands once it came
        QTest::newRow("folder added") << "add" << QStringList{"/사진/여행/새 폴더"} << true
                                      << QStringList{"/사진/여행", "/사진", "/"} << "/사진/여행/새 폴더/안.txt";
        QTest::newRow("file moved in") << "move file" << QStringList{"/문서/보고서.txt"} << false
                                       << QStringList{"/문서/보고서.txt", "/문서", "/사진/여행", "/사진", "/"}
                                       << "/사진/여행/보고서.txt";
        // Met after its old folder's visit, the full pass takes a moved
        // folder for one made anew where it went.
        QTest::newRow("folder moved in") << "move folder" << QStringList{"/문서/회의", "/사진/여행/회의"} << true
                                         << QStringList{"/사진/여행", "/사진", "/"} << "/사진/여행/회의/보고서.txt";
        QTest::newRow("file renamed") << "rename" << QStringList{"/사진/여행/notes.txt"} << false
                                      << QStringList{"/사진/여행/notes.txt", "/사진/여행", "/사진", "/"}
                                      << "/사진/여행/memo.txt";
    }
    void unwritableFolderRefusesServerEntries()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, told);
        QFETCH(bool, toldIsDir);
        QFETCH(QStringList, failed);
        QFETCH(QString, arrives);
        const QByteArray report = content("the report", 2000);
        const QByteArray notes = content("notes", 1500);
        seed("/사진/여행/notes.txt", notes);
        seed("/사진/elsewhere.txt", "beside the folder");
        seed(change == "move folder" ? "/문서/회의/보고서.txt" : "/문서/보고서.txt", report);
        QVERIFY(pass().ok);
        const QByteArray inside = content("made inside the new folder", 1000);
        if (change == "add") {
            const CloudResult made = drive().createFolder(me, idAt("/사진/여행"), "새 폴더");
            QVERIFY(made.ok());
            QVERIFY(!upload("/사진/여행/새 폴더/안.txt", inside).isEmpty());
        } else if (change == "move file") {
            QVERIFY(drive().move(me, idAt("/문서/보고서.txt"), idAt("/사진/여행")).ok());
        } else if (change == "move folder") {
            QVERIFY(drive().move(me, idAt("/문서/회의"), idAt("/사진/여행")).ok());
        } else {
            QVERIFY(drive().rename(me, idAt("/사진/여행/notes.txt"), "memo.txt").ok());
        }
        remember();
        QStringList toldPaths;
        for (const QString& path : std::as_const(told))
            toldPaths << local(path);

        {
            const UnwritableFolder readOnly(local("/사진/여행"));
            // The push's pass (the replay), then the tray's sync-now (a full pass).
            for (const bool full : {false, true}) {
                const PassRun run = pass(full);
                QVERIFY2(!run.ok, qPrintable(describe(run)));
                QCOMPARE(run.code(), int(ResultAccessError));
                QVERIFY2(toldPaths.contains(run.result.path), qPrintable(run.result.path));
                QCOMPARE(run.result.flag, toldIsDir);
                QVERIFY(run.result.pathUnwritable());
                QVERIFY(run.result.lists[SyncResult::UnwritableFiles].paths.contains(run.result.path));
                // Nothing else to tell: the retry a minute later adds no notice.
                for (int list = 0; list < SyncResult::ListCount; ++list)
                    if (list != SyncResult::UnwritableFiles)
                        QVERIFY2(run.result.lists[size_t(list)].count == 0, qPrintable(QString::number(list)));
                QCOMPARE(mutatingCalls(run), QStringList());
                for (const QString& path : failed)
                    QVERIFY2(letter(path, !told.contains(path) || toldIsDir) == 'F', qPrintable(path));
                QCOMPARE(letter("/사진/elsewhere.txt", false), 'G');
                QCOMPARE(get("/사진/elsewhere.txt"), QByteArray("beside the folder"));
                QVERIFY(!exists(arrives));
            }
        }

        // Writable again: the next passes bring it.
        checkSettled();
        QVERIFY(exists(arrives));
        QCOMPARE(get(arrives), change == "add" ? inside : change == "rename" ? notes : report);
        QCOMPARE(conflictCopiesIn("/사진/여행"), QStringList());
        for (const QString& path : failed)
            if (!told.contains(path))
                QVERIFY2(letter(path, true) == 'G', qPrintable(path));
        QCOMPARE(letter(arrives, false), 'G');
    }

    // The user copies a file; before the copy goes up another device edits
    // the original. The copy keeps what was copied, here and on the
    // service, and the edit comes down to the original.
    void copyOfFileEditedElsewhereKeepsCopiedContent()
    {
        seed("/plan.txt", "plan, the first version");
        QVERIFY(pass().ok);
        QVERIFY(copyLocal("/plan.txt", "/plan copy.txt"));
        QVERIFY(drive().overwrite(me, idAt("/plan.txt"), "plan, edited on another device").ok());
        remember();

        // A full pass (the tray's sync-now) looks for moves and copies
        // before it brings the edit down.
        const PassRun run = pass(true);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(run.calls("file/copy") + run.calls("fileops/copy"), 0);
        checkSettled();
        QCOMPARE(get("/plan copy.txt"), QByteArray("plan, the first version"));
        QCOMPARE(serverContent("/plan copy.txt"), QByteArray("plan, the first version"));
        QCOMPARE(get("/plan.txt"), QByteArray("plan, edited on another device"));
        QCOMPARE(rowAt("/plan copy.txt").hash, sha1Hex("plan, the first version"));
    }
};

QTEST_GUILESS_MAIN(TestScenarioGuards)
#include "tst_scenarioguards.moc"
