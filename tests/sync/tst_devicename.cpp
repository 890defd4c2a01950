// The PC's name as the service gives it (percent-encoded) and as the engine
// uses it, e.g. in conflict copies' names.
#include "EngineFixture.h"

#include "service/ServiceFixture.h"

#include <QtTest>

class TestDeviceName : public QObject, ServiceFixture {
    Q_OBJECT

private slots:
    void cleanup() { stopService(); }

    // Each row's name is put on the service as given and must come back from the engine exactly as
    // written. The rows cover a space, Hangul, literal percent and plus signs, and text that
    // already holds a percent escape.
    void theEngineDecodesTheName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("blank") << "Desk PC";
        QTest::newRow("Hangul") << QString::fromUtf8("책상 컴퓨터");
        QTest::newRow("percent and plus") << "100% a+b";
        QTest::newRow("already looks encoded") << "PC%20one";
    }
    void theEngineDecodesTheName()
    {
        QFETCH(QString, name);
        QVERIFY(startService(true));
        QVERIFY(signIn());
        const QString deviceId = drive().addDevice(me, name);
        // The data tag gives each row its own sync folder, so rows do not share a database.
        const QString syncRoot = testTempDir() + "/root-" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(syncRoot));
        // The fresh database is tied to the device id just added, so the name the engine loads in
        // init is the one this row registered.
        engine::freshDatabase(syncRoot, true, QString(), drive().account(me).diskId, deviceId);
        EngineThread engine;
        QVERIFY(engine.init());
        QCOMPARE(engine.manager->deviceName, name);
    }
};

QTEST_GUILESS_MAIN(TestDeviceName)
#include "tst_devicename.moc"
