/*
 * Checks the path and file helpers: joinPath's slash handling and compareVersions' numeric order,
 * both through data tables. It also checks pathExists on missing paths, where the data directory
 * lives and who may read it, and free-space and fixed-drive answers through a replaceable
 * VolumeInfo. The rest cover whole-second modification times, UTF-8 text files, and the exact
 * user-agent string. File checks work under testTempDir.
 */
#include "data/PathUtils.h"
#include "platform/VolumeInfo.h"
#include "support/TestSupport.h"

#include <QtTest>

class TestPathUtils : public QObject {
    Q_OBJECT
private slots:
    void joinPath_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<QString>("joined");
        // The rows pin exact outputs: an empty first part still gives a leading slash, both empty
        // give "/", and a backslash is an ordinary character, not a separator.
        QTest::newRow("slash both sides") << "/a/" << "/b" << "/a/b";
        QTest::newRow("no slashes") << "a" << "b" << "a/b";
        QTest::newRow("double slash kept, trailing dropped") << "a//" << "b/" << "a//b";
        QTest::newRow("empty first") << "" << "b" << "/b";
        QTest::newRow("empty second") << "a//" << "" << "a";
        QTest::newRow("both empty") << "" << "" << "/";
        QTest::newRow("backslash is ordinary") << "a\\" << "b" << "a\\/b";
        QTest::newRow("root and name") << "/" << "a.txt" << "/a.txt";
    }
    void joinPath()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(QString, joined);
        QCOMPARE(::joinPath(a, b), joined);
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("result");
        // Parts compare as numbers, so 105 beats 99; missing or non-numeric parts count as zero,
        // and only the first four parts are compared.
        QTest::newRow("numeric not text") << "1.0.0.105" << "1.0.0.99" << 1;
        QTest::newRow("missing parts are zero") << "1.2" << "1.2.0.0" << 0;
        QTest::newRow("non-number is zero") << "1.x.3" << "1.0.3" << 0;
        QTest::newRow("fifth part ignored") << "1.0.0.1.9" << "1.0.0.1.1" << 0;
        QTest::newRow("older") << "1.0.0.104" << "1.0.0.105" << -1;
    }
    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, result);
        QCOMPARE(::compareVersions(a, b), result);
    }

    void pathExistsQuirk()
    {
        const QString dir = testTempDir();
        // A missing file in an existing folder does not exist, but one in a missing folder is
        // reported as existing.
        QVERIFY(!pathExists(dir + "/missing.txt"));
        QVERIFY(pathExists(dir + "/no-such-folder/missing.txt"));
        QVERIFY(pathExists(dir));
    }

    void dataDirectoryIsPrivate()
    {
        const QString dir = dataDirectory();
        // The folder must end with the two fixed names and lie under XDG_DATA_HOME.
        QVERIFY(dir.endsWith("/Velko/Nimbrel"));
        QVERIFY(dir.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
        // Neither the group nor others may read the folder.
        QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    void freeSpaceBoundary()
    {
        struct Fake : VolumeInfo {
            // The fake always reports 1000 free bytes and a drive that is not fixed, whatever the
            // path.
            bool freeBytes(const QString&, qint64* b) override { *b = 1000; return true; }
            bool isFixed(const QString&) override { return false; }
        } fake;
        VolumeInfo::setInstance(&fake);
        // Exactly 1000 bytes needed against 1000 free counts as enough; 1001 does not.
        QVERIFY(hasFreeSpace("/nowhere/file", 1000));
        QVERIFY(!hasFreeSpace("/nowhere/file", 1001));
        QVERIFY(!isFixedDrive("/"));
        // Clearing the instance sends the next call to the real volume.
        VolumeInfo::setInstance(nullptr);
        // The real volume: a download target that does not exist yet.
        QVERIFY(hasFreeSpace(testTempDir() + "/not/yet/there.bin", 1));
    }

    void modifiedTimeWholeSeconds()
    {
        const QString path = testTempDir() + "/t.txt";
        QVERIFY(writeTextFile(path, "x"));
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1357095845);
        QVERIFY(setFileModifiedTime(path, when));
        // The time read back must match to the second.
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), when.toSecsSinceEpoch());
        // A missing file cannot take a time, and the call reports that as failure.
        QVERIFY(!setFileModifiedTime(testTempDir() + "/gone.txt", when));
    }

    void textFilesRoundTripUtf8()
    {
        const QString path = testTempDir() + "/한글.txt";
        QVERIFY(writeTextFile(path, QString::fromUtf8("동기화 폴더\n")));
        QString text = "unchanged";
        // The text must be read back exactly as written, non-ASCII path and content included.
        QVERIFY(readTextFile(path, text));
        QCOMPARE(text, QString::fromUtf8("동기화 폴더\n"));
        // A failed read, and the failed write to /dev/full below, both leave the caller's string
        // as it was.
        QVERIFY(!readTextFile(path + ".missing", text));
        if (QFileInfo::exists("/dev/full"))
            QVERIFY(!writeTextFile("/dev/full", QString(70000, QLatin1Char('x'))));
        QCOMPARE(text, QString::fromUtf8("동기화 폴더\n"));
    }

    void userAgentCarriesTheVersion()
    {
        // The exact string, name and four-part version, is compared.
        QCOMPARE(userAgent(), QString("Nimbrel/1.0.0.105"));
    }
};

QTEST_GUILESS_MAIN(TestPathUtils)
#include "tst_pathutils.moc"
