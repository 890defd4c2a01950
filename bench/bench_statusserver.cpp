// The status server as the file manager meets it: 1,000 status and 1,000
// share requests about the items of one folder of a 100,000-row database,
// asked by the client program from a second process, against the same
// answers computed bare in this process (fileState and shareState called in
// a loop). The folder's files lie two levels below a share root, so every
// share answer walks two parents. Prints both times, their ratio (goal: at
// most 2) and the requests per second.
// Usage: bench_statusserver [rounds, default 3; the best round counts]

#include "BenchTiming.h"
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace {

constexpr int folderCount = 100;
constexpr int filesPerFolder = 1000;
constexpr int benchFolder = 42;
const QString diskId = QStringLiteral("bench-disk");

QString folderPath(int folder)
{
    return QStringLiteral("/top/folder%1").arg(folder, 3, 10, QLatin1Char('0'));
}

bool fillDatabase(LocalDatabase* db)
{
    db->addUser(diskId, QStringLiteral("bench"), QStringLiteral("dev"), QString());
    db->saveItem(diskId, SyncItem(QString(), true, QString(), "root", QString(), 0, 0, QString(), StatusSynced,
                                  QDateTime(), QString(), "/"));
    db->saveItem(diskId, SyncItem("top", true, QString(), "top", "root", 0, ShareOwn, QString(), StatusSynced,
                                  QDateTime(), QString(), "/top"));
    for (int folder = 0; folder < folderCount; ++folder) {
        const QString id = QStringLiteral("folder-%1").arg(folder);
        const QString path = folderPath(folder);
        db->saveItem(diskId, SyncItem(path.section('/', -1), true, QString(), id, "top", 0, 0, QString(),
                                      StatusSynced, QDateTime(), QString(), path));
        QList<SyncItem> files;
        for (int i = 0; i < filesPerFolder; ++i) {
            const QString name = QStringLiteral("document %1.txt").arg(i, 4, 10, QLatin1Char('0'));
            files << SyncItem(name, false, QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')),
                              QStringLiteral("file-%1-%2").arg(folder).arg(i), id, 1000 + i, 0, QString(),
                              i % 7 == 0 ? StatusUploadPending : StatusSynced, QDateTime(), QStringLiteral("r1"),
                              path + '/' + name);
        }
        if (!db->saveFileItems(diskId, files))
            return false;
    }
    return true;
}

// Nanoseconds the client program spends on count requests, or -1.
qint64 askFromAnotherProcess(const QString& kind, const QString& pathsFile, int count)
{
    QProcess client;
    client.start(SHELLIPC_CLIENT, {"bench", kind, pathsFile, QString::number(count)});
    if (!client.waitForFinished(300000) || client.exitCode() != 0)
        return -1;
    const QStringList figures = QString::fromUtf8(client.readAllStandardOutput()).trimmed().split(' ');
    if (figures.size() != 2 || figures.at(0).toInt() != count) {
        std::printf("the client got %s answers of %d\n", qPrintable(figures.value(0)), count);
        return -1;
    }
    return figures.at(1).toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir scratch;
    const QString runtime = scratch.filePath("runtime");
    const QString root = scratch.filePath("Nimbrel");
    if (!QDir().mkpath(runtime) || chmod(QFile::encodeName(runtime).constData(), 0700) != 0
        || !QDir().mkpath(root + folderPath(benchFolder)))
        return 1;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    LocalDatabase::reopenForTests(scratch.filePath("bench.sqlite"));
    std::printf("filling %d rows...\n", folderCount * (filesPerFolder + 1) + 2);
    std::fflush(stdout);
    if (!fillDatabase(LocalDatabase::instance()))
        return 1;

    QStringList paths;
    for (int i = 0; i < filesPerFolder; ++i)
        paths << root + folderPath(benchFolder) + QStringLiteral("/document %1.txt").arg(i, 4, 10, QLatin1Char('0'));
    const QString pathsFile = scratch.filePath("paths.txt");
    QFile list(pathsFile);
    if (!list.open(QIODevice::WriteOnly) || list.write(paths.join('\n').toUtf8()) < 0)
        return 1;
    list.close();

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
        const qint64 status = askFromAnotherProcess("F", pathsFile, filesPerFolder);
        const qint64 share = askFromAnotherProcess("S", pathsFile, filesPerFolder);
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
