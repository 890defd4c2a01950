/*
 * Tests the item rows LocalDatabase keeps for each disk: folders, files and ignored names, found
 * by id, path or hash, listed, moved as trees and deleted, plus its download and volume records.
 * Before each test, init reopens the store on a database file of that test's own, saves the Tree
 * fixture and drains the warning log. cleanup removes any fail hook and requires that no warning
 * is left untaken. Failures are injected through LocalDatabase::setFailHook, often through
 * failNth, and dumps of every table taken before and after show that the store changed exactly the
 * expected rows or none.
 */
#include "data/LocalDatabase.h"
#include "platform/CaseFold.h"
#include "support/DbInspect.h"
#include "support/TestSupport.h"

#include <QtTest>
#include <algorithm>
#include <memory>
#include <utility>

// Registers SyncItem with Qt's meta-type system, so parentLoops_data can carry a QList<SyncItem>
// as a data column.
Q_DECLARE_METATYPE(SyncItem)

namespace {

using Step = LocalDatabase::Step;
using ItemIndex = LocalDatabase::ItemIndex;

// Two disks with rows of their own: E holds copies of fA and x under other paths, so every query
// must filter by disk as well as by id.
const QString disk = QStringLiteral("D");
const QString otherDisk = QStringLiteral("E");
// A 40-digit lowercase hex hash, so searches can ask for it in upper case and check that hash
// matching ignores case.
const QString hashX = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

QDateTime at(qint64 msecs)
{
    // Uses the store's own conversion, so an item read back carries exactly the timestamp the
    // fixture built from the same number.
    return LocalDatabase::fromStoredTime(msecs);
}

SyncItem folder(const QString& id, const QString& parentId, const QString& name, const QString& path, qint64 msecs,
                int shareType = 0, const QString& shareId = QString())
{
    // A folder item has no hash, size 0 and no revision, and is synced. The default share type 0
    // with no share id is the kind the fixture gives to folders that are neither shared nor
    // joined.
    return SyncItem(name, true, QString(), id, parentId, 0, shareType, shareId, StatusSynced, at(msecs), QString(),
                    path);
}

// A failure table: the step, the statement's first word, which use of it.
void failureColumns()
{
    // The step is stored as an int and cast back with Step(step). A count of 3 fails the third
    // matching statement and lets every other one through.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("count");
}

SyncItem file(const QString& id, const QString& parentId, const QString& name, const QString& path, qint64 msecs,
              const QString& hash = QStringLiteral("ffff"), qint64 size = 1, int status = StatusSynced)
{
    // The revision is "rev-" plus the id, so each row's revision differs and a row without an id
    // gets plain "rev-". The defaults give a synced file of size 1 with hash "ffff".
    return SyncItem(name, false, hash, id, parentId, size, 0, QString(), status, at(msecs), QStringLiteral("rev-") + id,
                    path);
}

// Disk D:            /A (fA, shared)              /S (fS)
//                    ├── x.txt (x)                ├── s.txt (s)
//                    ├── ghost.txt (no id)        ├── Über.txt (u)
//                    └── B (fB, joined)           ├── a.txt (a)
//                        ├── y.txt (y)            └── A.TXT (fAA, a folder)
//                        └── C (fC)
//                            └── z.txt (z)
// Ignored: x.txt in fA, bad.exe in fC, s2.exe in fS. Disk E holds an fA and
// an x of its own.
struct Tree {
    QMap<QString, SyncItem> items; // by key: the id, "ghost" for the row without one

    // Times rise by 1000 per item, so each row's LASTDTTM is distinct in dumps. Several rows test
    // edge cases: x is upload-pending, ghost has no id, y is over 32 bits in size, u has a
    // non-ASCII name, and fAA's name folds to the same name as a.txt.
    Tree()
    {
        items["fA"] = folder("fA", "root", "A", "/A", 1000, 1, "share-A");
        // x is upload-pending, so findFilesByHash must skip it even though its hash and size
        // match.
        items["x"] = file("x", "fA", "x.txt", "/A/x.txt", 2000, hashX, 123, StatusUploadPending);
        // ghost has an empty id. Path lookups must not find it and listings leave it out, yet
        // deleting fA removes it.
        items["ghost"] = file("", "fA", "ghost.txt", "/A/ghost.txt", 2500);
        items["fB"] = folder("fB", "fA", "B", "/A/B", 3000, 2, "share-B");
        // 5000000000 needs more than 32 bits, so a size truncated on the way in or out would show.
        items["y"] = file("y", "fB", "y.txt", "/A/B/y.txt", 4000, "abcd", 5000000000);
        items["fC"] = folder("fC", "fB", "C", "/A/B/C", 5000);
        items["z"] = file("z", "fC", "z.txt", "/A/B/C/z.txt", 6000);
        items["fS"] = folder("fS", "root", "S", "/S", 7000);
        items["s"] = file("s", "fS", "s.txt", "/S/s.txt", 8000);
        items["u"] = file("u", "fS", "Über.txt", "/S/Über.txt", 9000);
        items["a"] = file("a", "fS", "a.txt", "/S/a.txt", 10000);
        // A folder named A.TXT beside the file a.txt. Both fold to one name, so
        // childrenKeepFileAndFolderOfOneName can check that the listing keeps both.
        items["fAA"] = folder("fAA", "fS", "A.TXT", "/S/A.TXT", 11000);
    }

