#include "StandInFixture.h"

#include "support/DbInspect.h"

#include <QtTest>

using namespace localtree;

// A new file's upload that the service took is this PC's own, whatever
// ended the program before the answer's row was written: it never comes
// down again, never makes a copy and never goes up a second time.
class TestScenarioUploads : public QObject, ScenarioFixture {
    Q_OBJECT

    // The user's new file in /A, which both sides have.
    QByteArray mine = content("the user's new file", 5000);

    bool startWithNewFile(int size)
    {
        mine = content("the user's new file", size);
        folderAt("/A");
        if (!pass().ok || !exists("/A"))
            return false;
        if (!put("/A/f1.txt", mine))
            return false;
        remember();
        return true;
    }
    // The service holds the upload and this PC has no row for it.
    bool landedWithoutRow()
    {
        const QString id = idAt("/A/f1.txt");
        return !id.isEmpty() && drive().content(id) == mine
               && sqlRows(dbFile, "SELECT FILEID FROM DISKFILE WHERE FILEID='" + id + "'").isEmpty();
    }
    // What the user does before the next start.
    void actHere(const QString& after, const QByteArray& other)
    {
        if (after.startsWith("renamed"))
            QVERIFY(moveLocal("/A/f1.txt", "/A/f3.txt"));
        if (after == "edited" || after == "renamed, another made") {
            QVERIFY(put("/A/f1.txt", other));
            if (after == "edited")
                deletedOnPurpose(mine);
        }
        remember();
    }
    // Settled, nothing lost, no copy, nothing came down; the service holds
    // what the user has, the upload keeping the id the service gave it.
    void checkOwn(const QString& after, const QByteArray& other, const QString& id, const PassRun& next)
    {
        QCOMPARE(next.calls("download"), 0);
        QCOMPARE(conflictCopiesIn("/A"), QStringList());
        checkSettled();
        QCOMPARE(conflictCopiesIn("/A"), QStringList());
        const QString folder = idAt("/A");
        if (after == "renamed") {
            QCOMPARE(serverContent("/A/f3.txt"), mine);
            QCOMPARE(drive().children(me, folder).size(), 1);
        } else if (after == "edited") {
            QCOMPARE(serverContent("/A/f1.txt"), other);
            QCOMPARE(drive().children(me, folder).size(), 1);
        } else {
            QCOMPARE(serverContent("/A/f1.txt"), other);
            QCOMPARE(serverContent("/A/f3.txt"), mine);
            QCOMPARE(drive().children(me, folder).size(), 2);
        }
        if (id.isEmpty())
            return;
        const QString kept = after == "renamed" ? "/A/f3.txt" : "/A/f1.txt";
        QCOMPARE(idAt(kept), id);
        QCOMPARE(sqlRows(dbFile, "SELECT FILEID FROM UPLOADSENT"), QStringList());
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // The user adds /A/f1.txt and the pass that sends it is killed at each
    // of its writes in turn (a scene of its own each time), those after the
    // service took it among them. Before the next start the user renames
    // the file, edits it, or renames it and puts another file at its name;
    // the next start compares every folder. The service's file is
    // this PC's own: one file there (two with
    // the other), its id kept, no download, no copy, a rename sent as one.
    void newUploadKilled_data()
    {
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("size");
        QTest::newRow("renamed") << "renamed" << 5000;
        QTest::newRow("renamed, a large file") << "renamed" << 3 * 1024 * 1024;
        QTest::newRow("edited") << "edited" << 5000;
        QTest::newRow("renamed and another made at its name") << "renamed, another made" << 5000;
    }
    void newUploadKilled()
    {
        QFETCH(QString, after);
        QFETCH(int, size);
        const QByteArray other = content("another file the user made", size + 17);
        bool landedCut = false;
        eachKillPoint(true, [&](int n, bool& cut) {
            QVERIFY2(startWithNewFile(size), "first pass");
            passKilledAtWrite(n, false, &cut);
            const bool landed = cut && landedWithoutRow();
            landedCut = landedCut || landed;
            const QString id = landed ? idAt("/A/f1.txt") : QString();
            actHere(after, other);
            restartProgram();
            // A pass that never ended is followed by a full one.
            checkOwn(after, other, id, pass());
        });
        QVERIFY(landedCut);
    }

    // The same upload's row fails to be written (the pass goes on, and
    // ends failed), the user renames the file, and the program starts
    // again; also with the row that takes the service's file as this PC's
    // failing in the pass after (nothing new goes up from that pass: the
    // renamed file might be that one), or with the pass after killed at
    // each of its writes (a scene of its own each time). The next pass
    // carries the rename.
    void newUploadRowNotWritten_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("then");
        QTest::newRow("replayed") << false << "";
        QTest::newRow("full pass") << true << "";
        QTest::newRow("replayed, its taking not written either") << false << "take fails";
        QTest::newRow("full pass, its taking not written either") << true << "take fails";
        QTest::newRow("replayed, killed at each write") << false << "killed";
    }
    void newUploadRowNotWritten()
    {
        QFETCH(bool, full);
        QFETCH(QString, then);
        eachKillPoint(then == "killed", [&](int n, bool& cut) {
            QVERIFY2(startWithNewFile(5000), "first pass");
            QVERIFY(startEngine());
            bool failed = false;
            LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
                if (failed || step != LocalDatabase::Step::Execute || sql.startsWith(QLatin1String("SELECT")))
                    return false;
                failed = !idAt("/A/f1.txt").isEmpty();
                return failed;
            });
            const PassRun run = pass();
            LocalDatabase::setFailHook({});
            QVERIFY(failed);
            QCOMPARE(run.code(), int(ResultDatabaseError));
            QVERIFY(landedWithoutRow());
            const QString id = idAt("/A/f1.txt");
            actHere("renamed", QByteArray());
            restartProgram();
            if (then == "take fails") {
                bool refused = false;
                LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
                    const bool fail = step == LocalDatabase::Step::Execute
                                      && sql.startsWith(QLatin1String("INSERT INTO DISKFILE"));
                    refused = refused || fail;
                    return fail;
                });
                const PassRun notTaken = pass(full);
                LocalDatabase::setFailHook({});
                QVERIFY(refused);
                QCOMPARE(notTaken.code(), int(ResultDatabaseError));
                QVERIFY2(!notTaken.mutating(), qPrintable(describe(notTaken)));
                QCOMPARE(notTaken.calls("download"), 0);
                QCOMPARE(idsNow().value("/A/f1.txt"), id);
            } else if (then == "killed") {
                const PassRun killed = passKilledAtWrite(n, full, &cut);
                QCOMPARE(killed.calls("download"), 0);
            }
            checkOwn("renamed", QByteArray(), id, pass(full));
        });
    }

    // The record of a new file's upload outlives its row when the program
    // ends (or the record's clearing fails) just after the row went in.
    // Before the next pass the user deletes the file here, and another
    // device deletes it there and puts a file of the same bytes at its
    // name. The record is spent: that file is the other device's, and it
    // comes down; nothing deletes it there.
    void spentRecordIsNotTaken_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed at its clearing") << true;
        QTest::newRow("its clearing failed") << false;
    }
    void spentRecordIsNotTaken()
    {
        QFETCH(bool, killed);
        QVERIFY2(startWithNewFile(5000), "first pass");
        QVERIFY(startEngine());
        SyncManager* manager = engine->manager;
        bool cut = false;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (cut && killed)
                return true;
            if (cut || step != LocalDatabase::Step::Execute || sql != QLatin1String("CLEAR new upload slot"))
                return false;
            cut = true;
            if (killed)
                manager->stop();
            return true;
        });
        pass();
        LocalDatabase::setFailHook({});
        QVERIFY(cut);
        const QString mineId = idAt("/A/f1.txt");
        QVERIFY(!mineId.isEmpty());
        QCOMPARE(rowAt("/A/f1.txt").id, mineId);
        if (killed)
            restartProgram();

        QVERIFY(removeLocal("/A/f1.txt"));
        QVERIFY(drive().remove(me, mineId).ok());
        const QString theirs = upload("/A/f1.txt", mine);
        remember();
        const PassRun next = pass();
        QCOMPARE(next.calls("download"), 1);
        checkSettled();
        QCOMPARE(idAt("/A/f1.txt"), theirs);
        QCOMPARE(serverContent("/A/f1.txt"), mine);
        QCOMPARE(readFile(local("/A/f1.txt")), mine);
        QCOMPARE(sqlRows(dbFile, "SELECT FILEID FROM UPLOADSENT"), QStringList());
    }

    // The write that names a new file's upload, before the service can
    // hold all of it, fails: its end is never sent, the service holds
    // nothing of it, and the pass says why. The next pass sends it.
    void newUploadNotRecorded_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("sent with its head") << 5000;
        QTest::newRow("sent in pieces") << 3 * 1024 * 1024;
        QTest::newRow("empty") << 0;
    }
    void newUploadNotRecorded()
    {
        QFETCH(int, size);
        QVERIFY2(startWithNewFile(size), "first pass");
        bool failed = false;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            // Wherever the record goes: the slot beside the database, or
            // its table.
            const bool fail = !failed && step == LocalDatabase::Step::Execute
                              && (sql.startsWith(QLatin1String("INSERT INTO UPLOADSENT"))
                                  || sql == QLatin1String("WRITE new upload slot"));
            failed = failed || fail;
            return fail;
        });
        const PassRun run = pass();
        LocalDatabase::setFailHook({});
        QVERIFY(failed);
        QVERIFY(!run.ok);
        QCOMPARE(run.code(), int(ResultDatabaseError));
        QCOMPARE(idAt("/A/f1.txt"), QString());
        checkSettled();
        QCOMPARE(serverContent("/A/f1.txt"), mine);
        QCOMPARE(drive().children(me, idAt("/A")).size(), 1);
        QCOMPARE(sqlRows(dbFile, "SELECT FILEID FROM UPLOADSENT"), QStringList());
    }
};
QTEST_GUILESS_MAIN(TestScenarioUploads)
#include "tst_scenariouploads.moc"
