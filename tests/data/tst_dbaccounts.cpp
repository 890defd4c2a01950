/*
 * Tests LocalDatabase's account rows in DISKUSER, its IGNORED rows and clearDisk(), reading the
 * SQLite file directly with sqlRows and sqlExec to compare. init() reopens the database on a file
 * named after the test function and data tag, so each function and each row starts empty. A
 * WarningLog collects logged warnings. init() throws away earlier ones, and cleanup() fails the
 * test if any are left, so a test that expects a "db error" line must take it itself. cleanup()
 * also clears the fail hook, in case a test stopped before doing so.
 */
#include "data/LocalDatabase.h"
#include "support/DbInspect.h"
#include "support/TestSupport.h"

#include <QtTest>
#include <memory>

namespace {

using Step = LocalDatabase::Step;

// One addUser call: disk id, login id, sync id, path.
struct AddedUser {
    // The fields follow the order of addUser's arguments.
    QString diskId, velkoId, syncId, path;
};

} // namespace
Q_DECLARE_METATYPE(AddedUser)
namespace {

// Each row comes back as its fields joined by '|', with NULL shown as "<null>". Ordering by DISKID
// keeps the comparison independent of insertion order.
const QString usersSql = QStringLiteral("SELECT DISKID, VELKOID, SYNCID, HISTID, STATUS, PATH FROM DISKUSER "
                                        "ORDER BY DISKID");

// Builds the item addIgnored is given, with its time made from stored milliseconds so it compares
// exactly after a round trip.
SyncItem blockedFile(const QString& folderId, const QString& name, const QString& path, const QString& hash,
                     qint64 size, qint64 msecs)
{
    SyncItem item;
    item.name = name;
    item.parentId = folderId;
    item.fullPath = path;
    item.hash = hash;
    item.size = size;
    item.modified = LocalDatabase::fromStoredTime(msecs);
    // Fields that IGNORED does not keep; reading back must not invent them.
    item.id = QStringLiteral("not-stored");
    item.revision = QStringLiteral("r9");
    item.status = StatusSynced;
    return item;
}

// Puts one row for the disk into each of the six tables rowCounts reads: a folder, a file, an
// ignored file, download-made and download-temp records for the file, and a folder device record.
// Ids start with the disk id, so two disks filled this way do not collide.
void fillItemRows(LocalDatabase* db, const QString& diskId)
{
    SyncItem folder(QStringLiteral("F"), true, QString(), diskId + "-folder", QStringLiteral("root"), 0, 0, QString(),
                    StatusSynced, QDateTime::currentDateTimeUtc(), QString(), QStringLiteral("/F"));
    SyncItem file(QStringLiteral("f.txt"), false, QStringLiteral("ab"), diskId + "-file", folder.id, 3, 0, QString(),
                  StatusSynced, QDateTime::currentDateTimeUtc(), QStringLiteral("1"), QStringLiteral("/F/f.txt"));
    QVERIFY(db->saveItem(diskId, folder));
    QVERIFY(db->saveItem(diskId, file));
    QVERIFY(db->addIgnored(diskId, blockedFile(folder.id, QStringLiteral("x.exe"), "/F/x.exe", "cd", 4, 5)));
    QVERIFY(db->setDownloadMade(diskId, file.id, 1, 2));
    QVERIFY(db->setDownloadTemp(diskId, file.id, folder.id, 1, 3));
    QVERIFY(db->setFolderDevice(diskId, folder.id, 7));
}

} // namespace

class TestDbAccounts : public QObject {
    Q_OBJECT

    QString file; // this test function's own database file
    std::unique_ptr<WarningLog> warnings;

    // Counts the disk's rows per table, in the order clearDisk_data lists them. A query that
    // yields no row, as a dropped table does, reads as "missing".
    QStringList rowCounts(const QString& diskId)
    {
        QStringList counts;
        for (const char* table : {"DISKFILE", "FOLDER", "IGNORED", "DOWNLOADMADE", "DOWNLOADTEMP", "FOLDERDEVICE"})
            counts << sqlRows(file, QString("SELECT count(*) FROM %1 WHERE DISKID='%2'").arg(table, diskId))
                          .value(0, "missing");
        return counts;
    }

private slots:
    void initTestCase() { warnings = std::make_unique<WarningLog>(); }
    void cleanupTestCase() { warnings.reset(); }

