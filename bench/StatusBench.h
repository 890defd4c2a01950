#pragma once
// The status server's benchmark folder: one folder of a 100,000-row database
// whose files lie two levels below a share root, published by a server in
// this process and asked about from other processes.
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/stat.h>

namespace statusbench {

inline int folderCount = 100;
inline int filesPerFolder = 1000;
inline int benchFolder = 42;

// The smoke run's folder: 100 items of a 300-row database.
inline void useSmokeSizes()
{
    folderCount = 3;
    filesPerFolder = 100;
    benchFolder = 1;
}
inline const QString diskId = QStringLiteral("bench-disk");

inline QString folderPath(int folder)
{
    return QStringLiteral("/top/folder%1").arg(folder, 3, 10, QLatin1Char('0'));
}

inline bool fillDatabase(LocalDatabase* db)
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

// Nanoseconds a client process spends on count requests (it prints
// "<answered> <nanoseconds>"), or -1.
inline qint64 timeClient(const QString& program, const QStringList& arguments, int count)
{
    QProcess client;
    client.start(program, arguments);
    if (!client.waitForFinished(300000) || client.exitCode() != 0)
        return -1;
    const QStringList figures = QString::fromUtf8(client.readAllStandardOutput()).trimmed().split(' ');
    if (figures.size() != 2 || figures.at(0).toInt() != count) {
        std::printf("the client got %s answers of %d\n", qPrintable(figures.value(0)), count);
        return -1;
    }
    return figures.at(1).toLongLong();
}

// Nanoseconds the client program spends on count requests, or -1.
inline qint64 askFromAnotherProcess(const char* clientProgram, const QString& kind, const QString& pathsFile, int count)
{
    return timeClient(clientProgram, {"bench", kind, pathsFile, QString::number(count)}, count);
}

// The scratch folder's runtime folder (set for this process and its
// children), the filled database, the sync folder at root and the bench
// folder's file paths, a line each, in pathsFile.
struct Folder {
    QString root;
    QStringList paths;
    QString pathsFile;
};

inline bool prepare(const QTemporaryDir& scratch, Folder& folder)
{
    const QString runtime = scratch.filePath("runtime");
    folder.root = scratch.filePath("Nimbrel");
    if (!QDir().mkpath(runtime) || chmod(QFile::encodeName(runtime).constData(), 0700) != 0
        || !QDir().mkpath(folder.root + folderPath(benchFolder)))
        return false;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    LocalDatabase::reopenForTests(scratch.filePath("bench.sqlite"));
    std::printf("filling %d rows...\n", folderCount * (filesPerFolder + 1) + 2);
    std::fflush(stdout);
    if (!fillDatabase(LocalDatabase::instance()))
        return false;

    for (int i = 0; i < filesPerFolder; ++i)
        folder.paths << folder.root + folderPath(benchFolder)
                            + QStringLiteral("/document %1.txt").arg(i, 4, 10, QLatin1Char('0'));
    folder.pathsFile = scratch.filePath("paths.txt");
    QFile list(folder.pathsFile);
    return list.open(QIODevice::WriteOnly) && list.write(folder.paths.join('\n').toUtf8()) >= 0;
}

} // namespace statusbench
