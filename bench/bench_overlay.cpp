// The overlays as a file manager draws a folder: each of the 1,000 items of
// the status server's benchmark folder asked of the three overlay
// identifiers in turn, through the module loaded by the host program in a
// second process, against the bare client requests for the same items from
// the client program (one request per item, no cache, no folder checks).
// The server runs in this process and counts the status requests it looks
// up, so the figures show whether one request answered all three questions.
// Prints both times, requests per item and the ratio (goal: at most 2).
// Usage: bench_overlay [--smoke] [rounds, default 5; the best round counts]
//   --smoke: 100 items of a 300-row database, one round.

#include "BenchSmoke.h"
#include "BenchTiming.h"
#include "StatusBench.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace statusbench;

namespace {

std::atomic<int> statusLookups{0};

// Nanoseconds the host spends drawing the folder's overlays, or -1.
qint64 drawFromAnotherProcess(const QString& pathsFile, int count)
{
    QProcess host;
    host.start(SHELLHOST_PROGRAM, {"bench", pathsFile});
    if (!host.waitForFinished(300000) || host.exitCode() != 0) {
        std::printf("the host failed: %s\n", host.readAllStandardError().constData());
        return -1;
    }
    const QStringList figures = QString::fromUtf8(host.readAllStandardOutput()).trimmed().split(' ');
    if (figures.size() != 3 || figures.at(0).toInt() != count || figures.at(1).toInt() != count) {
        std::printf("the host drew %s overlays on %s items of %d\n", qPrintable(figures.value(1)),
                    qPrintable(figures.value(0)), count);
        return -1;
    }
    return figures.at(2).toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    if (smoke)
        useSmokeSizes();
    QCoreApplication app(argc, argv);
    const int rounds = smoke ? 1 : argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir scratch;
    Folder folder;
    if (!prepare(scratch, folder))
        return 1;
    LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
        if (step == LocalDatabase::Step::Execute && sql.contains(QLatin1String("FROM IGNORED")))
            ++statusLookups;
        return false;
    });

    IPCThread server;
    if (!server.setRoot(diskId, folder.root))
        return 1;
    server.start();
    double bare = 1e9, overlays = 1e9;
    int bareRequests = 0, overlayRequests = 0;
    printConditions("before the requests");
    for (int round = 0; round < rounds; ++round) {
        statusLookups = 0;
        const qint64 asked = askFromAnotherProcess(SHELLIPC_CLIENT, "F", folder.pathsFile, filesPerFolder);
        bareRequests = statusLookups.exchange(0);
        const qint64 drawn = drawFromAnotherProcess(folder.pathsFile, filesPerFolder);
        overlayRequests = statusLookups.exchange(0);
        if (asked < 0 || drawn < 0)
            return 1;
        bare = std::min(bare, asked / 1e9);
        overlays = std::min(overlays, drawn / 1e9);
    }
    printConditions("after the requests");
    server.stop();
    server.wait();

    std::printf("%d items of one folder of %d files, three identifiers each, best of %d rounds\n", filesPerFolder,
                folderCount * filesPerFolder, rounds);
    std::printf("bare requests %8.1f ms (%.2f requests per item)\n", bare * 1e3, double(bareRequests) / filesPerFolder);
    std::printf("overlays      %8.1f ms (%.2f requests per item, %d questions)\n", overlays * 1e3,
                double(overlayRequests) / filesPerFolder, 3 * filesPerFolder);
    std::printf("ratio %.2f (goal: at most 2)\n", overlays / bare);
    // An item whose answer came just before the cache window closed is asked
    // again by its next identifier: a few extra requests per window.
    std::printf("items asked twice: %d\n", overlayRequests - filesPerFolder);
    return 0;
}
