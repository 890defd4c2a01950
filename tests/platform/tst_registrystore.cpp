/*
 * Tests the registry store, which keeps each root in its own text file of tab-separated lines: key
 * path, value name, a type letter and the data, with backslashes escaped. The tests work through
 * RegistryKey and through direct RegistryStore calls. init deletes all three root files and clears
 * the captured log, so each test starts from an empty store. They cover key and value names that
 * ignore letter case, stray separators, removal of a subtree, damaged lines skipped with a counted
 * warning, bounds on parts, line length and file size, refused writes, and two processes writing
 * one file at once.
 */
#include "platform/RegistryKey.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

namespace {

using Root = RegistryStore::Root;

// A key path of parts parts, each of partBytes letters.
QByteArray deepKey(int parts, int partBytes)
{
    // Part i is made of the letter 'a' + i % 26, so deepKey(3, 2) gives "aa\bb\cc"; deepKey(512,
    // 117) is 512 * 117 + 511 = 60415 bytes long.
    QByteArrayList list;
    for (int i = 0; i < parts; ++i)
        list += QByteArray(partBytes, char('a' + i % 26));
    return list.join('\\');
}

bool appendTo(Root root, const QByteArray& text)
{
    // The raw text goes straight into the root's file without passing through the store, as
    // another writer would leave it; this returns true only when the whole text was written.
    QFile file(QString::fromStdString(RegistryStore::filePath(root)));
    return file.open(QIODevice::Append) && file.write(text) == text.size();
}

} // namespace

class TestRegistryStore : public QObject {
    Q_OBJECT
    std::unique_ptr<LogCapture> capture;

private slots:
    void initTestCase() { capture = std::make_unique<LogCapture>(); }
    void cleanupTestCase() { capture.reset(); }
    void init()
    {
        capture->clear();
        // Every root file is removed, so no test sees another's keys.
        for (Root root : {Root::CurrentUser, Root::LocalMachine, Root::ClassesRoot})
            QFile::remove(QString::fromStdString(RegistryStore::filePath(root)));
    }

    void eachRootHasItsOwnFile()
    {
        // The current-user file lies under XDG_CONFIG_HOME, while the machine and classes files
        // lie under the first entry of XDG_CONFIG_DIRS.
        QCOMPARE(QString::fromStdString(RegistryStore::filePath(Root::CurrentUser)),
                 qEnvironmentVariable("XDG_CONFIG_HOME") + "/Velko/registry/HKCU");
        const QString machine = qEnvironmentVariable("XDG_CONFIG_DIRS").section(':', 0, 0) + "/Velko/registry/";
        QCOMPARE(QString::fromStdString(RegistryStore::filePath(Root::LocalMachine)), machine + "HKLM");
        QCOMPARE(QString::fromStdString(RegistryStore::filePath(Root::ClassesRoot)), machine + "HKCR");

        QVERIFY(RegistryKey(Root::LocalMachine, "Software\\Velko\\Nimbrel").setValue("reboot", 1u));
        QVERIFY(RegistryKey(Root::CurrentUser, "Software\\Velko\\Nimbrel").setValue("reboot", 0u));
        // The key path and the value name are both matched ignoring case.
        QCOMPARE(RegistryKey(Root::LocalMachine, "SOFTWARE\\velko\\nimbrel").value("Reboot"), QVariant(1u));
        QCOMPARE(RegistryKey(Root::CurrentUser, "Software\\Velko\\Nimbrel").value("reboot"), QVariant(0u));
        QVERIFY(!RegistryKey(Root::ClassesRoot, "Software\\Velko\\Nimbrel").exists());
    }

    void valuesKeepTheirTypeAndIgnoreLetterCase()
    {
        RegistryKey key(Root::CurrentUser, "Software\\Velko\\Nimbrel");
        QVERIFY(!key.exists());
        QVERIFY(!key.value("run").isValid());
        // The empty name is a value of its own, kept apart from the named ones and still there
        // after "run" is removed.
        QVERIFY(key.setValue("", QString::fromUtf8("기본값")));
        // A tab, a backslash and a newline inside the text must survive the line format.
        QVERIFY(key.setValue("Run", QString::fromUtf8("/opt/nimbrel/Nimbrel -a\tb\\c\nd")));
        QVERIFY(key.setValue("Count", 4294967295u));
        QVERIFY(key.exists());
        QVERIFY(RegistryKey(Root::CurrentUser, "software\\VELKO").exists()); // parents come along

        // Leading, trailing and doubled separators are dropped before the look-up.
        RegistryKey other(Root::CurrentUser, "\\SOFTWARE\\velko\\\\NIMBREL\\");
        QCOMPARE(other.value(""), QVariant(QString::fromUtf8("기본값")));
        QCOMPARE(other.value("RUN"), QVariant(QString::fromUtf8("/opt/nimbrel/Nimbrel -a\tb\\c\nd")));
        QCOMPARE(other.value("count"), QVariant(4294967295u));

        // Setting a name again with another type replaces the value, and the other handle to the
        // same key sees it.
        QVERIFY(other.setValue("COUNT", QStringLiteral("text now")));
        QCOMPARE(key.value("Count"), QVariant(QStringLiteral("text now")));
        QVERIFY(key.removeValue("run"));
        QVERIFY(!key.removeValue("run"));
        QVERIFY(!key.value("Run").isValid());
        QVERIFY(key.value("").isValid());
    }

