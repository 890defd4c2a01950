/*
 * Tests the SyncManager decisions made on a local tree before the service's change lands: what
 * resolveConflict does with whatever stands at a path, which symbolic links checkSymbolicLink lets
 * a walk follow, how makeConflictName builds a copy's name, and what deleteLocalFolder removes
 * when the service deleted a folder. Each row gets its own root folder and database from init(),
 * and helpers write files whose rows match disk in name, size, time and hash. The tests that need
 * a failed removal install NoRemoveFileSystem as the file system and reset it to nullptr before
 * they compare results.
 */
#include "EngineFixture.h"

#include "platform/FileSystem.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace engine;
using namespace localtree;

namespace {

// Removing files fails for names containing the marked text.
class NoRemoveFileSystem : public FileSystem {
public:
    // Matches by substring anywhere in the path, so "/D/locked.txt" and "/locked.txt" both fail,
    // while every other path goes to the default removal.
    bool removeFile(const QString& path) override
    {
        // The check comes first, so a refused path is never handed to the real removal and stays
        // on disk.
        return !path.contains(QLatin1String("locked")) && FileSystem::removeFile(path);
    }
};

} // namespace

// What a local tree holds before a conflict or a local folder deletion is
// decided: files with rows that match, or not, what lies on disk.
class TestConflicts : public QObject, ObservedEngineTest {
    Q_OBJECT
    QString root;

