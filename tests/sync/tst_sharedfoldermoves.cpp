#include "StandInFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace engine;
using namespace localtree;

namespace {

// A folder copied with everything in it, hidden files included.
bool copyTree(const QString& from, const QString& to)
{
    // The target is created first, so an empty source folder still copies; any failure stops the
    // whole copy and returns false.
    if (!QDir().mkpath(to))
        return false;
    // `QDir::Hidden` is needed so dot files such as `.nbinfo` are copied, and `NoDotAndDotDot`
    // keeps the recursion from looping into the folder itself or its parent.
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        const QString target = to + "/" + entry.fileName();
        // Folders recurse into a same-named target and files are copied one by one; the first
        // failure of either ends the copy.
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

} // namespace

class TestSharedFolderMoves : public QObject, StandInAccount {
    Q_OBJECT

    // Server ids of the seeded tree.
    QHash<QString, QString> ids;

    // Shares of both kinds beside ordinary folders, synced down.
    void seedShares(EngineThread& engine)
    {
        ids["Own"] = drive().seedFolder(me, root(), "Own");
        ids["own.txt"] = drive().seedFile(me, ids["Own"], "own.txt", "mine");
        QVERIFY(drive().share(me, ids["Own"]).ok());
        // Plain stays ordinary while its child Nested is shared, so one share sits below an
        // unshared parent.
        ids["Plain"] = drive().seedFolder(me, root(), "Plain");
        ids["Nested"] = drive().seedFolder(me, ids["Plain"], "Nested");
        ids["nested.txt"] = drive().seedFile(me, ids["Nested"], "nested.txt", "nested");
        QVERIFY(drive().share(me, ids["Nested"]).ok());
        // Team is a share that holds a subfolder, so rows can move a share into a shared folder or
        // one level below it.
        ids["Team"] = drive().seedFolder(me, root(), "Team");
        drive().seedFolder(me, ids["Team"], "sub");
        QVERIFY(drive().share(me, ids["Team"]).ok());
        // Private is never shared; the check at the end of this method requires that it has no
        // marker.
        ids["Private"] = drive().seedFolder(me, root(), "Private");
        drive().seedFile(me, ids["Private"], "private.txt", "private");
        // Joined is created in the friend account's own root and shared there, then joined into
        // mine, which makes it the only share of the joined kind.
        ids["Joined"] = drive().seedFolder(friendAccount, drive().account(friendAccount).rootId, "Joined");
        ids["theirs.txt"] = drive().seedFile(friendAccount, ids["Joined"], "theirs.txt", "theirs");
        QVERIFY(drive().share(friendAccount, ids["Joined"]).ok());
        QVERIFY(drive().join(me, ids["Joined"], root()).ok());
        // Requests are cleared after the first sync, so the tests count only the calls that their
        // own changes cause.
        QVERIFY(serverPass(engine));
        service->clearRequests();
        // Every share gets a marker holding exactly its server id; `section('/', -1)` takes the
        // last name, e.g. "Plain/Nested" gives "Nested", to find that id.
        for (const char* share : {"Own", "Team", "Joined", "Plain/Nested"})
            QCOMPARE(readFile(syncRoot + "/" + share + "/.nbinfo"), ids[QString(share).section('/', -1)].toUtf8());
        QVERIFY(!QFileInfo::exists(syncRoot + "/Private/.nbinfo"));
    }
    // Serves both as a before/after snapshot and as a readable dump when a check fails.
    QStringList folderRows() { return sqlRows(dbFile, "SELECT FOLDERID, FULLPATH, SHAREYN FROM FOLDER ORDER BY 1"); }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init()
    {
        // One test object runs every row, so the ids of an earlier row must not leak into the next
        // one.
        ids.clear();
        startStandInAccount();
    }
    void cleanup() { stopService(); }

