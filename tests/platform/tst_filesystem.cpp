/*
 * Tests FileSystem's case-insensitive path resolution and the folder names FolderNames keeps for
 * it, including how those names follow changes made by a separate process. It also covers stamps
 * and listings, exclusive-open probing, placeholder creation, opening only the engine's own file,
 * prefix checks, and copying. Small FileSystem subclasses override the protected hooks readNames,
 * lookAt and copyContents. They count calls or inject a failure, then delegate to the base
 * behaviour. changeElsewhere forks a child that changes folders through plain system calls, so the
 * changes do not come from this process.
 */
#include "platform/CaseFold.h"
#include "platform/FileSystem.h"
#include "platform/FolderNames.h"
#include "support/FileHolder.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Counts how often resolving reads the names of each folder.
class CountedReads : public FileSystem {
public:
    // A folder counts under the path its descriptor resolves to through /proc/self/fd, whatever
    // case it was asked by.
    QHash<QString, int> reads; // by canonical path

protected:
    // Counts the read, then delegates, so resolution behaves exactly as in the base class.
    int readNames(int folder, QList<QByteArray>* names) override
    {
        ++reads[QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(folder))];
        return FileSystem::readNames(folder, names);
    }
};

// Counts the looks at entries' metadata, by path.
class CountedLooks : public FileSystem {
public:
    // Keyed by the path as passed to lookAt, not by its canonical form.
    QHash<QString, int> looks;

protected:
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        ++looks[QFile::decodeName(path)];
        return FileSystem::lookAt(path, st, follow);
    }
};

// One change another program makes to a folder, by plain system calls.
struct ForeignChange {
    // Swap uses renameat2 with RENAME_EXCHANGE, which exchanges both entries in one step.
    enum { Make, Remove, Rename, Swap } what;
    const char* path;
    const char* other = nullptr; // where Rename and Swap go
};

// Runs the changes in a child process, below root.
bool changeElsewhere(const QString& root, const QList<ForeignChange>& changes)
{
    // Every change contributes two encoded paths, the entry and its destination (root plus '/'
    // when there is none). Preparing them before fork leaves the child with only indexing and
    // system calls.
    QList<QByteArray> paths;
    for (const ForeignChange& change : changes)
        paths << QFile::encodeName(root + '/' + change.path) << QFile::encodeName(root + '/' + (change.other ? change.other : ""));
    const pid_t child = ::fork();
    if (child == 0) {
        for (qsizetype i = 0; i < changes.size(); ++i) {
            const char* path = paths.at(2 * i).constData();
            const char* other = paths.at(2 * i + 1).constData();
            int done = -1;
            switch (changes.at(i).what) {
            case ForeignChange::Make:
                done = ::mkdir(path, 0777);
                break;
            case ForeignChange::Remove:
                done = ::rmdir(path);
                break;
            case ForeignChange::Rename:
                done = ::rename(path, other);
                break;
            case ForeignChange::Swap:
                done = ::renameat2(AT_FDCWD, path, AT_FDCWD, other, RENAME_EXCHANGE);
                break;
            }
            // The first failing call ends the child with status 1, so later changes are skipped
            // and the parent sees the failure.
            if (done != 0)
                ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    // True only if the fork succeeded, the child was reaped, and it exited normally with status 0.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes part of the data, then fails like a full disk would.
class FailingCopy : public FileSystem {
protected:
    // Ignores the source and the cancel flag and leaves 7 bytes in the target. copyFile must then
    // get rid of that partial file.
    bool copyContents(int, int to, const std::atomic<bool>*) override
    {
        [[maybe_unused]] const ssize_t written = ::write(to, "partial", 7);
        return false;
    }
};

// Byte i is i*31 mod 251; for example, i = 9 gives 279 mod 251 = 28. The period of 251 does not
// divide 65536, so windows at different block offsets differ and a misaligned comparison fails.
QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 31 % 251);
    return data;
}

} // namespace

// Needed for ForeignChange to be a column type in the data-driven test below.
Q_DECLARE_METATYPE(ForeignChange)

