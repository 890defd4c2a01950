/*
 * Tests the machine-facts reader on a small /proc, /sys and /etc tree rebuilt under a temporary
 * directory before each test, and finally on the real system instance. The helpers write files and
 * make symlinks shaped like sysfs: each interface under /sys/class/net links to a device
 * directory, and each card under /sys/class/drm has a device link to a directory holding vendor,
 * device and a subsystem link to its bus. The tests check the parsed results, that memory rounds
 * up to whole GiB, and that a missing source fails for single facts but gives an empty list for
 * adapters and cards.
 */
#include "platform/MachineFacts.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

void put(const QString& path, const QByteArray& content)
{
    // QFile does not create directories, so the parent path is made first; Truncate lets a second
    // put replace a file, as osReleaseQuoting does.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

void link(const QString& target, const QString& path)
{
    // The target directory is created first, so the symlink never dangles.
    QDir().mkpath(target);
    QDir().mkpath(QFileInfo(path).path());
    QVERIFY(QFile::link(target, path));
}

} // namespace

// The system reader over a small /proc, /sys and /etc tree.
class TestMachineFacts : public QObject {
    Q_OBJECT
    QString root;

    // Only a physical interface gets a device link; readsTheTree expects lo, docker0 and tun0,
    // which lack it, to be left out, and the trailing newline of each address to be dropped.
    void netInterface(const QString& name, const QByteArray& address, bool physical)
    {
        const QString dir = root + "/sys/devices/virtual/net/" + name;
        put(dir + "/address", address);
        if (physical)
            link(root + "/sys/devices/pci0000:00/net-" + name, dir + "/device");
        link(dir, root + "/sys/class/net/" + name);
    }

    // The card's own directory is named bus-name, and its subsystem link names the bus;
    // readsTheTree expects only the pci cards, as "vendor:device" with "0x" dropped and hex in
    // lower case.
    void drmCard(const QString& name, const QString& bus, const QByteArray& vendor, const QByteArray& device)
    {
        const QString dev = root + "/sys/devices/" + bus + "-" + name;
        put(dev + "/vendor", vendor);
        put(dev + "/device", device);
        link(root + "/sys/bus/" + bus, dev + "/subsystem");
        link(dev, root + "/sys/class/drm/" + name + "/device");
    }

private slots:
    void init()
    {
        // Everything under root is wiped, so missingSources sees an empty tree.
        root = testTempDir() + "/facts";
        QDir(root).removeRecursively();
        QDir().mkpath(root);
    }

    void readsTheTree()
    {
        // The second processor has no vendor line; the name comes from the model name field.
        put(root + "/proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Example CPU @ 2.40GHz\n\n"
            "processor\t: 1\nmodel name\t: Example CPU @ 2.40GHz\n");
        // ID and VERSION_ID are expected, not NAME or PRETTY_NAME, with their quotes removed.
        put(root + "/etc/os-release",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
            "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n");
        netInterface("wlp2s0", "b4:6b:fc:00:00:02\n", true);
        netInterface("enp1s0", "52:54:00:12:34:56\n", true);
        netInterface("lo", "00:00:00:00:00:00\n", false);
        netInterface("docker0", "02:42:ac:11:00:01\n", false);
        netInterface("tun0", "", false);
        drmCard("card1", "pci", "0x10de\n", "0x2684\n");
        drmCard("card0", "pci", "0x8086\n", "0x46A6\n");
        drmCard("card2", "platform", "0x0000\n", "0x0000\n");
        // Connector and render-node entries have no device link and must not appear among the
        // display devices.
        QDir().mkpath(root + "/sys/class/drm/card0-HDMI-A-1");
        QDir().mkpath(root + "/sys/class/drm/renderD128");

        auto facts = MachineFacts::readUnder(root);
        QString text, version;
        QVERIFY(facts->processorName(text));
        QCOMPARE(text, QString("Example CPU @ 2.40GHz"));
        QVERIFY(facts->osRelease(text, version));
        QCOMPARE(text, QString("debian"));
        QCOMPARE(version, QString("12"));
        QStringList list;
        QVERIFY(facts->networkAddresses(list));
        QCOMPARE(list, QStringList({"52:54:00:12:34:56", "b4:6b:fc:00:00:02"}));
        QVERIFY(facts->displayDevices(list));
        QCOMPARE(list, QStringList({"10de:2684", "8086:46a6"}));
    }

