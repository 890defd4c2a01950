#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "support/DbInspect.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <sys/stat.h>

namespace {

// Every warning of the process, whichever thread wrote it.
std::unique_ptr<WarningLog> warnings;

QStringList takeMessages()
{
    return warnings->take();
}

int modeOf(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

QStringList column(const QString& file, const QString& sql)
{
    return sqlRows(file, sql);
}

QStringList schemaOf(const QString& file)
{
    return column(file, QStringLiteral("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
}

QStringList schemaNames(const QString& file)
{
    return column(file, QStringLiteral("SELECT type || ' ' || name AS n FROM sqlite_master "
                                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY n"));
}

// In the order of schemaNames().
const QStringList fullSchema = {
    "index index_DISKFILE_FILESIZE", "index index_DISKFILE_FOLDERID", "index index_DISKFILE_FULLPATH",
    "index index_DISKFILE_HASHADDR", "index index_FOLDER_FULLPATH",
    "index index_FOLDER_PFOLDERID", "index index_IGNORED_FULLPATH",
    "table CONFIG", "table DISKFILE", "table DISKUSER", "table DOWNLOADMADE", "table DOWNLOADTEMP", "table FOLDER",
    "table FOLDERDEVICE", "table IGNORED", "table UPLOADSENT",
};

struct Started {
    int exitCode = -1;
    QString out;
    QString err;
};

Started startProgram(const QString& dataHome, const QStringList& args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(DB_START_HELPER), args);
    Started result;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

class TestLocalDatabase : public QObject {
    Q_OBJECT

    QString file; // this test function's own database file

private slots:
    void initTestCase() { warnings = std::make_unique<WarningLog>(); }
    void cleanupTestCase() { warnings.reset(); }

    void init()
    {
        file = testTempDir() + "/" + QTest::currentTestFunction() + ".sqlite";
        LocalDatabase::reopenForTests(file);
        takeMessages();
    }
    void cleanup() { LocalDatabase::setFailHook({}); }

    void firstStartCreatesSchemaSecondChangesNothing()
    {
        const QString home = testTempDir() + "/starts";
        const QString dbFile = home + "/Velko/Nimbrel/nimbrel.sqlite";

        const Started first = startProgram(home, {"set", "Probe", "42"});
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(!first.err.contains("db error"), qPrintable(first.err));
        QCOMPARE(modeOf(dbFile), 0600);
        QCOMPARE(modeOf(home + "/Velko/Nimbrel"), 0700);
        QCOMPARE(schemaNames(dbFile), fullSchema);
        const QStringList schema = schemaOf(dbFile);

        const Started second = startProgram(home, {"get", "Probe"});
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(!second.err.contains("db error"), qPrintable(second.err));
        QCOMPARE(second.out, QString("42"));
        QCOMPARE(schemaOf(dbFile), schema);
    }

    void configRows()
    {
        LocalDatabase* db = LocalDatabase::instance();
        QHash<QString, QString> values{{"kept", "x"}};
        QVERIFY(db->loadConfig(values));
        QCOMPARE(values, (QHash<QString, QString>{{"kept", "x"}}));

        QVERIFY(db->saveConfig({{"A", "1"}, {"B", ""}, {"C", QString()}}));
        QVERIFY(db->saveConfig({{"A", "2"}}));
        QVERIFY(db->loadConfig(values));
        QCOMPARE(values, (QHash<QString, QString>{{"kept", "x"}, {"A", "2"}, {"B", ""}, {"C", ""}}));
        QCOMPARE(column(file, "SELECT KEY FROM CONFIG ORDER BY KEY"), QStringList({"A", "B", "C"}));
        // Text columns hold text, never NULL.
        QCOMPARE(column(file, "SELECT KEY FROM CONFIG WHERE VALUE='' ORDER BY KEY"), QStringList({"B", "C"}));

        std::atomic<int> statements{0};
        LocalDatabase::setFailHook([&](LocalDatabase::Step, const QString&) {
            ++statements;
            return false;
        });
        QVERIFY(db->saveConfig({}));
        QCOMPARE(statements.load(), 0);
        {
            // Operations nest on one thread while the lock is held.
            QMutexLocker locker(&db->mutex);
            QVERIFY(db->loadConfig(values));
        }
        QCOMPARE(takeMessages(), QStringList());
    }

    void failedStatementsAreLoggedAndSkipped()
    {
        LocalDatabase* db = LocalDatabase::instance();
        int inserts = 0;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.startsWith("INSERT") && ++inserts == 2;
        });
        QVERIFY(!db->saveConfig({{"A", "1"}, {"B", "2"}, {"C", "3"}}));
        QCOMPARE(inserts, 3);
        QCOMPARE(takeMessages(),
                 QStringList({"db error: injected failure(1) @ INSERT INTO CONFIG (KEY, VALUE) VALUES (?, ?)"}));
        QCOMPARE(column(file, "SELECT KEY FROM CONFIG").size(), 2);

        LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) { return sql.startsWith("SELECT"); });
        QHash<QString, QString> values{{"kept", "x"}};
        QVERIFY(!db->loadConfig(values));
        QCOMPARE(values, (QHash<QString, QString>{{"kept", "x"}}));
        QCOMPARE(takeMessages(), QStringList({"db error: injected failure(1) @ SELECT * FROM CONFIG"}));

        // A start whose table statement fails still runs the others; the
        // driver's own error carries SQLite's code.
        LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
            return sql.startsWith("CREATE TABLE IF NOT EXISTS DISKFILE");
        });
        const QString other = testTempDir() + "/failedTable.sqlite";
        LocalDatabase::reopenForTests(other);
        const QStringList logged = takeMessages();
        QCOMPARE(logged.size(), 4);
        QVERIFY(logged[0].startsWith("db error: injected failure(1) @ CREATE TABLE IF NOT EXISTS DISKFILE ("));
        QVERIFY2(QRegularExpression(R"(^db error: .*DISKFILE.*\(1\) @ CREATE INDEX IF NOT EXISTS )"
                                    R"(index_DISKFILE_FULLPATH ON DISKFILE\(FULLPATH\)$)")
                     .match(logged[1])
                     .hasMatch(),
                 qPrintable(logged[1]));
        QVERIFY2(logged[2].endsWith("@ CREATE INDEX IF NOT EXISTS index_DISKFILE_FOLDERID ON DISKFILE(FOLDERID)"),
                 qPrintable(logged[2]));
        QVERIFY2(logged[3].endsWith("@ CREATE INDEX IF NOT EXISTS index_DISKFILE_HASHADDR ON DISKFILE(HASHADDR,FILESIZE)"),
                 qPrintable(logged[3]));
        QStringList expected = fullSchema;
        expected.removeAll("table DISKFILE");
        expected.removeAll("index index_DISKFILE_FILESIZE");
        expected.removeAll("index index_DISKFILE_FULLPATH");
        expected.removeAll("index index_DISKFILE_FOLDERID");
        expected.removeAll("index index_DISKFILE_HASHADDR");
        QCOMPARE(schemaNames(other), expected);
    }

