#include "StandInFixture.h"

#include <QtTest>

using namespace localtree;

// The user saves a file while the engine carries it: whatever the moment,
// the save is neither overwritten nor recorded as something it is not.
class TestRacingSaves : public QObject, ScenarioFixture {
    Q_OBJECT

    // A save in place, as an editor that keeps the file writes one: the same
    // size, new bytes, no moment at which the file is empty.
    bool saveInPlace(const QString& rel, const QByteArray& data)
    {
        QFile file(local(rel));
        return file.open(QIODevice::ReadWrite) && file.write(data) == data.size();
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // Another device changed the file; while its new version comes down the
    // user saves the old one. The save stays where it is and goes up, the
    // other device's version is kept beside it.
    void downloadNeverOverwritesSaveMadeDuringIt_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("history replay") << false;
        QTest::newRow("full pass") << true;
    }
    void downloadNeverOverwritesSaveMadeDuringIt()
    {
        QFETCH(bool, full);
        const QByteArray first = content("plan, first version", 200000);
        const QString id = seed("/Docs/plan.txt", first);
        QVERIFY(pass().ok);
        QCOMPARE(get("/Docs/plan.txt"), first);

        const QByteArray theirs = content("plan, the laptop's version", 600000);
        QVERIFY(drive().overwrite(me, id, theirs).ok());
        remember();
        deletedOnPurpose(first); // the user saves over it
        const QByteArray mine = content("plan, my own edit", 300000);
        mustSurvive("/Docs/plan.txt", mine);
        std::atomic<bool> saved{false};
        service->atBodyBytes("GET", 64 * 1024, [&] { saved = put("/Docs/plan.txt", mine); });

        const PassRun run = pass(full);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(saved);
        QCOMPARE(get("/Docs/plan.txt"), mine);
        const QStringList copies = conflictCopiesIn("/Docs");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(get("/Docs/" + copies.first()), theirs);
        QCOMPARE(namesIn("/Docs").size(), 2); // no temporary file left behind

        checkSettled();
        QCOMPARE(serverContent("/Docs/plan.txt"), mine);
        QCOMPARE(serverContent("/Docs/" + copies.first()), theirs);
        const PassRun again = pass(true);
        QVERIFY2(again.ok && !again.mutating(), qPrintable(describe(again)));
        QCOMPARE(get("/Docs/plan.txt"), mine);
    }

    // A download broken off midway is continued from its temporary file,
    // which no pass carries to the service.
    void downloadBesideContinuesItsTemporaryFile()
    {
        const QByteArray first = content("movie, first cut", 200000);
        const QString id = seed("/movie.bin", first);
        QVERIFY(pass().ok);
        const QByteArray second = patternData(900000);
        QVERIFY(drive().overwrite(me, id, second).ok());
        deletedOnPurpose(first);
        remember();
        ServiceFault cut;
        cut.path = "/file/d/*";
        cut.closeAfterBytes = 300000;
        service->addFault(cut);
        QVERIFY(!pass().ok);
        QCOMPARE(get("/movie.bin"), first); // untouched until the whole file is there
        const QStringList hidden = localNames(syncRoot).filter(QStringLiteral(".~"));
        QCOMPARE(hidden.size(), 1);

        const PassRun resumed = pass();
        QVERIFY2(resumed.ok, qPrintable(describe(resumed)));
        QCOMPARE(get("/movie.bin"), second);
        qint64 seek = -1;
        for (const ServiceRequest& r : resumed.requests)
            if (r.endpoint == "download")
                seek = header(r, "X-FILE-SEEK-POS").toLongLong();
        QVERIFY2(seek > 0, "the broken download was not continued");
        QCOMPARE(localNames(syncRoot).filter(QStringLiteral(".~")), QStringList());
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
    }

    // While the file goes up the user saves it again, at the same size. The
    // row must not take the save for what the service holds: the save goes
    // up on the next pass and no full pass brings the older copy down.
    void uploadRecordsWhatItSent_data()
    {
        QTest::addColumn<bool>("known");
        QTest::newRow("new file") << false;
        QTest::newRow("known file, replaced") << true;
    }
    void uploadRecordsWhatItSent()
    {
        QFETCH(bool, known);
        const int size = 3 * 1024 * 1024;
        const QByteArray first = pattern(size / 2, 'a');
        const QByteArray sent = pattern(size, 'k');
        const QByteArray mine = pattern(size, 'q');
        if (known) {
            seed("/report.bin", first);
            QVERIFY(pass().ok);
            deletedOnPurpose(first);
        }
        QVERIFY(put("/report.bin", sent));
        remember();
        deletedOnPurpose(sent); // the user saves over it
        mustSurvive("/report.bin", mine);
        std::atomic<bool> saved{false};
        service->atBodyBytes("POST", size / 4, [&] { saved = saveInPlace("/report.bin", mine); });

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(saved);
        QCOMPARE(run.calls("upload"), 1);
        const SyncItem after = rowAt("/report.bin");
        QCOMPARE(after.hash, sha1Hex(drive().content(idAt("/report.bin"))));
        QCOMPARE(after.status, int(StatusUploadPending));

        checkSettled();
        QCOMPARE(serverContent("/report.bin"), mine);
        const PassRun full = pass(true);
        QVERIFY2(full.ok && !full.mutating(), qPrintable(describe(full)));
        QCOMPARE(get("/report.bin"), mine);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRacingSaves)
#include "tst_racingsaves.moc"