    // MemTotal is in kB and a GiB is 1048576 kB: 16302112 kB is about 15.55 GiB and reads as 16,
    // 16777216 kB is exactly 16, one kB more gives 17, and 1 kB gives 1.
    void memoryRoundsUp_data()
    {
        QTest::addColumn<QByteArray>("meminfo");
        QTest::addColumn<quint64>("gib");
        QTest::newRow("kernel reserve") << QByteArray("MemTotal:       16302112 kB\nMemFree: 1 kB\n") << quint64(16);
        QTest::newRow("exact") << QByteArray("MemTotal: 16777216 kB\n") << quint64(16);
        QTest::newRow("one over") << QByteArray("MemTotal: 16777217 kB\n") << quint64(17);
        QTest::newRow("small") << QByteArray("MemTotal: 1 kB\n") << quint64(1);
    }
    void memoryRoundsUp()
    {
        QFETCH(QByteArray, meminfo);
        QFETCH(quint64, gib);
        put(root + "/proc/meminfo", meminfo);
        quint64 read = 0;
        QVERIFY(MachineFacts::readUnder(root)->memoryGiB(read));
        QCOMPARE(read, gib);
    }

    void osReleaseQuoting()
    {
        put(root + "/etc/os-release", "ID='arch'\nBUILD_ID=rolling\n");
        // The version starts out "stale" to show that a file without VERSION_ID clears it rather
        // than leaving it untouched.
        QString id, version = "stale";
        QVERIFY(MachineFacts::readUnder(root)->osRelease(id, version));
        QCOMPARE(id, QString("arch"));
        QCOMPARE(version, QString());
        // Inside double quotes a backslash-escaped quote becomes a literal quote.
        put(root + "/etc/os-release", "ID=\"my\\\"os\"\nVERSION_ID=\"1.0\"\n");
        QVERIFY(MachineFacts::readUnder(root)->osRelease(id, version));
        QCOMPARE(id, QString("my\"os"));
        QCOMPARE(version, QString("1.0"));
    }

    void missingSources()
    {
        auto facts = MachineFacts::readUnder(root);
        QString text, version;
        quint64 gib = 0;
        // The list starts non-empty to show that success also clears it.
        QStringList list{"stale"};
        QVERIFY(!facts->processorName(text));
        QVERIFY(!facts->memoryGiB(gib));
        QVERIFY(!facts->osRelease(text, version));
        // No adapters and no display cards are facts too.
        QVERIFY(facts->networkAddresses(list));
        QVERIFY(list.isEmpty());
        list << "stale";
        QVERIFY(facts->displayDevices(list));
        QVERIFY(list.isEmpty());
    }

    void systemFactsAreStable()
    {
        // The real system is read here, so only stability between calls and agreement with Qt's
        // home path are checked.
        MachineFacts* facts = MachineFacts::instance();
        QString home, host, user, again;
        QVERIFY(facts->homePath(home));
        QCOMPARE(home, QDir::homePath());
        QVERIFY(facts->hostName(host));
        QVERIFY(facts->hostName(again));
        QCOMPARE(again, host);
        QVERIFY(facts->userName(user));
        QVERIFY(!user.isEmpty());
        QStringList first, second;
        QVERIFY(facts->networkAddresses(first));
        QVERIFY(facts->networkAddresses(second));
        QCOMPARE(second, first);
    }
};

QTEST_GUILESS_MAIN(TestMachineFacts)
#include "tst_machinefacts.moc"