    // A synced file: on disk with its row matching size, time and hash.
    SyncItem syncedFile(const QString& id, const QString& parentId, const QString& path, const QByteArray& data)
    {
        writeFile(root + path, data);
        // The row is built after the write so that its time is the file's own modification time;
        // its size is data.size(), its hash is the SHA-1 of data and its name is the last path
        // section.
        SyncItem item(path.section('/', -1), false, sha1Hex(data), id, parentId, data.size(), 0, QString(),
                      StatusSynced, QFileInfo(root + path).lastModified(), "r1", path);
        LocalDatabase::instance()->saveItem(disk, item);
        return item;
    }
    void syncedFolder(const QString& id, const QString& parentId, const QString& path)
    {
        QDir().mkpath(root + path);
        LocalDatabase::instance()->saveItem(disk, folderItem(id, parentId, path));
    }
    // True when the database finds a row with this id of this kind (file or folder).
    bool hasRow(const QString& id, bool isDir)
    {
        SyncItem row;
        return LocalDatabase::instance()->getItemById(disk, id, isDir, row);
    }
    void prepare(SyncManager& m)
    {
        m.diskId = disk;
        m.rootPath = root;
        // The device name goes into conflict copy names, which is why resolveConflict counts
        // copies by "(Desk PC-".
        m.deviceName = "Desk PC";
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init()
    {
        // A counter shared by every row gives each row a folder of its own (c1, c2, ...), so no
        // row sees another's files.
        static int counter = 0;
        root = testTempDir() + QStringLiteral("/c%1").arg(++counter);
        QVERIFY(QDir().mkpath(root));
        freshDatabase(root);
    }

    // What stands at a path the service's item must take.
    void resolveConflict_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("pathFree");    // nothing left at the path
        QTest::addColumn<int>("copies");       // conflict copies beside it
        QTest::addColumn<bool>("rowKept");     // the row of what stood there
        // Only what provably matches its row ("same file", "same folder") goes with its row.
        // Anything without a row, or edited, is moved aside as one copy and its row stays.
        QTest::newRow("nothing there") << "none" << true << true << 0 << true;
        QTest::newRow("file without row") << "unknown file" << true << true << 1 << true;
        QTest::newRow("file as synced") << "same file" << true << true << 0 << false;
        // "SYNCED" has the 6 bytes of "synced" but another hash, so a size match alone must not
        // pass it as synced.
        QTest::newRow("file edited, same size") << "edited same size" << true << true << 1 << true;
        QTest::newRow("file edited, other size") << "edited other size" << true << true << 1 << true;
        QTest::newRow("folder as synced") << "same folder" << true << true << 0 << false;
        QTest::newRow("folder with an edited file") << "edited folder" << true << true << 1 << true;
        QTest::newRow("folder without row") << "unknown folder" << true << true << 1 << true;
        // The removal is refused, so the call fails, the file stays at its path, no copy is made
        // and the row survives.
        QTest::newRow("synced file not removable") << "locked file" << false << false << 0 << true;
    }
    void resolveConflict()
    {
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(bool, pathFree);
        QFETCH(int, copies);
        QFETCH(bool, rowKept);
        NoRemoveFileSystem fs;
        FileSystem::setInstance(&fs);
        // File cases use /x.txt with id x; the folder cases below switch to /D with id D1.
        QString path = "/x.txt";
        QString id = "x";
        bool isDir = false;
        if (setup == "unknown file") {
            QVERIFY(writeFile(root + path, "mine"));
        } else if (setup == "same file") {
            syncedFile(id, "ROOT", path, "synced");
        } else if (setup == "edited same size") {
            syncedFile(id, "ROOT", path, "synced");
            QVERIFY(writeFile(root + path, "SYNCED"));
        } else if (setup == "edited other size") {
            syncedFile(id, "ROOT", path, "synced");
            QVERIFY(writeFile(root + path, "synced and more"));
        } else if (setup == "locked file") {
            path = "/locked.txt";
            syncedFile(id, "ROOT", path, "synced");
        } else if (setup.endsWith("folder")) {
            path = "/D";
            id = "D1";
            isDir = true;
            if (setup == "unknown folder") {
                // The folder exists on disk only through its file and has no row of its own.
                QVERIFY(writeFile(root + "/D/a.txt", "a"));
            } else {
                syncedFolder(id, "ROOT", path);
                syncedFile("a", id, "/D/a.txt", "a");
                if (setup == "edited folder")
                    QVERIFY(writeFile(root + "/D/a.txt", "edited"));
            }
        }

        SyncManager m;
        prepare(m);
        QString hash;
        const bool result = m.resolveConflict(path, hash);
        FileSystem::setInstance(nullptr);
        QCOMPARE(result, ok);
        QCOMPARE(!QFileInfo::exists(root + path), pathFree);
        // Conflict copies are found by the device name from prepare() followed by "-", in the
        // names listed under the root.
        QCOMPARE(localNames(root).filter("(Desk PC-").size(), copies);
        // Only setups that saved a row are checked; the others never had one to keep.
        if (setup != "none" && setup != "unknown file" && setup != "unknown folder")
            QCOMPARE(hasRow(id, isDir), rowKept);
        // A success leaves code 0; the refused removal reports an access error.
        QCOMPARE(m.result.code, ok ? 0 : int(ResultAccessError));
    }

