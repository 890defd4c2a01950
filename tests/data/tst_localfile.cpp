/*
 * Exercises LocalFile's rename, copy and remove, and DirIterator's walk, against real folders
 * under the test scratch folder. The helpers build a four-file tree with known folder times,
 * snapshot it as a map from relative path to content, and read back modification seconds, so a
 * moved or copied tree can be compared with its source. Cross-volume cases need a folder on
 * another device, which otherVolume creates on first use under /dev/shm; each such test skips when
 * that folder shares the scratch folder's device. InjectedFileSystem replaces the FileSystem
 * instance for as long as it lives. It counts copies and can fail a numbered copy, run a hook
 * after each copy, or refuse chosen removals.
 */
#include "data/DirIterator.h"
#include "data/LocalFile.h"
#include "platform/FileSystem.h"
#include "support/FileHolder.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>

namespace {

// Sets only the modification time, in whole seconds; a QCOMPARE failure here returns from this
// helper alone, so the calling test goes on running.
void setModified(const QString& path, qint64 secs)
{
    // Index 0 is the access time, left alone by UTIME_OMIT; index 1 is the modification time with
    // zero nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(secs), 0}};
    // AT_FDCWD resolves a relative path against the working directory, and flags 0 follows a
    // symbolic link to its target.
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

qint64 modified(const QString& path)
{
    // Whole seconds since the epoch, so sub-second parts of the stored time are dropped before
    // comparing.
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// Relative path -> content of every file below root.
QMap<QString, QByteArray> contents(const QString& root)
{
    // Keys keep the leading slash, e.g. root "/t/src" and "/t/src/sub/c.txt" give "/sub/c.txt";
    // only files are listed, so an empty folder leaves no trace.
    QMap<QString, QByteArray> files;
    // Hidden is needed so that dot files are part of the snapshot too.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path.mid(root.size()), readFile(path));
    }
    return files;
}

// A source tree of four files in three folders, with old folder times.
QString makeTree(const QString& root)
{
    // Each file holds the first character of its name, e.g. "sub/c.txt" holds "s"; an empty return
    // tells the caller the tree could not be written.
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "sub/deeper/d.txt"})
        if (!writeFile(root + "/" + name, QByteArray(name).left(1)))
            return QString();
    // Folder times are set only after every file is written, since adding an entry changes a
    // folder's time; each level gets a different value so a test can tell whose time landed where.
    setModified(root + "/sub/deeper", 1100000000);
    setModified(root + "/sub", 1200000000);
    setModified(root, 1300000000);
    return root;
}

// Failures injected into the file system while it is installed.
class InjectedFileSystem : public FileSystem {
public:
    // Installs itself for its whole lifetime; tests scope it in braces so that the next instance
    // starts with its count at zero.
    InjectedFileSystem() { setInstance(this); }
    // Clears the installed instance so that later calls reach the ordinary file system again.
    ~InjectedFileSystem() override { setInstance(nullptr); }

    bool removeFile(const QString& path) override
    {
        // A refused path is reported as a failed removal and the real removal is never attempted,
        // so the entry stays on disk.
        return !(refuseRemoval && refuseRemoval(path)) && FileSystem::removeFile(path);
    }
    bool copyFile(const QString& source, const QString& target, const std::atomic<bool>* cancel) override
    {
        // Counting comes before the failure check, so the failed copy is counted too and numbering
        // starts at 1.
        ++copies;
        // failingCopy at its default of 0 never matches, because the count is at least 1 here.
        if (copies == failingCopy)
            return false;
        const bool ok = FileSystem::copyFile(source, target, cancel);
        // The hook sees the count of the copy just made, whether or not that copy succeeded.
        if (afterCopy)
            afterCopy(copies);
        return ok;
    }

    // Returns true for a path whose removal must fail; empty means every removal goes through.
    std::function<bool(const QString&)> refuseRemoval;
    // Called with the running copy count after each real copy; the cancel test uses it to raise
    // the cancel flag.
    std::function<void(int)> afterCopy;
    // The 1-based number of the copy that fails without touching the disk.
    int failingCopy = 0;
    // Number of copyFile calls seen so far, failed ones included.
    int copies = 0;
};

} // namespace