    // The QMap iterates by key, so rows are saved in key order and not parent first. A failing
    // QVERIFY here returns only from save().
    void save()
    {
        LocalDatabase* db = LocalDatabase::instance();
        for (const SyncItem& item : std::as_const(items))
            QVERIFY(db->saveItem(disk, item));
        // The ignored x.txt shares its name and folder with the stored file x. Deleting the file x
        // must leave this row in place.
        QVERIFY(db->addIgnored(disk, file("", "fA", "x.txt", "/A/x.txt", 12000)));
        QVERIFY(db->addIgnored(disk, file("", "fC", "bad.exe", "/A/B/C/bad.exe", 13000)));
        QVERIFY(db->addIgnored(disk, file("", "fS", "s2.exe", "/S/s2.exe", 14000)));
        // Disk E gets its own fA and x. These rows never appear in expected-change lists, so any
        // query that ignored the disk would alter them and break a dump comparison.
        QVERIFY(db->saveItem(otherDisk, folder("fA", "root", "A", "/EA", 1)));
        QVERIFY(db->saveItem(otherDisk, file("x", "fA", "x.txt", "/EA/x.txt", 2, hashX, 123)));
    }
};

// Every stored row with every column, as "table|disk|key|...|path"; the
// typeof() columns catch a number that went in as text.
QStringList dump(const QString& file)
{
    // Each query has a full ORDER BY, so two dumps of the same contents are equal as lists.
    // Ignored rows have no id, so they are ordered by folder and then name.
    return sqlRows(file, "SELECT 'folder', DISKID, FOLDERID, PFOLDERID, FOLDERNAME, SHAREYN, typeof(SHAREYN), "
                         "SHAREID, STATUS, typeof(STATUS), LASTDTTM, typeof(LASTDTTM), FULLPATH FROM FOLDER "
                         "ORDER BY DISKID, FOLDERID")
        + sqlRows(file, "SELECT 'file', DISKID, FILEID, FOLDERID, FILENAME, HASHADDR, FILESIZE, typeof(FILESIZE), "
                        "STATUS, typeof(STATUS), LASTDTTM, typeof(LASTDTTM), REVISIONID, FULLPATH FROM DISKFILE "
                        "ORDER BY DISKID, FILEID")
        + sqlRows(file, "SELECT 'ignored', DISKID, FOLDERID, FILENAME, HASHADDR, FILESIZE, LASTDTTM, FULLPATH "
                        "FROM IGNORED ORDER BY DISKID, FOLDERID, FILENAME")
        + sqlRows(file, "SELECT 'volume', DISKID, FOLDERID, DEVICE FROM FOLDERDEVICE ORDER BY DISKID, FOLDERID");
}

// The dump row prefix of an item of disk D: "folder|D|fB|" or "file|D|x|".
QString rowKey(const QString& key)
{
    // Fixture keys that start with 'f' are folders: fA, fB, fC, fS, fAA. The file keys x, y, z, s,
    // u and a do not.
    return (key.startsWith('f') ? "folder|" : "file|") + disk + "|" + key + "|";
}

// Gives the expected dump after a deletion. For example, the prefix "file|D||" drops ghost, the
// only file row on D with an empty id.
QStringList withoutRows(QStringList rows, const QStringList& prefixes)
{
    rows.removeIf([&](const QString& row) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const QString& p) { return row.startsWith(p); });
    });
    return rows;
}

// The dump after the subtree's rows moved from `from` to `to`; only the last
// column (the path) changes.
QStringList repathed(QStringList rows, const QStringList& keys, const QString& from, const QString& to)
{
    // Only rows of disk D whose key is listed are touched, so ignored rows and E's rows keep their
    // paths. Example: with keys {"y"}, "/A/" becomes "/New/A2/", and y's path "/A/B/y.txt" becomes
    // "/New/A2/B/y.txt".
    for (QString& row : rows) {
        for (const QString& key : keys) {
            if (!row.startsWith(rowKey(key)))
                continue;
            // last points just past the final '|', so row.mid(last) is the FULLPATH column alone.
            const int last = row.lastIndexOf('|') + 1;
            // A plain prefix test: "/A" would also match "/AB". Callers that rename descendants
            // pass "/A/" for this reason.
            if (row.mid(last).startsWith(from))
                row = row.left(last) + to + row.mid(last + from.size());
        }
    }
    return rows;
}

// Sorting removes any dependence on the index's iteration order. The sort is by code unit, so
// "/s/A.TXT" < "/s/a.txt" < "/s/s.txt" < "/s/Über.txt", because Ü sorts after every ASCII letter.
QStringList sortedPaths(const ItemIndex& index)
{
    QStringList paths;
    for (const SyncItem& item : index)
        paths << item.fullPath;
    paths.sort();
    return paths;
}

} // namespace

// Each private slot is a test function. QTest runs init before each one and cleanup after it, so
// every test starts from a freshly saved fixture in a file of its own.
class TestDbItems : public QObject {
    Q_OBJECT

    QString dbFile; // this test function's own database file
    // The tests expect take() to return the warnings logged since the previous take, which is why
    // each test takes exactly the warnings it expects.
    std::unique_ptr<WarningLog> warnings;
    Tree tree;
    // The store is a singleton. The pointer stays valid across reopenForTests, which only switches
    // the file it works on.
    LocalDatabase* db = nullptr;

    // Fails the count-th step `step` of statements starting with `prefix`.
    void failNth(Step step, const QString& prefix, int count)
    {
        // The counter sits behind a shared_ptr because the hook is a non-mutable lambda that
        // captures by value and may be copied. Every copy then counts the same statements: with
        // count 3, the first two matches pass, the third fails, and later ones pass again because
        // the counter has gone past 3.
        auto seen = std::make_shared<int>(0);
        LocalDatabase::setFailHook([=](Step s, const QString& sql) {
            return s == step && sql.startsWith(prefix) && ++*seen == count;
        });
    }

private slots:
    void initTestCase()
    {
        // The log exists before any store call, so warnings from the first test's fixture are
        // caught too.
        warnings = std::make_unique<WarningLog>();
        db = LocalDatabase::instance();
    }
    void cleanupTestCase() { warnings.reset(); }

    void init()
    {
        // The file name carries the data tag, so each row of a data-driven test starts on a file
        // of its own instead of the rows an earlier row left behind.
        dbFile = testTempDir() + "/" + QTest::currentTestFunction() + "-" + QTest::currentDataTag() + ".sqlite";
        LocalDatabase::reopenForTests(dbFile);
        // A fresh fixture object, so a test that edits tree.items cannot affect the next one.
        tree = Tree();
        tree.save();
        // Drops anything logged while the fixture was saved, so cleanup sees only warnings from
        // the test itself.
        warnings->take();
    }
    void cleanup()
    {
        // The hook is cleared before the check. Otherwise a hook left by a test that failed early
        // would also fail the statements of every later test.
        LocalDatabase::setFailHook({});
        QCOMPARE(warnings->take(), QStringList());
    }