    // A file made when names compared with SQLite's NOCASE (ASCII only) is
    // rebuilt with the store's collation on its first start, rows kept, in
    // one transaction, and never again.
    void nocaseFileIsUpgradedOnce()
    {
        LocalDatabase* db = LocalDatabase::instance();
        const QString old = testTempDir() + "/nocase.sqlite";
        QFile::remove(old);
        const QStringList oldSchema = {
            "CREATE TABLE DISKUSER (DISKID,VELKOID UNIQUE ON CONFLICT REPLACE,SYNCID,HISTID,STATUS,PATH,"
            "PRIMARY KEY (DISKID) ON CONFLICT REPLACE)",
            "CREATE TABLE FOLDER (DISKID,FOLDERID,PFOLDERID,FOLDERNAME COLLATE NOCASE,SHAREYN,SHAREID,STATUS NOT NULL,"
            "LASTDTTM NOT NULL,FULLPATH COLLATE NOCASE,PRIMARY KEY (DISKID, FOLDERID) ON CONFLICT REPLACE)",
            "CREATE TABLE DISKFILE (DISKID,FILEID,FOLDERID,FILENAME COLLATE NOCASE,HASHADDR COLLATE NOCASE,FILESIZE "
            "INTEGER DEFAULT 0 NOT NULL,STATUS NOT NULL,LASTDTTM NOT NULL,REVISIONID,FULLPATH COLLATE NOCASE,"
            "PRIMARY KEY (DISKID, FILEID) ON CONFLICT REPLACE)",
            "CREATE TABLE IGNORED (DISKID,FOLDERID,FILENAME COLLATE NOCASE,HASHADDR COLLATE NOCASE,FILESIZE INTEGER "
            "DEFAULT 0 NOT NULL,LASTDTTM NOT NULL,FULLPATH COLLATE NOCASE, PRIMARY KEY (DISKID, FOLDERID, FILENAME) "
            "ON CONFLICT REPLACE)",
            "CREATE TABLE CONFIG (KEY UNIQUE ON CONFLICT REPLACE,VALUE)",
            "CREATE INDEX index_FOLDER_FULLPATH ON FOLDER(FULLPATH)",
            "CREATE INDEX index_DISKFILE_FULLPATH ON DISKFILE(FULLPATH)",
            "CREATE INDEX index_IGNORED_FULLPATH ON IGNORED(FULLPATH)",
            "CREATE INDEX index_DISKFILE_FOLDERID ON DISKFILE(FOLDERID)",
            "CREATE INDEX index_FOLDER_PFOLDERID ON FOLDER(PFOLDERID)",
            "INSERT INTO DISKUSER VALUES ('D', 'me', 'sync-1', '77', 'G', '/home/me/Nimbrel')",
            "INSERT INTO CONFIG VALUES ('LogLevel', '1')",
            "INSERT INTO FOLDER VALUES ('D', 'fÄ', 'root', 'Äpfel', 1, 's1', 0, 1000, '/Äpfel')",
            "INSERT INTO DISKFILE VALUES ('D', 'ä', 'fÄ', 'äpfel.txt', 'ABCD', 12, 0, 2000, 'r1', '/Äpfel/äpfel.txt')",
            "INSERT INTO DISKFILE VALUES ('D', 'x', 'fÄ', 'x.txt', 'ef01', 5000000000, 4, 3000, 'r2', '/Äpfel/x.txt')",
            "INSERT INTO IGNORED VALUES ('D', 'fÄ', 'Ärger.exe', 'aa', 3, 4000, '/Äpfel/Ärger.exe')",
        };
        for (const QString& sql : oldSchema)
            QVERIFY2(sqlExec(old, sql), qPrintable(sql));
        const auto rows = [&] {
            return sqlRows(old, "SELECT * FROM DISKUSER") + sqlRows(old, "SELECT * FROM CONFIG")
                   + sqlRows(old, "SELECT *, typeof(SHAREYN), typeof(LASTDTTM) FROM FOLDER")
                   + sqlRows(old, "SELECT *, typeof(FILESIZE) FROM DISKFILE ORDER BY FILEID")
                   + sqlRows(old, "SELECT * FROM IGNORED");
        };
        const QStringList before = rows();
        const QStringList beforeSchema = schemaOf(old);

        // A failure half-way through leaves the file as it was.
        LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
            return sql.startsWith("INSERT INTO DISKFILE_CASEFOLD");
        });
        LocalDatabase::reopenForTests(old);
        LocalDatabase::setFailHook({});
        const QStringList logged = takeMessages();
        QCOMPARE(logged.size(), 2);
        QVERIFY(logged[0].startsWith("db error: injected failure(1) @ INSERT INTO DISKFILE_CASEFOLD"));
        QCOMPARE(logged[1], QString("db error: item tables kept with their old collation"));
        // The item tables as they were; the upload, download, temporary and
        // folder volume records' tables and the hash index are made whether
        // or not they are rebuilt.
        QStringList afterFailure = schemaOf(old);
        QCOMPARE(afterFailure.removeIf([](const QString& line) {
            return line.startsWith("table UPLOADSENT: ") || line.startsWith("table DOWNLOADMADE: ")
                   || line.startsWith("table DOWNLOADTEMP: ") || line.startsWith("table FOLDERDEVICE: ")
                   || line.startsWith("index index_DISKFILE_HASHADDR: ");
        }), 5);
        QCOMPARE(afterFailure, beforeSchema);
        QCOMPARE(rows(), before);
        QCOMPARE(sqlRows(old, "PRAGMA user_version"), QStringList{"0"});
        SyncItem item;
        QVERIFY(db->getItemByPath("D", "/Äpfel/X.TXT", false, item)); // still usable as it was

        QStringList statements;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (step == LocalDatabase::Step::Execute)
                statements << sql;
            return false;
        });
        LocalDatabase::reopenForTests(old);
        QCOMPARE(takeMessages(), QStringList());
        QCOMPARE(statements.filter("_CASEFOLD").size(), 3 * 4); // three tables rebuilt
        QCOMPARE(sqlRows(old, "PRAGMA user_version"), QStringList{"2"});
        QCOMPARE(rows(), before);
        QCOMPARE(schemaNames(old), fullSchema);
        // The same tables and indexes as a file made new.
        QCOMPARE(schemaOf(old).replaceInStrings("\"", ""), schemaOf(file).replaceInStrings("\"", ""));
        QVERIFY(db->getItemByPath("D", "/äPFEL/ÄPFEL.TXT", false, item));
        QCOMPARE(item.id, QString("ä"));
        QVERIFY(db->getItemByPath("D", "/äpfel", true, item));
        QVERIFY(db->getIgnoredByPath("D", "/ÄPFEL/äRGER.EXE", item));

        statements.clear();
        LocalDatabase::reopenForTests(old);
        LocalDatabase::setFailHook({});
        QCOMPARE(statements.filter("_CASEFOLD"), QStringList());
        QCOMPARE(rows(), before);
        QCOMPARE(takeMessages(), QStringList());
    }

    // Each new local file asks whether a row has its size: the question is
    // answered from an index, which a file stored before it gains on its
    // next start, rows kept.
    void sizeLookupUsesItsIndex()
    {
        LocalDatabase* db = LocalDatabase::instance();
        SyncItem item;
        item.name = "a.bin";
        item.id = "f1";
        item.parentId = "root";
        item.size = 4096;
        item.fullPath = "/a.bin";
        QVERIFY(db->saveItem("D", item));
        QCOMPARE(sqlRows(file, "PRAGMA user_version"), QStringList{"2"});
        // A file from before the index: CASEFOLD tables, version 1.
        QVERIFY(sqlExec(file, "DROP INDEX index_DISKFILE_FILESIZE"));
        QVERIFY(sqlExec(file, "PRAGMA user_version=1"));
        // A failure leaves it as it was, and usable.
        const QStringList before = schemaOf(file);
        LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) { return sql.startsWith("PRAGMA user_version="); });
        LocalDatabase::reopenForTests(file);
        LocalDatabase::setFailHook({});
        QCOMPARE(takeMessages().filter("kept without its size index").size(), 1);
        QCOMPARE(schemaOf(file), before);
        QCOMPARE(sqlRows(file, "PRAGMA user_version"), QStringList{"1"});
        QVERIFY(db->hasFileOfSize("D", 4096));

        LocalDatabase::reopenForTests(file);
        QCOMPARE(takeMessages(), QStringList());
        QCOMPARE(schemaNames(file), fullSchema);
        QCOMPARE(sqlRows(file, "PRAGMA user_version"), QStringList{"2"});
        const QStringList plan =
            sqlRows(file, "EXPLAIN QUERY PLAN SELECT FILEID FROM DISKFILE WHERE DISKID='D' AND FILESIZE=4096 LIMIT 1");
        QVERIFY2(plan.join(' ').contains("index_DISKFILE_FILESIZE"), qPrintable(plan.join('\n')));
        QVERIFY(db->hasFileOfSize("D", 4096));
        QVERIFY(!db->hasFileOfSize("D", 4095));
    }

    // An upload's record names what it carried once that is known; a new
    // record starts without it. A file whose record table is from before
    // the content column gains it on its next start, records kept.
    void uploadRecordNamesItsContent()
    {
        LocalDatabase* db = LocalDatabase::instance();
        QString hash, revision, sent;
        QVERIFY(db->setUploadSent("D", "f1", "aa", "r1"));
        QVERIFY(db->getUploadSent("D", "f1", hash, revision, nullptr, &sent));
        QCOMPARE(sent, QString());
        QVERIFY(db->setUploadSentContent("D", "f1", "bb"));
        QVERIFY(db->getUploadSent("D", "f1", hash, revision, nullptr, &sent));
        QCOMPARE(QStringList({hash, revision, sent}), QStringList({"aa", "r1", "bb"}));
        // The next upload's record starts over.
        QVERIFY(db->setUploadSent("D", "f1", "bb", "r2"));
        QVERIFY(db->getUploadSent("D", "f1", hash, revision, nullptr, &sent));
        QCOMPARE(QStringList({hash, revision, sent}), QStringList({"bb", "r2", ""}));

        QVERIFY(sqlExec(file, "DROP TABLE UPLOADSENT"));
        QVERIFY(sqlExec(file, "CREATE TABLE UPLOADSENT (DISKID,FILEID,HASHADDR COLLATE NOCASE,REVISIONID,"
                              "PRIMARY KEY (DISKID, FILEID) ON CONFLICT REPLACE)"));
        QVERIFY(sqlExec(file, "INSERT INTO UPLOADSENT VALUES ('D', 'f2', 'cc', 'r3')"));
        LocalDatabase::reopenForTests(file);
        QCOMPARE(takeMessages(), QStringList());
        QVERIFY(db->getUploadSent("D", "f2", hash, revision, nullptr, &sent));
        QCOMPARE(QStringList({hash, revision, sent}), QStringList({"cc", "r3", ""}));
        QVERIFY(db->setUploadSentContent("D", "f2", "dd"));
        QVERIFY(db->getUploadSent("D", "f2", hash, revision, nullptr, &sent));
        QCOMPARE(sent, QString("dd"));
        QCOMPARE(schemaNames(file), fullSchema);
        LocalDatabase::reopenForTests(file);
        QCOMPARE(takeMessages(), QStringList());
    }

    // A new file's upload record is keyed by its path: listed with the
    // content it names, apart from the known files' records and from other
    // disks'; the row written for the upload takes it away in the same
    // commit, and a row that cannot be written leaves it.
    void newUploadRecordGoesWithItsRow()
    {
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->setUploadSent("D", "f1", "aa", "r1"));
        QVERIFY(db->setUploadSentContent("D", "f1", "bb"));
        QVERIFY(db->setNewUploadSent("D", "/A/f1.txt", "cc"));
        QVERIFY(db->setNewUploadSent("D", "/B/f2.txt", "dd"));
        QVERIFY(db->setNewUploadSent("E", "/A/f1.txt", "ee"));
        // Sent again from the same path: the last upload's content.
        QVERIFY(db->setNewUploadSent("D", "/B/f2.txt", "ff"));
        using Records = QList<QPair<QString, QString>>;
        Records records;
        QVERIFY(db->newUploadsSent("D", records));
        std::sort(records.begin(), records.end());
        QCOMPARE(records, Records({{"/A/f1.txt", "cc"}, {"/B/f2.txt", "ff"}}));

        SyncItem item;
        item.id = "f7";
        item.name = "f1.txt";
        item.parentId = "a";
        item.fullPath = "/A/f1.txt";
        LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.startsWith("INSERT INTO DISKFILE");
        });
        QVERIFY(!db->saveUploadedItem("D", item, "/A/f1.txt"));
        LocalDatabase::setFailHook({});
        QVERIFY(db->newUploadsSent("D", records));
        QCOMPARE(records.size(), 2);

        QVERIFY(db->saveUploadedItem("D", item, "/A/f1.txt"));
        QVERIFY(db->newUploadsSent("D", records));
        QCOMPARE(records, Records({{"/B/f2.txt", "ff"}}));
        SyncItem row;
        QVERIFY(db->getItemByPath("D", "/A/f1.txt", false, row));
        QCOMPARE(row.id, QString("f7"));
        QString hash, revision, sent;
        QVERIFY(db->getUploadSent("D", "f1", hash, revision, nullptr, &sent));
        QCOMPARE(sent, QString("bb"));
        QVERIFY(db->newUploadsSent("E", records));
        QCOMPARE(records, Records({{"/A/f1.txt", "ee"}}));
        QVERIFY(db->removeUploadSent("E", "/A/f1.txt"));
        QVERIFY(db->newUploadsSent("E", records));
        QCOMPARE(records, Records());
    }

    // The record of the new file going up now goes to a file of its own
    // beside the database, once a pass's read has settled it: another
    // while it holds one that may have landed, or one whose path the table
    // holds, goes to the table. The answer's id joins it before the row;
    // the row's commit empties it. What a kill leaves there is read as the
    // next pass begins: a record whose id has a row is spent, any other
    // whole record moves into the table; what is cut off before its hash is
    // no record.
    void newUploadSlot_data()
    {
        QTest::addColumn<QString>("cut");
        QTest::addColumn<bool>("listed");
        QTest::newRow("before its answer") << "answer" << true;
        QTest::newRow("after its answer, before its row") << "row" << true;
        QTest::newRow("after its row") << "clear" << false;
        QTest::newRow("in its id") << "id" << true;
        QTest::newRow("in its hash") << "hash" << false;
        QTest::newRow("not a record") << "garbage" << false;
    }
    void newUploadSlot()
    {
        QFETCH(QString, cut);
        QFETCH(bool, listed);
        using Record = LocalDatabase::NewUploadRecord;
        using Records = QList<QPair<QString, QString>>;
        LocalDatabase* db = LocalDatabase::instance();
        const QString h1 = "0123456789abcdef0123456789abcdef01234567";
        const QString h2 = "89abcdef0123456789abcdef0123456789abcdef";
        // A name may hold a line break: it never makes a line of its own.
        const QString path = "/C/two\nlines %.txt";
        const QString slotFile = file + "-upload-"
                                 + QCryptographicHash::hash("D", QCryptographicHash::Sha1).toHex().left(16);
        SyncItem item;
        item.id = "f9";
        item.name = "two\nlines %.txt";
        item.parentId = "c";
        item.fullPath = path;

        QVERIFY(db->clearDisk("D")); // the rows before this one's
        // Not read by a pass yet: nothing is known of what it holds.
        QCOMPARE(db->recordNewUpload("D", "/A/f1.txt", h1, false), Record::Table);
        Records records;
        QVERIFY(db->newUploadsSent("D", records));
        QCOMPARE(records, Records({{"/A/f1.txt", h1}}));
        QCOMPARE(db->recordNewUpload("D", "/A/f1.txt", h2, true), Record::Table);
        QCOMPARE(db->recordNewUpload("D", path, h1, false), Record::Slot);
        QCOMPARE(db->recordNewUpload("D", "/B/f2.txt", h2, false), Record::Table);
        QVERIFY(QFileInfo(slotFile).size() > 0);
        QVERIFY(db->removeUploadSent("D", "/A/f1.txt"));
        QVERIFY(db->removeUploadSent("D", "/B/f2.txt"));

        if (cut == "clear") {
            LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
                return sql == QLatin1String("CLEAR new upload slot");
            });
        }
        if (cut != "answer")
            QVERIFY(db->addNewUploadId("D", item.id));
        if (cut == "clear") {
            QVERIFY(db->saveUploadedItem("D", item, path));
            LocalDatabase::setFailHook({});
        }
        QFile slot(slotFile);
        if (cut == "id" || cut == "hash") {
            QVERIFY(slot.open(QIODevice::ReadOnly));
            const QByteArray bytes = slot.readAll();
            slot.close();
            QVERIFY(slot.resize(cut == "id" ? bytes.size() - 1 : bytes.lastIndexOf('\n', bytes.size() - 2) - 5));
        } else if (cut == "garbage") {
            QVERIFY(slot.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(slot.write("nimbrel new upload 1\nno path\n" + h1.toLatin1() + "\n") > 0);
            slot.close();
        }

        // The next start, the slot's emptying failing first: it would be
        // read again once the table's record was taken, so no record counts
        // and the next goes to the table.
        LocalDatabase::reopenForTests(file);
        if (cut != "hash" && cut != "garbage") {
            LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
                return sql == QLatin1String("CLEAR new upload slot");
            });
            QVERIFY(!db->newUploadsSent("D", records));
            QCOMPARE(db->recordNewUpload("D", "/B/f2.txt", h2, false), Record::Table);
            QVERIFY(db->removeUploadSent("D", "/B/f2.txt"));
            LocalDatabase::setFailHook({});
        }
        QVERIFY(db->newUploadsSent("D", records));
        QCOMPARE(records, listed ? Records({{path, h1}}) : Records());
        if (listed || cut == "clear")
            QCOMPARE(QFileInfo(slotFile).size(), 0);
        takeMessages();

        // Emptied or not, the slot takes the next record; the id and the
        // row's commit empty it, the table's records untouched.
        item.id = "f10";
        QCOMPARE(db->recordNewUpload("D", path, h2, false), Record::Slot);
        QVERIFY(db->addNewUploadId("D", item.id));
        QVERIFY(db->saveUploadedItem("D", item, path));
        QCOMPARE(QFileInfo(slotFile).size(), 0);
        QVERIFY(db->newUploadsSent("D", records));
        QCOMPARE(records, listed ? Records({{path, h1}}) : Records());
        QCOMPARE(db->recordNewUpload("D", path, h2, false), Record::Slot);
        QVERIFY(db->clearDisk("D"));
        QVERIFY(!QFileInfo::exists(slotFile));
    }

    // A new local file is matched against the synced files of its hash and
    // size: the match reads those rows from an index, which a file stored
    // before it gains on its next start, and yields the same rows in the
    // same order as before.
    void hashMatchUsesItsIndex()
    {
        LocalDatabase* db = LocalDatabase::instance();
        const QString hash = "0123456789abcdef0123456789abcdef01234567";
        struct Row {
            const char* disk;
            const char* id;
            const char* name;
            QString hash;
            qint64 size;
            ItemStatus status;
        };
        const Row rows[] = {
            {"D", "f9", "a.bin", hash, 1024, StatusSynced},           // matches
            {"D", "f2", "b.bin", hash, 2048, StatusSynced},           // another size
            {"D", "f3", "c.bin", hash.toUpper(), 1024, StatusSynced}, // the hash in other case: matches
            {"D", "f4", "d.bin", QString(40, 'e'), 1024, StatusSynced},
            {"D", "f5", "e.bin", hash, 1024, StatusDeleted},
            {"E", "f6", "f.bin", hash, 1024, StatusSynced},           // another disk
            {"D", "f1", "a.bin", hash, 1024, StatusSynced},           // the same name elsewhere: matches
        };
        for (const Row& row : rows) {
            SyncItem item;
            item.id = row.id;
            item.name = row.name;
            item.parentId = QString("p") + row.id;
            item.hash = row.hash;
            item.size = row.size;
            item.status = row.status;
            item.fullPath = "/" + item.parentId + "/" + item.name;
            QVERIFY(db->saveItem(row.disk, item));
        }
        QString statement;
        LocalDatabase::setFailHook([&](LocalDatabase::Step, const QString& sql) {
            if (sql.contains("HASHADDR=?"))
                statement = sql;
            return false;
        });
        const auto matches = [&] {
            LocalDatabase::ItemIndex index;
            if (!db->findFilesByHash("D", hash.toUpper(), 1024, index))
                return QStringList{"failed"};
            QStringList found;
            for (auto it = index.cbegin(); it != index.cend(); ++it)
                found << it.key().text() + "=" + it->id + " " + it->fullPath;
            found.sort(); // the hash's own order is no order
            // Rows of one name keep the order they were read in.
            for (const SyncItem& item : index.values(CaseInsensitiveKey("a.bin")))
                found << item.id;
            return found;
        };
        const auto bound = [&] {
            QString sql = statement;
            for (const QString& value : {QString("'D'"), "'" + hash + "'", QString("1024"), QString("0")})
                sql.replace(sql.indexOf('?'), 1, value);
            return sql;
        };
        const auto boundRows = [&] { return sqlRows(file, bound()); };

        // A file from before the index.
        QVERIFY(sqlExec(file, "DROP INDEX IF EXISTS index_DISKFILE_HASHADDR"));
        const QStringList found = matches();
        QVERIFY(!statement.isEmpty());
        const QStringList before = boundRows();
        QCOMPARE(before.size(), 3);

        LocalDatabase::reopenForTests(file);
        QCOMPARE(takeMessages(), QStringList());
        QCOMPARE(schemaNames(file), fullSchema);
        const QStringList plan = sqlRows(file, "EXPLAIN QUERY PLAN " + bound());
        QVERIFY2(plan.join(' ').contains("USING INDEX index_DISKFILE_HASHADDR"), qPrintable(plan.join('\n')));
        QCOMPARE(matches(), found);
        QCOMPARE(boundRows(), before);
        LocalDatabase::setFailHook({});
    }

    void fileThatCannotBeOpenedIsRetried()
    {
        LocalDatabase* db = LocalDatabase::instance();
        const QString dir = testTempDir() + "/not-yet";
        LocalDatabase::reopenForTests(dir + "/nimbrel.sqlite");
        QStringList logged = takeMessages();
        QVERIFY(!logged.isEmpty());
        QVERIFY2(logged[0].startsWith("db error: ") && logged[0].endsWith("(14) @ open"), qPrintable(logged[0]));
        QHash<QString, QString> values;
        QVERIFY(!db->loadConfig(values));
        QVERIFY(takeMessages().filter("@ SELECT * FROM CONFIG").size() == 1);

        // Each operation tries the file again; the retry makes it private too.
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(!db->loadConfig(values)); // an empty file: no tables in this run
        QCOMPARE(modeOf(dir + "/nimbrel.sqlite"), 0600);
        logged = takeMessages();
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged[0].contains("no such table: CONFIG"), qPrintable(logged[0]));
    }

    void threeThreadsAtOnce()
    {
        LocalDatabase* db = LocalDatabase::instance();
        const QStringList connectionsBefore = QSqlDatabase::connectionNames();
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        LocalDatabase::setFailHook([&](LocalDatabase::Step, const QString&) {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            QThread::yieldCurrentThread();
            inside.fetch_sub(1);
            return false;
        });

        std::atomic<int> failures{0};
        runOnThreads(3, [db, &failures](int t) {
            for (int i = 0; i < 40; ++i) {
                const QString key = QString("t%1-%2").arg(t).arg(i);
                QHash<QString, QString> loaded;
                if (!db->saveConfig({{key, QString::number(i)}}) || !db->loadConfig(loaded)
                    || loaded.value(key) != QString::number(i))
                    ++failures;
            }
        });

        QCOMPARE(failures.load(), 0);
        QVERIFY(!overlapped);
        QCOMPARE(takeMessages(), QStringList());
        // Each ended thread took its connection with it.
        QCOMPARE(QSqlDatabase::connectionNames(), connectionsBefore);
        QCOMPARE(column(file, "SELECT KEY FROM CONFIG").size(), 120);
    }

    void privateFiles()
    {
        // The file that the first use created, before any test moved elsewhere.
        QCOMPARE(modeOf(dataDirectory()), 0700);
        QCOMPARE(modeOf(dataDirectory() + "/nimbrel.sqlite"), 0600);
    }

    void storedTimes()
    {
        QCOMPARE(LocalDatabase::toStoredTime(QDateTime()), qint64(0));
        const QDateTime when = QDateTime(QDate(2013, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
        QCOMPARE(LocalDatabase::toStoredTime(when), qint64(1357095845678));
        QCOMPARE(LocalDatabase::fromStoredTime(1357095845678), when);
    }
};

QTEST_GUILESS_MAIN(TestLocalDatabase)
#include "tst_localdatabase.moc"
