#include "StandInFixture.h"

#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "platform/RegularFileReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <unistd.h>

using namespace engine;
using namespace localtree;

namespace {

// Content of the known report, 29 bytes long. Every mv and cp row hashes a file with exactly these
// bytes and must match it back to reportId.
const QByteArray reportText = "quarterly report, first draft";
const QByteArray photoText = "not really a photo";

// Counts the reads of every file reader, or fails them all.
std::atomic<int> fileReads{0};
// Installed as the RegularFileReader read function for each row. It passes the call straight on to
// ::read, so content is unchanged, while fileReads > 0 shows whether any file was hashed.
ssize_t countedRead(int fd, void* buf, size_t count)
{
    ++fileReads;
    return ::read(fd, buf, count);
}
// Counts the attempt before failing, so the "new file unreadable" row still reports hashed as
// true. The EIO with -1 is a POSIX read error.
ssize_t failedRead(int, void*, size_t)
{
    ++fileReads;
    errno = EIO;
    return -1;
}

// Every local rename is refused.
class NoRenames : public FileSystem {
public:
    // Installed through FileSystem::setInstance only in caseClash's "rename refused" row. Every
    // conflict rename then fails, and prepareLocal ends with ResultAccessError.
    MoveResult move(const QString&, const QString&) override { return MoveResult::Failed; }
};

} // namespace

class TestLocalMoves : public QObject, StandInAccount {
    Q_OBJECT

    QString reportId;
    // Set by seedKnownFiles for each test. photoId is checked only in the folder rename row, where
    // the photo must follow the report into /papers.
    QString photoId;

    // The files the move search may find again, synced down.
    void seedKnownFiles(EngineThread& engine)
    {
        const QString docs = drive().makePath(me, "/docs");
        // /other exists on the service, so moves and copies into it need no folder check. /fresh
        // is never made, which is why its row expects fileops/check_folder first.
        drive().makePath(me, "/other");
        reportId = drive().seedFile(me, docs, "report.txt", reportText);
        photoId = drive().seedFile(me, docs, "photo.jpg", photoText);
        // A zero-length known file. It sits beside the "empty file" row, which shows that a new
        // empty file is still neither read nor matched.
        drive().seedFile(me, docs, "empty.bin", QByteArray());
        // The server pass downloads all three files as synced rows. Clearing the requests
        // afterwards makes mutatingCalls() count only what the move search asks for.
        QVERIFY(serverPass(engine));
        service->clearRequests();
        QCOMPARE(readFile(syncRoot + "/docs/report.txt"), reportText);
    }
    // Gives an empty string for an unknown or deleted entry, so comparing it with an expected path
    // fails rather than matching a stale path.
    QString serverPath(const QString& id)
    {
        const auto e = drive().entry(me, id);
        return e && !e->deleted ? e->path : QString();
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startStandInAccount(); }
    void cleanup()
    {
        // Runs even when a QVERIFY returned early and skipped the reset after run(). Without it, a
        // failing reader or NoRenames would stay installed for the next row.
        RegularFileReader::setReadFunction(nullptr);
        FileSystem::setInstance(nullptr);
        stopService();
    }