    void init()
    {
        // The data tag keeps the rows of one function apart, each on its own file.
        file = testTempDir() + "/" + QTest::currentTestFunction() + "-" + QTest::currentDataTag() + ".sqlite";
        LocalDatabase::reopenForTests(file);
        // Drops the warnings left by reopening and by earlier tests.
        warnings->take();
    }
    void cleanup()
    {
        LocalDatabase::setFailHook({});
        // Any warning a test did not take fails it here.
        QCOMPARE(warnings->take(), QStringList());
    }

    void addUserReplaces_data()
    {
        QTest::addColumn<QList<AddedUser>>("added");
        QTest::addColumn<QStringList>("rows");

        // Expected fields are disk id, login, sync id, history id, status and path. A new row has
        // NULL history and status X.
        QTest::newRow("same disk id") << QList<AddedUser>{{"d1", "u1", "s1", "/p1"}, {"d1", "u1", "s2", "/p2"}}
                                      << QStringList{"d1|u1|s2|<null>|X|/p2"};
        QTest::newRow("same login id, other disk") << QList<AddedUser>{{"d1", "u1", "s1", "/p1"}, {"d2", "u1", "s2", "/p2"}}
                                                   << QStringList{"d2|u1|s2|<null>|X|/p2"};
        QTest::newRow("same disk id, other login") << QList<AddedUser>{{"d1", "u1", "s1", "/p1"}, {"d1", "u2", "s2", "/p2"}}
                                                   << QStringList{"d1|u2|s2|<null>|X|/p2"};
        // Each key replaces the row it meets: both older rows go.
        QTest::newRow("meets two rows")
            << QList<AddedUser>{{"d1", "u1", "s1", "/p1"}, {"d2", "u2", "s2", "/p2"}, {"d1", "u2", "s3", "/p3"}}
            << QStringList{"d1|u2|s3|<null>|X|/p3"};
        // The first account keeps its h and G because the second shares neither key. Empty sync id
        // and path are stored as empty text, not NULL.
        QTest::newRow("two accounts") << QList<AddedUser>{{"d1", "u1", "s1", "/p1"}, {"d2", "u2", "", ""}}
                                      << QStringList{"d1|u1|s1|h|G|/p1", "d2|u2||<null>|X|"};
    }

    void addUserReplaces()
    {
        QFETCH(QList<AddedUser>, added);
        QFETCH(QStringList, rows);
        LocalDatabase* db = LocalDatabase::instance();
        for (const AddedUser& user : added) {
            QVERIFY(db->addUser(user.diskId, user.velkoId, user.syncId, user.path));
            // A row that survives keeps these; a replaced one starts over.
            if (&user == &added.first()) {
                QVERIFY(db->setUserHistoryId(user.diskId, "h"));
                QVERIFY(db->setUserStatus(user.diskId, "G"));
            }
        }
        QCOMPARE(sqlRows(file, usersSql), rows);
    }

