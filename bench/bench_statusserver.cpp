// The status server as the file manager meets it: 1,000 status and 1,000
// share requests about the items of one folder of a 100,000-row database,
// asked by the client program from a second process, against the same
// answers computed bare in this process (fileState and shareState called in
// a loop). The folder's files lie two levels below a share root, so every
// share answer walks two parents. Prints both times, their ratio (goal: at
// most 2) and the requests per second.
// Usage: bench_statusserver [rounds, default 3; the best round counts]

#include "BenchTiming.h"
#include "StatusBench.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>

using namespace statusbench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir scratch;
    Folder folder;
    if (!prepare(scratch, folder))
        return 1;
    const QString& root = folder.root;
    const QStringList& paths = folder.paths;
    const QString& pathsFile = folder.pathsFile;

    IPCThread server;
    if (!server.setRoot(diskId, root))
        return 1;
    double bareStatus = 1e9, bareShare = 1e9, ipcStatus = 1e9, ipcShare = 1e9;
    int shared = 0;
    for (int round = 0; round < rounds; ++round) {
        bareStatus = std::min(bareStatus, seconds([&] {
            char letter;
            for (const QString& path : paths)
                server.fileState(path, letter);
        }));
        bareShare = std::min(bareShare, seconds([&] {
            shared = 0;
            for (const QString& path : paths) {
                char letter = 'X';
                server.shareState(path, letter);
                shared += letter == 'S';
            }
        }));
    }
    if (shared != filesPerFolder) {
        std::printf("bare share answers: %d of %d shared\n", shared, filesPerFolder);
        return 1;
    }
    server.start();
    printConditions("before the requests");
    for (int round = 0; round < rounds; ++round) {
        const qint64 status = askFromAnotherProcess(SHELLIPC_CLIENT, "F", pathsFile, filesPerFolder);
        const qint64 share = askFromAnotherProcess(SHELLIPC_CLIENT, "S", pathsFile, filesPerFolder);
        if (status < 0 || share < 0)
            return 1;
        ipcStatus = std::min(ipcStatus, status / 1e9);
        ipcShare = std::min(ipcShare, share / 1e9);
    }
    printConditions("after the requests");
    server.stop();
    server.wait();

    const auto report = [](const char* what, double bare, double asked) {
        std::printf("%-6s bare %8.1f ms (%9.0f answers/s)   asked %8.1f ms (%9.0f requests/s)   ratio %.2f\n", what,
                    bare * 1e3, filesPerFolder / bare, asked * 1e3, filesPerFolder / asked, asked / bare);
    };
    std::printf("%d requests of each kind about one folder of %d files, best of %d rounds\n", filesPerFolder,
                folderCount * filesPerFolder, rounds);
    report("status", bareStatus, ipcStatus);
    report("share", bareShare, ipcShare);
    report("both", bareStatus + bareShare, ipcStatus + ipcShare);
    return 0;
}
