/*
 * Tests the file-operation helpers on scratch folders. They cover tree removal that leaves link
 * targets alone, system-path checks, what counts as empty for sync, the folder-creation probe, the
 * icon-refresh walk, case-insensitive name lookup, directory copies and the trash. RecordingMkdir
 * installs itself as the FileSystem instance for its lifetime, so the calls canCreateFolderIn
 * makes go through it and can be refused. RecordingShellSink collects the notices sent by
 * refreshShellIcons.
 */
#include "data/FileOperations.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "platform/TickCount.h"
#include "support/RecordingShellSink.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>
#include <sys/stat.h>

namespace {

// Records the folders it is asked to create; refuses them all when told to.
class RecordingMkdir : public FileSystem {
public:
    // Only one instance can be installed at a time. In createFolderTest the first one sits in an
    // inner block and is destroyed before the refusing one is made.
    explicit RecordingMkdir(bool refuse) : refuse(refuse) { setInstance(this); }
    ~RecordingMkdir() override { setInstance(nullptr); }
    // A refusing one answers for the candidates without asking the disk.
    Attributes attributes(const QString& path) override
    {
        // While refusing, any .check name returns default Attributes, so the probe loop runs
        // through every candidate without asking the disk.
        if (refuse && QFileInfo(path).fileName().startsWith(QLatin1String(".check")))
            return Attributes();
        return FileSystem::attributes(path);
    }
    bool makeDirectory(const QString& path) override
    {
        made << QFileInfo(path).fileName();
        // The name is recorded even when the creation is refused.
        return !refuse && FileSystem::makeDirectory(path);
    }
    bool refuse;
    QStringList made;
};

} // namespace

class TestFileOperations : public QObject {
    Q_OBJECT
private slots:
    // Checks that removal never follows a link into the folder outside, whether the link is inside
    // the tree, at its root or is the path itself.
    void treeRemovalNeverFollowsLinks()
    {
        const QString dir = freshDir("remove");
        const QString outside = dir + "/outside";
        QVERIFY(writeFile(outside + "/keep.txt"));
        QVERIFY(writeFile(outside + "/sub/keep2.txt"));
        const QString tree = dir + "/tree";
        QVERIFY(writeFile(tree + "/a.txt"));
        QVERIFY(writeFile(tree + "/deep/er/b.txt"));
        QVERIFY(writeFile(tree + "/.hidden"));
        QVERIFY(QFile::link(outside, tree + "/deep/folderLink"));
        QVERIFY(QFile::link(outside + "/keep.txt", tree + "/fileLink"));
        QVERIFY(QFile::link("nowhere", tree + "/dangling"));
        QCOMPARE(::mkfifo(QFile::encodeName(tree + "/deep/pipe").constData(), 0600), 0);

        // Emptying keeps the folder itself.
        QVERIFY(removeAllFiles(tree + "/deep", false));
        QVERIFY(QFileInfo(tree + "/deep").isDir());
        QCOMPARE(QDir(tree + "/deep").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());

        QVERIFY(QFile::link(outside, tree + "/folderLink"));
        // With true, the tree root goes as well, while the linked folder and everything in it
        // survive.
        QVERIFY(removeAllFiles(tree, true));
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(QFileInfo::exists(outside + "/keep.txt"));
        QVERIFY(QFileInfo::exists(outside + "/sub/keep2.txt"));

        // A link to a folder goes on its own.
        QVERIFY(QFile::link(outside, dir + "/link"));
        // A link given as the path is removed as a link; its target is left alone.
        QVERIFY(removeAllFiles(dir + "/link", true));
        QVERIFY(!QFileInfo(dir + "/link").isSymLink());
        QVERIFY(QFileInfo::exists(outside + "/sub/keep2.txt"));
        QVERIFY(QFile::link(outside, dir + "/link2"));
        // Names are matched without case, so LINK2 removes link2.
        QVERIFY(removeFile(dir + "/LINK2"));
        QVERIFY(QFileInfo::exists(outside + "/keep.txt"));

        // A missing path or a folder is refused, while a file named in another case is removed.
        QVERIFY(!removeFile(dir + "/missing"));
        QVERIFY(!removeFile(outside));
        QVERIFY(removeFile(outside + "/SUB/KEEP2.TXT"));
    }

