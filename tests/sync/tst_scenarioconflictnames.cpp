#include "StandInFixture.h"

#include "data/PathUtils.h"

#include <QtTest>

// Conflict copies whose names, made as they stand, would pass the disk's
// limits.
class TestScenarioConflictNames : public QObject, ScenarioFixture {
    Q_OBJECT

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // A file edited on both sides whose conflict name, made as it stands,
    // would pass the limits: 80 Hangul letters (244 bytes; the mark adds
    // 47), or a path of 257 characters (the mark adds 35). The user's part
    // of the copy's name is cut so it fits; in the pass that meets it the
    // other device's edit comes down and the user's goes up under that
    // name; the passes settle with both edits on both sides.
    void conflictNameFits_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("full");
        QTest::newRow("80 Hangul letters, replayed") << "hangul" << false;
        QTest::newRow("80 Hangul letters, full pass") << "hangul" << true;
        QTest::newRow("a path of 257 characters, replayed") << "long path" << false;
        QTest::newRow("a path of 257 characters, full pass") << "long path" << true;
    }
    void conflictNameFits()
    {
        QFETCH(QString, how);
        QFETCH(bool, full);
        QString path = "/" + QString(80, QChar(0xD55C)) + ".txt";
        if (how == "long path") {
            // A folder and a name of 60 characters that make 257 in all.
            const int folder = 257 - int(syncRoot.size()) - 2 - 60;
            QVERIFY2(folder > 10, qPrintable(syncRoot));
            path = "/" + QString(folder, 'd') + "/" + QString(56, 'n') + ".txt";
            QCOMPARE(local(path).size(), 257);
        }
        const QString folder = path.section('/', 0, -2).isEmpty() ? "/" : path.section('/', 0, -2);
        const QByteArray original = content("the version both had", 2000);
        const QByteArray mine = content("the user's own version", 2001);
        const QByteArray theirs = content("another device's version", 2002);
        const QString id = seed(path, original);
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put(path, mine));
        QVERIFY(drive().overwrite(me, id, theirs).ok());
        remember();
        deletedOnPurpose(original);

        const PassRun run = pass(full);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        const QStringList copies = conflictCopiesIn(folder);
        QCOMPARE(copies.size(), 1);
        const QString copy = joinPath(folder, copies.first());
        QVERIFY2(copies.first().endsWith(").txt"), qPrintable(copies.first()));
        QVERIFY2(QFile::encodeName(copies.first()).size() <= 255, qPrintable(copies.first()));
        QVERIFY2(local(copy).size() <= 259, qPrintable(local(copy)));
        for (const QString& there : {path, copy})
            QVERIFY2(!idAt(there).isEmpty(), qPrintable(there));
        QCOMPARE(serverContent(copy), mine);
        QCOMPARE(serverContent(path), theirs);

        checkSettled();
        QCOMPARE(idAt(path), id);
        QCOMPARE(get(path), theirs);
        QCOMPARE(get(copy), mine);
        QCOMPARE(serverContent(copy), mine);
        QCOMPARE(conflictCopiesIn(folder), copies);
    }
};
QTEST_GUILESS_MAIN(TestScenarioConflictNames)
#include "tst_scenarioconflictnames.moc"
