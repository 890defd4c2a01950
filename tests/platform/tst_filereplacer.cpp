/*
 * Tests FileReplacer::renameOver against each kind of entry at the target: a file, nothing, or a
 * folder. The cases come from a data table. init gives every row a fresh, empty scratch folder and
 * cleanup removes it, so each row's listing shows only what that rename left.
 */
#include "platform/FileReplacer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestFileReplacer : public QObject {
    Q_OBJECT

    QString dir;
    QString path(const char* name) const { return dir + QLatin1Char('/') + QLatin1String(name); }
    static QByteArray read(const QString& p)
    {
        QFile f(p);
        // The marker makes a missing file compare unequal to any expected content.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    static void write(const QString& p, const QByteArray& data)
    {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(data), data.size());
    }

private slots:
    void init()
    {
        dir = testTempDir() + QStringLiteral("/replacer");
        // Removal comes first so that entries left by an earlier failed run cannot show up in the
        // listing check.
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
    }
    void cleanup() { QDir(dir).removeRecursively(); }

    // What stands at the target decides: a file is replaced and nothing is
    // left under the source's name; a missing target is a plain rename; a
    // folder is never swapped away.
    void renameOver_data()
    {
        QTest::addColumn<QString>("target"); // "file", "none", "folder"
        QTest::addColumn<bool>("replaced");
        QTest::newRow("over a file") << "file" << true;
        QTest::newRow("nothing there") << "none" << true;
        QTest::newRow("over a folder") << "folder" << false;
    }
    void renameOver()
    {
        QFETCH(QString, target);
        QFETCH(bool, replaced);
        write(path("new"), "new content");
        if (target == QLatin1String("file"))
            write(path("target"), "old content");
        if (target == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path("target/inside")));
        }
        const int err = FileReplacer::instance()->renameOver(path("new"), path("target"));
        // A result of zero means the rename took place; any other value is a failure.
        QCOMPARE(err == 0, replaced);
        if (replaced) {
            QCOMPARE(read(path("target")), QByteArray("new content"));
            // The folder must hold exactly the target, so no temporary or leftover entry under the
            // source's or another name survives.
            QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList{QStringLiteral("target")});
        } else {
            // The folder and its contents are intact, and the source still sits under its own
            // name.
            QVERIFY(QFileInfo(path("target/inside")).isDir());
            QCOMPARE(read(path("new")), QByteArray("new content"));
        }
    }
};

QTEST_GUILESS_MAIN(TestFileReplacer)
#include "tst_filereplacer.moc"