    // A look-up among keys that share its start, cased or split otherwise in
    // the file: it finds its own key's values and children, the last line of
    // a value winning, and nothing of its neighbours.
    void aLookUpFindsItsKeyAmongItsNeighbours_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("children");
        QTest::newRow("as written") << QByteArray("Soft\\Key7") << QByteArray("seven, later") << QByteArray("Sub,TOP");
        QTest::newRow("other case") << QByteArray("SOFT\\key7") << QByteArray("seven, later") << QByteArray("Sub,TOP");
        QTest::newRow("longer sibling") << QByteArray("Soft\\Key70") << QByteArray("seventy") << QByteArray("");
        QTest::newRow("shorter sibling") << QByteArray("Soft\\Key") << QByteArray("") << QByteArray("");
        QTest::newRow("parent") << QByteArray("Soft") << QByteArray("") << QByteArray("Key,KEY7,Key70");
        QTest::newRow("child") << QByteArray("soft\\key7\\sub") << QByteArray("deep") << QByteArray("");
        QTest::newRow("child with a key line") << QByteArray("Soft\\Key7\\Top") << QByteArray("") << QByteArray("");
        QTest::newRow("missing") << QByteArray("Soft\\Key8") << QByteArray("") << QByteArray("");
    }
    void aLookUpFindsItsKeyAmongItsNeighbours()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, children);
        // The store writes a line of its own for an unrelated key before the planted lines are
        // appended.
        QVERIFY(RegistryStore::createKey(Root::CurrentUser, "Other"));
        // Separators doubled or at the ends, as another writer may leave them.
        QVERIFY(appendTo(Root::CurrentUser, "Soft\\\\Key70\tv\tS\tseventy\n"
                                            "Soft\\\\Key\t\tK\t\n"
                                            "soft\\\\KEY7\tV\tS\tseven\n"
                                            "\\\\SOFT\\\\\\\\Key7\\\\Sub\tv\tS\tdeep\n"
                                            "Soft\\\\key7\\\\TOP\t\tK\t\n"
                                            "SOFT\\\\Key7\tv\tS\tseven, later\n"));
        const std::string path = key.toStdString();
        // A key exists if it holds a value or a child, or if a key-only line names it, as for
        // "Soft\Key" and "...\Top".
        const bool exists = !value.isEmpty() || !children.isEmpty() || key.endsWith("Top") || key == "Soft\\Key";
        QCOMPARE(RegistryStore::keyExists(Root::CurrentUser, path), exists);
        RegistryStore::Value read;
        // The planted "V" and "v" lines name one value; the later line wins, so Soft\Key7 reads
        // "seven, later" and valueNames counts one name.
        QCOMPARE(RegistryStore::readValue(Root::CurrentUser, path, "v", read), !value.isEmpty());
        QCOMPARE(QByteArray::fromStdString(read.text), value);
        QByteArrayList names;
        // The expected children keep the spelling of the earliest line that names them (KEY7, TOP)
        // and are ordered ignoring case.
        for (const std::string& name : RegistryStore::subKeys(Root::CurrentUser, path))
            names << QByteArray::fromStdString(name);
        QCOMPARE(names.join(','), children);
        QCOMPARE(RegistryStore::valueNames(Root::CurrentUser, path).size(), std::size_t(value.isEmpty() ? 0 : 1));
        // No warning may be logged: stray separators are not damage.
        QVERIFY(capture->lines().isEmpty());
    }

    void removingAKeyTakesItsSubtreeOnly()
    {
        // "A B", "A0" and "AB" begin with "A" but are siblings, not children, so removing A must
        // leave them.
        for (const char* path : {"Cls\\A", "Cls\\A\\B", "Cls\\A\\B\\C", "Cls\\A B", "Cls\\A0", "Cls\\AB"})
            QVERIFY(RegistryKey(Root::ClassesRoot, path).setValue("v", QString::fromLatin1(path)));
        QVERIFY(RegistryKey(Root::ClassesRoot, "Cls\\Empty").create());
        QCOMPARE(RegistryKey(Root::ClassesRoot, "cls").subKeys(), (QStringList{"A", "A B", "A0", "AB", "Empty"}));

        QVERIFY(RegistryKey(Root::ClassesRoot, "cls\\a").remove());
        // A second removal fails because nothing is left.
        QVERIFY(!RegistryKey(Root::ClassesRoot, "cls\\a").remove());
        for (const char* gone : {"Cls\\A", "Cls\\A\\B", "Cls\\A\\B\\C"})
            QVERIFY2(!RegistryKey(Root::ClassesRoot, gone).exists(), gone);
        for (const char* kept : {"Cls\\A B", "Cls\\A0", "Cls\\AB"})
            QCOMPARE(RegistryKey(Root::ClassesRoot, kept).value("v"), QVariant(QString::fromLatin1(kept)));
        QVERIFY(RegistryKey(Root::ClassesRoot, "Cls\\Empty").exists());
    }

    void aDamagedFileReadsAsWhatItStillHolds()
    {
        QVERIFY(RegistryKey(Root::CurrentUser, "Keep").setValue("a", QStringLiteral("1")));
        const QString path = QString::fromStdString(RegistryStore::filePath(Root::CurrentUser));
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        // Of the four lines, three are damaged: one with no fields, a D value that is not a
        // number, and a last line with no newline.
        file.write("garbage without fields\n");
        file.write("Keep\tnumber\tD\tnot a number\n");
        file.write("Keep\tb\tS\t2\n");
        file.write("Keep\tcut\tS\tno end of li");
        file.close();

        RegistryKey keep(Root::CurrentUser, "Keep");
        QCOMPARE(keep.value("a"), QVariant(QStringLiteral("1")));
        QCOMPARE(keep.value("b"), QVariant(QStringLiteral("2")));
        QVERIFY(!keep.value("number").isValid());
        QVERIFY(!keep.value("cut").isValid());
        QVERIFY(capture->mentions("3 damaged lines skipped in " + path));

        // The next change writes back what could be read.
        QVERIFY(keep.setValue("c", QStringLiteral("3")));
        // The log is cleared so that only warnings from the next read count.
        capture->clear();
        QCOMPARE(keep.value("b"), QVariant(QStringLiteral("2")));
        QVERIFY(!capture->mentions("damaged"));
    }

    // Lines past the reader's bounds are damage: the rest of the file still
    // reads, with the warning.
    void boundsOfWhatIsRead_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("read");
        // 512 parts at about 60 KB are read, yet 513 one-letter parts are refused, so the part
        // count is bounded on its own, apart from the byte length.
        const QByteArray deep = deepKey(512, 117); // about 60 KB
        QTest::newRow("60 KB key of 512 parts") << deep << true;
        QTest::newRow("513 parts") << QByteArray(deepKey(513, 1)) << false;
        QTest::newRow("value of 64 KiB") << QByteArray("Big") << true;
        QTest::newRow("line over 64 KiB") << QByteArray("Bigger") << false;
    }
    void boundsOfWhatIsRead()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, read);
        QVERIFY(RegistryKey(Root::CurrentUser, "Keep").setValue("a", QStringLiteral("1")));
        // The value fills the line to its bound exactly, or one byte over.
        QByteArray value = "v";
        if (line.startsWith("Big"))
            value = QByteArray(64 * 1024 - int(line.size() + 2 + 3), 'v') + (line == "Bigger" ? "v" : "");
        // In the file a "\\" between a key's parts is escaped like any other.
        QByteArray written = line;
        written.replace("\\", "\\\\");
        // A good line after the tested one shows that reading goes on past a rejected line.
        QVERIFY(appendTo(Root::CurrentUser, written + "\tn\tS\t" + value + "\n" + "Keep\tb\tS\t2\n"));
        const QString path = QString::fromStdString(RegistryStore::filePath(Root::CurrentUser));

        QCOMPARE(RegistryKey(Root::CurrentUser, QString::fromLatin1(line)).value("n").isValid(), read);
        QCOMPARE(RegistryKey(Root::CurrentUser, "Keep").value("b"), QVariant(QStringLiteral("2")));
        QCOMPARE(capture->mentions("1 damaged lines skipped in " + path), !read);
    }

    // A file past 16 MiB reads as its first 16 MiB.
    void anOversizedFileReadsAsItsStart()
    {
        QVERIFY(RegistryKey(Root::CurrentUser, "Keep").setValue("a", QStringLiteral("1")));
        // Lines of 1010 bytes are added until the text passes 16 MiB, so the cap falls inside a
        // filler line and "Late" lies beyond it.
        const QByteArray filler = "Fill\tx\tS\t" + QByteArray(1000, 'f') + "\n";
        QByteArray text;
        while (text.size() < 16 * 1024 * 1024)
            text += filler;
        QVERIFY(appendTo(Root::CurrentUser, text + "Late\tb\tS\t2\n"));
        const QString path = QString::fromStdString(RegistryStore::filePath(Root::CurrentUser));
        QCOMPARE(RegistryKey(Root::CurrentUser, "Keep").value("a"), QVariant(QStringLiteral("1")));
        QVERIFY(!RegistryKey(Root::CurrentUser, "Late").exists());
        // The line the cap cuts, and everything after it.
        QVERIFY(capture->mentions("2 damaged lines skipped in " + path));
    }

    // Only keys no line mentions otherwise get a line of their own, so a
    // deep key costs its length once in the file, not once per parent.
    void aDeepKeyIsWrittenOnce()
    {
        const QString deep = QString::fromLatin1(deepKey(512, 117));
        QVERIFY(RegistryKey(Root::CurrentUser, deep).setValue("n", 1u));
        // The first 100 parts form a parent that the deep key's line already names, so creating it
        // should add no line.
        QVERIFY(RegistryKey(Root::CurrentUser, deep.section('\\', 0, 99)).create());
        const qint64 size = QFileInfo(QString::fromStdString(RegistryStore::filePath(Root::CurrentUser))).size();
        // Writing the deep key once for itself and again for each parent would take far more than
        // twice its length.
        QVERIFY2(size < 2 * deep.size(), qPrintable(QString::number(size)));
        QCOMPARE(RegistryKey(Root::CurrentUser, deep).value("n"), QVariant(1u));
        QVERIFY(RegistryKey(Root::CurrentUser, deep.section('\\', 0, 99)).exists());
        QCOMPARE(RegistryKey(Root::CurrentUser, deep.section('\\', 0, 99)).subKeys(),
                 QStringList{deep.section('\\', 100, 100)});
        // What could not be read back is never written.
        QVERIFY(!RegistryKey(Root::CurrentUser, deep + "\\x").setValue("n", 1u));
        // Adding "x" makes 513 parts, more than the reader accepts, so the key is refused before
        // any write.
        QVERIFY(!RegistryKey(Root::CurrentUser, deep + "\\x").create());
        QVERIFY(!capture->mentions("damaged"));
    }

    void aRefusedKeyCanStillBeRead()
    {
        RegistryKey key(Root::LocalMachine, "Software\\Velko\\Nimbrel");
        QVERIFY(key.setValue("reboot", 0u));
        // The refusal is given in lower case and still matches the key as it is stored.
        RegistryStore::refuseWritesTo(Root::LocalMachine, "software\\velko\\nimbrel");
        QVERIFY(!key.setValue("reboot", 1u));
        QVERIFY(!RegistryKey(Root::LocalMachine, "Software\\Velko\\Nimbrel\\Sub").create());
        QVERIFY(!key.removeValue("reboot"));
        // Removing the parent would take the refused key with it, so the removal fails.
        QVERIFY(!RegistryKey(Root::LocalMachine, "Software\\Velko").remove());
        // A parent takes values; only its removal reaches the refused key.
        QVERIFY(RegistryKey(Root::LocalMachine, "Software\\Velko").setValue("y", 1u));
        QCOMPARE(key.value("reboot"), QVariant(0u));
        // A sibling key, and the same path under another root, can still be written.
        QVERIFY(RegistryKey(Root::LocalMachine, "Software\\Velko\\Other").setValue("x", 1u));
        QVERIFY(RegistryKey(Root::CurrentUser, "Software\\Velko\\Nimbrel").setValue("reboot", 1u));
        RegistryStore::refuseWritesTo(Root::LocalMachine, "");
        // After a refusal with an empty path, writes to the key succeed again.
        QVERIFY(key.setValue("reboot", 1u));
    }

    void twoProcessesChangingOneRootKeepBothValues()
    {
        const int count = 150;
        QProcess first, second;
        // Both helpers write into the current-user file at the same time, each writing 150 values.
        first.start(PLATFORM_HELPER, {"regset", "first", QString::number(count)});
        second.start(PLATFORM_HELPER, {"regset", "second", QString::number(count)});
        QVERIFY(first.waitForFinished(60000));
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        RegistryKey race(Root::CurrentUser, "Software\\Velko\\Race");
        for (int i = 0; i < count; ++i) {
            for (const QString prefix : {"first", "second"}) {
                const QString name = prefix + QString::number(i);
                // Each value holds its own name, so any value dropped when one process rewrote the
                // file shows up here.
                QCOMPARE(race.value(name), QVariant(name));
            }
        }
        QVERIFY(!capture->mentions("damaged"));
    }
};

QTEST_GUILESS_MAIN(TestRegistryStore)
#include "tst_registrystore.moc"