    // A path is unsafe only when it is root or a system folder, or lies under one. The comparison
    // is on whole components and case-sensitive, after trailing slashes, doubled slashes and
    // dot-dot are resolved. An empty path counts as safe.
    void isSafePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("home folder") << "/home/u/Nimbrel" << true;
        QTest::newRow("name starting like a system folder") << "/home/u/usrdata" << true;
        QTest::newRow("sibling with a longer name") << "/usrlocal/sync" << true;
        QTest::newRow("other case") << "/USR/sync" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("root") << "/" << false;
        QTest::newRow("system folder") << "/usr" << false;
        QTest::newRow("inside a system folder") << "/usr/share/sync" << false;
        QTest::newRow("trailing slash") << "/etc/" << false;
        QTest::newRow("dot-dot into a system folder") << "/home/../var/lib/x" << false;
        QTest::newRow("doubled slashes") << "//opt//x" << false;
        QTest::newRow("lib64") << "/lib64" << false;
        QTest::newRow("proc") << "/proc/self" << false;
    }
    void isSafePath()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        // A non-const copy is passed, so any change isSafePath makes to its argument stays out of
        // the fetched value.
        QString arg = path;
        QCOMPARE(::isSafePath(arg), safe);
    }

    // A missing folder counts as empty, and so do these three files. A ~ folder, though, makes the
    // folder count as non-empty.
    void emptyForSync()
    {
        const QString dir = freshDir("empty");
        QVERIFY(isEmptyForSync(dir + "/missing"));
        QVERIFY(isEmptyForSync(dir));
        QVERIFY(writeFile(dir + "/Thumbs.db"));
        QVERIFY(writeFile(dir + "/Desktop.ini"));
        QVERIFY(writeFile(dir + "/~lock.tmp"));
        QVERIFY(isEmptyForSync(dir));
        QDir().mkpath(dir + "/~folder");
        QVERIFY(!isEmptyForSync(dir));
    }

    // The probe creates .check0 and removes it again. A leftover .CHECK0 makes it move on to
    // .check1. A missing folder is created one level deep and kept, but two missing levels are
    // refused. When every attempt is refused, the probe tries 9999 names, .check0 through
    // .check9998.
    void createFolderTest()
    {
        const QString dir = freshDir("check");
        {
            RecordingMkdir fs(false);
            QVERIFY(canCreateFolderIn(dir));
            QCOMPARE(fs.made, QStringList{".check0"});
            QVERIFY(!QFileInfo::exists(dir + "/.check0"));
            // A leftover, in any case, is skipped.
            QDir().mkpath(dir + "/.CHECK0");
            fs.made.clear();
            QVERIFY(canCreateFolderIn(dir));
            QCOMPARE(fs.made, QStringList{".check1"});
            // A missing folder is created, one level only, and stays.
            QVERIFY(canCreateFolderIn(dir + "/new"));
            QVERIFY(QFileInfo(dir + "/new").isDir());
            QVERIFY(!canCreateFolderIn(dir + "/a/b"));
        }
        RecordingMkdir refusing(true);
        QVERIFY(!canCreateFolderIn(freshDir("refused")));
        QCOMPARE(refusing.made.size(), 9999);
        QCOMPARE(refusing.made.last(), QString(".check9998"));
    }

    void refreshWalksWithinBudget()
    {
        const QString dir = freshDir("refresh");
        QDir().mkpath(dir + "/a/b");
        QDir().mkpath(dir + "/c");
        QDir().mkpath(dir + "/~ignored.");
        RecordingShellSink sink;
        // With a budget of 0, only the root is announced.
        refreshShellIcons(dir, tickCount(), 0);
        QCOMPARE(sink.notices(), QStringList{dir});
        sink.clear();
        // With a budget of 60000, every folder except the ~ one is announced, children before
        // their parents, with the root last.
        refreshShellIcons(dir, tickCount(), 60000);
        QStringList got = sink.notices();
        QCOMPARE(got.last(), dir);
        QVERIFY(got.indexOf(dir + "/a/b") < got.indexOf(dir + "/a"));
        got.sort();
        QCOMPARE(got, QStringList({dir, dir + "/a", dir + "/a/b", dir + "/c"}));
    }

    // Names resolve without case for lookups, time changes, copies and moves. Copying or moving
    // onto an existing file named in another case is refused. A move to a new name lands in the
    // real-case folder.
    void namesResolveWithoutCase()
    {
        const QString dir = freshDir("case");
        QVERIFY(writeFile(dir + "/Docs/Report.DOC", "original"));
        QVERIFY(pathExists(dir + "/docs/report.doc"));
        QVERIFY(fileExists(QFileInfo(dir + "/DOCS/REPORT.doc")));
        QVERIFY(!pathExists(dir + "/docs/other.doc"));
        QVERIFY(isDirectoryPath(dir + "/DOCS"));
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1300000000);
        QVERIFY(setFileModifiedTime(dir + "/docs/report.doc", when));
        QCOMPARE(QFileInfo(dir + "/Docs/Report.DOC").lastModified(), when);

        QVERIFY(writeFile(dir + "/new.doc", "new"));
        QVERIFY(!copyFile(dir + "/new.doc", dir + "/docs/report.doc"));
        QVERIFY(!moveFile(dir + "/new.doc", dir + "/docs/REPORT.DOC"));
        QCOMPARE(QDir(dir + "/Docs").entryList(QDir::Files), QStringList{"Report.DOC"});
        QVERIFY(moveFile(dir + "/new.doc", dir + "/docs/moved.doc"));
        QVERIFY(QFileInfo::exists(dir + "/Docs/moved.doc"));
        QVERIFY(!QFileInfo::exists(dir + "/new.doc"));
    }

    void copyDirectoryStopsOnLinkLoop()
    {
        const QString dir = freshDir("copydir");
        QVERIFY(writeFile(dir + "/src/a.txt", "a"));
        QVERIFY(writeFile(dir + "/src/sub/b.txt", "b"));
        QVERIFY(copyDirectory(dir + "/src", dir + "/dst"));
        QVERIFY(QFileInfo::exists(dir + "/dst/sub/b.txt"));
        // The link points back at src, so copying src reaches itself again and fails.
        QVERIFY(QFile::link(dir + "/src", dir + "/src/sub/up"));
        QVERIFY(!copyDirectory(dir + "/src", dir + "/dst2"));
    }

    // What removeAllFiles would take with the old folder, the copy must have
    // made: hidden names included, a link's folder copied as a folder, a FIFO
    // skipped.
    void copyDirectoryCopiesWhatRemovalTakes()
    {
        const QString dir = freshDir("copyhidden");
        const QStringList files{".profile", ".config/app.ini", "Shared/.nbinfo", "Shared/doc.txt", "plain.txt"};
        for (const QString& f : files)
            QVERIFY(writeFile(dir + "/src/" + f, f.toUtf8()));
        QVERIFY(writeFile(dir + "/outside/kept.txt", "kept"));
        QVERIFY(QFile::link(dir + "/outside", dir + "/src/linked"));
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "/src/pipe").constData(), 0600), 0);
        QVERIFY(copyDirectory(dir + "/src", dir + "/dst"));
        for (const QString& f : files + QStringList{"linked/kept.txt"})
            QCOMPARE(readFile(dir + "/dst/" + f), readFile(dir + "/src/" + f));
        // The link is copied as a real folder holding its target's files.
        QVERIFY(QFileInfo(dir + "/dst/linked").isDir() && !QFileInfo(dir + "/dst/linked").isSymLink());
        QVERIFY(!QFileInfo::exists(dir + "/dst/pipe"));
        // Removing src afterwards must still leave the link's target intact.
        QVERIFY(removeAllFiles(dir + "/src", true));
        QVERIFY(QFileInfo::exists(dir + "/outside/kept.txt"));
    }

    // The file is named in another case, and it lands in the Trash under its real name.
    void recycleBin()
    {
        const QString file = freshDir("trash") + "/Gone.txt";
        QVERIFY(writeFile(file));
        QVERIFY(moveToRecycleBin(QFileInfo(file).path() + "/gone.TXT"));
        QVERIFY(!QFileInfo::exists(file));
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash/files";
        QVERIFY(QFileInfo::exists(trash + "/Gone.txt"));
    }
};

QTEST_GUILESS_MAIN(TestFileOperations)
#include "tst_fileoperations.moc"