    void getUserAndSetters()
    {
        LocalDatabase* db = LocalDatabase::instance();
        // Slots preset to "kept" show whether getUser wrote any of them.
        QStringList out(5, QStringLiteral("kept"));
        const auto getUser = [&](const QString& velkoId) {
            // Out order: disk id, sync id, history id, status, path.
            return db->getUser(velkoId, out[0], out[1], out[2], out[3], out[4]);
        };

        QVERIFY(!getUser("nobody"));
        QCOMPARE(out, QStringList(5, "kept"));

        QVERIFY(db->addUser("d1", "user@x", "sync-1", "/home/u/Nimbrel"));
        QVERIFY(getUser("user@x"));
        // A fresh user reads back an empty history id, NULL in the table, and status X.
        QCOMPARE(out, QStringList({"d1", "sync-1", "", "X", "/home/u/Nimbrel"}));

        QVERIFY(db->setUserStatus("d1", "S"));
        QVERIFY(db->setUserPath("d1", "/elsewhere"));
        QVERIFY(db->setUserHistoryId("d1", "1234"));
        // A disk id without a row: the statement ran, nothing changes.
        QVERIFY(db->setUserStatus("d9", "F"));
        QVERIFY(db->setUserPath("d9", "/x"));
        QVERIFY(db->setUserHistoryId("d9", "7"));
        QVERIFY(getUser("user@x"));
        QCOMPARE(out, QStringList({"d1", "sync-1", "1234", "S", "/elsewhere"}));
        QCOMPARE(sqlRows(file, usersSql), QStringList{"d1|user@x|sync-1|1234|S|/elsewhere"});

        // A failed statement leaves the out texts alone too.
        out = QStringList(5, "kept");
        // Every execute fails now. getUser returns false without touching the outs, and the setter
        // returns false. Each failure logs one "db error" line with its SQL, and those lines are
        // taken and checked below.
        LocalDatabase::setFailHook([](Step step, const QString&) { return step == Step::Execute; });
        QVERIFY(!getUser("user@x"));
        QCOMPARE(out, QStringList(5, "kept"));
        QVERIFY(!db->setUserStatus("d1", "G"));
        QCOMPARE(warnings->take(),
                 QStringList({"db error: injected failure(1) @ SELECT DISKID, SYNCID, HISTID, STATUS, PATH FROM "
                              "DISKUSER WHERE VELKOID=?",
                              "db error: injected failure(1) @ UPDATE DISKUSER SET STATUS=? WHERE DISKID=?"}));
    }

    void ignoredRows()
    {
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->addIgnored("d1", blockedFile("fo", "Setup.EXE", "/Docs/Setup.EXE", "aa11", 10, 1000)));
        // Same folder, the name in other letter case: replaces the row.
        QVERIFY(db->addIgnored("d1", blockedFile("fo", "setup.exe", "/Docs/setup.exe", "BB22", 5000000000, 2000)));
        QVERIFY(db->addIgnored("d1", blockedFile("other", "setup.exe", "/Other/setup.exe", "cc", 1, 3000)));
        // Size and time must be stored as integers; 5000000000 also lies beyond the 32-bit range.
        QCOMPARE(sqlRows(file, "SELECT FOLDERID, FILENAME, HASHADDR, FILESIZE, typeof(FILESIZE), LASTDTTM, "
                               "typeof(LASTDTTM), FULLPATH FROM IGNORED ORDER BY FOLDERID"),
                 QStringList({"fo|setup.exe|BB22|5000000000|integer|2000|integer|/Docs/setup.exe",
                              "other|setup.exe|cc|1|integer|3000|integer|/Other/setup.exe"}));

        // Both lookups yield status StatusBlocked with no id or revision, along with the stored
        // hash, folder, size and time.
        const SyncItem expected(QStringLiteral("setup.exe"), false, QStringLiteral("BB22"), QString(),
                                QStringLiteral("fo"), 5000000000, 0, QString(), StatusBlocked,
                                LocalDatabase::fromStoredTime(2000), QString(), QStringLiteral("/docs/SETUP.exe"));
        // By path: the caller's spelling of the path comes back.
        SyncItem item = blockedFile("untouched", "u", "u", "u", 1, 1);
        const SyncItem untouched = item;
        // The path match ignores letter case, so "/docs/SETUP.exe" finds the row stored as
        // "/Docs/setup.exe".
        QVERIFY(db->getIgnoredByPath("d1", "/docs/SETUP.exe", item));
        QCOMPARE(itemFields(item), itemFields(expected));

        // By folder and name: the caller's name, the stored path.
        item = untouched;
        QVERIFY(db->getIgnored("d1", "fo", "SETUP.exe", item));
        SyncItem byName = expected;
        byName.name = "SETUP.exe";
        byName.fullPath = "/Docs/setup.exe";
        QCOMPARE(itemFields(item), itemFields(byName));

        item = untouched;
        // Another disk or another folder finds nothing.
        QVERIFY(!db->getIgnoredByPath("d2", "/Docs/setup.exe", item));
        QVERIFY(!db->getIgnored("d1", "nofolder", "setup.exe", item));
        QCOMPARE(itemFields(item), itemFields(untouched));