class TestLocalFile : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> other;

    // A folder on another file system than the scratch folder.
    QString otherVolume(const QString& name)
    {
        // The other folder is made once per test object and reused; an invalid folder, a failed
        // stat or equal st_dev values all give an empty string, which callers treat as a reason to
        // skip.
        struct stat a, b;
        if (!other)
            other = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/nimbrel-test-XXXXXX"));
        if (!other->isValid() || ::stat(QFile::encodeName(testTempDir()).constData(), &a) != 0
            || ::stat(QFile::encodeName(other->path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
            return QString();
        return other->path() + QLatin1Char('/') + name;
    }

private slots:
    // Neither rename nor copy may replace an existing entry, including one whose name differs only
    // in case, as "docs/report.doc" against the existing "Docs/Report.DOC".
    void renameNeverReplaces()
    {
        const QString dir = freshDir("rename");
        QVERIFY(writeFile(dir + "/one.txt", "1"));
        QVERIFY(writeFile(dir + "/two.txt", "2"));
        QVERIFY(writeFile(dir + "/Docs/Report.DOC", "r"));
        QDir().mkpath(dir + "/A");
        QDir().mkpath(dir + "/B");
        // Each refused call is followed by checks that every source and target still holds its old
        // content.
        QVERIFY(!LocalFile::rename(dir + "/one.txt", dir + "/two.txt"));
        QVERIFY(!LocalFile::rename(dir + "/one.txt", dir + "/docs/report.doc"));
        QVERIFY(!LocalFile::rename(dir + "/A", dir + "/B"));
        QVERIFY(!LocalFile::rename(dir + "/A", dir + "/Docs"));
        QVERIFY(!LocalFile::copy(dir + "/one.txt", dir + "/DOCS/REPORT.DOC"));
        QCOMPARE(readFile(dir + "/one.txt"), QByteArray("1"));
        QCOMPARE(readFile(dir + "/two.txt"), QByteArray("2"));
        QCOMPARE(QDir(dir + "/Docs").entryList(QDir::Files), QStringList{"Report.DOC"});
        QCOMPARE(readFile(dir + "/Docs/Report.DOC"), QByteArray("r"));
        QVERIFY(QFileInfo(dir + "/A").isDir() && QFileInfo(dir + "/B").isDir());

        // Into the folder that is there, whatever the case of its name.
        LocalFile file(dir + "/one.txt");
        // The parent is spelled "docs" while the folder on disk is "Docs": the file must land in
        // the existing folder, and fileName keeps the spelling that was passed.
        QVERIFY(file.rename(dir + "/docs/one.txt"));
        QCOMPARE(file.fileName(), dir + "/docs/one.txt");
        QCOMPARE(readFile(dir + "/Docs/one.txt"), QByteArray("1"));
        // No second, lower-case folder may be created next to "Docs".
        QVERIFY(!QFileInfo::exists(dir + "/docs"));
    }

    // A rename that changes only the case of a file's or folder's name is allowed, and a folder
    // keeps its contents.
    void caseOnlyRenameChangesTheName()
    {
        const QString dir = freshDir("case");
        QVERIFY(writeFile(dir + "/report.doc", "r"));
        QDir().mkpath(dir + "/photos/2013");
        QVERIFY(LocalFile::rename(dir + "/report.doc", dir + "/Report.DOC"));
        QVERIFY(LocalFile::rename(dir + "/photos", dir + "/Photos"));
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"Photos", "Report.DOC"}));
        QCOMPARE(readFile(dir + "/Report.DOC"), QByteArray("r"));

        // Two entries that differ only in case are two entries: never merged.
        QVERIFY(writeFile(dir + "/a.txt", "lower"));
        QVERIFY(writeFile(dir + "/A.txt", "upper"));
        // Both spellings exist here as separate entries, so the rename would replace one and must
        // be refused.
        QVERIFY(!LocalFile::rename(dir + "/a.txt", dir + "/A.txt"));
        QCOMPARE(readFile(dir + "/a.txt"), QByteArray("lower"));
        QCOMPARE(readFile(dir + "/A.txt"), QByteArray("upper"));
    }

    // A folder moved to another device must keep its contents, and every folder and file must keep
    // its modification time.
    void crossVolumeFolderMoveKeepsTimes()
    {
        const QString target = otherVolume("moved");
        if (target.isEmpty())
            QSKIP("the scratch folder and /dev/shm are on one file system");
        const QString source = makeTree(freshDir("xmove") + "/src");
        // This file's time differs from every folder time, so a copied file time cannot be
        // mistaken for one taken from its folder.
        setModified(source + "/a.txt", 1000000000);
        const QMap<QString, QByteArray> before = contents(source);
        LocalFile folder(source);
        QVERIFY(folder.rename(target));
        QCOMPARE(folder.fileName(), target);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(contents(target), before);
        // Copying entries into the new folders changes their times, so the matching values show
        // that folder times are applied after the contents.
        QCOMPARE(modified(target), qint64(1300000000));
        QCOMPARE(modified(target + "/sub"), qint64(1200000000));
        QCOMPARE(modified(target + "/sub/deeper"), qint64(1100000000));
        QCOMPARE(modified(target + "/a.txt"), qint64(1000000000));
    }

    // A cancelled move and a move with a failed copy must each remove what was copied and leave
    // the source as it was.
    void cancelledOrFailedMoveLeavesNoPartialTarget()
    {
        const QString target = otherVolume("partial");
        if (target.isEmpty())
            QSKIP("the scratch folder and /dev/shm are on one file system");
        const QString source = makeTree(freshDir("cancel") + "/src");
        const QMap<QString, QByteArray> before = contents(source);
        {
            InjectedFileSystem fs;
            std::atomic<bool> cancel{false};
            // The flag goes up right after the second copy, and a count of exactly 2 shows that no
            // further copy was started.
            fs.afterCopy = [&](int n) { cancel = n == 2; };
            QVERIFY(!LocalFile::rename(source, target, &cancel));
            QCOMPARE(fs.copies, 2);
        }
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(contents(source), before);
        {
            InjectedFileSystem fs;
            // The third copy fails without writing anything, part-way through the four files.
            fs.failingCopy = 3;
            QVERIFY(!LocalFile::rename(source, target));
        }
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(contents(source), before);
        // Undoing the move must not change even the source root's folder time.
        QCOMPARE(modified(source), qint64(1300000000));
    }

    // When the source cannot be removed after a cross-volume copy, a single file's copy is undone,
    // while a folder's full copy is kept.
    void crossVolumeMoveWhoseSourceStays()
    {
        const QString fileTarget = otherVolume("file.txt");
        if (fileTarget.isEmpty())
            QSKIP("the scratch folder and /dev/shm are on one file system");
        const QString dir = freshDir("stays");
        const QString file = dir + "/file.txt";
        QVERIFY(writeFile(file, "only"));
        const QString source = makeTree(dir + "/src");
        const QString folderTarget = otherVolume("folder");
        InjectedFileSystem fs;
        // Refuses removal of the lone file and of one file inside the folder tree.
        fs.refuseRemoval = [&](const QString& path) { return path == file || path == source + "/sub/c.txt"; };

        // A file still whole at the source: the copy goes again.
        QVERIFY(!LocalFile::rename(file, fileTarget));
        QCOMPARE(readFile(file), QByteArray("only"));
        QVERIFY(!QFileInfo::exists(fileTarget));

        // A folder partly removed: the whole copy stays.
        const QMap<QString, QByteArray> before = contents(source);
        LocalFile folder(source);
        QVERIFY(!folder.rename(folderTarget));
        // The object keeps naming the source, because the move did not complete.
        QCOMPARE(folder.fileName(), source);
        QCOMPARE(contents(folderTarget), before);
        QVERIFY(QFileInfo::exists(source + "/sub/c.txt"));
    }

    // An open file is not copied across volumes at all; once released, the same move succeeds.
    void fileInUseIsNotMovedAcrossVolumes()
    {
        const QString target = otherVolume("held.txt");
        if (target.isEmpty())
            QSKIP("the scratch folder and /dev/shm are on one file system");
        const QString file = freshDir("held") + "/held.txt";
        QVERIFY(writeFile(file, "busy"));
        InjectedFileSystem fs;
        {
            FileHolder holder(file);
            QVERIFY(holder.isHolding());
            QVERIFY(!LocalFile::rename(file, target));
            // Zero copies shows the refusal comes before any data is written.
            QCOMPARE(fs.copies, 0);
        }
        QVERIFY(!QFileInfo::exists(target));
        // The injected file system is still installed, but with no failures set it passes each
        // call to the real one.
        QVERIFY(LocalFile::rename(file, target));
        QCOMPARE(readFile(target), QByteArray("busy"));
        QVERIFY(!QFileInfo::exists(file));
    }

    // A copy follows a link to a folder outside the tree, copies folder times, leaves out a named
    // pipe, and refuses a tree with a link back into itself or a target inside the source.
    void copyFollowsLinksButNotInCircles()
    {
        const QString dir = freshDir("links");
        QVERIFY(writeFile(dir + "/outside/o.txt", "o"));
        const QString source = makeTree(dir + "/src");
        QVERIFY(QFile::link(dir + "/outside", source + "/sub/linked"));
        QVERIFY(QFile::link("nowhere", source + "/dangling"));
        QCOMPARE(::mkfifo(QFile::encodeName(source + "/pipe").constData(), 0600), 0);
        QVERIFY(LocalFile::copy(source, dir + "/copy"));
        // The link is replaced in the copy by a real folder holding the linked folder's files.
        QVERIFY(!QFileInfo(dir + "/copy/sub/linked").isSymLink());
        QCOMPARE(readFile(dir + "/copy/sub/linked/o.txt"), QByteArray("o"));
        QCOMPARE(modified(dir + "/copy"), modified(source));
        QCOMPARE(modified(dir + "/copy/sub/deeper"), qint64(1100000000));
        // Only the pipe's absence is checked; the dangling link's fate in the copy is not tested
        // here.
        QVERIFY(!QFileInfo::exists(dir + "/copy/pipe"));

        // A link from deep inside the tree back to its root makes a cycle, so the copy must fail
        // and leave no partial folder.
        QVERIFY(QFile::link(source, source + "/sub/deeper/up"));
        QVERIFY(!LocalFile::copy(source, dir + "/loop"));
        QVERIFY(!QFileInfo::exists(dir + "/loop"));
        // Into itself.
        QVERIFY(!LocalFile::copy(dir + "/outside", dir + "/outside/inner"));
        QVERIFY(!QFileInfo::exists(dir + "/outside/inner"));

        // Removing a link to a folder removes the link only.
        LocalFile link(source + "/sub/linked");
        QVERIFY(link.isDirectory() && link.isReparsePoint() && link.exists());
        QVERIFY(link.remove());
        QVERIFY(!link.exists());
        // The linked folder's file is untouched after the link is removed.
        QCOMPARE(readFile(dir + "/outside/o.txt"), QByteArray("o"));
        // Removal still succeeds on a tree that holds a dangling link, a pipe and a link to its
        // own root.
        QVERIFY(LocalFile(source).remove());
        QVERIFY(!QFileInfo::exists(source));
    }

    void iteratorWalksToTheEndWhenDestroyed()
    {
        const QString dir = freshDir("iter");
        QVERIFY(writeFile(dir + "/.hidden"));
        QVERIFY(writeFile(dir + "/plain"));
        QVERIFY(QFile::link("nowhere", dir + "/dangling"));
        QStringList names;
        {
            // walkFilter must list hidden entries and a dangling link as well as plain files.
            DirIterator it(dir, DirIterator::walkFilter());
            while (it.hasNext()) {
                it.next();
                names << it.fileName();
            }
        }
        names.sort();
        // The last iterator is destroyed without a single next() call; the test passes if that
        // destruction returns.
        QCOMPARE(names, QStringList({".hidden", "dangling", "plain"}));
        { DirIterator untouched(dir, DirIterator::walkFilter()); }
    }
};

// Runs the tests with a non-GUI application object; the moc include is needed because the Q_OBJECT
// class lives in this source file.
QTEST_GUILESS_MAIN(TestLocalFile)
#include "tst_localfile.moc"
