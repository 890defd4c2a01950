#include "platform/LocalZone.h"
#include "support/ZoneScope.h"

#include <QDateTime>
#include <QFile>
#include <QtTest>

namespace {

bool haveZone(const char* zone)
{
    return QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(zone));
}

} // namespace

class TestLocalZone : public QObject {
    Q_OBJECT
private slots:
    // Almost every time is converted in memory, each to the instant Qt's
    // local time gives it; only those within a day of a change of the
    // offset are left to the caller.
    void convertsAsQtDoes_data()
    {
        QTest::addColumn<QByteArray>("zone");
        for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
                                 "Asia/Kolkata"})
            QTest::newRow(zone) << QByteArray(zone);
    }
    void convertsAsQtDoes()
    {
        QFETCH(QByteArray, zone);
        if (!haveZone(zone.constData()))
            QSKIP("no zone data installed");
        const ZoneScope scope(zone);
        int times = 0;
        int converted = 0;
        for (QDateTime wall(QDate(1950, 1, 1), QTime(0, 0), Qt::UTC); wall.date().year() < 2060;
             wall = wall.addSecs(3 * 86400 + 3600 + 7 * 60 + 13)) {
            ++times;
            qint64 msecs = 0;
            if (!LocalZone::toMSecsSinceEpoch(wall.date(), wall.time(), &msecs))
                continue;
            ++converted;
            const QDateTime local(wall.date(), wall.time(), Qt::LocalTime);
            QVERIFY2(local.isValid() && msecs == local.toMSecsSinceEpoch(),
                     qPrintable(wall.toString(Qt::ISODate)));
        }
        // Two changes a year, each leaving out two days at most.
        QVERIFY2(converted >= times * 97 / 100, qPrintable(QStringLiteral("%1 of %2").arg(converted).arg(times)));
        // Nothing that is no date and time.
        qint64 msecs = 0;
        QVERIFY(!LocalZone::toMSecsSinceEpoch(QDate(2023, 2, 29), QTime(1, 0), &msecs));
        QVERIFY(!LocalZone::toMSecsSinceEpoch(QDate(2023, 2, 28), QTime(), &msecs));
    }

    // A change of zone is seen: at once when the rules are loaded anew, and
    // by itself within seconds.
    void zoneChangeSeen()
    {
        if (!haveZone("Europe/Berlin") || !haveZone("Asia/Tokyo"))
            QSKIP("no zone data installed");
        const ZoneScope scope("Europe/Berlin");
        const QDate date(2020, 6, 15);
        const QTime time(12, 0);
        qint64 berlin = 0;
        QVERIFY(LocalZone::toMSecsSinceEpoch(date, time, &berlin));
        QCOMPARE(berlin, QDateTime(date, QTime(10, 0), Qt::UTC).toMSecsSinceEpoch());

        qputenv("TZ", "Asia/Tokyo");
        const qint64 tokyo = QDateTime(date, QTime(3, 0), Qt::UTC).toMSecsSinceEpoch();
        const auto converted = [&] {
            qint64 msecs = 0;
            return LocalZone::toMSecsSinceEpoch(date, time, &msecs) ? msecs : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(converted(), tokyo, 10000);

        qputenv("TZ", "Europe/Berlin");
        LocalZone::reload();
        QCOMPARE(converted(), berlin);
    }
};

QTEST_GUILESS_MAIN(TestLocalZone)
#include "tst_localzone.moc"
