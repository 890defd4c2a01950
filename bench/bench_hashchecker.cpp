// The hash checker over a synced tree of 10,000 files (1 to 64 KiB in 100
// folders, every row synced with its true hash, so nothing is marked) against
// a floor that makes the same walk, the same row look-ups and the same
// FileHasher::hashHex calls and nothing else. The checker also skips a file
// that another program has open, which the bare walk does not ask; a second
// floor asks it with the fewest system calls there are (open, take and give
// back a write lease) and hashes from that same descriptor (its size from
// fstat), and the goal is judged against that one. All
// run on a thread of their own at the checker's lowered priority; runs
// alternate on a warm page cache, and the best wall and CPU times of each are
// compared. Goal: at most 1.1 times the floor with the in-use check.
//
//   bench_hashchecker [--files N] [--rounds N] [--smoke]
//   --smoke: 300 files, one round.
#include "app/SyncHashChecker.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
#include "data/DirIterator.h"
#include "data/FileHasher.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "platform/RegularFileReader.h"
#include "platform/ThreadPriority.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString disk = QStringLiteral("DISK-1");

// Every folder and file of the tree as a synced row.
int storeRows(const QString& root)
{
    LocalDatabase* db = LocalDatabase::instance();
    db->addUser(disk, QStringLiteral("bench"), QStringLiteral("DEV-1"), root);
    FileHasher hasher;
    int n = 0;
    const auto item = [&](const QString& relative, bool dir, qint64 size, const QString& hash) {
        const QString name = relative == QLatin1String("/") ? QString() : relative.section(QLatin1Char('/'), -1);
        return SyncItem(name, dir, hash, QStringLiteral("I%1").arg(n++), QStringLiteral("P"), size, 0, QString(),
                        StatusSynced, QDateTime(), QStringLiteral("r1"), relative);
    };
    db->saveItem(disk, item(QStringLiteral("/"), true, 0, QString()));
    QList<SyncItem> fileRows;
    DirIterator folders(root, QDir::Dirs | QDir::NoDotAndDotDot);
    while (folders.hasNext()) {
        folders.next();
        const QString rel = QLatin1Char('/') + folders.fileName();
        db->saveItem(disk, item(rel, true, 0, QString()));
        DirIterator files(folders.filePath(), QDir::Files);
        while (files.hasNext()) {
            files.next();
            fileRows << item(rel + QLatin1Char('/') + files.fileName(), false, files.fileInfo().size(),
                             hasher.hashHex(files.filePath(), -1, 5));
        }
    }
    return db->saveFileItems(disk, fileRows) ? n : 0;
}

// The file open for reading when no other program has it open, in bare
// system calls (a write lease is refused while anyone else has it open);
// -1 when another has.
int openIfNobodyElseHasIt(const QString& path, qint64* size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 || ::fcntl(fd, F_SETLEASE, F_UNLCK) != 0 || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    *size = qint64(st.st_size);
    return fd;
}

// The same walk, look-ups and hashes, bare; with inUse, each file asked
// first whether another program has it open.
void floorWalk(const QString& root, const QString& relative, FileHasher& hasher, bool inUse, int& hashed)
{
    LocalDatabase* db = LocalDatabase::instance();
    QList<QFileInfo> entries;
    {
        DirIterator it(joinPath(root, relative), DirIterator::walkFilter());
        while (it.hasNext()) {
            it.next();
            entries << it.fileInfo();
        }
    }
    for (const QFileInfo& entry : std::as_const(entries)) {
        const QString child = joinPath(relative, entry.fileName());
        const bool dir = entry.isDir();
        SyncItem item;
        if (!db->getItemByPath(disk, child, dir, item))
            continue;
        if (dir) {
            floorWalk(root, child, hasher, inUse, hashed);
            continue;
        }
        if (inUse) {
            qint64 size = 0;
            const int opened = openIfNobodyElseHasIt(entry.filePath(), &size);
            RegularFileReader file(opened, size);
            if (!file.isOpen() || hasher.hashHex(file, -1, 5).isEmpty())
                continue;
        } else if (hasher.hashHex(entry.filePath(), -1, 5).isEmpty()) {
            continue;
        }
        ++hashed;
    }
}

