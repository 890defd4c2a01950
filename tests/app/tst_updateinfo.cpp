#include "app/UpdateInfo.h"
#include "net/SyncProtocol.h"
#include "service/ServiceFixture.h"
#include "support/RecordingProgram.h"
#include "support/TestSupport.h"

#include <QtTest>

class TestUpdateInfo : public QObject, protected ServiceFixture {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(startService());
        // Every request made in this class goes to the fixture's host, set once before any check
        // runs.
        SyncProtocol::serverHost = service->host();
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("needUpdate");
        QTest::addColumn<QString>("curver");
        QTest::addColumn<bool>("stop");
        // Wraps the fields in a one-entry list on the "win" channel, so win("\"curver\":\"1\"")
        // gives {"updateInfos":[{"channel":"win","curver":"1"}]}.
        const auto win = [](const char* fields) {
            return QByteArray("{\"updateInfos\":[{\"channel\":\"win\",") + fields + "}]}";
        };
        QTest::newRow("newer") << win("\"curver\":\"1.0.0.106\",\"updateurl\":\"https://h/s.exe\"") << true
                               << "1.0.0.106" << false;
        QTest::newRow("same") << win("\"curver\":\"1.0.0.105\",\"updateurl\":\"https://h/s.exe\"") << false
                              << "1.0.0.105" << false;
        // Parts compare as numbers, so 99 is below 105 even though "99" sorts after "105" as text.
        QTest::newRow("older") << win("\"curver\":\"1.0.0.99\",\"updateurl\":\"https://h/s.exe\"") << false
                               << "1.0.0.99" << false;
        QTest::newRow("missing parts count 0") << win("\"curver\":\"1.0.1\",\"updateurl\":\"https://h/s.exe\"") << true
                                               << "1.0.1" << false;
        // The channel match ignores letter case, and the mac entry's higher 9.0 is passed over.
        QTest::newRow("WIN second") << QByteArray("{\"updateInfos\":[{\"channel\":\"mac\",\"curver\":\"9.0\"},"
                                                  "{\"channel\":\"WIN\",\"curver\":\"1.0.0.107\",\"updateurl\":\"https://h/s\"}]}")
                                    << true << "1.0.0.107" << false;
        // A newer curver without an updateurl is no update, yet curver is still taken.
        QTest::newRow("no updateurl") << win("\"curver\":\"1.0.0.106\"") << false << "1.0.0.106" << false;
        QTest::newRow("stop without newer") << win("\"curver\":\"1.0.0.105\",\"updateurl\":\"https://h/s\",\"stop\":1")
                                            << false << "1.0.0.105" << true;
    }
    void check()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, needUpdate);
        QFETCH(QString, curver);
        QFETCH(bool, stop);
        service->setVersionInfo(answer);
        UpdateInfo info;
        QCOMPARE(info.check(), needUpdate);
        QCOMPARE(info.needUpdate, needUpdate);
        QCOMPARE(info.curver, curver);
        QCOMPARE(info.stop, stop);
    }

    // A failed check leaves a found update in force.
    void failedCheckKeepsTheUpdate()
    {
        service->setVersionInfo("{\"updateInfos\":[{\"channel\":\"win\",\"curver\":\"1.0.0.106\",\"updateurl\":\"https://h/s\"}]}");
        UpdateInfo info;
        QVERIFY(info.check());
        // The version request now answers 500, and check() still reports the update found before.
        service->addFault(faultOn("/disk/api/0/version", 500));
        QVERIFY(info.check());
        QCOMPARE(info.updateurl, QString("https://h/s"));
        service->clearFaults();
    }

    // The updater beside the program gets "-url" and the address; with no
    // updater nothing is launched.
    void launchUpdater()
    {
        const QString folder = testTempDir() + "/app";
        // Cleared at the end so later tests see the default folder.
        UpdateInfo::updaterFolder = folder;
        UpdateInfo info;
        // The space checks that the address reaches the updater as one argument.
        info.updateurl = "http://127.0.0.1:1/setup 1.exe";
        QVERIFY(!info.launchUpdater()); // nothing needed
        info.needUpdate = true;
        QVERIFY(!info.launchUpdater()); // no updater there
        QVERIFY(!info.updaterLaunched);

        const QString updater = folder + "/NimbrelUpdater";
        QVERIFY(writeRecordingProgram(updater));
        QVERIFY(info.launchUpdater());
        QVERIFY(info.updaterLaunched);
        // The updater is not waited for, so the test polls until the recording shows it ran.
        QTRY_VERIFY(hasRun(updater));
        QCOMPARE(recordedArguments(updater), QStringList({"-url", "http://127.0.0.1:1/setup 1.exe"}));
        UpdateInfo::updaterFolder.clear();
    }
};

QTEST_GUILESS_MAIN(TestUpdateInfo)
#include "tst_updateinfo.moc"
