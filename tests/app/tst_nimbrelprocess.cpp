// The program as a process of its own, offline, in the test's own folders.
#include "app/LogHandler.h"
#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "platform/posix/InstanceMarker.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

namespace {

const char* const MarkerKey = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

void setting(const QString& key, const QString& value)
{
    ConfigStore::instance()->setValue(key, value);
    QVERIFY(ConfigStore::instance()->save());
}

QString log()
{
    QString text;
    readTextFile(logFilePath(), text);
    return text;
}

int run(const QStringList& arguments)
{
    QProcess program;
    program.start(NIMBREL_PROGRAM, arguments);
    if (!program.waitForFinished(60000))
        return -1;
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
}

} // namespace

class TestNimbrelProcess : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        setting("LogLevel", "0"); // the controller's lines are debug lines
        setting("SyncState", "false");
        QFile::remove(logFilePath());
    }

    void whileAnotherInstanceHoldsTheMarker()
    {
        InstanceMarker running(MarkerKey);
        QCOMPARE(running.acquire(), InstanceMarker::State::Created);
        QCOMPARE(run({"-env"}), 0);
        QVERIFY(log().contains("main start"));
        QVERIFY(!log().contains("args["));
        QVERIFY(!log().contains("SyncStartup"));
    }

    void closeAsTheFirstInstanceBuildsNothing()
    {
        QCOMPARE(run({"-Close"}), 0);
        QVERIFY(log().contains("args[ 0 ] is [ \"-Close\" ]"));
        QVERIFY(!log().contains("SyncStartup"));
    }

    void aKilledInstanceLeavesNoMarker()
    {
        QProcess first;
        first.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("main eventloop starting"), 60000);
        QVERIFY(log().contains("SyncStartup show wizard"));
        QCOMPARE(run({}), 0); // forwarded to the running one
        QCOMPARE(log().count("args["), 0);
        first.kill();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(run({"-close"}), 0);
        QCOMPARE(log().count("args[ 0 ] is [ \"-close\" ]"), 1);
    }

    void offlineExitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("syncState");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("-UNSYNC, not set up") << QStringList{"-UNSYNC"} << "false" << 3;
        QTest::newRow("-remove, not set up") << QStringList{"-remove"} << "false" << 0;
        QTest::newRow("-remove, no saved login") << QStringList{"-remove", "0"} << "true" << 1;
    }
    void offlineExitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, syncState);
        QFETCH(int, exitCode);
        setting("SyncState", syncState);
        QCOMPARE(run(arguments), exitCode);
        QVERIFY(!log().contains("SyncStartup"));
    }
};

QTEST_GUILESS_MAIN(TestNimbrelProcess)
#include "tst_nimbrelprocess.moc"