    // Known content under a new name or in a new place becomes the server
    // operation that does the same, with no bytes uploaded; what cannot be
    // known content is never hashed.
    void moveDetection_data()
    {
        QTest::addColumn<QString>("op"); // mv, cp, mvdir, or write: a new file with content
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("faultPath");
        QTest::addColumn<int>("faultStatus");
        QTest::addColumn<bool>("unreadable");
        // The expected mutating calls in order, in the short form mutatingCalls() reports, e.g.
        // "file/move" for /disk/api/0/file/move.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("ok");
        // A nonzero code also requires result.path to be the new local path and result.flag to be
        // false.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reportAt"); // the report's row and server file afterwards
        // Whether any read went through the installed reader, i.e. whether the new file was
        // hashed.
        QTest::addColumn<bool>("hashed");

        const QString rename = "/disk/api/0/file/rename";
        const QString move = "/disk/api/0/file/move";
        const QString copy = "/disk/api/0/file/copy";
        const QStringList none;
        QTest::newRow("rename in place") << "mv" << "/docs/report.txt" << "/docs/summary.txt" << QByteArray() << ""
                                         << 0 << false << QStringList{"file/rename"} << true << 0
                                         << "/docs/summary.txt" << true;
        QTest::newRow("move") << "mv" << "/docs/report.txt" << "/other/report.txt" << QByteArray() << "" << 0 << false
                              << QStringList{"file/move"} << true << 0 << "/other/report.txt" << true;
        // The service lacks /fresh, so the folder is checked or made before the move.
        QTest::newRow("move into a folder the service lacks")
            << "mv" << "/docs/report.txt" << "/fresh/report.txt" << QByteArray() << "" << 0 << false
            << QStringList{"fileops/check_folder", "file/move"} << true << 0 << "/fresh/report.txt" << true;
        // A change of both folder and name takes two calls: first a move that keeps the old name,
        // then a rename.
        QTest::newRow("move and rename") << "mv" << "/docs/report.txt" << "/other/final.txt" << QByteArray() << ""
                                         << 0 << false << QStringList{"file/move", "file/rename"} << true << 0
                                         << "/other/final.txt" << true;
        // The move succeeded before the rename failed, so the report stays at /other/report.txt on
        // the service and in its row. The move is not undone.
        QTest::newRow("move and rename, rename refused")
            << "mv" << "/docs/report.txt" << "/other/final.txt" << QByteArray() << rename << 500 << false
            << QStringList{"file/move", "file/rename"} << false << 3 << "/other/report.txt" << true;
        QTest::newRow("move refused") << "mv" << "/docs/report.txt" << "/other/report.txt" << QByteArray() << move
                                      << 500 << false << QStringList{"file/move"} << false << 3 << "/docs/report.txt"
                                      << true;
        QTest::newRow("move, folder full (516)") << "mv" << "/docs/report.txt" << "/other/report.txt" << QByteArray()
                                                 << move << 516 << false << QStringList{"file/move"} << false << 7
                                                 << "/docs/report.txt" << true;
        // With the move failing, the rename is never tried, so only one call appears and the
        // report stays in /docs.
        QTest::newRow("move and rename, too deep (517)")
            << "mv" << "/docs/report.txt" << "/other/final.txt" << QByteArray() << move << 517 << false
            << QStringList{"file/move"} << false << 7 << "/docs/report.txt" << true;
        // A copy leaves the report where it was. The new copy gets its own checks after the run.
        QTest::newRow("copy") << "cp" << "/docs/report.txt" << "/other/copy.txt" << QByteArray() << "" << 0 << false
                              << QStringList{"file/copy"} << true << 0 << "/docs/report.txt" << true;
        QTest::newRow("copy over quota (507)") << "cp" << "/docs/report.txt" << "/other/copy.txt" << QByteArray()
                                               << copy << 507 << false << QStringList{"file/copy"} << false << 6
                                               << "/docs/report.txt" << true;
        QTest::newRow("copy, folder full (516)") << "cp" << "/docs/report.txt" << "/other/copy.txt" << QByteArray()
                                                 << copy << 516 << false << QStringList{"file/copy"} << false << 7
                                                 << "/docs/report.txt" << true;
        // Its folder went with it: the files move rather than being copied.
        QTest::newRow("folder renamed") << "mvdir" << "/docs" << "/papers" << QByteArray() << "" << 0 << false
                                        << QStringList{"fileops/check_folder", "file/move", "file/move"} << true << 0
                                        << "/papers/report.txt" << true;
        QTest::newRow("empty file") << "write" << "" << "/other/blank.bin" << QByteArray() << "" << 0 << false << none
                                    << true << 0 << "/docs/report.txt" << false;
        // "odd size" is 8 bytes. The known sizes are 29, 18 and 0, so size alone rules out every
        // known file and nothing is read.
        QTest::newRow("size no synced file has") << "write" << "" << "/other/odd.txt" << QByteArray("odd size")
                                                 << "" << 0 << false << none << true << 0 << "/docs/report.txt"
                                                 << false;
        // Same length as reportText (29 bytes), so the size matches and the file is hashed. The
        // hash differs, so no call is made.
        QTest::newRow("same size, other content")
            << "write" << "" << "/other/twin.txt" << QByteArray(reportText.size(), 'z') << "" << 0 << false << none
            << true << 0 << "/docs/report.txt" << true;
        // Left out for the local pass to tell: the walk goes on past it.
        QTest::newRow("new file unreadable") << "cp" << "/docs/report.txt" << "/other/copy.txt" << QByteArray() << ""
                                             << 0 << true << none << true << 0 << "/docs/report.txt" << true;
    }
    void moveDetection()
    {
        QFETCH(QString, op);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QByteArray, content);
        QFETCH(QString, faultPath);
        QFETCH(int, faultStatus);
        QFETCH(bool, unreadable);
        QFETCH(QStringList, calls);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, reportAt);
        QFETCH(bool, hashed);

        EngineThread engine;
        seedKnownFiles(engine);
        QVERIFY(!reportId.isEmpty());
        // Makes the destination's parent on disk first, e.g. /other or /fresh. For mvdir the
        // parent is the sync root itself, which already exists.
        QVERIFY(QDir().mkpath(QFileInfo(syncRoot + to).path()));
        if (op == "mv" || op == "mvdir")
            QVERIFY(QDir().rename(syncRoot + from, syncRoot + to));
        else if (op == "cp")
            QVERIFY(QFile::copy(syncRoot + from, syncRoot + to));
        else
            QVERIFY(writeFile(syncRoot + to, content));
        if (!faultPath.isEmpty()) {
            ServiceFault fault;
            fault.path = faultPath;
            fault.status = faultStatus;
            fault.times = 0;
            service->addFault(fault);
        }
        // Zeroed just before the reader is installed, so reads made while seeding are never
        // counted.
        fileReads = 0;
        RegularFileReader::setReadFunction(unreadable ? failedRead : countedRead);

        // The search runs from the root "/", over the whole sync folder. The reader is restored
        // right after, so later steps in the test do not go through it.
        const bool result = run(engine, [](SyncManager* m) { return m->syncLocalFileMoveOrRename("/"); });
        RegularFileReader::setReadFunction(nullptr);

        QCOMPARE(result, ok);
        QCOMPARE(engine.manager->result.code, code);
        // On failure the result names the new local path, not the old one, e.g. syncRoot +
        // "/other/report.txt".
        if (code != 0) {
            QCOMPARE(engine.manager->result.path, syncRoot + to);
            QVERIFY(!engine.manager->result.flag);
        }
        QCOMPARE(mutatingCalls(), calls);
        // Holds for every row, failures included: a moved or copied file is never sent up as
        // bytes.
        QCOMPARE(CloudService::uploadBytes(service->requests()), 0);
        QCOMPARE(fileReads > 0, hashed);

        // The report's row and its server file agree on where it is; its id
        // never changes.
        QCOMPARE(row(reportId, false).fullPath, reportAt);
        // The row and the service must agree. For a refused move both must still read
        // /docs/report.txt.
        QCOMPARE(serverPath(reportId), reportAt);
        // Only for a copy that succeeded and could be read. In the unreadable row, the copy is
        // left for the local pass and gets no row here.
        if (op == "cp" && ok && !unreadable) {
            const SyncItem copied = rowAt(to, false);
            QVERIFY(!copied.id.isEmpty());
            // The copy gets a fresh id of its own, distinct from reportId, with the report's hash,
            // size and content and a synced status.
            QVERIFY(copied.id != reportId);
            QCOMPARE(copied.hash, sha1Hex(reportText));
            QCOMPARE(copied.size, qint64(reportText.size()));
            QCOMPARE(copied.status, int(StatusSynced));
            QCOMPARE(drive().content(copied.id), reportText);
            QCOMPARE(serverPath(copied.id), to);
        }
        // The second file/move in the folder row's calls is the photo's. Both files moved, rather
        // than being copied.
        if (op == "mvdir")
            QCOMPARE(serverPath(photoId), QString("/papers/photo.jpg"));
        // Nothing local was touched.
        QCOMPARE(readFile(syncRoot + (op == "mvdir" ? to + "/report.txt" : to)),
                 op == "write" ? content : reportText);
    }

    // A copy refused for quota ends the search at the next file, before any
    // further call.
    void quotaEndsTheSearch()
    {
        EngineThread engine;
        seedKnownFiles(engine);
        // Three identical copies of the report. Each, on its own, would become a file/copy call.
        for (const char* name : {"/other/one.txt", "/other/two.txt", "/other/three.txt"})
            QVERIFY(QFile::copy(syncRoot + "/docs/report.txt", syncRoot + name));
        ServiceFault full;
        full.path = "/disk/api/0/file/copy";
        full.status = 507;
        full.times = 0;
        // Every copy call is answered with 507.
        service->addFault(full);

        QVERIFY(!run(engine, [](SyncManager* m) { return m->syncLocalFileMoveOrRename("/"); }));
        QCOMPARE(engine.manager->result.code, int(ResultQuotaExceeded));
        // Only one copy call was made: after the first refusal the search stops without trying the
        // other two.
        QCOMPARE(mutatingCalls(), QStringList{"file/copy"});
        QVERIFY(capture->contains("lfmv: quota is over"));
        QCOMPARE(serverPath(reportId), QString("/docs/report.txt"));
        // The local copies stay, listed in sorted order.
        QCOMPARE(localNames(syncRoot + "/other"), (QStringList{"one.txt", "three.txt", "two.txt"}));
    }

    // Names equal but for letter case cannot both be synced: all but one
    // get conflict names; the database's spelling keeps its name. Nothing
    // is lost and nothing is asked of the service.
    void caseClash_data()
    {
        QTest::addColumn<QString>("folder");
        // A trailing "/" makes a folder holding inner.txt. Its content is still the entry's name.
        QTest::addColumn<QStringList>("names"); // a trailing "/" makes a folder
        // When set, this spelling must survive unchanged. It is the spelling held by a database
        // row.
        QTest::addColumn<QString>("kept");      // empty: any one of them
        QTest::addColumn<int>("conflicts");
        // Conflict names are counted by the text "(" + who + "-". The root rows use "Desk PC", the
        // shared folder /S uses "tester".
        QTest::addColumn<QString>("who");
        QTest::addColumn<bool>("renamesFail");
        QTest::addColumn<bool>("ok");
        // Row f1 holds /Report.doc, so Report.doc keeps its name and report.doc gets the one
        // conflict name.
        QTest::newRow("the row decides") << "/" << QStringList{"report.doc", "Report.doc"} << "Report.doc" << 1
                                         << "Desk PC" << false << true;
        QTest::newRow("no row: one keeps") << "/" << QStringList{"notes.txt", "NOTES.txt"} << "" << 1 << "Desk PC"
                                           << false << true;
        // With three spellings, two get conflict names and the database's Report.doc stays.
        QTest::newRow("group of three") << "/" << QStringList{"report.doc", "REPORT.DOC", "Report.doc"}
                                        << "Report.doc" << 2 << "Desk PC" << false << true;
        QTest::newRow("folders") << "/" << QStringList{"Docs/", "docs/"} << "" << 1 << "Desk PC" << false << true;
        // Row f2 holds /S/Plan.txt, so Plan.txt stays, and the other name carries "tester" instead
        // of "Desk PC".
        QTest::newRow("inside a shared folder") << "/S" << QStringList{"plan.txt", "Plan.txt"} << "Plan.txt" << 1
                                                << "tester" << false << true;
        // Every rename is refused, so no conflict name is made and the pass fails.
        QTest::newRow("rename refused") << "/" << QStringList{"report.doc", "Report.doc"} << "" << 0 << "Desk PC"
                                        << true << false;
    }
    void caseClash()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, names);
        QFETCH(QString, kept);
        QFETCH(int, conflicts);
        QFETCH(QString, who);
        QFETCH(bool, renamesFail);
        QFETCH(bool, ok);
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(diskId(), folderItem(root(), "", "/")));
        QVERIFY(db->saveItem(diskId(), folderItem("fS", root(), "/S", 1)));
        QVERIFY(db->saveItem(diskId(), fileItem("f1", root(), "/Report.doc")));
        QVERIFY(db->saveItem(diskId(), fileItem("f2", "fS", "/S/Plan.txt")));
        const QString local = joinPath(syncRoot, folder);
        QStringList contents;
        for (const QString& name : names) {
            // Each entry's content is its own name, so every one can be found
            // again under whatever name it ends with.
            const QString path = local + "/" + (name.endsWith('/') ? name + "inner.txt" : name);
            QVERIFY(writeFile(path, name.toUtf8()));
            contents << name;
        }
        // Sorted so the contents read back can be compared regardless of which name each ended
        // under.
        contents.sort();

        EngineThread engine;
        NoRenames noRenames;
        if (renamesFail)
            FileSystem::setInstance(&noRenames);
        // prepareLocal("/") renames clashing local entries before any sync.
        const bool result = run(engine, [](SyncManager* m) { return m->prepareLocal("/"); });
        FileSystem::setInstance(nullptr);

        QCOMPARE(result, ok);
        QCOMPARE(engine.manager->result.code, ok ? 0 : int(ResultAccessError));
        // The shared folder state is not left set after the pass, even in the row that works
        // inside /S.
        QVERIFY(!engine.manager->passState().inSharedFolder);
        QVERIFY(service->requests().isEmpty());
        const QStringList after = localNames(local);
        // The count of entries is unchanged: no entry was merged, dropped or made.
        QCOMPARE(after.size(), names.size());
        QStringList found;
        int conflictNames = 0;
        for (const QString& name : after) {
            const QFileInfo info(local + "/" + name);
            // A folder's content is read from its inner.txt, a file's from itself. Each must still
            // hold its original name.
            found << QString::fromUtf8(readFile(info.isDir() ? info.filePath() + "/inner.txt" : info.filePath()));
            if (name.contains("(" + who + "-"))
                ++conflictNames;
        }
        found.sort();
        QCOMPARE(found, contents);
        QCOMPARE(conflictNames, conflicts);
        if (!kept.isEmpty() && ok) {
            // chopped(1) drops a folder's trailing "/" before matching the listing. The names
            // found are printed when it fails.
            QVERIFY2(after.contains(kept.chopped(kept.endsWith('/') ? 1 : 0)), qPrintable(after.join(", ")));
            QCOMPARE(readFile(local + "/" + kept), kept.toUtf8());
        }
        if (!ok) {
            // section('/', 0, -2) drops the last path part. The failing rename's path must lie
            // directly inside the clashing folder.
            QCOMPARE(engine.manager->result.path.section('/', 0, -2), local);
            QVERIFY(capture->mentions("prepare local failed: rename"));
        }
    }
};

QTEST_GUILESS_MAIN(TestLocalMoves)
#include "tst_localmoves.moc"