class TestFileSystem : public QObject {
    Q_OBJECT
private slots:
    void resolverMatchesWithoutCase()
    {
        const QString dir = freshDir("resolve");
        QDir().mkpath(dir + "/Docs");
        QVERIFY(writeFile(dir + "/Docs/Report.DOC", "one"));
        QVERIFY(writeFile(dir + "/Docs/a.txt", "lower"));
        QVERIFY(writeFile(dir + "/Docs/A.txt", "upper"));
        QVERIFY(writeFile(dir + "/Docs/Äpfel.txt", "umlaut"));
        FileSystem* fs = FileSystem::instance();
        QCOMPARE(fs->resolve(dir + "/docs/report.doc"), dir + "/Docs/Report.DOC");
        // Missing components stay as given from the first one that matches nothing.
        QCOMPARE(fs->resolve(dir + "/DOCS/new/report.doc"), dir + "/Docs/new/report.doc");
        // The exact name first; otherwise the first match in byte order.
        QCOMPARE(fs->resolve(dir + "/Docs/a.txt"), dir + "/Docs/a.txt");
        // There is no exact "a.TXT"; "A.txt" is chosen because 'A' (0x41) sorts before 'a' (0x61).
        QCOMPARE(fs->resolve(dir + "/Docs/a.TXT"), dir + "/Docs/A.txt");
        // Case folding covers non-ASCII letters such as Ä and ä.
        QCOMPARE(fs->resolve(dir + "/docs/äPFEL.txt"), dir + "/Docs/Äpfel.txt");
        QCOMPARE(fs->resolve(QString()), QString());

        // Nothing that writes makes a second entry beside the one there.
        QVERIFY(writeFile(dir + "/source.doc", "two"));
        // The copy target resolves to the existing Report.DOC, so the copy is refused rather than
        // overwriting it or adding a sibling.
        QVERIFY(!fs->copyFile(dir + "/source.doc", dir + "/docs/report.doc"));
        QCOMPARE(fs->move(dir + "/source.doc", dir + "/Docs/REPORT.doc"), FileSystem::MoveResult::Failed);
        // A folder cannot be made where a file of the same folded name exists.
        QVERIFY(!fs->makeDirectory(dir + "/docs/REPORT.DOC"));
        QCOMPARE(QDir(dir + "/Docs").entryList(QDir::Files, QDir::Name),
                 QStringList({"A.txt", "Report.DOC", "a.txt", "Äpfel.txt"}));
        QCOMPARE(readFile(dir + "/Docs/Report.DOC"), QByteArray("one"));
        // attributes resolves the case variant to the existing regular file.
        QVERIFY(fs->attributes(dir + "/docs/report.doc").regular);
    }

