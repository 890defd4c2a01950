#include "net/FreeSpaceGauge.h"
#include "platform/VolumeInfo.h"

#include <QtTest>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 margin = 500 * MiB;

// A volume whose free figure the test sets; counts the queries.
class CountingVolume : public VolumeInfo {
public:
    qint64 free = 0;
    bool readable = true;
    int queries = 0;
    bool freeBytes(const QString&, qint64* bytes) override
    {
        ++queries;
        *bytes = free;
        return readable;
    }
    bool isFixed(const QString&) override { return true; }
};

} // namespace

class TestFreeSpaceGauge : public QObject {
    Q_OBJECT

    CountingVolume volume;

private slots:
    void init()
    {
        volume = CountingVolume();
        VolumeInfo::setInstance(&volume);
    }
    void cleanup() { VolumeInfo::setInstance(nullptr); }

    // A run of writes on a volume that loses what is written: every answer
    // is the one a query per write gives, with far fewer queries.
    void answersAsAQueryPerWrite_data()
    {
        QTest::addColumn<qint64>("room"); // free beyond the margin at the start
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("granted");
        QTest::addColumn<int>("queries");
        QTest::newRow("small writes, room to spare") << 100 * MiB << 4 * KiB << 10000 << 10000 << 1;
        QTest::newRow("asks again after every 64 MiB") << GiB() << MiB << 200 << 200 << 4;
        // The figure runs out after ten pieces; each refusal is a fresh look.
        QTest::newRow("runs out") << 10 * KiB << KiB << 12 << 10 << 3;
        QTest::newRow("exactly the room") << 3 * KiB << 3 * KiB << 1 << 1 << 1;
        QTest::newRow("one byte short") << 3 * KiB - 1 << 3 * KiB << 1 << 0 << 1;
    }
    void answersAsAQueryPerWrite()
    {
        QFETCH(qint64, room);
        QFETCH(qint64, piece);
        QFETCH(int, pieces);
        QFETCH(int, granted);
        QFETCH(int, queries);
        volume.free = margin + room;
        FreeSpaceGauge gauge(QStringLiteral("/any/file"), margin);
        int yes = 0;
        for (int i = 0; i < pieces; ++i) {
            const bool perWrite = piece + margin <= volume.free;
            const bool answer = gauge.take(piece);
            QCOMPARE(answer, perWrite);
            if (answer) {
                ++yes;
                volume.free -= piece;
            }
        }
        QCOMPARE(yes, granted);
        QCOMPARE(volume.queries, queries);
    }

    // When the counted figure would not cover a write, the volume decides:
    // room another program made counts, and an unreadable volume refuses
    // until it can be read again.
    void asksBeforeRefusing()
    {
        volume.free = margin + 2 * KiB;
        FreeSpaceGauge gauge(QStringLiteral("/any/file"), margin);
        QVERIFY(gauge.take(KiB));
        volume.free += MiB; // freed elsewhere
        QVERIFY(gauge.take(2 * KiB));
        QCOMPARE(volume.queries, 2);

        volume.readable = false;
        QVERIFY(!gauge.allows(2 * MiB));
        QVERIFY(!gauge.allows(1));
        volume.readable = true;
        QVERIFY(gauge.allows(1));
        QCOMPARE(volume.queries, 5);
    }

private:
    static qint64 GiB() { return 1024 * MiB; }
};

QTEST_GUILESS_MAIN(TestFreeSpaceGauge)
#include "tst_freespacegauge.moc"