class FloorThread : public QThread {
public:
    QString root;
    bool inUse = false;
    int hashed = 0;

protected:
    void run() override
    {
        lowerCurrentThreadPriority(QThread::IdlePriority);
        FileHasher hasher;
        hashed = 0;
        floorWalk(root, QStringLiteral("/"), hasher, inUse, hashed);
    }
};

struct Timing {
    double wall = 0;
    double cpu = 0; // the process's, while only the worker runs
};

Timing timed(QThread& worker)
{
    Timing t;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    t.wall = seconds([&] {
        worker.start();
        worker.wait();
    });
    t.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    return t;
}

Timing runChecker(const QString& root, bool& clean)
{
    SyncHashChecker checker;
    checker.diskId = disk;
    checker.rootPath = root;
    const Timing t = timed(checker);
    clean = !checker.foundChanges && !checker.skipped;
    return t;
}

Timing runFloor(const QString& root, bool inUse, int& hashed)
{
    FloorThread floor;
    floor.root = root;
    floor.inUse = inUse;
    const Timing t = timed(floor);
    hashed = floor.hashed;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("nimbrel.*.debug=false"));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int files = smoke ? 300 : 10000;
    int rounds = smoke ? 1 : 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--files"))
            files = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
    }
    QTemporaryDir scratch;
    const QString root = scratch.path() + QStringLiteral("/root");
    LocalDatabase::reopenForTests(scratch.path() + QStringLiteral("/bench.sqlite"));
    const TreeSummary tree = makeTree(root, TreeShape{files, 100, 1024, 65536});
    const int rows = storeRows(root);
    std::printf("hash checker over %lld files, %lld bytes in 100 folders, %d synced rows\n",
                (long long)tree.files, (long long)tree.bytes, rows);
    printConditions("before");

    // The rows were made by hashing every file: the page cache is warm.
    bool clean = true;
    int hashed = 0;
    int hashedInUse = 0;
    Timing best{1e9, 1e9}, bestFloor{1e9, 1e9}, bestInUse{1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
        bool ok = true;
        const Timing c = runChecker(root, ok);
        const Timing f = runFloor(root, false, hashed);
        const Timing u = runFloor(root, true, hashedInUse);
        clean = clean && ok && hashedInUse == hashed;
        best = {std::min(best.wall, c.wall), std::min(best.cpu, c.cpu)};
        bestFloor = {std::min(bestFloor.wall, f.wall), std::min(bestFloor.cpu, f.cpu)};
        bestInUse = {std::min(bestInUse.wall, u.wall), std::min(bestInUse.cpu, u.cpu)};
        std::printf("round %d: checker %.3f s wall, %.3f s CPU; floor %.3f s wall, %.3f s CPU; with the in-use check "
                    "%.3f s wall, %.3f s CPU (%d files hashed)\n",
                    r + 1, c.wall, c.cpu, f.wall, f.cpu, u.wall, u.cpu, hashed);
    }
    printConditions("after");
    const double cpuRatio = best.cpu / bestInUse.cpu;
    std::printf("best of %d: checker %.3f s wall, %.3f s CPU; floor %.3f s wall, %.3f s CPU; floor with the in-use "
                "check %.3f s wall, %.3f s CPU\n",
                rounds, best.wall, best.cpu, bestFloor.wall, bestFloor.cpu, bestInUse.wall, bestInUse.cpu);
    std::printf("the in-use check the checker must make costs the bare floor %.3f s CPU (ratio %.3f);\n"
                "ratio to the bare walk: wall %.3f, CPU %.3f (no goal: it skips the in-use check)\n"
                "ratio to the floor with the in-use check: wall %.3f, CPU %.3f (goal <= 1.1): %s%s\n",
                bestInUse.cpu - bestFloor.cpu, bestInUse.cpu / bestFloor.cpu, best.wall / bestFloor.wall,
                best.cpu / bestFloor.cpu, best.wall / bestInUse.wall, cpuRatio, cpuRatio <= 1.1 ? "met" : "NOT met",
                clean ? "" : "; the checker marked or skipped files: the figure is void");
    return clean ? 0 : 1;
}