    void lookups_data()
    {
        QTest::addColumn<bool>("byPath");
        QTest::addColumn<QString>("argument"); // the id or the path
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<QString>("found"); // the fixture key, empty when not found

        QTest::newRow("file by id") << false << "x" << false << "x";
        QTest::newRow("folder by id") << false << "fB" << true << "fB";
        // Files and folders live in separate tables (DISKFILE and FOLDER in the dump), so an id
        // asked for as the wrong kind finds nothing.
        QTest::newRow("folder id asked as a file") << false << "fB" << false << "";
        QTest::newRow("file id asked as a folder") << false << "x" << true << "";
        QTest::newRow("unknown id") << false << "nope" << false << "";
        QTest::newRow("file by path") << true << "/A/B/y.txt" << false << "y";
        // Path matching ignores ASCII case, in the folder parts as well as the file name.
        QTest::newRow("file by path, other ASCII case") << true << "/a/b/Y.TXT" << false << "y";
        QTest::newRow("folder by path, other ASCII case") << true << "/a/b" << true << "fB";
        QTest::newRow("other case beyond ASCII") << true << "/S/über.txt" << false << "u";
        QTest::newRow("beyond ASCII, same letters") << true << "/s/Über.TXT" << false << "u";
        QTest::newRow("file path asked as a folder") << true << "/A/x.txt" << true << "";
        // The ghost row has a path but no id, and a path lookup must not return it.
        QTest::newRow("row without an id") << true << "/A/ghost.txt" << false << "";
    }

    void lookups()
    {
        QFETCH(bool, byPath);
        QFETCH(QString, argument);
        QFETCH(bool, isFolder);
        QFETCH(QString, found);

        // A sentinel item: a lookup that finds nothing must leave the caller's item exactly as it
        // was.
        const SyncItem untouched = file("kept", "kept", "kept", "kept", 1);
        SyncItem item = untouched;
        const bool result = byPath ? db->getItemByPath(disk, argument, isFolder, item)
                                   : db->getItemById(disk, argument, isFolder, item);
        // The return value must be true exactly when the table names a fixture key.
        QCOMPARE(result, !found.isEmpty());
        if (found.isEmpty()) {
            QCOMPARE(itemFields(item), itemFields(untouched));
            return;
        }
        SyncItem expected = tree.items[found];
        // A path lookup returns the caller's spelling. Asking for "/a/b/Y.TXT" gives fullPath
        // "/a/b/Y.TXT", not the stored "/A/B/y.txt"; all other fields come from the row.
        if (byPath)
            expected.fullPath = argument; // the caller's spelling
        QCOMPARE(itemFields(item), itemFields(expected));
    }