        // Removal matches the name regardless of case, and a name with no row still returns true.
        QVERIFY(db->removeIgnored("d1", "fo", "SETUP.EXE"));
        QVERIFY(db->removeIgnored("d1", "fo", "gone.exe"));
        QVERIFY(!db->getIgnored("d1", "fo", "setup.exe", item));
        // Only the row in folder "fo" went; the same name in "other" stays.
        QVERIFY(db->getIgnored("d1", "other", "setup.exe", item));
    }

    void clearDisk_data()
    {
        QTest::addColumn<QString>("dropTable");
        QTest::addColumn<QString>("failStep"); // "prepare" or "execute" of the IGNORED statement
        QTest::addColumn<bool>("result");
        // files, folders, ignored, download, temporary and folder volume
        // records of d1 afterwards
        QTest::addColumn<QStringList>("counts");
        QTest::addColumn<QString>("logged");

        // Each row gives a table to drop first, the IGNORED delete step to fail, clearDisk's
        // result, d1's counts afterwards, and a text the single warning must contain.
        QTest::newRow("all rows go") << "" << "" << true << QStringList{"0", "0", "0", "0", "0", "0"} << "";
        // With FOLDER dropped, clearDisk() returns false yet still empties d1's other tables. The
        // "missing" count is the dropped table itself.
        QTest::newRow("table missing") << "FOLDER" << "" << false << QStringList{"0", "missing", "0", "0", "0", "0"}
                                       << "no such table: FOLDER";
        // A failed IGNORED delete leaves d1's one ignored row while the other tables are still
        // cleared.
        QTest::newRow("prepare fails") << "" << "prepare" << false << QStringList{"0", "0", "1", "0", "0", "0"}
                                       << "injected failure(1) @ DELETE FROM IGNORED WHERE DISKID=?";
        QTest::newRow("execute fails") << "" << "execute" << false << QStringList{"0", "0", "1", "0", "0", "0"}
                                       << "injected failure(1) @ DELETE FROM IGNORED WHERE DISKID=?";
    }

    void clearDisk()
    {
        QFETCH(QString, dropTable);
        QFETCH(QString, failStep);
        QFETCH(bool, result);
        QFETCH(QStringList, counts);
        QFETCH(QString, logged);
        LocalDatabase* db = LocalDatabase::instance();

        // A disk with no rows clears successfully.
        QVERIFY(db->clearDisk("d1")); // nothing stored yet
        QVERIFY(db->addUser("d1", "u1", "s1", "/p"));
        // Adds a settings row so the checks below can show that CONFIG is left alone.
        QVERIFY(db->saveConfig({{"Key", "value"}}));
        fillItemRows(db, "d1");
        fillItemRows(db, "d2");
        if (!dropTable.isEmpty())
            QVERIFY(sqlExec(file, "DROP TABLE " + dropTable));
        // With no failStep this value goes unused, because the hook tests failStep first.
        const Step step = failStep == "prepare" ? Step::Prepare : Step::Execute;
        // The hook captures failStep and step by reference, and it is cleared right after the call
        // while both are still alive.
        LocalDatabase::setFailHook([&](Step s, const QString& sql) {
            return !failStep.isEmpty() && s == step && sql.startsWith("DELETE FROM IGNORED");
        });

        QCOMPARE(db->clearDisk("d1"), result);
        LocalDatabase::setFailHook({});
        QCOMPARE(rowCounts("d1"), counts);
        const QStringList lines = warnings->take();
        // Each failing row logs exactly one warning, and the full clear logs none.
        QCOMPARE(lines.size(), logged.isEmpty() ? 0 : 1);
        if (!logged.isEmpty())
            QVERIFY2(lines[0].startsWith("db error: ") && lines[0].contains(logged), qPrintable(lines[0]));

        // Other disks, the account row and the settings stay.
        QCOMPARE(rowCounts("d2"), dropTable.isEmpty() ? QStringList({"1", "1", "1", "1", "1", "1"})
                                                      : QStringList({"1", "missing", "1", "1", "1", "1"}));
        // The account row stays, since clearDisk() removes only the disk's item data.
        QCOMPARE(sqlRows(file, "SELECT DISKID FROM DISKUSER"), QStringList{"d1"});
        QCOMPARE(sqlRows(file, "SELECT KEY, VALUE FROM CONFIG"), QStringList{"Key|value"});
    }
};

QTEST_GUILESS_MAIN(TestDbAccounts)
#include "tst_dbaccounts.moc"