    // Which links a walk may follow: one level of folder links to plain
    // folders, file links to plain files, nothing that loops or dangles.
    void symbolicLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target"); // relative to the root
        QTest::addColumn<bool>("insideLink");
        QTest::addColumn<bool>("skipped");
        QTest::addColumn<QString>("reason");
        QTest::newRow("plain file") << "" << "" << false << false << "";
        QTest::newRow("folder link to a sibling") << "/w/toDocs" << "/docs" << false << false << "";
        // The same link as the row above, but the step is marked as already inside a link, so the
        // depth rule skips it.
        QTest::newRow("folder link below a link") << "/w/toDocs" << "/docs" << true << true << "(depth)";
        // A link to its own parent folder would make the walk loop.
        QTest::newRow("folder link to its parent") << "/w/up" << "/w" << false << true << "(recur)";
        // The target is itself a link, not a plain folder.
        QTest::newRow("folder link to a link") << "/w/toLink" << "/w/toDocs" << false << true << "(target dir)";
        QTest::newRow("file link to a file") << "/w/f" << "/docs/a.txt" << false << false << "";
        // The target file is never created, so the link dangles.
        QTest::newRow("file link to nothing") << "/w/gone" << "/docs/none.txt" << false << true << "(target file)";
    }
    void symbolicLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(bool, insideLink);
        QFETCH(bool, skipped);
        QFETCH(QString, reason);
        QVERIFY(writeFile(root + "/docs/a.txt", "a"));
        QVERIFY(QDir().mkpath(root + "/w"));
        QVERIFY(QFile::link(root + "/docs", root + "/w/toDocs"));
        QString path = root + "/docs/a.txt";
        if (!link.isEmpty() && link != "/w/toDocs") {
            QVERIFY(QFile::link(root + target, root + link));
            path = root + link;
        } else if (!link.isEmpty()) {
            path = root + link;
        }
        SyncManager m;
        prepare(m);
        SyncManager::StepSetup setup;
        setup.insideSymbolicLink = insideLink;
        // Starting the step with this setup is what tells the check whether the walk is already
        // below a link.
        m.startStep(setup);
        // Clearing the capture leaves only this check's messages to search for the reason.
        capture->clear();
        QCOMPARE(m.checkSymbolicLink(DiskEntry(path)), skipped);
        if (!reason.isEmpty())
            QVERIFY(capture->mentions("invalid symbolic link" + reason));
    }

    // The conflict name: the base (a folder's whole name), who and when,
    // and a file's suffix.
    void conflictName()
    {
        QVERIFY(writeFile(root + "/report.final.docx", "x"));
        QVERIFY(writeFile(root + "/notes", "x"));
        QVERIFY(QDir().mkpath(root + "/a.b"));
        SyncManager m;
        prepare(m);
        // The colon must not reach a file name; the expected names show it turned into "_".
        m.deviceName = "My:PC";
        const QRegularExpression when(QStringLiteral("\\d{4}년 \\d{1,2}월 \\d{1,2}일 \\d{1,2}시 \\d{1,2}분 \\d{1,2}초"));
        const QString file = m.makeConflictName(DiskEntry(root + "/report.final.docx"));
        // Only the last suffix is split off: base "report.final", then "(My_PC-<time>)", then
        // ".docx".
        QVERIFY2(QRegularExpression("^report\\.final\\(My_PC-" + when.pattern() + "\\)\\.docx$").match(file).hasMatch(),
                 qPrintable(file));
        // A name without a suffix ends right after the parenthesis, whose last unit is the
        // seconds.
        QVERIFY(m.makeConflictName(DiskEntry(root + "/notes")).endsWith(QStringLiteral("초)")));
        // A folder keeps its whole name "a.b" as the base, dot included.
        QVERIFY(m.makeConflictName(DiskEntry(root + "/a.b")).startsWith("a.b(My_PC-"));
        SyncManager::StepSetup shared;
        shared.inSharedFolder = true;
        m.startStep(shared);
        // Inside a shared folder the user id takes the device name's place.
        QVERIFY(m.makeConflictName(DiskEntry(root + "/notes")).startsWith("notes(" + userId + "-"));
    }

    // A server deletion reaching a local folder removes only what is
    // provably the synced content.
    void deleteLocalFolder_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QStringList>("left"); // what stays in the folder
        QTest::addColumn<int>("filesDeleted");
        QTest::addColumn<int>("foldersDeleted");
        // Three synced files (a, b, c) and both folders (sub, then D) are deleted.
        QTest::newRow("all synced") << "" << true << false << QStringList() << 3 << 2;
        // Thumbs.db does not hold the folder back; it goes with the rest.
        QTest::newRow("thumbnail cache only extra") << "thumbs" << true << false << QStringList() << 3 << 2;
        // a.txt keeps D; b and c are deleted, and so is sub, which holds only synced content.
        QTest::newRow("one file edited") << "edit" << true << true << QStringList{"a.txt"} << 2 << 1;
        QTest::newRow("same size, other time") << "touch" << true << true << QStringList{"a.txt"} << 2 << 1;
        // new.txt has no row, so D stays; all three synced files and sub are deleted.
        QTest::newRow("file not in the database") << "extra" << true << true << QStringList{"new.txt"} << 3 << 1;
        QTest::newRow("upload pending") << "pending" << true << true << QStringList{"a.txt"} << 2 << 1;
        // The edited c.txt keeps sub, so D stays too; only a and b are deleted.
        QTest::newRow("edit in a sub-folder") << "deep edit" << true << true << QStringList{"sub"} << 2 << 0;
        // The refused removal fails the call without marking the folder kept; b, c and sub still
        // go.
        QTest::newRow("file not removable") << "locked" << false << false << QStringList{"locked.txt"} << 2 << 1;
    }
    void deleteLocalFolder()
    {
        QFETCH(QString, change);
        QFETCH(bool, ok);
        QFETCH(bool, kept);
        QFETCH(QStringList, left);
        QFETCH(int, filesDeleted);
        QFETCH(int, foldersDeleted);
        NoRemoveFileSystem fs;
        FileSystem::setInstance(&fs);
        syncedFolder("D1", "ROOT", "/D");
        syncedFolder("S1", "D1", "/D/sub");
        // In the locked row the first file is named so that NoRemoveFileSystem refuses it.
        SyncItem a = syncedFile("a", "D1", change == "locked" ? "/D/locked.txt" : "/D/a.txt", "aaaa");
        syncedFile("b", "D1", "/D/b.txt", "bbbb");
        syncedFile("c", "S1", "/D/sub/c.txt", "cccc");
        if (change == "thumbs")
            QVERIFY(writeFile(root + "/D/Thumbs.db", "cache"));
        else if (change == "edit")
            QVERIFY(writeFile(root + "/D/a.txt", "changed"));
        else if (change == "touch") {
            QFile f(root + "/D/a.txt");
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Same bytes, but the time moves three days back, so the file no longer matches its
            // row.
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
        } else if (change == "extra")
            QVERIFY(writeFile(root + "/D/new.txt", "new"));
        else if (change == "pending") {
            // The disk is unchanged; only the row's status now says an upload is pending.
            a.status = StatusUploadPending;
            LocalDatabase::instance()->saveItem(disk, a);
        } else if (change == "deep edit")
            QVERIFY(writeFile(root + "/D/sub/c.txt", "other"));

        SyncManager m;
        prepare(m);
        bool keptFlag = false;
        const bool result = m.deleteLocalFolder(folderItem("D1", "ROOT", "/D"), &keptFlag);
        FileSystem::setInstance(nullptr);
        QCOMPARE(result, ok);
        QCOMPARE(keptFlag, kept);
        QCOMPARE(localNames(root + "/D"), left);
        // D survives exactly when something is left in it.
        QCOMPARE(QFileInfo::exists(root + "/D"), !left.isEmpty());
        QCOMPARE(m.result.lists[SyncResult::FilesDeleted].count, filesDeleted);
        QCOMPARE(m.result.lists[SyncResult::FoldersDeleted].count, foldersDeleted);
        QCOMPARE(m.result.code, 0);
    }

    // Children that cannot be read leave the folder untouched and say why.
    void deleteLocalFolderUnreadableRows()
    {
        syncedFolder("D1", "ROOT", "/D");
        syncedFile("a", "D1", "/D/a.txt", "aaaa");
        // Any executed statement whose SQL contains "PFOLDERID=?" fails, which is how the
        // children's rows become unreadable.
        LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.contains("PFOLDERID=?");
        });
        SyncManager m;
        prepare(m);
        bool kept = false;
        const bool ok = m.deleteLocalFolder(folderItem("D1", "ROOT", "/D"), &kept);
        // The hook is cleared before the checks, so a failed check leaves no failing statements
        // for later tests.
        LocalDatabase::setFailHook({});
        QVERIFY(!ok);
        QCOMPARE(m.result.code, int(ResultDatabaseError));
        // The error names the folder whose children could not be read.
        QCOMPARE(m.result.path, root + "/D");
        QCOMPARE(localNames(root + "/D"), QStringList{"a.txt"});
    }
};

QTEST_GUILESS_MAIN(TestConflicts)
#include "tst_conflicts.moc"
