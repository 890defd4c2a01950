// The installation's "-unsync" question asked by a real Nimbrel on a real X
// screen and answered through its window with xdotool: the box ticked and
// "예" pressed gives exit code 1, the answer to delete the local copy too.
#include "data/ConfigStore.h"
#include "support/Xdotool.h"

#include <QProcess>
#include <QtTest>

class TestUnsyncProcess : public QObject {
    Q_OBJECT

private slots:
    void tickedAndYesAnswersOne()
    {
        QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
        // Only a PC that syncs is asked.
        ConfigStore::instance()->setValue("SyncState", "true");
        QVERIFY(ConfigStore::instance()->save());
        QProcess program;
        program.start(NIMBREL_PROGRAM, {"-unsync"});
        QVERIFY(program.waitForStarted(OutcomeWaitMs));
        const QString id = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Nimbrel$"}).section('\n', 0, 0);
        QVERIFY(!id.isEmpty());
        QTest::qWait(500);
        // The box sits at (10, 42) in the window; without a window manager
        // the window's origin is its content's.
        xdotool({"mousemove", "--window", id, "30", "57", "click", "1"});
        QTest::qWait(300);
        // Return presses the default button, the accepting "예".
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "--window", id, "Return"});
        QVERIFY(program.waitForFinished(OutcomeWaitMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUnsyncProcess)
#include "tst_unsyncprocess.moc"
