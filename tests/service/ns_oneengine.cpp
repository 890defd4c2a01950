#include "service/Wiring.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

// One engine per sync folder on a device that syncs: the running program's
// lock loses its name (the file removed, or the data folder moved aside),
// then the program is started again. The later start hands its words over,
// one program runs on the device, and the sync folder keeps everything it
// held. Runs inside the mount namespace that trusts the test CA
// (scripts/in-namespace).
namespace {

// How many processes of the sync program run with this HOME.
int programsWithHome(const QString& home)
{
    const QString program = QFileInfo(Wiring::program(Wiring::Program::Nimbrel)).canonicalFilePath();
    const QByteArray wanted = "HOME=" + QFile::encodeName(home);
    int count = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toInt() <= 0 || QFileInfo("/proc/" + pid + "/exe").canonicalFilePath() != program)
            continue;
        QFile environ("/proc/" + pid + "/environ");
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(wanted))
            ++count;
    }
    return count;
}

} // namespace

class TestOneEngine : public QObject {
    Q_OBJECT
private:
    Wiring wiring;

private slots:
    void initTestCase()
    {
        QVERIFY(wiring.startCloud({"--demo"}));
        QVERIFY(wiring.cloud().control != 0);
    }

    void theLockNameTakenAwayThenAStart_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("lock removed") << "removed";
        QTest::newRow("data folder moved aside") << "moved";
    }
    void theLockNameTakenAwayThenAStart()
    {
        QFETCH(QString, change);
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const DeviceRoot device(top.path(), "pc-" + change);
        QVERIFY(wiring.seed(device));
        QProcessEnvironment offscreen;
        offscreen.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess* first = wiring.startNimbrel(device, {}, offscreen);
        QVERIFY(first);
        QVERIFY2(wiring.waitForTreesEqual(device, 90000), qPrintable(Wiring::localTree(device.syncFolder()).join('\n')));
        const QStringList before = Wiring::localTree(device.syncFolder());
        QVERIFY(!before.isEmpty());

        const QString data = device.dataFolder();
        if (change == "removed")
            QVERIFY(QFile::remove(data + "/nimbrel.lock"));
        else
            QVERIFY(QDir().rename(data, data + ".moved"));
        // The log of the day goes on in the folder at the data folder's name.
        QVERIFY2(Wiring::waitForText(device.logFile(), "instance lock taken back", OutcomeWaitMs),
                 qPrintable(device.logFile()));

        QCOMPARE(wiring.runNimbrel(device, {}, 60000, offscreen), 0);
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(programsWithHome(device.home()), 1);

        // The one engine goes on syncing: a file another device adds
        // arrives, and nothing of the folder is lost.
        const QStringList put = wiring.control("PUT /Docs/after-" + change + ".txt 512");
        QVERIFY2(Wiring::answeredOk(put), qPrintable(put.join('\n')));
        QVERIFY(wiring.waitForTreesEqual(device, OutcomeWaitMs));
        const QStringList after = Wiring::localTree(device.syncFolder());
        for (const QString& entry : before)
            QVERIFY2(after.contains(entry), qPrintable(entry));
        QCOMPARE(programsWithHome(device.home()), 1);

        QCOMPARE(wiring.runNimbrel(device, {"-close"}, 60000, offscreen), 0);
        QVERIFY(first->waitForFinished(OutcomeWaitMs));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(programsWithHome(device.home()), 0);
    }
};

QTEST_GUILESS_MAIN(TestOneEngine)
#include "ns_oneengine.moc"