    // Making many folders side by side reads their parent's names once, not
    // once for each new name, however the look-ups inside the new folders
    // come between (the engine asks after a marker file in each).
    void siblingFoldersReadTheirParentOnce()
    {
        const QString parent = freshDir("siblings");
        // This folder is used later to check that a name differing only in case is refused.
        QVERIFY(QDir().mkdir(parent + "/foo"));
        CountedReads fs;
        const int count = 300;
        for (int i = 0; i < count; ++i) {
            const QString folder = parent + QStringLiteral("/Folder %1").arg(i);
            QVERIFY(fs.makeDirectory(folder));
            // The marker does not exist, so it resolves to the path as given. The lookup inside
            // the new folder must not cause the parent to be re-read.
            QCOMPARE(fs.resolve(folder + "/.Marker"), folder + "/.Marker");
        }
        const QString canonical = QFileInfo(parent).canonicalFilePath();
        // All 300 makes and lookups together read the parent once, because each made name joins
        // the kept names.
        QVERIFY2(fs.reads.value(canonical) == 1,
                 qPrintable(QStringLiteral("parent read %1 times").arg(fs.reads.value(canonical))));
        // Still matched without regard to case, the new ones too.
        QCOMPARE(fs.resolve(parent + "/FOLDER 7"), parent + "/Folder 7");
        // Making "Foo" beside "foo" fails, with errno set to EEXIST.
        QVERIFY(!fs.makeDirectory(parent + "/Foo"));
        QCOMPARE(errno, EEXIST);
        QCOMPARE(fs.resolve(parent + "/FOO/x"), parent + "/foo/x");
        // The count includes "foo", which was there before the loop.
        QCOMPARE(QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), count + 1);
    }

    // A walk stamps and lists folders there as written: one look for a stamp,
    // none for a listing, which stamps the folder it opened. Names that differ
    // in case, and links, come out as before.
    void stampsAndListingsLookOnce()
    {
        const QString dir = freshDir("stamps");
        QVERIFY(QDir().mkpath(dir + "/Docs/inner"));
        QVERIFY(writeFile(dir + "/Docs/a.txt", "a"));
        QVERIFY(QFile::link(dir + "/Docs", dir + "/toDocs"));
        QVERIFY(QFile::link(dir + "/nothing", dir + "/dangling"));
        CountedLooks fs;
        FileSystem::Stamp stamp, viaLink, listed;
        QVERIFY(fs.targetStamp(dir + "/Docs", &stamp));
        // targetStamp makes exactly one lookAt call for the folder.
        QCOMPARE(fs.looks.value(dir + "/Docs"), 1);
        QList<FileSystem::Listed> names;
        QCOMPARE(fs.listFolder(dir + "/Docs", &names, &listed), 0);
        QCOMPARE(names.size(), 2);
        // Listing added no look, because its stamp comes from the folder it opened.
        QCOMPARE(fs.looks.value(dir + "/Docs"), 1);
        QVERIFY(listed == stamp);
        QCOMPARE(listed.links, stamp.links);
        // Through a link: its target's, as targetStamp() gives it.
        QVERIFY(fs.targetStamp(dir + "/toDocs", &viaLink));
        QVERIFY(viaLink == stamp);
        QCOMPARE(fs.listFolder(dir + "/toDocs", &names, &listed), 0);
        QVERIFY(listed == stamp);
        // Another case: resolved, the same folder.
        QVERIFY(fs.targetStamp(dir + "/DOCS", &viaLink));
        QVERIFY(viaLink == stamp);
        listed = FileSystem::Stamp();
        QCOMPARE(fs.listFolder(dir + "/docs", &names, &listed), 0);
        QCOMPARE(names.size(), 2);
        QVERIFY(listed == stamp);
        FileSystem::Identity id;
        QVERIFY(fs.identity(dir + "/docs/A.TXT", &id));
        QVERIFY(fs.stamp(dir + "/docs/A.TXT", &viaLink));
        // A stamp carries the entry's identity, and both reach the file by resolving case.
        QVERIFY(viaLink.id == id);
        // Nothing there, or a link to nothing: no stamp, no listing.
        QVERIFY(!fs.targetStamp(dir + "/dangling", &viaLink));
        // stamp does not follow the dangling link, so it succeeds where targetStamp fails.
        QVERIFY(fs.stamp(dir + "/dangling", &viaLink));
        QVERIFY(!fs.targetStamp(dir + "/gone", &viaLink));
        listed = FileSystem::Stamp();
        QCOMPARE(fs.listFolder(dir + "/gone", &names, &listed), ENOENT);
        // A failed listing still writes the stamp, with size -1.
        QCOMPARE(listed.size, qint64(-1));
        // The stamp argument can be omitted; listing a file gives ENOTDIR.
        QCOMPARE(fs.listFolder(dir + "/Docs/a.txt", &names), ENOTDIR);
    }

    // The names kept of a folder follow what another program does in it
    // after they were read: a case variant it makes is found, one it removes
    // or renames away no longer is, and a folder put in the place of the one
    // read is read anew.
    void keptNamesFollowOtherPrograms_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QList<ForeignChange>>("changes");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("expected"); // what it resolves to
        QTest::addColumn<bool>("made");        // whether a folder of the asked name can be made
        QTest::addColumn<int>("reads");        // of the folder at f

        using C = ForeignChange;
        // Each row's changes are made after the folder's names were read. The reads column staying
        // 1 shows the row was handled without reading the folder again.
        QTest::newRow("variant there before") << QStringList{"foo"} << QList<C>{} << "Foo" << "foo" << false << 1;
        QTest::newRow("variant made") << QStringList{} << QList<C>{{C::Make, "f/FOO"}} << "Foo" << "FOO" << false << 1;
        QTest::newRow("variant removed") << QStringList{"bar"} << QList<C>{{C::Remove, "f/bar"}} << "BAR" << "BAR" << true
                                         << 1;
        QTest::newRow("variant renamed away")
            << QStringList{"baz"} << QList<C>{{C::Rename, "f/baz", "f/qux"}} << "BAZ" << "BAZ" << true << 1;
        QTest::newRow("renamed to a variant")
            << QStringList{"baz"} << QList<C>{{C::Rename, "f/baz", "f/QUX"}} << "qux" << "QUX" << false << 1;
        QTest::newRow("renamed in from elsewhere")
            << QStringList{} << QList<C>{{C::Make, "elsewhere"}, {C::Rename, "elsewhere", "f/Moved"}} << "MOVED" << "Moved"
            << false << 1;
        // Both are reported gone and come back; both stay.
        QTest::newRow("two swapped") << QStringList{"one", "two"} << QList<C>{{C::Swap, "f/one", "f/two"}} << "TWO"
                                     << "two" << false << 1;
        // Both names fold to "ab"; "Ab" comes first in byte order. Once it is removed, "aB" is the
        // match.
        QTest::newRow("first in byte order removed")
            << QStringList{"Ab", "aB"} << QList<C>{{C::Remove, "f/Ab"}} << "AB" << "aB" << false << 1;
        QTest::newRow("made and removed again")
            << QStringList{} << QList<C>{{C::Make, "f/Gone"}, {C::Remove, "f/Gone"}} << "gone" << "gone" << true << 1;
        // f is moved to g and a new f is made, so the folder at f is a different one. That one has
        // to be read, giving 2 reads.
        QTest::newRow("folder replaced")
            << QStringList{"old"} << QList<C>{{C::Rename, "f", "g"}, {C::Make, "f"}, {C::Make, "f/New"}} << "NEW"
            << "New" << false << 2;
    }
    void keptNamesFollowOtherPrograms()
    {
        QFETCH(QStringList, before);
        QFETCH(QList<ForeignChange>, changes);
        QFETCH(QString, asked);
        QFETCH(QString, expected);
        QFETCH(bool, made);
        QFETCH(int, reads);

        const QString root = freshDir("kept");
        const QString folder = root + "/f";
        QVERIFY(QDir().mkpath(folder));
        for (const QString& name : std::as_const(before))
            QVERIFY(QDir().mkpath(folder + '/' + name));
        CountedReads fs;
        // Read once and kept current with what this program makes.
        QVERIFY(fs.makeDirectory(folder + "/Ours"));
        QCOMPARE(fs.resolve(folder + "/OURS"), folder + "/Ours");

        QVERIFY(changeElsewhere(root, changes));
        // "/x" makes the asked name an inner component, which must resolve even though x does not
        // exist.
        QCOMPARE(fs.resolve(folder + '/' + asked + "/x"), folder + '/' + expected + "/x");
        QCOMPARE(fs.makeDirectory(folder + '/' + asked), made);
        QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // The asked name is listed either because it was just made or because it was already the
        // exact name. For example, "variant removed" makes BAR; in "variant there before", "Foo"
        // is neither made nor equal to "foo".
        QCOMPARE(names.contains(asked), made || asked == expected);
        QCOMPARE(fs.reads.value(QFileInfo(folder).canonicalFilePath()), reads);
    }

    // Kept names serve one burst of work: let go when told (a pass ends),
    // or once unused for the quiet time; a request made while another
    // thread reads a folder neither waits on it nor is lost. Looked up
    // again, the folder is read again.
    void keptNamesLetGo_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("told") << "told";
        QTest::newRow("quiet time") << "quiet";
        QTest::newRow("told while another thread reads") << "busy";
    }
    void keptNamesLetGo()
    {
        QFETCH(QString, how);
        const QString dir = freshDir("letgo");
        const int count = 2000;
        for (int i = 0; i < count; ++i) {
            const int fd = ::open(QFile::encodeName(dir + QStringLiteral("/Entry %1").arg(i)).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        const QByteArray folder = QFile::encodeName(dir);

        std::atomic<int> reads{0};
        QSemaphore reading, goOn;
        std::atomic<bool> holdReads{false};
        FileSystem plain;
        // Only the "quiet" row uses a 200 ms quiet time. The others use 600000 ms (ten minutes),
        // so only letGo can drop the names within the test.
        const auto quiet = how == "quiet" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(600000);
        FolderNames names(
            [&](int fd, QList<QByteArray>* out) {
                ++reads;
                // A handshake: releasing reading tells the test that a read is under way, and the
                // read then blocks on goOn until the test releases it.
                if (holdReads) {
                    reading.release();
                    goOn.acquire();
                }
                QList<FileSystem::Listed> listed;
                // Lists the folder through the path its descriptor resolves to, using a plain
                // FileSystem so this read does not feed back into names.
                const int error =
                    plain.listFolder(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)), &listed);
                out->clear();
                for (const FileSystem::Listed& l : std::as_const(listed))
                    out->append(QFile::encodeName(l.name));
                return error;
            },
            quiet);

        if (how == "busy") {
            holdReads = true;
            QByteArray found;
            std::thread other([&] { found = names.match(folder, caseFold(QStringLiteral("ENTRY 7"))); });
            // Waits up to 30 s until the other thread is inside the held read.
            QVERIFY(reading.tryAcquire(1, 30000));
            QElapsedTimer asked;
            asked.start();
            names.letGo();
            // letGo returns well within 5 s while the read is still held, so it does not wait for
            // it.
            QVERIFY(asked.elapsed() < 5000);
            goOn.release();
            other.join();
            holdReads = false;
            QCOMPARE(found, QByteArray("Entry 7"));
            // The held read still answered its caller. The letGo request made during it was
            // applied afterwards, so no names remain.
            QCOMPARE(names.keptNames(), qsizetype(0));
            QCOMPARE(names.match(folder, caseFold(QStringLiteral("entry 8"))), QByteArray("Entry 8"));
            // Entry 8 needed a fresh read, making two in total.
            QCOMPARE(reads.load(), 2);
            names.letGo();
            QCOMPARE(names.keptNames(), qsizetype(0));
            return;
        }
        for (int i = 0; i < 50; ++i)
            QCOMPARE(names.match(folder, caseFold(QStringLiteral("ENTRY %1").arg(i))),
                     QStringLiteral("Entry %1").arg(i).toUtf8());
        // Fifty matches were served by a single read.
        QCOMPARE(reads.load(), 1);
        QCOMPARE(names.keptNames(), qsizetype(count));
        if (how == "told")
            names.letGo();
        // Either letGo or the expiring quiet time empties the names; the wait is up to 30 s.
        QTRY_COMPARE_WITH_TIMEOUT(names.keptNames(), qsizetype(0), 30000);
        QCOMPARE(names.match(folder, caseFold(QStringLiteral("ENTRY 60"))), QByteArray("Entry 60"));
        QCOMPARE(reads.load(), 2);
        QCOMPARE(names.keptNames(), qsizetype(count));
    }

    void moveNeverReplaces()
    {
        const QString dir = freshDir("move");
        FileSystem* fs = FileSystem::instance();
        QVERIFY(writeFile(dir + "/a.txt", "a"));
        QVERIFY(writeFile(dir + "/b.txt", "b"));
        QDir().mkpath(dir + "/A1/inner");
        QDir().mkpath(dir + "/B1");
        QCOMPARE(fs->move(dir + "/a.txt", dir + "/b.txt"), FileSystem::MoveResult::Failed);
        // An empty folder in the way still blocks the move.
        QCOMPARE(fs->move(dir + "/A1", dir + "/B1"), FileSystem::MoveResult::Failed);
        // "b1" resolves to the existing "B1", so it clashes too.
        QCOMPARE(fs->move(dir + "/A1", dir + "/b1"), FileSystem::MoveResult::Failed);
        QCOMPARE(readFile(dir + "/a.txt"), QByteArray("a"));
        QCOMPARE(readFile(dir + "/b.txt"), QByteArray("b"));
        QVERIFY(QFileInfo(dir + "/A1/inner").isDir());
        QVERIFY(QFileInfo(dir + "/B1").isDir());

        QCOMPARE(fs->move(dir + "/a.txt", dir + "/c.txt"), FileSystem::MoveResult::Moved);
        QCOMPARE(readFile(dir + "/c.txt"), QByteArray("a"));
        // A change of case of the entry's own name is a rename, not a clash.
        QCOMPARE(fs->move(dir + "/c.txt", dir + "/C.TXT"), FileSystem::MoveResult::Moved);
        QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name), QStringList({"C.TXT", "b.txt"}));
    }

    void exclusiveOpenProbe()
    {
        const QString dir = freshDir("probe");
        const QString file = dir + "/held.bin";
        QVERIFY(writeFile(file, "data"));
        FileSystem* fs = FileSystem::instance();
        QVERIFY(fs->canOpenExclusively(file));
        {
            // The file found free comes back open, at its start.
            qint64 size = -1;
            // The file was found free, so the descriptor comes back open along with the size (4).
            const int fd = fs->openUnused(file, &size);
            QVERIFY(fd >= 0);
            QCOMPARE(size, 4);
            char got[8] = {};
            QCOMPARE(::read(fd, got, sizeof got), ssize_t(4));
            QCOMPARE(QByteArray(got, 4), QByteArray("data"));
            ::close(fd);
            FileHolder holder(file);
            QVERIFY(holder.isHolding());
            // While the holder holds the file, openUnused gives a negative result.
            QVERIFY(fs->openUnused(file, &size) < 0);
        }
        {
            FileHolder holder(file);
            QVERIFY(holder.isHolding());
            QVERIFY(!fs->canOpenExclusively(file));
            QCOMPARE(fs->use(file), FileSystem::Use::Held);
            holder.release();
            QVERIFY(fs->canOpenExclusively(file));
            QCOMPARE(fs->use(file), FileSystem::Use::Free);
        }
        {
            // Our own descriptors count as well.
            QFile own(file);
            // A descriptor opened by this same process also makes the file not exclusively
            // openable.
            QVERIFY(own.open(QIODevice::ReadOnly));
            QVERIFY(!fs->canOpenExclusively(file));
        }
        QVERIFY(!fs->canOpenExclusively(dir));
        QVERIFY(!fs->canOpenExclusively(dir + "/missing"));
        const QString fifo = dir + "/pipe";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(!fs->canOpenExclusively(fifo));
        // The name resolves by case to the existing free file.
        QVERIFY(fs->canOpenExclusively(dir + "/HELD.bin"));
        // Not free, and none of them a file this user may not read.
        for (const QString& path : {dir, dir + "/missing", fifo})
            QCOMPARE(fs->use(path), FileSystem::Use::Held);
        // A file this user may not read is not in use. Root reads it all
        // the same, unless run without the right to override permissions.
        const QString secret = dir + "/secret.bin";
        QVERIFY(writeFile(secret, "secret"));
        QVERIFY(QFile::setPermissions(secret, QFileDevice::Permissions()));
        // Checks whether this process can read the file despite it having no permissions, which
        // root normally can, to choose the expected result below.
        const int fd = ::open(QFile::encodeName(secret).constData(), O_RDONLY);
        if (fd >= 0)
            ::close(fd);
        QCOMPARE(fs->use(secret), fd >= 0 ? FileSystem::Use::Free : FileSystem::Use::Unreadable);
        QCOMPARE(fs->canOpenExclusively(secret), fd >= 0);
    }

    // While the probe holds its lease, another process opening the file sends
    // the prober a signal whose default action would end it.
    void probeSurvivesOpenDuringProbe()
    {
        const QString file = freshDir("race") + "/busy.bin";
        QVERIFY(writeFile(file, "data"));
        FileSystem* fs = FileSystem::instance();
        // The first probe leaves SIGIO ignored in this process, which the next lines check.
        fs->canOpenExclusively(file);
        struct sigaction sa;
        QCOMPARE(::sigaction(SIGIO, nullptr, &sa), 0);
        QVERIFY(sa.sa_handler == SIG_IGN);

        QProcess opener;
        // The shell opens the file for reading in an endless loop. "sh" fills $0, so the file path
        // is $1.
        opener.start("/bin/sh", {"-c", "while :; do : < \"$1\"; done", "sh", file});
        QVERIFY(opener.waitForStarted(OutcomeWaitMs));
        // 2000 probes while the other process keeps opening. If the signal had ended this process,
        // the test would not get past this loop.
        for (int i = 0; i < 2000; ++i)
            fs->canOpenExclusively(file);
        // Confirms the opener was really running throughout the probes.
        QCOMPARE(opener.state(), QProcess::Running);
        opener.kill();
        opener.waitForFinished();
    }

    void linksAndAttributes()
    {
        const QString dir = freshDir("links");
        QDir().mkpath(dir + "/target");
        QVERIFY(QFile::link("target", dir + "/rel"));
        QVERIFY(QFile::link(dir + "/target", dir + "/abs"));
        QVERIFY(QFile::link("gone", dir + "/dangling"));
        FileSystem* fs = FileSystem::instance();
        // A relative link target is resolved against the link's own folder and returned as an
        // absolute path.
        QCOMPARE(fs->linkTarget(dir + "/rel"), dir + "/target");
        // The link's own name is found by case before its target is read.
        QCOMPARE(fs->linkTarget(dir + "/ABS"), dir + "/target");
        QCOMPARE(fs->linkTarget(dir + "/target"), QString());

        const FileSystem::Attributes link = fs->attributes(dir + "/rel");
        // directory reflects the link's target, while link marks the entry itself as a link.
        QVERIFY(link.exists && link.directory && link.link);
        const FileSystem::Attributes dangling = fs->attributes(dir + "/dangling");
        // A dangling link exists as an entry but is neither a folder nor a regular file.
        QVERIFY(dangling.exists && dangling.link && !dangling.directory && !dangling.regular);
        QVERIFY(!fs->attributes(dir + "/none").exists);

        // No counterpart here: present on every entry, and setting one changes nothing.
        QVERIFY(fs->hasFlag(dir + "/target", FileSystem::Flag::ReadOnly));
        QVERIFY(!fs->hasFlag(dir + "/none", FileSystem::Flag::Hidden));
        // Setting a flag with no counterpart reports false.
        QVERIFY(!fs->setFlag(dir + "/target", FileSystem::Flag::ReadOnly, false));
        // Permissions never change through a link.
        QVERIFY(!fs->setPermissions(dir + "/rel", QFileDevice::ReadOwner));
        QVERIFY(QFileInfo(dir + "/target").permissions() & QFileDevice::WriteOwner);
    }

    // The instant QFileInfo gives, kept in UTC, through links and by case,
    // before the epoch too (milliseconds rounded down, as Qt does).
    void modifiedTimeIsTheInstantInUtc()
    {
        const QString dir = freshDir("times");
        struct Case {
            const char* name;
            struct timespec mtime;
            qint64 msecs;
        };
        // 1200000000 s plus 123456789 ns is 1200000000123 ms. The time -2 s + 500000000 ns is -1.5
        // s, which is -1500 ms.
        const Case cases[] = {
            {"recent.txt", {1200000000, 123456789}, 1200000000123LL},
            {"before-epoch.txt", {-2, 500000000}, -1500},
        };
        FileSystem* fs = FileSystem::instance();
        for (const Case& c : cases) {
            const QString path = dir + "/" + c.name;
            QVERIFY(writeFile(path, "x"));
            const struct timespec times[2] = {c.mtime, c.mtime};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
            const QDateTime time = fs->modifiedTime(path);
            QCOMPARE(time.timeSpec(), Qt::UTC);
            QCOMPARE(time.toMSecsSinceEpoch(), c.msecs);
            QCOMPARE(time, QFileInfo(path).lastModified());
            // Only the file name is upper-cased, so the lookup must resolve it by case.
            QCOMPARE(fs->modifiedTime(path.toUpper().replace(dir.toUpper(), dir)), time);
        }
        QVERIFY(QFile::link("recent.txt", dir + "/link"));
        // The link is followed to recent.txt and gives its time.
        QCOMPARE(fs->modifiedTime(dir + "/link").toMSecsSinceEpoch(), 1200000000123LL);
        QVERIFY(QFile::link("gone", dir + "/dangling"));
        QVERIFY(!fs->modifiedTime(dir + "/dangling").isValid());
        QVERIFY(!fs->modifiedTime(dir + "/none").isValid());
    }

    // A placeholder is made only where nothing is: whatever is there
    // already (a link too, followed nowhere) is left as it is and fails the
    // call, and a pipe of that name never holds the caller.
    void placeholderOnlyWhereNothingIs()
    {
        const QString dir = freshDir("placeholders");
        FileSystem* fs = FileSystem::instance();
        FileSystem::Stamp made;
        // The stamp returned on creation equals the one stamp() gives afterwards, with size 0.
        QVERIFY(fs->createFileIfMissing(dir + "/new.txt", &made));
        QCOMPARE(readFile(dir + "/new.txt"), QByteArray());
        FileSystem::Stamp now;
        QVERIFY(fs->stamp(dir + "/new.txt", &now));
        QVERIFY(made == now);
        QCOMPARE(made.size, 0);

        const struct timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
        const QString outside = dir + "/outside.txt";
        QVERIFY(writeFile(outside, "outside"));
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(outside).constData(), old, 0), 0);
        QVERIFY(writeFile(dir + "/kept.txt", "content"));
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(dir + "/kept.txt").constData(), old, 0), 0);
        QVERIFY(QFile::link(outside, dir + "/to-file"));
        QVERIFY(QFile::link(dir + "/missing.txt", dir + "/dangling"));
        QVERIFY(QDir().mkpath(dir + "/folder"));
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "/pipe").constData(), 0600), 0);
        // Each existing kind fails with EEXIST: a file, a link to a file, a dangling link, a
        // folder and a pipe.
        for (const char* name : {"/kept.txt", "/to-file", "/dangling", "/folder", "/pipe"}) {
            errno = 0;
            QVERIFY2(!fs->createFileIfMissing(dir + name, &made), name);
            QCOMPARE(errno, EEXIST);
        }
        QCOMPARE(readFile(dir + "/kept.txt"), QByteArray("content"));
        // The old time is intact, so the existing file was not even touched.
        QCOMPARE(fs->modifiedTime(dir + "/kept.txt").toMSecsSinceEpoch(), 1200000000000LL);
        QCOMPARE(readFile(outside), QByteArray("outside"));
        QCOMPARE(fs->modifiedTime(outside).toMSecsSinceEpoch(), 1200000000000LL);
        // The dangling link was not followed to create its target.
        QVERIFY(!QFileInfo::exists(dir + "/missing.txt"));
        QVERIFY(QFileInfo(dir + "/dangling").isSymLink());
    }

    // A download's open reaches only the file the engine made or left:
    // every other entry at the name stays as it was, and is told apart
    // from nothing being there.
    void ownFileOnly_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("error"); // 0: opens
        QTest::newRow("as made") << "" << 0;
        QTest::newRow("as made, read too") << "read" << 0;
        QTest::newRow("nothing there yet, made by the open") << "create" << 0;
        QTest::newRow("something there, made by the open") << "create over" << EEXIST;
        QTest::newRow("written in place") << "write" << EEXIST;
        QTest::newRow("same size, another time") << "touch" << EEXIST;
        QTest::newRow("saved by rename over") << "rename" << EEXIST;
        QTest::newRow("hard link to an outside file") << "link in" << EEXIST;
        QTest::newRow("linked from outside") << "link out" << EEXIST;
        QTest::newRow("symbolic link") << "symlink" << EEXIST;
        QTest::newRow("folder") << "folder" << EEXIST;
        QTest::newRow("fifo") << "fifo" << EEXIST;
        QTest::newRow("gone") << "remove" << ENOENT;
    }
    void ownFileOnly()
    {
        QFETCH(QString, change);
        QFETCH(int, error);
        const QString dir = freshDir("ownfile");
        const QString path = dir + "/own.txt";
        const QString outside = dir + "/outside.txt";
        const QByteArray p = QFile::encodeName(path);
        const struct timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
        QVERIFY(writeFile(outside, "outside"));
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(outside).constData(), old, 0), 0);
        FileSystem* fs = FileSystem::instance();
        FileSystem::Stamp made;
        // Every row except "create" first makes the placeholder and keeps its stamp.
        if (change != QLatin1String("create"))
            QVERIFY(fs->createFileIfMissing(path, &made));
        // Both create rows pass an empty stamp. "create" finds nothing and the open makes the
        // file; "create over" finds a written file and gets EEXIST.
        if (change.startsWith(QLatin1String("create")))
            made = FileSystem::Stamp();
        if (change == QLatin1String("write") || change == QLatin1String("create over"))
            QVERIFY(writeFile(path, "the user's"));
        // The content stays empty, so the size is unchanged and only the time differs from the
        // stamp.
        if (change == QLatin1String("touch"))
            QCOMPARE(::utimensat(AT_FDCWD, p.constData(), old, 0), 0);
        if (change == QLatin1String("rename")) {
            QVERIFY(writeFile(dir + "/saved.tmp", ""));
            // The rename puts another inode at the name.
            QCOMPARE(::rename(QFile::encodeName(dir + "/saved.tmp").constData(), p.constData()), 0);
        }
        // These rows remove the placeholder first and then put something else at the name, or
        // nothing for "remove".
        if (change == QLatin1String("link in") || change == QLatin1String("symlink")
            || change == QLatin1String("folder") || change == QLatin1String("fifo") || change == QLatin1String("remove"))
            QCOMPARE(::unlink(p.constData()), 0);
        if (change == QLatin1String("link in"))
            QCOMPARE(::link(QFile::encodeName(outside).constData(), p.constData()), 0);
        // A second hard link raises the placeholder's link count without changing its content.
        if (change == QLatin1String("link out"))
            QCOMPARE(::link(p.constData(), QFile::encodeName(dir + "/elsewhere.txt").constData()), 0);
        if (change == QLatin1String("symlink"))
            QVERIFY(QFile::link(outside, path));
        if (change == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(path));
        if (change == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(p.constData(), 0600), 0);
        const QByteArray before = QFileInfo(path).isFile() ? readFile(path) : QByteArray();

        errno = 0;
        // The third argument is true only for the "read" row.
        const int fd = fs->openOwnFile(path, made, change == QLatin1String("read"));
        if (error == 0) {
            QVERIFY2(fd >= 0, strerror(errno));
            QCOMPARE(::write(fd, "data", 4), ssize_t(4));
            ::close(fd);
            QCOMPARE(readFile(path), QByteArray("data"));
        } else {
            QCOMPARE(fd, -1);
            QCOMPARE(errno, error);
            // On failure, a file at the name keeps the content it had before the call.
            if (QFileInfo(path).isFile())
                QCOMPARE(readFile(path), before);
        }
        // Nothing reached the outside file through a link: its content and time are unchanged.
        QCOMPARE(readFile(outside), QByteArray("outside"));
        QCOMPARE(fs->modifiedTime(outside).toMSecsSinceEpoch(), 1200000000000LL);
    }

    // Whether a cut-off download holds nothing but the start of the file
    // that came: byte for byte, never through a link, never longer.
    void prefixOfWholeFile_data()
    {
        QTest::addColumn<QByteArray>("part");
        QTest::addColumn<QString>("how"); // how the part stands at its name
        QTest::addColumn<bool>("prefix");
        const QByteArray whole = patternBytes(300000);
        QTest::newRow("empty") << QByteArray() << "file" << true;
        QTest::newRow("the first block") << whole.left(65536) << "file" << true;
        // 200001 bytes runs past the block end at 196608 (3 × 65536).
        QTest::newRow("over a block's end") << whole.left(200001) << "file" << true;
        QTest::newRow("the whole file") << whole << "file" << true;
        QTest::newRow("one byte other at the end") << whole.left(199999) + "x" << "file" << false;
        QTest::newRow("a line appended") << whole.left(1000) + "a line\n" << "file" << false;
        QTest::newRow("longer than the file") << whole + "!" << "file" << false;
        // The content is a true prefix, but the link makes the answer false.
        QTest::newRow("through a symbolic link") << whole.left(1000) << "symlink" << false;
        // With nothing at the name the result is false, even though an empty part counts as a
        // prefix.
        QTest::newRow("nothing there") << QByteArray() << "none" << false;
    }
    void prefixOfWholeFile()
    {
        QFETCH(QByteArray, part);
        QFETCH(QString, how);
        QFETCH(bool, prefix);
        const QString dir = freshDir("prefix");
        QVERIFY(writeFile(dir + "/whole.bin", patternBytes(300000)));
        const QString at = dir + "/part.bin";
        if (how == QLatin1String("symlink")) {
            QVERIFY(writeFile(dir + "/target.bin", part));
            QVERIFY(QFile::link(dir + "/target.bin", at));
        } else if (how == QLatin1String("file")) {
            QVERIFY(writeFile(at, part));
        }
        QCOMPARE(FileSystem::instance()->isPrefixOf(at, dir + "/whole.bin"), prefix);
    }

    void copyKeepsTimesAndLeavesNothingOnFailure()
    {
        const QString dir = freshDir("copy");
        const QString source = dir + "/source.bin";
        // Three MiB plus 5 bytes, so the data ends partway through a block.
        QVERIFY(writeFile(source, QByteArray(3 * 1024 * 1024 + 5, 'x')));
        QFile::setPermissions(source, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
        // Access time first, then modification time. Only the modification time and the 0440 mode
        // are checked on the copy.
        struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);

        // /dev/shm is normally a separate tmpfs, so the copy can cross file systems. The scratch
        // folder is used when that folder cannot be made.
        QTemporaryDir other(QStringLiteral("/dev/shm/nimbrel-copy-XXXXXX"));
        const QString targetDir = other.isValid() ? other.path() : dir;
        FileSystem* fs = FileSystem::instance();
        const QString target = targetDir + "/copy.bin";
        QVERIFY(fs->copyFile(source, target));
        QCOMPARE(readFile(target), readFile(source));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1200000000));
        QCOMPARE(qint64(st.st_mtim.tv_nsec), qint64(123456789));
        QCOMPARE(st.st_mode & 0777, mode_t(0440));
        // An existing target is never overwritten.
        QVERIFY(!fs->copyFile(source, target));

        std::atomic<bool> cancel{true};
        // With cancel already set, the copy fails and leaves no file behind.
        QVERIFY(!fs->copyFile(source, targetDir + "/cancelled.bin", &cancel));
        QVERIFY(!QFileInfo::exists(targetDir + "/cancelled.bin"));
        FailingCopy failing;
        // The partial bytes written by FailingCopy are removed when the copy fails.
        QVERIFY(!failing.copyFile(source, targetDir + "/failed.bin"));
        QVERIFY(!QFileInfo::exists(targetDir + "/failed.bin"));
        // A folder is not copied as a source.
        QVERIFY(!fs->copyFile(dir, targetDir + "/folder"));
    }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
