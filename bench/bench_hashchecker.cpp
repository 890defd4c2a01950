// The hash checker over a synced tree of 10,000 files (1 to 64 KiB in 100
// folders, every row synced with its true hash, so nothing is marked) against
// a floor that makes the same walk, the same row look-ups and the same
// FileHasher::hashHex calls and nothing else. Both run on a thread of their
// own at the checker's lowered priority; runs alternate after one warm-up of
// each (page cache filled), and the best of each is compared. Goal: at most
// 1.1 times the floor.
//
//   bench_hashchecker [--files N] [--rounds N]
#include "app/SyncHashChecker.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
#include "data/DirIterator.h"
#include "data/FileHasher.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "platform/ThreadPriority.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <sys/resource.h>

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

// The same walk, look-ups and hashes, bare.
void floorWalk(const QString& root, const QString& relative, FileHasher& hasher, int& hashed)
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
            floorWalk(root, child, hasher, hashed);
            continue;
        }
        if (hasher.hashHex(entry.filePath(), -1, 5).isEmpty())
            continue;
        ++hashed;
    }
}

class FloorThread : public QThread {
public:
    QString root;
    int hashed = 0;

protected:
    void run() override
    {
        lowerCurrentThreadPriority(QThread::IdlePriority);
        FileHasher hasher;
        hashed = 0;
        floorWalk(root, QStringLiteral("/"), hasher, hashed);
    }
};

double runChecker(const QString& root, bool& clean)
{
    SyncHashChecker checker;
    checker.diskId = disk;
    checker.rootPath = root;
    const double s = seconds([&] {
        checker.start();
        checker.wait();
    });
    clean = !checker.foundChanges && !checker.skipped;
    return s;
}

double runFloor(const QString& root, int& hashed)
{
    FloorThread floor;
    floor.root = root;
    const double s = seconds([&] {
        floor.start();
        floor.wait();
    });
    hashed = floor.hashed;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int files = 10000;
    int rounds = 3;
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

    bool clean = true;
    int hashed = 0;
    runChecker(root, clean); // warm-up of both
    runFloor(root, hashed);
    double best = 1e9, bestFloor = 1e9;
    for (int r = 0; r < rounds; ++r) {
        bool ok = true;
        const double c = runChecker(root, ok);
        const double f = runFloor(root, hashed);
        clean = clean && ok;
        best = std::min(best, c);
        bestFloor = std::min(bestFloor, f);
        std::printf("round %d: checker %.3f s, floor %.3f s (%d files hashed)\n", r + 1, c, f, hashed);
    }
    printConditions("after");
    std::printf("checker %.3f s, floor %.3f s, ratio %.3f (goal <= 1.1)%s\n", best, bestFloor, best / bestFloor,
                clean ? "" : "; the checker marked or skipped files: the figure is void");
    return clean ? 0 : 1;
}
