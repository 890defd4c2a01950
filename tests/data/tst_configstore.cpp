/*
 * Tests ConfigStore, the singleton settings store kept in the local database, covering its
 * built-in defaults, the optional default.cfg in the data directory, and values saved and
 * reloaded. All functions share one store and one database, so they run in order, and
 * builtInDefaultsOnAFreshStart relies on running first. The tests reach the store's mutex,
 * defaults and values directly, holding the mutex while they do. They reset state this way,
 * inspect it, or mimic a restart by clearing values and calling load().
 */
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "support/TestSupport.h"

#include <QtTest>
#include <atomic>

class TestConfigStore : public QObject {
    Q_OBJECT

    static QString defaultsFile() { return joinPath(dataDirectory(), "default.cfg"); }

private slots:
    // Removing the file after each function means every loadDefaultsFile() sees only what its own
    // function wrote.
    void cleanup() { QFile::remove(defaultsFile()); }

    // Runs first: the process starts with an empty database and no defaults file.
    void builtInDefaultsOnAFreshStart()
    {
        ConfigStore* store = ConfigStore::instance();
        QCOMPARE(store->value("SyncState"), QString("false"));
        QCOMPARE(store->value("LogLevel"), QString("1"));
        QCOMPARE(store->value("ShowNotification"), QString("true"));
        // An unknown key reads as an empty string.
        QCOMPARE(store->value("NotAKey"), QString(""));
        QVERIFY(!store->value("Server").isEmpty());

        // Without the file nothing changes.
        QVERIFY(!store->loadDefaultsFile());
        QCOMPARE(store->value("LogLevel"), QString("1"));
    }

    void defaultsFileLines_data()
    {
        // Columns: the file content, the key looked up in defaults afterwards, whether that key
        // must be there, and its value.
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("value");
        QTest::newRow("blank lines and a comment") << "\n   \n# Hidden=1\n" << "# Hidden" << false << "";
        // A '#' after leading blanks still marks a comment line.
        QTest::newRow("comment after blanks") << "   #Also=2\n" << "#Also" << false << "";
        QTest::newRow("no equals sign") << "NoEquals\n" << "NoEquals" << false << "";
        QTest::newRow("empty value") << "Empty=\n" << "Empty" << true << "";
        QTest::newRow("empty key") << "=orphan\n" << "" << true << "orphan";
        QTest::newRow("second equals stays in the value") << "Url=a=b\n" << "Url" << true << "a=b";
        // Only the line's ends are trimmed, so the key keeps its trailing blank and the value its
        // leading one.
        QTest::newRow("blanks around equals kept") << "Spaced = v \n" << "Spaced " << true << " v";
        QTest::newRow("line ends trimmed") << "\t Outer=v \t\r\n" << "Outer" << true << "v";
        QTest::newRow("later line wins") << "Twice=1\nTwice=2\n" << "Twice" << true << "2";
        QTest::newRow("built-in overridden") << "LogLevel=0\n" << "LogLevel" << true << "0";
        QTest::newRow("utf-8 text") << QString::fromUtf8("Server=서버.example\n") << "Server" << true
                                    << QString::fromUtf8("서버.example");
        QTest::newRow("no final newline") << "Last=x" << "Last" << true << "x";
        // "loglevel" is a separate key, so LogLevel keeps the 1 put back before loading.
        QTest::newRow("keys are case-sensitive") << "loglevel=5\n" << "LogLevel" << true << "1";
    }
    void defaultsFileLines()
    {
        QFETCH(QString, content);
        QFETCH(QString, key);
        QFETCH(bool, present);
        QFETCH(QString, value);
        ConfigStore* store = ConfigStore::instance();
        {
            // Each row starts with only LogLevel=1 in defaults, which the override and letter-case
            // rows compare against.
            QMutexLocker locker(&store->mutex);
            store->defaults.clear();
            store->defaults.insert("LogLevel", "1");
        }
        QVERIFY(writeTextFile(defaultsFile(), content));
        QVERIFY(store->loadDefaultsFile());
        QMutexLocker locker(&store->mutex);
        // contains() tells an absent key from one with an empty value, which value() alone cannot.
        QCOMPARE(store->defaults.contains(key), present);
        QCOMPARE(store->defaults.value(key), value);
    }

    void savedEmptyValueBeatsDefault()
    {
        ConfigStore* store = ConfigStore::instance();
        QVERIFY(writeTextFile(defaultsFile(), "VelkoId=someone\n"));
        QVERIFY(store->loadDefaultsFile());
        QCOMPARE(store->value("VelkoId"), QString("someone"));

        // A saved empty string wins over the defaults file's value, both in memory and after a
        // reload.
        store->setValue("VelkoId", "");
        QVERIFY(store->save());
        QCOMPARE(store->value("VelkoId"), QString(""));

        // As on the next start: the saved values come back from the database.
        {
            QMutexLocker locker(&store->mutex);
            // Clearing values while keeping defaults mimics the next start, so load() must bring
            // the saved empty value back from the database.
            store->values.clear();
        }
        QVERIFY(store->load());
        QCOMPARE(store->value("VelkoId"), QString(""));
    }

    // One setting written alone: the store holds what the database holds,
    // the value before when the write fails, and a start reads the same.
    void oneValueTakenOnceWritten_data()
    {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("written") << false;
        QTest::newRow("its write fails") << true;
    }
    void oneValueTakenOnceWritten()
    {
        QFETCH(bool, writeFails);
        ConfigStore* store = ConfigStore::instance();
        const QString key = QStringLiteral("Alone");
        QVERIFY(store->saveValue(key, "before"));
        // When the hook returns true, the step it is given fails. Here only the execute of the
        // CONFIG insert fails, so in the failing row saveValue() returns false and the store must
        // still hold "before".
        LocalDatabase::setFailHook([writeFails](LocalDatabase::Step step, const QString& sql) {
            return writeFails && step == LocalDatabase::Step::Execute && sql.startsWith("INSERT INTO CONFIG");
        });
        const bool saved = store->saveValue(key, "after");
        // An empty hook ends the injection, so the load() below runs normally.
        LocalDatabase::setFailHook({});
        QCOMPARE(saved, !writeFails);
        const QString expected = writeFails ? "before" : "after";
        QCOMPARE(store->value(key), expected);
        {
            QMutexLocker locker(&store->mutex);
            store->values.clear();
        }
        QVERIFY(store->load());
        QCOMPARE(store->value(key), expected);
    }

    void writersOnSeveralThreads()
    {
        ConfigStore* store = ConfigStore::instance();
        std::atomic<int> failures{0};
        // Three threads each set and save six keys named w<t>-<i>, and each checks its own key
        // right after saving while the others write.
        runOnThreads(3, [store, &failures](int t) {
            for (int i = 0; i < 6; ++i) {
                const QString key = QString("w%1-%2").arg(t).arg(i);
                store->setValue(key, QString::number(i));
                if (!store->save() || store->value(key) != QString::number(i))
                    ++failures;
            }
        });
        QCOMPARE(failures.load(), 0);

        {
            QMutexLocker locker(&store->mutex);
            store->values.clear();
        }
        QVERIFY(store->load());
        // After a reload from the database, the last key of each thread (w0-5, w1-5 and w2-5)
        // holds "5".
        for (int t = 0; t < 3; ++t)
            QCOMPARE(store->value(QString("w%1-5").arg(t)), QString("5"));
    }
};

QTEST_GUILESS_MAIN(TestConfigStore)
#include "tst_configstore.moc"
