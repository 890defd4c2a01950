#include "data/SyncItem.h"

#include <QtTest>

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
        QTest::newRow("empty map gives the defaults") << QVariantMap() << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("file with extension")
            << QVariantMap{{"name", "report"}, {"extension", "pdf"}} << "report.pdf" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("file with empty extension")
            << QVariantMap{{"name", "report"}, {"extension", ""}} << "report" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("folder never gets an extension")
            << QVariantMap{{"name", "docs"}, {"extension", "pdf"}, {"isDir", true}} << "docs" << true << qint64(0) << 0 << 7 << none;
        QTest::newRow("isDir as text")
            << QVariantMap{{"name", "d"}, {"extension", "x"}, {"isDir", "true"}} << "d" << true << qint64(0) << 0 << 7 << none;
        QTest::newRow("size beyond 32 bits as text")
            << QVariantMap{{"bytes", "5000000000"}} << "" << false << qint64(5000000000) << 0 << 7 << none;
        QTest::newRow("size not a number")
            << QVariantMap{{"bytes", "12ab"}} << "" << false << qint64(0) << 0 << 7 << none;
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
        QTest::newRow("disabled")
            << QVariantMap{{"disable", true}} << "" << false << qint64(0) << 0 << 5 << none;
        QTest::newRow("disable as text false")
            << QVariantMap{{"disable", "FALSE"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("disable as text 0")
            << QVariantMap{{"disable", "0"}} << "" << false << qint64(0) << 0 << 7 << none;
        QTest::newRow("disable as other text")
            << QVariantMap{{"disable", "Y"}} << "" << false << qint64(0) << 0 << 5 << none;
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
        const SyncItem item(map, "/kept");
        QCOMPARE(item.name, name);
        QCOMPARE(item.isDir, isDir);
        QCOMPARE(item.size, size);
        QCOMPARE(item.shareType, shareType);
        QCOMPARE(item.status, status);
        QCOMPARE(item.modified.isValid(), modified.isValid());
        if (modified.isValid()) {
            QCOMPARE(item.modified, modified);
            QCOMPARE(item.modified.timeSpec(), Qt::LocalTime);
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

    void statusLetters()
    {
        const QByteArray letters = "XGTFDUIXXX"; // -1 .. 8
        for (int status = -1; status <= 8; ++status)
            QCOMPARE(statusLetter(status), letters.at(status + 1));
        QCOMPARE(statusLetter(INT_MIN), 'X');
        QCOMPARE(SyncItem().status, int(StatusUnknown));
    }

    void caseInsensitiveKey_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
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
        QCOMPARE(ka.text(), a);
        if (equal) {
            QCOMPARE(qHash(ka, 0), qHash(kb, 0));
            QCOMPARE(qHash(ka, 77), qHash(kb, 77));
            QHash<CaseInsensitiveKey, int> hash;
            hash.insert(a, 1);
            hash.insert(b, 2);
            QCOMPARE(hash.size(), 1);
            QCOMPARE(hash.value(a), 2);
        }
    }

    void indexServerEntries()
    {
        const QVariantList page1{
            QVariantMap{{"name", "Photo"}, {"extension", "JPG"}, {"id", "1"}},
            QVariantMap{{"name", "notes"}, {"extension", "txt"}}, // no id: left out
            QVariant(QString("not a map")),
            QVariantMap{{"name", "photo"}, {"extension", "jpg"}, {"id", "2"}},
            QVariantMap{{"name", "a"}, {"extension", "txt"}, {"id", "3"}},
        };
        QMultiHash<CaseInsensitiveKey, SyncItem> index;
        ::indexServerEntries(page1, index, "/docs");
        QCOMPARE(index.size(), 3);
        QCOMPARE(index.count(QString("PHOTO.jpg")), 2);
        QCOMPARE(index.value(QString("PHOTO.JPG")).id, QString("2")); // the last added
        QCOMPARE(index.value(QString("photo.jpg")).fullPath, QString("/docs/photo.jpg"));
        QCOMPARE(index.value(QString("a.txt")).fullPath, QString("/docs/a.txt"));
        QVERIFY(!index.contains(QString("notes.txt")));

        // A further page adds to the index; an equal name is kept as well.
        const QVariantList page2{
            QVariantMap{{"name", "A"}, {"extension", "TXT"}, {"id", "4"}},
            QVariantMap{{"name", "Sub"}, {"isDir", true}, {"id", "5"}},
        };
        ::indexServerEntries(page2, index, "/");
        QCOMPARE(index.size(), 5);
        QCOMPARE(index.count(QString("a.txt")), 2);
        QCOMPARE(index.value(QString("a.txt")).fullPath, QString("/A.TXT"));
        QCOMPARE(index.value(QString("sub")).fullPath, QString("/Sub"));
        QVERIFY(index.value(QString("sub")).isDir);
    }
};

QTEST_GUILESS_MAIN(TestSyncItem)
#include "tst_syncitem.moc"