    // A shared folder renamed or moved here is renamed or moved on the
    // service, leaving or dropping its share first where the move asks for
    // it; the rows follow it, with the new id the service gave it.
    void sharedFolderMoves_data()
    {
        QTest::addColumn<QStringList>("renames"); // "from>to", done in order
        // Key into `ids` for the folder whose id and row are checked.
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("child");
        // An empty path means no fault; otherwise the full API path that fails with `faultStatus`.
        QTest::addColumn<QString>("faultPath");
        QTest::addColumn<int>("faultStatus");
        // Mutating endpoints expected, in order.
        QTest::addColumn<QStringList>("calls");
        // 0 for success; in these rows statuses 516 and 517 give 7 and status 500 gives 3.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("rowPath");
        QTest::addColumn<int>("shareType");
        // True where the folder must end up under an id different from its seeded one.
        QTest::addColumn<bool>("newId");
        QTest::addColumn<bool>("marker"); // at the folder's new place

        const QString api = "/disk/api/0/";
        QTest::newRow("own share renamed") << QStringList{"/Own>/Own2"} << "Own" << "own.txt" << "" << 0
                                           << QStringList{"folder/rename"} << 0 << "/Own2" << 1 << false << true;
        // A change in letter case alone sends nothing, and the row keeps "/Own".
        QTest::newRow("letter case only") << QStringList{"/Own>/own"} << "Own" << "own.txt" << "" << 0
                                          << QStringList{} << 0 << "/Own" << 1 << false << true;
        // The parent's case change sends no call of its own, yet the row path takes the new case
        // "/plain".
        QTest::newRow("parent renamed in letter case")
            << QStringList{"/Plain>/plain", "/plain/Nested>/plain/Nest2"} << "Nested" << "nested.txt" << "" << 0
            << QStringList{"folder/rename"} << 0 << "/plain/Nest2" << 1 << false << true;
        // A joined share is withdrawn before it moves, so it comes back with a new id, share type
        // 0 and no marker.
        QTest::newRow("joined share moved") << QStringList{"/Joined>/Plain/Joined"} << "Joined" << "theirs.txt" << ""
                                            << 0 << QStringList{"withdraw", "folder/move"} << 0 << "/Plain/Joined"
                                            << 0 << true << false;
        QTest::newRow("joined share moved and renamed")
            << QStringList{"/Joined>/Plain/Ours"} << "Joined" << "theirs.txt" << "" << 0
            << QStringList{"withdraw", "folder/move", "folder/rename"} << 0 << "/Plain/Ours" << 0 << true << false;
        // An own share moved into a shared folder is dropped before the move and ends up unshared
        // with no marker.
        QTest::newRow("own share into a shared folder")
            << QStringList{"/Own>/Team/Own"} << "Own" << "own.txt" << "" << 0 << QStringList{"drop", "folder/move"}
            << 0 << "/Team/Own" << 0 << false << false;
        QTest::newRow("own share into a folder inside a shared one")
            << QStringList{"/Own>/Team/sub/Own"} << "Own" << "own.txt" << "" << 0
            << QStringList{"drop", "folder/move"} << 0 << "/Team/sub/Own" << 0 << false << false;
        QTest::newRow("own share into an ordinary folder")
            << QStringList{"/Own>/Plain/Own"} << "Own" << "own.txt" << "" << 0 << QStringList{"folder/move"} << 0
            << "/Plain/Own" << 1 << false << true;
        // Fresh exists only on disk, so the folder is checked on the service before the move.
        QTest::newRow("own share into a folder the service lacks")
            << QStringList{"/Own>/Fresh/Own"} << "Own" << "own.txt" << "" << 0
            << QStringList{"fileops/check_folder", "folder/move"} << 0 << "/Fresh/Own" << 1 << false << true;
        // The withdraw has already succeeded when the move fails, so the row keeps "/Joined" but
        // has a new id and type 0.
        QTest::newRow("joined share, move refused (516)")
            << QStringList{"/Joined>/Plain/Joined"} << "Joined" << "theirs.txt" << api + "folder/move" << 516
            << QStringList{"withdraw", "folder/move"} << 7 << "/Joined" << 0 << true << false;
        QTest::newRow("own share, move too deep (517)")
            << QStringList{"/Own>/Plain/Own"} << "Own" << "own.txt" << api + "folder/move" << 517
            << QStringList{"folder/move"} << 7 << "/Own" << 1 << false << true;
        QTest::newRow("own share, move fails") << QStringList{"/Own>/Plain/Own"} << "Own" << "own.txt"
                                               << api + "folder/move" << 500 << QStringList{"folder/move"} << 3
                                               << "/Own" << 1 << false << true;
        QTest::newRow("rename refused") << QStringList{"/Own>/Own2"} << "Own" << "own.txt" << api + "folder/rename"
                                        << 500 << QStringList{"folder/rename"} << 3 << "/Own" << 1 << false << true;
        QTest::newRow("moved, rename refused")
            << QStringList{"/Own>/Plain/Own2"} << "Own" << "own.txt" << api + "folder/rename" << 500
            << QStringList{"folder/move", "folder/rename"} << 3 << "/Plain/Own" << 1 << false << true;
        // The failed withdraw leaves the folder in place with share type 2 and its marker.
        QTest::newRow("withdraw refused") << QStringList{"/Joined>/Plain/Joined"} << "Joined" << "theirs.txt"
                                          << api + "withdraw" << 500 << QStringList{"withdraw"} << 3 << "/Joined"
                                          << 2 << false << true;
        QTest::newRow("drop refused") << QStringList{"/Own>/Team/Own"} << "Own" << "own.txt" << api + "drop" << 500
                                      << QStringList{"drop"} << 3 << "/Own" << 1 << false << true;
    }
    void sharedFolderMoves()
    {
        QFETCH(QStringList, renames);
        QFETCH(QString, share);
        QFETCH(QString, child);
        QFETCH(QString, faultPath);
        QFETCH(int, faultStatus);
        QFETCH(QStringList, calls);
        QFETCH(int, code);
        QFETCH(QString, rowPath);
        QFETCH(int, shareType);
        QFETCH(bool, newId);
        QFETCH(bool, marker);

        EngineThread engine;
        seedShares(engine);
        // After the loop this holds the final destination, which is used for the result path and
        // the disk checks.
        QString now;
        for (const QString& rename : renames) {
            now = rename.section('>', 1);
            // The parent is created first so that moves into a folder that does not exist yet,
            // such as Fresh, can succeed.
            QVERIFY(QDir().mkpath(QFileInfo(syncRoot + now).path()));
            QVERIFY(QDir().rename(syncRoot + rename.section('>', 0, 0), syncRoot + now));
        }
        if (!faultPath.isEmpty()) {
            // The fault is matched by API path, so only the named endpoint fails.
            ServiceFault fault;
            fault.path = faultPath;
            fault.status = faultStatus;
            service->addFault(fault);
        }
        // Captured before the sync, since a successful move of a joined share replaces the id.
        const QString oldId = ids[share];

        const bool ok = run(engine, [](SyncManager* m) { return m->syncSharedFolder(); });
        QCOMPARE(ok, code == 0);
        QCOMPARE(engine.manager->result.code, code);
        // On failure the result must point at the folder's new local place and have its flag set.
        if (code != 0) {
            QCOMPARE(engine.manager->result.path, syncRoot + now);
            QVERIFY(engine.manager->result.flag);
        }
        QCOMPARE(mutatingCalls(), calls);
        // Every drop request must carry `deleteyn` equal to "N".
        for (const ServiceRequest& r : service->requests()) {
            if (r.endpoint == "drop")
                QCOMPARE(r.query.value("deleteyn"), QString("N"));
        }

        // One row for the folder, under the id it has now, and its file
        // below it.
        const SyncItem folder = rowAt(rowPath, true);
        // On failure the message lists all FOLDER rows.
        QVERIFY2(!folder.id.isEmpty(), qPrintable(folderRows().join('\n')));
        QCOMPARE(folder.id != oldId, newId);
        QCOMPARE(folder.shareType, shareType);
        // A replaced id must leave no row behind under the old one.
        if (newId)
            QCOMPARE(row(oldId, true).id, QString());
        // The file must follow its folder: its path sits below `rowPath` and its parent is the
        // folder's current id.
        const SyncItem file = row(ids[child], false);
        QCOMPARE(file.fullPath, rowPath + "/" + child);
        QCOMPARE(file.parentId, folder.id);
        // Only a successful sync places the folder at `rowPath` on the service too.
        if (code == 0)
            QCOMPARE(drive().idAt(me, rowPath), folder.id);
        // `.nbinfo` and `desktop.ini` must appear or vanish together.
        QCOMPARE(QFileInfo::exists(syncRoot + now + "/.nbinfo"), marker);
        QCOMPARE(QFileInfo::exists(syncRoot + now + "/desktop.ini"), marker);
        if (marker)
            QCOMPARE(readFile(syncRoot + now + "/.nbinfo"), folder.id.toUtf8());
        // Whatever the outcome, the child file stays on disk with its content.
        QCOMPARE(readFile(syncRoot + now + "/" + child).isEmpty(), false);
    }

