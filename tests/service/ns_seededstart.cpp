#include "platform/RegistryKey.h"
#include "service/Wiring.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

// The wiring end to end on one device: the stand-in program, a seeded root
// and the real sync program, which then syncs the account without the
// wizard and follows the service's history pushes. Runs inside the mount
// namespace that trusts the test CA (scripts/in-namespace).
class TestSeededStart : public QObject {
    Q_OBJECT
private:
    Wiring wiring;

private slots:
    void initTestCase()
    {
        QVERIFY(wiring.startCloud({"--demo"}));
        QVERIFY(wiring.cloud().control != 0);
    }

    void seededRootSyncsWithoutTheWizard()
    {
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const DeviceRoot device(top.path(), "pc-a");
        QVERIFY(QFileInfo(device.runtimeDir()).permissions() == (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));
        QVERIFY(wiring.seed(device));

        // What the seed left: every host at the stand-in, syncing on, the
        // extension's "run" value.
        const QString defaults = [&] {
            QFile f(device.defaultsFile());
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        }();
        for (const char* key : {"Server", "MemberServer", "CrashServer", "ClickServer", "StatServer", "LoginServer"})
            QVERIFY2(defaults.contains(QStringLiteral("%1=%2\n").arg(key, wiring.cloud().host)), key);
        QVERIFY(defaults.contains("LogLevel=0\n"));
        qputenv("XDG_CONFIG_DIRS", device.configDirs().toUtf8());
        QCOMPARE(RegistryKey(RegistryKey::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel").value("run").toString(),
                 Wiring::program(Wiring::Program::Nimbrel));

        QProcessEnvironment offscreen;
        offscreen.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess* nimbrel = wiring.startNimbrel(device, {}, offscreen);
        QVERIFY(nimbrel);
        QVERIFY2(Wiring::waitForText(device.logFile(), "main start", 60000), qPrintable(device.logFile()));
        QVERIFY2(wiring.waitForTreesEqual(device, 90000), qPrintable(Wiring::localTree(device.syncFolder()).join('\n')));
        QVERIFY(Wiring::localTree(device.syncFolder()).join('\n').contains(QString::fromUtf8("/함께 쓰는 폴더/plan.txt")));

        // Another device's file arrives by push, long before the 60 s poll.
        QVERIFY(Wiring::waitForText(device.logFile(), "VelkoOn connected", OutcomeWaitMs));
        const qint64 logged = Wiring::fileSize(device.logFile());
        const QStringList put = wiring.control("PUT /Docs/pushed.txt 1024");
        QVERIFY2(Wiring::answeredOk(put), qPrintable(put.join('\n')));
        QVERIFY(put.last().split(' ').value(3).toLongLong() > 0);
        QVERIFY(wiring.waitForTreesEqual(device, OutcomeWaitMs));
        QVERIFY(Wiring::waitForText(device.logFile(), "VelkoOn msg s HIST", 1000, logged));
        QCOMPARE(QFileInfo(device.syncFolder() + "/Docs/pushed.txt").size(), 1024);

        QCOMPARE(wiring.runNimbrel(device, {"-close"}, 60000, offscreen), 0);
        QVERIFY(nimbrel->waitForFinished(OutcomeWaitMs));
        QCOMPARE(nimbrel->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSeededStart)
#include "ns_seededstart.moc"