    // Names and paths match as the file system's resolver folds them, in
    // every script: a case-only rename finds the row it renames.
    void caseFoldingBeyondAscii_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("same");
        QTest::newRow("umlauts, case-only rename") << "äpfel.txt" << "ÄPFEL.txt" << true;
        QTest::newRow("Greek, final sigma") << "ΟΔΥΣΣΕΥΣ.txt" << "οδυσσευς.txt" << true;
        QTest::newRow("Cyrillic") << "Привет.txt" << "ПРИВЕТ.TXT" << true;
        QTest::newRow("Kelvin sign is k") << QString(QChar(0x212A)) + ".txt" << "k.txt" << true;
        QTest::newRow("beyond the BMP") << QString::fromUtf8("\xF0\x90\x90\x80.txt")
                                        << QString::fromUtf8("\xF0\x90\x90\xA8.txt") << true;
        QTest::newRow("Hangul has no case") << "한글.txt" << "한글.TXT" << true;
        // 'a' and 'ä' are different letters, not a case pair, so no lookup may join them.
        QTest::newRow("an accent is no case") << "apfel.txt" << "äpfel.txt" << false;
        // The expected answer is false, so ß must not be expanded to "ss" when the store matches
        // names.
        QTest::newRow("sharp s is not ss") << "straße.txt" << "STRASSE.txt" << false;
    }
    void caseFoldingBeyondAscii()
    {
        QFETCH(QString, stored);
        QFETCH(QString, asked);
        QFETCH(bool, same);
        // The table's expectation is first checked against caseFold itself, so each row's answer
        // stays consistent with the folding the store has to match.
        QCOMPARE(caseFold(stored) == caseFold(asked), same); // the resolver's answer
        // The folder name also needs folding beyond ASCII, because every path below is spelled
        // with "ÜBERALL", "überall" or "überALL".
        const SyncItem dir = folder("fÜ", "root", "Überall", "/Überall", 1);
        const SyncItem item = file("cf", "fÜ", stored, "/Überall/" + stored, 1);
        QVERIFY(db->saveItem(disk, dir));
        QVERIFY(db->saveItem(disk, item));
        // The same name is also stored as an ignored row, so the ignored lookups below are checked
        // with the same spellings.
        QVERIFY(db->addIgnored(disk, item));

        const QString askedPath = "/ÜBERALL/" + asked;
        SyncItem found;
        QCOMPARE(db->getItemByPath(disk, askedPath, false, found), same);
        QCOMPARE(found.id, same ? QString("cf") : QString());
        // The folder lookup succeeds in every row, because "/überall" differs from "/Überall" only
        // in case.
        QCOMPARE(db->getItemByPath(disk, "/überall", true, found), true);
        QCOMPARE(db->getIgnoredByPath(disk, askedPath, found), same);
        SyncItem ignored;
        QCOMPARE(db->getIgnored(disk, "fÜ", asked, ignored), same);
        ItemIndex children;
        QVERIFY(db->listChildrenByPath(disk, "/überALL", children));
        // Child paths are built from the caller's folder text "/überALL" and each child's stored
        // name.
        QCOMPARE(sortedPaths(children), QStringList{"/überALL/" + stored});
        // One ignored row per name as the resolver sees names.
        QVERIFY(db->addIgnored(disk, file("", "fÜ", asked, askedPath, 2)));
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM IGNORED WHERE FOLDERID='fÜ'"),
                 QStringList{same ? "1" : "2"});
    }

    void failedLookupsChangeNothing()
    {
        // Every statement execution fails, whatever its text.
        LocalDatabase::setFailHook([](Step step, const QString&) { return step == Step::Execute; });
        SyncItem item = tree.items["s"];
        QVERIFY(!db->getItemById(disk, "x", false, item));
        QVERIFY(!db->getItemByPath(disk, "/A/x.txt", false, item));
        // The out-parameters are pre-filled, so any clearing or partial filling on failure would
        // show.
        ItemIndex index{{QString("kept"), item}};
        QVERIFY(!db->listChildren(disk, "fA", index));
        QVERIFY(!db->findFilesByHash(disk, hashX, 123, index));
        QStringList paths{"kept"};
        QVERIFY(!db->recentFiles(disk, paths, 15));
        QVERIFY(!db->hasFileOfSize(disk, 123));
        QCOMPARE(itemFields(item), itemFields(tree.items["s"]));
        QCOMPARE(index.size(), 1);
        QCOMPARE(paths, QStringList{"kept"});
        // One warning from each of the six failed calls.
        QCOMPARE(warnings->take().size(), 6);
    }

    void childrenKeepFileAndFolderOfOneName()
    {
        ItemIndex index{{QString("kept"), SyncItem()}}; // added to, never cleared
        QVERIFY(db->listChildren(disk, "fS", index));
        // Four children of fS (s, u, a and fAA) plus the pre-filled "kept" entry.
        QCOMPARE(index.size(), 5);
        // Index lookups ignore case here, so the file a.txt and the folder A.TXT share a key.
        QCOMPARE(index.count(QString("a.txt")), 2);
        QVERIFY(index.value(QString("a.txt")).isDir); // the folder came last
        // The test expects values() to list the newer entry first, so the folder comes before the
        // file.
        const QList<SyncItem> both = index.values(QString("A.txt"));
        QCOMPARE(itemFields(both[0]), itemFields(tree.items["fAA"]));
        QCOMPARE(itemFields(both[1]), itemFields(tree.items["a"]));
        QCOMPARE(itemFields(index.value(QString("s.txt"))), itemFields(tree.items["s"]));

        // Children by the folder's path: paths built from the caller's text.
        ItemIndex byPath;
        QVERIFY(db->listChildrenByPath(disk, "/s", byPath));
        // Each path joins the caller's "/s" with the stored child name.
        QCOMPARE(sortedPaths(byPath), QStringList({"/s/A.TXT", "/s/a.txt", "/s/s.txt", "/s/Über.txt"}));
        SyncItem expected = tree.items["fAA"];
        expected.fullPath = "/s/A.TXT";
        QCOMPARE(itemFields(byPath.value(QString("a.txt"))), itemFields(expected));

        // The row without an id is left out.
        ItemIndex underA;
        QVERIFY(db->listChildren(disk, "fA", underA));
        // fA's children are x and the folder B. The ghost row without an id does not appear.
        QCOMPARE(sortedPaths(underA), QStringList({"/A/B", "/A/x.txt"}));
        ItemIndex none;
        // An unknown parent is not an error: the call succeeds and adds nothing.
        QVERIFY(db->listChildren(disk, "nope", none));
        QVERIFY(none.isEmpty());
    }

    void searchesBySizeAndHash()
    {
        // Same hash: a deleted copy, one of another size, one on another disk.
        QVERIFY(db->saveItem(disk, file("x3", "fS", "x3.txt", "/S/x3.txt", 1, hashX, 123, StatusDeleted)));
        QVERIFY(db->saveItem(disk, file("x4", "fS", "x4.txt", "/S/x4.txt", 1, hashX, 124)));
        QVERIFY(db->saveItem(disk, file("d", "fS", "d.txt", "/S/d.txt", 1, "eeee", 777, StatusDeleted)));
        QVERIFY(db->saveItem(disk, file("x2", "fB", "x2.txt", "/A/B/x2.txt", 42, hashX, 123)));

        QVERIFY(db->hasFileOfSize(disk, 777)); // only a deleted file has it
        // The size over 32 bits must also match as a search value.
        QVERIFY(db->hasFileOfSize(disk, 5000000000));
        QVERIFY(!db->hasFileOfSize(disk, 778));
        // Size 777 exists only on disk D.
        QVERIFY(!db->hasFileOfSize(otherDisk, 777));

        ItemIndex found;
        // d matches this size and the hash in another case, but it is deleted, so nothing is
        // found.
        QVERIFY(db->findFilesByHash(disk, "EEEE", 777, found));
        QVERIFY(found.isEmpty());
        // x (status 4) and x3 (status 3) are not synced.
        QVERIFY(db->findFilesByHash(disk, hashX.toUpper(), 123, found));
        QCOMPARE(sortedPaths(found), QStringList{"/A/B/x2.txt"});
        // The expected item carries the hash as the caller spelled it, not the lowercase stored
        // value.
        const SyncItem expected = file("x2", "fB", "x2.txt", "/A/B/x2.txt", 42, hashX.toUpper(), 123);
        // The result is keyed by name and is looked up here in another case.
        QCOMPARE(itemFields(found.value(QString("X2.TXT"))), itemFields(expected));
    }

    void recentFiles()
    {
        // With the disk empty, the call still succeeds and leaves the list as it was, because
        // results are appended.
        QVERIFY(db->clearDisk(disk));
        QStringList paths{"kept"};
        QVERIFY(db->recentFiles(disk, paths, 15));
        QCOMPARE(paths, QStringList{"kept"});

        QStringList newestFirst;
        for (int i = 0; i < 20; ++i) {
            const QString path = QString("/f%1.txt").arg(i);
            // File i has time 100000 + i*1000, so /f19.txt is the newest. Prepending therefore
            // builds newestFirst from /f19.txt down to /f0.txt.
            QVERIFY(db->saveItem(disk, file(QString::number(i), "root", "f", path, 100000 + i * 1000)));
            newestFirst.prepend(path);
        }
        // Newer, but not synced; and another disk's newest file.
        QVERIFY(db->saveItem(disk, file("p", "root", "p", "/p.txt", 900000, "", 1, StatusUploadPending)));
        QVERIFY(db->saveItem(disk, file("q", "root", "q", "/q.txt", 900000, "", 1, StatusDeleted)));
        QVERIFY(db->saveItem(otherDisk, file("o", "root", "o", "/o.txt", 900000)));

        QVERIFY(db->recentFiles(disk, paths, 15));
        // The new paths come after "kept", and only the 15 newest are returned: /f19.txt down to
        // /f5.txt.
        QCOMPARE(paths, QStringList{"kept"} + newestFirst.mid(0, 15));
        paths.clear();
        // A limit above the number of rows returns all 20.
        QVERIFY(db->recentFiles(disk, paths, 50));
        QCOMPARE(paths, newestFirst);
    }

    // Statements stay prepared between calls: each call must still read the
    // rows as they are now, in the file the store has open now.
    void reusedStatementsReadCurrentRows()
    {
        SyncItem item;
        QVERIFY(db->getItemByPath(disk, "/A/B/y.txt", false, item));
        // The size over 32 bits comes back intact.
        QCOMPARE(item.size, 5000000000);

        SyncItem changed = tree.items["y"];
        changed.size = 7;
        changed.hash = "1234";
        QVERIFY(db->saveItem(disk, changed));
        QVERIFY(db->getItemByPath(disk, "/A/B/y.txt", false, item));
        QCOMPARE(itemFields(item), itemFields(changed));

        // Written beside the store, through a connection of its own.
        QVERIFY(sqlExec(dbFile, "UPDATE DISKFILE SET FILESIZE=9 WHERE FILEID='y'"));
        QVERIFY(db->getItemByPath(disk, "/A/B/y.txt", false, item));
        QCOMPARE(item.size, 9);

        QVERIFY(db->deleteItem(disk, "y", false));
        QVERIFY(!db->getItemByPath(disk, "/A/B/y.txt", false, item));
        // After deletion, y's size 9 is no longer found either.
        QVERIFY(!db->hasFileOfSize(disk, 9));

        // Another file, then this one again.
        const QString other = testTempDir() + "/reused-other.sqlite";
        // Reopened on another file: reads must now come from it and not from the file used before.
        LocalDatabase::reopenForTests(other);
        QVERIFY(!db->getItemByPath(disk, "/S/s.txt", false, item));
        QVERIFY(db->saveItem(disk, file("y", "fB", "y.txt", "/A/B/y.txt", 1, "abcd", 3)));
        QVERIFY(db->getItemByPath(disk, "/A/B/y.txt", false, item));
        QCOMPARE(item.size, 3);
        // Back on the first file, y is still gone, because it was deleted above. The write made
        // meanwhile went only to the other file.
        LocalDatabase::reopenForTests(dbFile);
        QVERIFY(!db->getItemByPath(disk, "/A/B/y.txt", false, item));
        QVERIFY(db->getItemByPath(disk, "/S/s.txt", false, item));
        QCOMPARE(sqlRows(other, "SELECT FILEID, FILESIZE FROM DISKFILE"), QStringList{"y|3"});

        // A statement the store already holds still meets the test seam.
        LocalDatabase::setFailHook([](Step step, const QString& sql) {
            return step == Step::Prepare && sql.contains("FULLPATH=?");
        });
        QVERIFY(!db->getItemByPath(disk, "/S/s.txt", false, item));
        // One warning from the lookup the hook failed.
        QCOMPARE(warnings->take().size(), 1);
        LocalDatabase::setFailHook({});
        QVERIFY(db->getItemByPath(disk, "/S/s.txt", false, item));
    }

    // A read left open would hold its snapshot of the write-ahead log, and no
    // checkpoint could empty the log until the thread's next statement.
    void readsLeaveNoSnapshotOpen()
    {
        // In SQLite's answer to wal_checkpoint(TRUNCATE), the first column is 0 when the
        // checkpoint was not blocked. A read statement left open on the store's connection would
        // block it.
        const auto checkpointed = [&] {
            // A row written first, so the log has something to move.
            return db->saveItem(disk, file("w", "fS", "w.txt", "/S/w.txt", 1))
                && sqlRows(dbFile, "PRAGMA wal_checkpoint(TRUNCATE)").value(0).startsWith("0|");
        };
        SyncItem item;
        QVERIFY(db->getItemByPath(disk, "/A/B/y.txt", false, item));
        QVERIFY(checkpointed());
        QVERIFY(db->getItemById(disk, "fS", true, item)); // stops after the first row
        QVERIFY(checkpointed());
        QVERIFY(db->hasFileOfSize(disk, 1));
        QVERIFY(checkpointed());
        ItemIndex index;
        QVERIFY(db->listChildren(disk, "fS", index));
        QVERIFY(checkpointed());
        QStringList paths;
        QVERIFY(db->recentFiles(disk, paths, 1));
        QVERIFY(checkpointed());
        QString diskId, syncId, historyId, status, path;
        // The user rows are read through the same path as the item reads, so they are checked the
        // same way.
        QVERIFY(db->addUser(disk, "velko", "sync", "/root"));
        QVERIFY(db->getUser("velko", diskId, syncId, historyId, status, path));
        QVERIFY(checkpointed());
    }

    void saveItemLeavesRowsBelow()
    {
        const QStringList before = dump(dbFile);
        SyncItem moved = tree.items["fA"];
        moved.fullPath = "/Elsewhere/A";
        QVERIFY(db->saveItem(disk, moved));
        // Only fA's own path changes. Rows below it keep their "/A/..." paths.
        QCOMPARE(dump(dbFile), repathed(before, {"fA"}, "/A", "/Elsewhere/A"));
    }

    void saveItemTreeRepathsTheSubtree()
    {
        const QStringList before = dump(dbFile);
        // Renamed and moved under another parent, with other values of its own.
        SyncItem moved = folder("fA", "fNew", "A2", "/New/A2", 99000, 0);
        moved.status = StatusFailed;
        QVERIFY(db->saveItemTree(disk, moved));

        // Descendants keep every column except the path prefix. ghost and the ignored rows are not
        // listed, so their paths must stay "/A/...".
        QStringList expected = repathed(before, {"x", "fB", "y", "fC", "z"}, "/A/", "/New/A2/");
        // fA's whole expected row: parent fNew, name A2, no share, the failed status, time 99000,
        // stored as integers.
        expected.replaceInStrings(QRegularExpression("^folder\\|D\\|fA\\|.*"),
                                  "folder|D|fA|fNew|A2|0|integer||2|integer|99000|integer|/New/A2");
        QCOMPARE(dump(dbFile), expected);

        // A file is one row.
        SyncItem single = tree.items["s"];
        single.fullPath = "/S/renamed.txt";
        // A file passed to saveItemTree updates just its own row.
        QVERIFY(db->saveItemTree(disk, single));
        SyncItem read;
        QVERIFY(db->getItemById(disk, "s", false, read));
        QCOMPARE(read.fullPath, QString("/S/renamed.txt"));
    }

    void saveItemTreeFailureKeepsTheOldTree_data()
    {
        failureColumns();

        // The labels record the order the test expects: the five descendants with ids are written
        // before fA's own row (the sixth INSERT), and the listings of fA, fB and fC come before
        // any write.
        QTest::newRow("first row") << int(Step::Execute) << "INSERT" << 1;
        QTest::newRow("half-way") << int(Step::Execute) << "INSERT" << 3;
        QTest::newRow("preparing a row") << int(Step::Prepare) << "INSERT" << 4;
        QTest::newRow("the folder's own row") << int(Step::Execute) << "INSERT" << 6;
        QTest::newRow("listing a deeper folder") << int(Step::Execute) << "SELECT" << 3;
        QTest::newRow("commit") << int(Step::Execute) << "COMMIT" << 1;
        QTest::newRow("begin") << int(Step::Execute) << "BEGIN" << 1;
    }

    void saveItemTreeFailureKeepsTheOldTree()
    {
        QFETCH(int, step);
        QFETCH(QString, prefix);
        QFETCH(int, count);
        const QStringList before = dump(dbFile);
        SyncItem moved = tree.items["fA"];
        moved.fullPath = "/New/A";

        failNth(Step(step), prefix, count);
        QVERIFY(!db->saveItemTree(disk, moved));
        LocalDatabase::setFailHook({});
        // After any single failure, every table must be exactly as before, with no partial
        // repathing.
        QCOMPARE(dump(dbFile), before);
        const QStringList logged = warnings->take();
        QCOMPARE(logged.size(), 1);
        // The one warning names the injected failure and begins with the statement's first word.
        QVERIFY2(logged[0].startsWith("db error: injected failure(1) @ " + prefix), qPrintable(logged[0]));

        // Nothing is left open: another thread's connection can write the
        // same tree at once.
        bool saved = false;
        // Run on another thread with its own connection. A transaction or lock left open by the
        // failed call would make this save fail.
        runOnThreads(1, [&](int) { saved = db->saveItemTree(disk, moved); });
        QVERIFY(saved);
        // Once saved, the whole subtree moves from "/A" to "/New/A", fA's own row included.
        QCOMPARE(dump(dbFile), repathed(before, {"fA", "x", "fB", "y", "fC", "z"}, "/A", "/New/A"));
    }

    // A batch of file rows, with the download records it drops, is saved
    // whole or not at all.
    void saveFileItemsAllOrNone_data()
    {
        failureColumns(); // step -1: no failure

        // A step below 0 skips failNth, so the save must succeed.
        QTest::newRow("saved") << -1 << "" << 0;
        QTest::newRow("second row") << int(Step::Execute) << "INSERT" << 2;
        QTest::newRow("last row") << int(Step::Execute) << "INSERT" << 3;
        QTest::newRow("a download record's removal") << int(Step::Execute) << "DELETE FROM DOWNLOADMADE" << 1;
        QTest::newRow("commit") << int(Step::Execute) << "COMMIT" << 1;
        QTest::newRow("begin") << int(Step::Execute) << "BEGIN" << 1;
    }
    void saveFileItemsAllOrNone()
    {
        QFETCH(int, step);
        QFETCH(QString, prefix);
        QFETCH(int, count);
        const QStringList before = dump(dbFile);
        const QList<SyncItem> rows = {file("n1", "fA", "n1.txt", "/A/n1.txt", 1000),
                                      file("n2", "fA", "n2.txt", "/A/n2.txt", 2000),
                                      file("n3", "fB", "n3.txt", "/A/B/n3.txt", 3000)};
        // 2^63 does not fit in SQLite's signed 64-bit integer, so this checks that the top bit
        // survives the round trip.
        QVERIFY(db->setDownloadMade(disk, "n2", 7, quint64(1) << 63));
        QVERIFY(db->setDownloadMade(disk, "n3", 7, 42));
        if (step >= 0)
            failNth(Step(step), prefix, count);
        // The third argument lists the ids whose download records go with the save. n3's record is
        // not listed and must stay.
        QCOMPARE(db->saveFileItems(disk, rows, {"n2"}), step < 0);
        LocalDatabase::setFailHook({});
        quint64 device = 0;
        quint64 inode = 0;
        if (step >= 0) {
            QCOMPARE(dump(dbFile), before);
            QCOMPARE(warnings->take().size(), 1);
            // After a failure, n2's download record is still there with its full inode.
            QVERIFY(db->getDownloadMade(disk, "n2", device, inode));
            QCOMPARE(device, quint64(7));
            QCOMPARE(inode, quint64(1) << 63);
            // A second try succeeds, so the failed call left no transaction open.
            QVERIFY(db->saveFileItems(disk, rows, {"n2"})); // nothing was left open
        }
        bool failed = true;
        // failed stays false: a missing record is a plain "not found", not an error.
        QVERIFY(!db->getDownloadMade(disk, "n2", device, inode, &failed));
        QVERIFY(!failed);
        QVERIFY(db->getDownloadMade(disk, "n3", device, inode));
        QCOMPARE(inode, quint64(42));
        for (const SyncItem& row : rows) {
            SyncItem read;
            QVERIFY(db->getItemById(disk, row.id, false, read));
            QCOMPARE(read.fullPath, row.fullPath);
        }
    }

    // The temporaries recorded as made in a folder: found by its id, or by
    // its device and inode under another name; a record made without them
    // and a look without them never meet.
    void downloadTempsInFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<quint64>("device");
        QTest::addColumn<quint64>("inode");
        QTest::addColumn<QStringList>("found"); // file id|folder id
        QTest::newRow("by its id") << "fA" << quint64(0) << quint64(0) << QStringList{"n1|fA", "n3|fA"};
        // fNew has no records of its own, but device 7 and inode 1 match n1's record in fA. n3's
        // record has no device or inode and never matches this way.
        QTest::newRow("renamed, by its inode") << "fNew" << quint64(7) << quint64(1) << QStringList{"n1|fA"};
        QTest::newRow("its inode not read") << "fNew" << quint64(0) << quint64(0) << QStringList();
        // The same inode on another device is a different folder.
        QTest::newRow("that inode on another device") << "fNew" << quint64(9) << quint64(1) << QStringList();
    }
    void downloadTempsInFolder()
    {
        QFETCH(QString, folder);
        QFETCH(quint64, device);
        QFETCH(quint64, inode);
        QFETCH(QStringList, found);
        QVERIFY(db->setDownloadTemp(disk, "n1", "fA", 7, 1));
        // n1 also has a record in fC. Only records matching both the file and the folder are
        // removed below.
        QVERIFY(db->setDownloadTemp(disk, "n1", "fC", 8, 1)); // the same file's, made elsewhere before
        QVERIFY(db->setDownloadTemp(disk, "n2", "fB", 7, 2));
        // A record with device and inode 0 can be found only by its folder id.
        QVERIFY(db->setDownloadTemp(disk, "n3", "fA", 0, 0));
        auto madeIn = [&](const QString& id, quint64 dev, quint64 ino) {
            QList<std::pair<QString, QString>> made;
            if (!db->downloadTempsIn(disk, id, dev, ino, made))
                return QStringList{"failed"};
            QStringList out;
            for (const auto& record : made)
                out << record.first + "|" + record.second;
            out.sort();
            return out;
        };
        QCOMPARE(madeIn(folder, device, inode), found);

        // Gone with its temporary: the same file's record elsewhere stays.
        QVERIFY(db->removeDownloadTemp(disk, "n1", "fA"));
        // Only n1's record in fA is gone. n3's record in fA remains.
        QCOMPARE(madeIn("fA", 7, 1), QStringList{"n3|fA"});
        QCOMPARE(madeIn("fC", 0, 0), QStringList{"n1|fC"});
    }

    void treesMovedFromSeveralThreads()
    {
        // Each thread moves a tree of its own back and forth while reading.
        for (int t = 0; t < 3; ++t) {
            // Each thread owns a tree tN/tNs/tNf, so the threads write different rows at the same
            // time.
            const QString top = QString("t%1").arg(t);
            QVERIFY(db->saveItem(disk, folder(top, "root", top, "/" + top, 1)));
            QVERIFY(db->saveItem(disk, folder(top + "s", top, "sub", "/" + top + "/sub", 1)));
            QVERIFY(db->saveItem(disk, file(top + "f", top + "s", "f.txt", "/" + top + "/sub/f.txt", 1)));
        }
        std::atomic<int> failures{0};
        runOnThreads(3, [&](int t) {
            const QString top = QString("t%1").arg(t);
            for (int i = 0; i < 20; ++i) {
                const QString path = QString("/%1-%2").arg(top).arg(i);
                SyncItem found;
                // Each move is checked by reading the file back through an upper-case path under
                // the new top. A read that saw an older tree, or a failed save, counts as a
                // failure.
                if (!db->saveItemTree(disk, folder(top, "root", top, path, 1))
                    || !db->getItemByPath(disk, path + "/SUB/F.TXT", false, found) || found.id != top + "f")
                    ++failures;
            }
        });
        QCOMPARE(failures.load(), 0);
    }

    void deleteItem_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<int>("failFolderDelete"); // the n-th folder-row deletion fails; 0: none
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("gone"); // dump row prefixes

        // Deleting fA also takes the id-less ghost file, the ignored rows in fA and fC, and fB's
        // volume record. E's rows and fS's volume record stay.
        const QStringList subtreeOfA = {"folder|D|fA|", "file|D|x|",          "file|D||",          "folder|D|fB|",
                                        "file|D|y|",    "folder|D|fC|",       "file|D|z|",         "ignored|D|fA|",
                                        "ignored|D|fC|", "volume|D|fB|"};
        QTest::newRow("folder tree") << "fA" << true << 0 << true << subtreeOfA;
        QTest::newRow("file; its ignored namesake stays") << "x" << false << 0 << true << QStringList{"file|D|x|"};
        // Asking for a file id as a folder deletes nothing, and this still counts as success.
        QTest::newRow("file id asked as a folder") << "x" << true << 0 << true << QStringList{};
        // C's row went first, then B's fails: the whole tree stays.
        QTest::newRow("fails half-way") << "fA" << true << 2 << false << QStringList{};
    }

    void deleteItem()
    {
        QFETCH(QString, id);
        QFETCH(bool, isFolder);
        QFETCH(int, failFolderDelete);
        QFETCH(bool, result);
        QFETCH(QStringList, gone);
        // A folder's volume record goes with its row, and only then.
        QVERIFY(db->setFolderDevice(disk, "fB", 7));
        // fS's volume record is outside every deleted tree and must stay in each row.
        QVERIFY(db->setFolderDevice(disk, "fS", 8));
        const QStringList before = dump(dbFile);
        if (failFolderDelete)
            failNth(Step::Execute, "DELETE FROM FOLDER WHERE", failFolderDelete);
        QCOMPARE(db->deleteItem(disk, id, isFolder), result);
        QCOMPARE(dump(dbFile), withoutRows(before, gone));
        QCOMPARE(warnings->take().size(), failFolderDelete ? 1 : 0);
    }

    void deleteFolderWithoutId()
    {
        // Rows whose parent id is empty lie "below" an empty id; they stay.
        QVERIFY(db->saveItem(disk, folder("", "root", "nameless", "/nameless", 1)));
        QVERIFY(db->saveItem(disk, folder("top", "", "top", "/top", 1)));
        QVERIFY(db->saveItem(disk, file("loose", "", "loose.txt", "/loose.txt", 1)));
        const QStringList before = dump(dbFile);
        // Only the folder whose id is empty goes. "top" and "loose" have an empty parent id and
        // stay, as does ghost, whose parent is fA.
        QVERIFY(db->deleteItem(disk, "", true));
        QCOMPARE(dump(dbFile), withoutRows(before, {"folder|D||"}));
    }

    // Parent ids as a service may get them wrong: a folder listed as its own
    // parent, or a loop through several. Both tree walks stop there and
    // change nothing.
    void parentLoops_data()
    {
        QTest::addColumn<QList<SyncItem>>("rows");
        QTest::addColumn<QString>("start");
        // A folder that is its own parent, with a file below it.
        QTest::newRow("own parent") << QList<SyncItem>{folder("fL", "fL", "L", "/L", 1),
                                                       file("l", "fL", "l.txt", "/L/l.txt", 1)}
                                    << "fL";
        // P's parent is R, R's parent is Q and Q's parent is P, so walking down from P comes back
        // to P.
        QTest::newRow("loop of three")
            << QList<SyncItem>{folder("fP", "fR", "P", "/P", 1), folder("fQ", "fP", "Q", "/P/Q", 1),
                               folder("fR", "fQ", "R", "/P/Q/R", 1), file("q", "fQ", "q.txt", "/P/Q/q.txt", 1)}
            << "fP";
        // Re-saving fA with parent fC makes fA lie below its own grandchild, even though fC's row
        // is unchanged.
        QTest::newRow("top folder listed below its grandchild")
            << QList<SyncItem>{folder("fA", "fC", "A", "/A", 1000, 1, "share-A")} << "fA";
    }
    void parentLoops()
    {
        QFETCH(QList<SyncItem>, rows);
        QFETCH(QString, start);
        for (const SyncItem& row : rows)
            QVERIFY(db->saveItem(disk, row));
        const QStringList before = dump(dbFile);
        SyncItem top;
        QVERIFY(db->getItemById(disk, start, true, top));
        top.fullPath = "/Moved";
        // Both walks must detect the loop and fail without writing.
        QVERIFY(!db->saveItemTree(disk, top));
        QVERIFY(!db->deleteItem(disk, start, true));
        QCOMPARE(dump(dbFile), before);
        const QStringList logged = warnings->take();
        // One warning from each of the two calls.
        QCOMPARE(logged.size(), 2);
        for (const QString& line : logged)
            QVERIFY2(line.startsWith("db error: folder ") && line.endsWith(" lies below itself"), qPrintable(line));
        // The rest of the store still works: a tree without a loop goes.
        QVERIFY(db->deleteItem(disk, "fS", true));
    }

    void deleteByStatus_data()
    {
        QTest::addColumn<QStringList>("deleted"); // fixture keys given status 3
        QTest::addColumn<QString>("failing");     // statement prefix whose first execution fails
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("gone");

        // Deleting fB takes its whole subtree, including fC's ignored row.
        const QStringList subtreeOfB = {"folder|D|fB|", "file|D|y|", "folder|D|fC|", "file|D|z|", "ignored|D|fC|"};
        // s is a file of the deleted status and goes separately. fB's descendants go whatever
        // their status.
        QTest::newRow("folder takes its synced child") << QStringList{"fB", "s"} << "" << true
                                                       << subtreeOfB + QStringList{"file|D|s|"};
        // fC lies inside fB's tree, and the result equals deleting fB's tree alone.
        QTest::newRow("folder below another of the status") << QStringList{"fB", "fC"} << "" << true << subtreeOfB;
        QTest::newRow("none") << QStringList{} << "" << true << QStringList{};
        // Only the exact file-deletion statement fails, so s stays while fB's tree still goes, and
        // the call reports failure.
        QTest::newRow("file deletion fails, folders still go")
            << QStringList{"fB", "s"} << "DELETE FROM DISKFILE WHERE DISKID=? AND STATUS=?" << false << subtreeOfB;
        // The first folder-tree deletion fails (fC's, per the expected rows), so the whole fC tree
        // stays, while fS's tree with fAA and fS's ignored row still goes.
        QTest::newRow("one tree fails whole, the next still goes")
            << QStringList{"fC", "fS"} << "DELETE FROM FOLDER" << false
            << QStringList{"folder|D|fS|", "file|D|s|", "file|D|u|", "file|D|a|", "folder|D|fAA|", "ignored|D|fS|"};
        // If the listing of deleted folders fails, nothing is deleted at all.
        QTest::newRow("listing fails") << QStringList{"fB"} << "SELECT FOLDERID AS ID" << false << QStringList{};
    }

    void deleteByStatus()
    {
        QFETCH(QStringList, deleted);
        QFETCH(QString, failing);
        QFETCH(bool, result);
        QFETCH(QStringList, gone);
        for (const QString& key : deleted) {
            SyncItem item = tree.items[key];
            // The status is changed through saveItem, so the rows are marked before the dump is
            // taken.
            item.status = StatusDeleted;
            QVERIFY(db->saveItem(disk, item));
        }
        const QStringList before = dump(dbFile);
        if (!failing.isEmpty())
            failNth(Step::Execute, failing, 1);
        QCOMPARE(db->deleteByStatus(disk, StatusDeleted), result);
        QCOMPARE(dump(dbFile), withoutRows(before, gone));
        QCOMPARE(warnings->take().size(), failing.isEmpty() ? 0 : 1);
    }
};

// Runs the tests with a core application object only, without a GUI.
QTEST_GUILESS_MAIN(TestDbItems)
#include "tst_dbitems.moc"
