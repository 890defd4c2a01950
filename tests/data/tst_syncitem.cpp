/*
 * Checks SyncItem as built from the service's key-value maps, including the default for each
 * field. parseServiceTime is compared with Qt's own local-time parser across several zones and
 * near their offset changes, and its reads of the zone file are counted. Further checks cover
 * status letters, the case-folding CaseInsensitiveKey used as a hash key, and indexServerEntries,
 * which adds a page of server entries to a multi-hash keyed by name. ZoneScope sets TZ for a
 * block, and pathLooks counts accesses to one path while a function runs.
 */
#include "data/SyncItem.h"
#include "platform/LocalZone.h"
#include "support/PathLooks.h"
#include "support/ZoneScope.h"

#include <QTimeZone>
#include <QtTest>

namespace {

// Fourteen digits with no separators, read as a local wall time.
const QString serviceFormat = QStringLiteral("yyyyMMddhhmmss");

} // namespace

class TestSyncItem : public QObject {
    Q_OBJECT
private slots:
    void fromServerMap_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("shareType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QDateTime>("modified");

        const QDateTime none;
        const QDateTime jan2(QDate(2013, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
        // The defaults: empty name, not a folder, size 0, share type 0, status 7 and an invalid
        // time.
        QTest::newRow("empty map gives the defaults") << QVariantMap() << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("file with extension")
            << QVariantMap{{"name", "report"}, {"extension", "pdf"}} << "report.pdf" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("file with empty extension")
            << QVariantMap{{"name", "report"}, {"extension", ""}} << "report" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("folder never gets an extension")
            << QVariantMap{{"name", "docs"}, {"extension", "pdf"}, {"isDir", true}} << "docs" << true << qint64(0) << 0 << 7 << none;
        QTest::newRow("isDir as text")
            << QVariantMap{{"name", "d"}, {"extension", "x"}, {"isDir", "true"}} << "d" << true << qint64(0) << 0 << 7 << none;
        // Byte counts given as text are parsed into 64 bits; text that is not a number gives 0.
        QTest::newRow("size beyond 32 bits as text")
            << QVariantMap{{"bytes", "5000000000"}} << "" << false << qint64(5000000000) << 0 << 7 << none;
        QTest::newRow("size not a number")
            << QVariantMap{{"bytes", "12ab"}} << "" << false << qint64(0) << 0 << 7 << none;
        // Share type is 2 when the root flag is "y" and shareyn is "t", and 1 with "f", in any
        // case; a missing root flag, "N" or an unknown kind gives 0.
        QTest::newRow("joined share, any case")
            << QVariantMap{{"shareRootYn", "y"}, {"shareyn", "t"}} << "" << false << qint64(0) << 2 << 7 << none;
        QTest::newRow("own share")
            << QVariantMap{{"shareRootYn", "Y"}, {"shareyn", "F"}} << "" << false << qint64(0) << 1 << 7 << none;
        QTest::newRow("not a share root")
            << QVariantMap{{"shareRootYn", "N"}, {"shareyn", "F"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("share root without root flag")
            << QVariantMap{{"shareyn", "T"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("unknown share kind")
            << QVariantMap{{"shareRootYn", "Y"}, {"shareyn", "X"}} << "" << false << qint64(0) << 0 << 7 << none;
        // Any disable value but false, "FALSE" or "0" turns status 7 into 5.
        QTest::newRow("disabled")
            << QVariantMap{{"disable", true}} << "" << false << qint64(0) << 0 << 5 << none;
        QTest::newRow("disable as text false")
            << QVariantMap{{"disable", "FALSE"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("disable as text 0")
            << QVariantMap{{"disable", "0"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("disable as other text")
            << QVariantMap{{"disable", "Y"}} << "" << false << qint64(0) << 0 << 5 << none;
        // Only exactly fourteen digits forming a real time are read; dashes, thirteen digits or
        // hour 25 leave the time invalid.
        QTest::newRow("modified, local time")
            << QVariantMap{{"modified", "20130102030405"}} << "" << false << qint64(0) << 0 << 7 << jan2;
        QTest::newRow("modified with dashes")
            << QVariantMap{{"modified", "2013-01-02"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("modified one digit short")
            << QVariantMap{{"modified", "2013010203040"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("modified out of range hour")
            << QVariantMap{{"modified", "20130102250405"}} << "" << false << qint64(0) << 0 << 7 << none;
    }
    void fromServerMap()
    {
        QFETCH(QVariantMap, map);
        QFETCH(QString, name);
        QFETCH(bool, isDir);
        QFETCH(qint64, size);
        QFETCH(int, shareType);
        QFETCH(int, status);
        QFETCH(QDateTime, modified);

        // Text fields are copied as they stand.
        map.insert(QVariantMap{{"hash", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}, {"id", "F1"}, {"parentId", "P0"},
                    {"shareid", "S9"}, {"revision", "r3"}});
        // The second argument becomes fullPath as given, not built from the name.
        const SyncItem item(map, "/kept");
        QCOMPARE(item.name, name);
        QCOMPARE(item.isDir, isDir);
        QCOMPARE(item.size, size);
        QCOMPARE(item.shareType, shareType);
        QCOMPARE(item.status, status);
        QCOMPARE(item.modified.isValid(), modified.isValid());
        if (modified.isValid()) {
            QCOMPARE(item.modified, modified);
            // The instant the local time names, held in UTC: no later use
            // converts it again.
            QCOMPARE(item.modified.toMSecsSinceEpoch(), modified.toMSecsSinceEpoch());
            // The stored time is the same instant, labelled UTC.
            QCOMPARE(item.modified.timeSpec(), Qt::UTC);
        }
        QCOMPARE(item.hash, QString("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        QCOMPARE(item.id, QString("F1"));
        QCOMPARE(item.parentId, QString("P0"));
        QCOMPARE(item.shareId, QString("S9"));
        QCOMPARE(item.revision, QString("r3"));
        QCOMPARE(item.fullPath, QString("/kept"));

        // Filling an item that already holds values replaces all but the path.
        SyncItem reused("old", true, "h", "i", "p", 9, 2, "s", 0, QDateTime::currentDateTime(), "r", "/old");
        reused.setFromMap(map);
        QCOMPARE(reused.name, name);
        QCOMPARE(reused.isDir, isDir);
        QCOMPARE(reused.shareType, shareType);
        QCOMPARE(reused.status, status);
        QCOMPARE(reused.modified.isValid(), modified.isValid());
        QCOMPARE(reused.fullPath, QString("/old"));
    }

    // The service's times come out as Qt's parser reads them on this
    // machine's clock, in zones of every kind, near every change of their
    // offset too (times skipped or repeated among them).
    void serviceTimesAsQtReadsThem_data()
    {
        QTest::addColumn<QByteArray>("zone"); // TZ; empty: unset, the machine's own
        QTest::newRow("the machine's zone") << QByteArray();
        for (const char* zone : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Pacific/Apia",
                                 "America/St_Johns", "Europe/Dublin", "Asia/Kathmandu"})
            QTest::newRow(zone) << QByteArray(zone);
    }
    void serviceTimesAsQtReadsThem()
    {
        QFETCH(QByteArray, zone);
        // A named zone without installed zone data cannot be tested, so the row skips.
        if (!zone.isEmpty() && !QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + QString::fromLatin1(zone)))
            QSKIP("no zone data installed");
        // TZ is set for this test only and put back when the scope ends.
        const ZoneScope scope(zone);
        // Wall times, written as if in UTC: across two centuries ...
        QList<QDateTime> walls;
        const QDateTime start(QDate(1901, 1, 1), QTime(0, 0), Qt::UTC);
        // The step is 1 127 233 seconds, a little over 13 days, so the roughly 5 600 samples fall
        // on ever-changing times of day.
        for (QDateTime t = start; t.date().year() < 2100; t = t.addSecs(13 * 86400 + 3600 + 7 * 60 + 13))
            walls << t;
        // ... and every 20 minutes within 30 hours of each change of the
        // offset this century.
        const QTimeZone tz = zone.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(zone);
        const auto changes = tz.transitions(QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC),
                                            QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC));
        for (const QTimeZone::OffsetData& change : changes) {
            // The change instant plus the new offset is the local wall time just after the change,
            // held as UTC so that formatting prints those wall-clock digits.
            const QDateTime wall = change.atUtc.toUTC().addSecs(change.offsetFromUtc);
            // 181 samples per change, every 20 minutes from 30 hours before to 30 hours after.
            for (int minutes = -30 * 60; minutes <= 30 * 60; minutes += 20)
                walls << wall.addSecs(minutes * 60);
        }
        // A check that the range has changes to test at all: every named zone but Asia/Kathmandu
        // must show more than ten.
        QVERIFY(zone.isEmpty() || zone == "Asia/Kathmandu" || changes.size() > 10);
        for (const QDateTime& wall : std::as_const(walls)) {
            const QString text = wall.toString(serviceFormat);
            // Qt reads the digits as local time; for a skipped wall time it may give an invalid
            // result, and parseServiceTime must agree on validity as well as on the instant.
            const QDateTime expected = QDateTime::fromString(text, serviceFormat);
            const QDateTime got = parseServiceTime(text);
            QVERIFY2(got.isValid() == expected.isValid()
                         && (!expected.isValid() || got.toMSecsSinceEpoch() == expected.toMSecsSinceEpoch()),
                     qPrintable(QStringLiteral("%1: %2 against Qt's %3")
                                    .arg(text, got.toString(Qt::ISODate), expected.toUTC().toString(Qt::ISODate))));
        }
    }

    // Reading the service's times looks at the zone's file at most once a
    // second, never once a time (glibc's mktime(), under Qt's local times,
    // looks each time while TZ is unset).
    void serviceTimesLookAtTheZoneOnce()
    {
#ifndef PATH_LOOKS_COUNTED
        QSKIP("counted on x86-64 only");
#else
        QStringList texts;
        // 500 times, 3607 seconds apart, so no two share an hour and minute.
        for (int i = 0; i < 500; ++i)
            texts << QDateTime(QDate(2024, 1, 1), QTime(12, 0), Qt::UTC).addSecs(i * 3607).toString(serviceFormat);
        // Qt's own conversions, as a check that the looks are seen at all.
        const int qtLooks = pathLooks("/etc/localtime", [&] {
            for (const QString& text : texts.mid(0, 50))
                (void)QDateTime::fromString(text, serviceFormat).toMSecsSinceEpoch();
        }, true);
        if (qtLooks < 0)
            QSKIP("this process may not trace its child");
        // At least one look per conversion from Qt proves that looks are being seen at all.
        QVERIFY2(qtLooks >= 50, qPrintable(QString::number(qtLooks)));
        qint64 sum = 0;
        const int looks = pathLooks("/etc/localtime", [&] {
            for (const QString& text : std::as_const(texts))
                sum += parseServiceTime(text).toMSecsSinceEpoch();
        }, true);
        // One load of the rules: a look at the file, and its opening.
        QVERIFY2(looks >= 0 && looks <= 3, qPrintable(QString::number(looks)));
#endif
    }

    void statusLetters()
    {
        // Index status + 1, so "X" stands for -1 and for 7 and 8 alike.
        const QByteArray letters = "XGTFDUIXXX"; // -1 .. 8
        for (int status = -1; status <= 8; ++status)
            QCOMPARE(statusLetter(status), letters.at(status + 1));
        // Values far outside the table also give "X".
        QCOMPARE(statusLetter(INT_MIN), 'X');
        QCOMPARE(SyncItem().status, int(StatusUnknown));
    }

    void caseInsensitiveKey_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        // Characters that fold to the same letter one for one are equal, as the Kelvin sign, long
        // s and final sigma show; ß does not expand to "SS", and a trailing space counts.
        QTest::newRow("kelvin sign and k") << QString(QChar(0x212A)) << "k" << true;
        QTest::newRow("kelvin sign and K") << QString(QChar(0x212A)) << "K" << true;
        QTest::newRow("ascii case") << "Photo.JPG" << "photo.jpg" << true;
        QTest::newRow("long s") << QString(QChar(0x017F)) + "tore" << "STORE" << true;
        QTest::newRow("final sigma") << QString(QChar(0x03C2)) << QString(QChar(0x03A3)) << true;
        QTest::newRow("hangul") << QString::fromUtf8("사진") << QString::fromUtf8("사진") << true;
        QTest::newRow("sharp s is not ss") << QString::fromUtf8("straße") << "STRASSE" << false;
        QTest::newRow("trailing space differs") << "a.txt" << "a.txt " << false;
        QTest::newRow("different names") << "a.txt" << "b.txt" << false;
    }
    void caseInsensitiveKey()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        const CaseInsensitiveKey ka(a), kb(b);
        QCOMPARE(ka == kb, equal);
        QCOMPARE(ka != kb, !equal);
        // The key keeps the text exactly as given, original case included.
        QCOMPARE(ka.text(), a);
        if (equal) {
            // Equal keys must hash alike under any seed, or a QHash could file them in different
            // buckets.
            QCOMPARE(qHash(ka, 0), qHash(kb, 0));
            QCOMPARE(qHash(ka, 77), qHash(kb, 77));
            QHash<CaseInsensitiveKey, int> hash;
            hash.insert(a, 1);
            // The second insert replaces the value under the same key, so only one entry remains.
            hash.insert(b, 2);
            QCOMPARE(hash.size(), 1);
            QCOMPARE(hash.value(a), 2);
        }
    }

    void indexServerEntries()
    {
        // A value that is not a map and an entry without an id are both left out.
        const QVariantList page1{
            QVariantMap{{"name", "Photo"}, {"extension", "JPG"}, {"id", "1"}},
            QVariantMap{{"name", "notes"}, {"extension", "txt"}}, // no id: left out
            QVariant(QString("not a map")),
            QVariantMap{{"name", "photo"}, {"extension", "jpg"}, {"id", "2"}},
            QVariantMap{{"name", "a"}, {"extension", "txt"}, {"id", "3"}},
        };
        QMultiHash<CaseInsensitiveKey, SyncItem> index;
        ::indexServerEntries(page1, index, "/docs");
        // "Photo.JPG" and "photo.jpg" are one key but two entries, since the multi-hash keeps
        // both.
        QCOMPARE(index.size(), 3);
        QCOMPARE(index.count(QString("PHOTO.jpg")), 2);
        // value() on a multi-hash returns the most recently added entry for a key.
        QCOMPARE(index.value(QString("PHOTO.JPG")).id, QString("2")); // the last added
        // fullPath joins the parent, a slash and the name with its extension.
        QCOMPARE(index.value(QString("photo.jpg")).fullPath, QString("/docs/photo.jpg"));
        QCOMPARE(index.value(QString("a.txt")).fullPath, QString("/docs/a.txt"));
        QVERIFY(!index.contains(QString("notes.txt")));

        // A further page adds to the index; an equal name is kept as well.
        const QVariantList page2{
            QVariantMap{{"name", "A"}, {"extension", "TXT"}, {"id", "4"}},
            QVariantMap{{"name", "Sub"}, {"isDir", true}, {"id", "5"}},
        };
        ::indexServerEntries(page2, index, "/");
        // The second page adds to the index and keeps the earlier entries.
        QCOMPARE(index.size(), 5);
        QCOMPARE(index.count(QString("a.txt")), 2);
        // A "/" parent gives "/A.TXT", with no doubled slash.
        QCOMPARE(index.value(QString("a.txt")).fullPath, QString("/A.TXT"));
        QCOMPARE(index.value(QString("sub")).fullPath, QString("/Sub"));
        QVERIFY(index.value(QString("sub")).isDir);
    }
};

// Runs the tests with a non-GUI application; the moc include serves the Q_OBJECT class in this
// file.
QTEST_GUILESS_MAIN(TestSyncItem)
#include "tst_syncitem.moc"