    // A marker moves nothing unless it names a shared folder that is not
    // where the database has it: markers that name nothing, something else
    // or a copy's original make their folder plain without asking the
    // service anything.
    void markers_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("text"); // "id:<name>" for a seeded id, "link:<name>" a link to a file holding it
        QTest::addColumn<QString>("unmark"); // a share whose own marker goes first
        QTest::addColumn<bool>("markerStays");
        // This text is not any seeded id.
        QTest::newRow("unknown id") << "/Evil" << "d424242" << "" << false;
        QTest::newRow("a private folder's id") << "/Plain" << "id:Private" << "" << false;
        QTest::newRow("a private folder's id in itself") << "/Private" << "id:Private" << "" << false;
        QTest::newRow("a file's id") << "/Evil" << "id:own.txt" << "" << false;
        // Control bytes, a path step and white space, which are not an id.
        QTest::newRow("junk") << "/Evil" << "\x01\x02/../\n\tgarbage" << "" << false;
        // Joined's own marker is removed first, and the new marker holds Joined's id repeated 2000
        // times.
        QTest::newRow("too big to be an id") << "/Evil" << "big" << "Joined" << false;
        QTest::newRow("a link to a share's id") << "/Evil" << "link:Joined" << "Joined" << false;
        QTest::newRow("a copy of a shared folder") << "/OwnCopy" << "copy:Own" << "" << false;
        // An empty folder puts the marker in the sync root itself, and that marker is expected to
        // stay.
        QTest::newRow("in the sync folder itself") << "" << "id:Joined" << "Joined" << true;
        // The id is followed by "\r\n", and the share's own marker must still be kept.
        QTest::newRow("own marker with a line end") << "/Own" << "id:Own\r\n" << "" << true;
    }
    void markers()
    {
        QFETCH(QString, folder);
        QFETCH(QString, text);
        QFETCH(QString, unmark);
        QFETCH(bool, markerStays);

        EngineThread engine;
        seedShares(engine);
        // Removing the named share's marker leaves the test marker as the only file that names
        // that id.
        if (!unmark.isEmpty())
            QVERIFY(QFile::remove(syncRoot + "/" + unmark + "/.nbinfo"));
        const QString local = syncRoot + folder;
        const QString marker = local + "/.nbinfo";
        // A file outside the sync root, named after the hash of `syncRoot`, so that a link can
        // point at it.
        const QString outside = testTempDir() + "/outside-" + QString::number(qHash(syncRoot));
        QVERIFY(QDir().mkpath(local));
        // The copy brings along Own's marker and `desktop.ini`; the check confirms that hidden
        // files were copied.
        if (text.startsWith("copy:")) {
            QVERIFY(copyTree(syncRoot + "/" + text.mid(5), local));
            QVERIFY(QFileInfo::exists(local + "/desktop.ini"));
        } else if (text.startsWith("link:")) {
            // The marker becomes a symlink to the outside file, and the check near the end
            // requires that file to remain unchanged.
            QVERIFY(writeFile(outside, ids[text.mid(5)].toUtf8()));
            QVERIFY(QFile::link(outside, marker));
        } else if (text == "big") {
            QVERIFY(writeFile(marker, ids["Joined"].toUtf8().repeated(2000)));
        } else if (text.startsWith("id:")) {
            // The name is trimmed and the rest is appended after the id, e.g. "id:Own\r\n" gives
            // name "Own" and writes Own's id followed by "\r\n".
            const QString name = text.mid(3).trimmed();
            QVERIFY(writeFile(marker, ids[name].toUtf8() + text.mid(3 + name.size()).toUtf8()));
        } else {
            QVERIFY(writeFile(marker, text.toUtf8()));
        }
        // Markers must not change any FOLDER row, so the rows are compared after the sync.
        const QStringList rowsBefore = folderRows();

        QVERIFY(run(engine, [](SyncManager* m) { return m->syncSharedFolder(); }));
        QCOMPARE(engine.manager->result.code, 0);
        // No row may cause any mutating request to the service.
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(folderRows(), rowsBefore);
        // `exists()` follows symlinks, so `isSymLink` is also needed to catch a link whose target
        // is missing.
        QCOMPARE(QFileInfo::exists(marker) || QFileInfo(marker).isSymLink(), markerStays);
        // The sync root itself is skipped here; every other removed marker must take its
        // `desktop.ini` with it.
        if (!markerStays && folder != "")
            QVERIFY(!QFileInfo::exists(local + "/desktop.ini"));
        if (text.startsWith("link:"))
            QCOMPARE(readFile(outside), ids[text.mid(5)].toUtf8());
        // The real shares keep their markers.
        QCOMPARE(readFile(syncRoot + "/Own/.nbinfo").trimmed(), ids["Own"].toUtf8());
        QCOMPARE(readFile(syncRoot + "/Team/.nbinfo"), ids["Team"].toUtf8());
    }
};

// Runs the tests under a `QCoreApplication`, without a GUI.
QTEST_GUILESS_MAIN(TestSharedFolderMoves)
#include "tst_sharedfoldermoves.moc"
