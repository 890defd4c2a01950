// Whole passes of the sync engine, each against references measured in the
// same run. The engine always runs in a child process of its own (this
// program in its engine mode), the stand-in service in another
// (nimbrel-cloud), so each side's CPU time and memory are its own.
//  1. First sync down of trees of 1,000, 10,000 and 100,000 files (1 to 64
//     KiB, 100 folders) from the stand-in service over TLS on loopback,
//     against a floor written on libcurl: the same listing and one GET per
//     file over one kept connection, written and closed (goal: <= 2.0x).
//  2. The same files going up to an empty drive, against a floor that POSTs
//     them with libcurl over one kept connection, headers as an upload sends
//     them and nothing else, into folders made before the time (goal: <=
//     2.0x); the requests each side made are printed beside it.
//     Both figures run at least three rounds, the engine and its floor
//     interleaved (their order swapped every round), and print best, median,
//     both sides' CPU time and the cost per file, which must not grow with
//     the tree.
//  3. An idle pass (nothing changed, an empty history) over 100,000 synced
//     files, against two floors: the walks and look-ups such a pass makes,
//     done bare (four DirIterator walks, two indexed look-ups per file; goal:
//     <= 1.5x), and the least any pass needs (one readdir + fstatat walk,
//     one indexed look-up per file through SQLite's C interface; goal: <=
//     3x); no file may be read for hashing.
//  4. Peak memory of the engine process during the first sync of 100,000
//     files of 1 to 4 KiB (goal: <= 300 MB). Its result is the synced state
//     the idle pass starts from.
//  5. A full pass over 10,000 files synced and unchanged (1 to 4 KiB, 100
//     folders): its CPU time (median of 3 passes) and the requests the
//     service saw, and, under strace -f -c where strace is installed, the
//     system calls a file (those of two passes less those of one) and those
//     naming /etc/localtime (goal: a few a pass, none a file).
//  6. What the engine keeps at rest: a folder of 200,000 synced entries
//     (one folder), one new name from the service, one ordinary pass in the
//     engine's own process, then 10 s at rest; its resident anonymous memory
//     and VmRSS (/proc/self/status), its threads, and the heap the allocator
//     counts in use (goal: RssAnon <= 64 MiB).
// Usage: bench_wholepass [--small] [--sizes N,N,...] [--rounds N] [--transfers-only | --big-only | --full-only]
//                        [--keep] [scratch folder]
//        bench_wholepass --idle-only <scratch folder kept by --big-only --keep>
//        bench_wholepass --rest-only [--keep] [scratch folder]
//        bench_wholepass --rest-again <scratch folder kept by --rest-only --keep>
//   --small runs figures 1 and 2 at 1,000 files, 3 and 4 at 10,000, 5 at 1,000,
//     6 at 20,000;
//   --smoke runs figures 1 and 2 at 100 files in one round, 3 and 4 at 500,
//     5 at 200 (one pass timed), 6 at 200 entries and 1 s at rest;
//   --sizes the tree sizes of figures 1 and 2 (1000,10000,100000);
//   --rounds the rounds of figures 1 and 2 (3 at least);
//   --big-only runs figures 4 and 3 alone;
//   --transfers-only runs figures 1 and 2 alone;
//   --full-only runs figure 5 alone;
//   --rest-only runs figure 6 alone;
//   --rest-again runs figure 6 alone again on the synced state a kept
//     --rest-only run's first sync left, against a new service;
//   --keep leaves the scratch files (trees, data folders) in place;
//   --idle-only runs figure 3 alone again on the synced state a kept run
//     left: a new service seeded from the same tree hands out the same ids.

#include "bench/BenchArgs.h"
#include "bench/BenchCloud.h"
#include "bench/BenchCurl.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
#include "data/CaseFoldCollation.h"
#include "data/DirIterator.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/FileSyncMgr.h"
#include "net/NetworkAccess.h"
#include "net/SyncProtocol.h"
#include "net/UrlEncoding.h"
#include "net/VelkoSession.h"
#include "platform/RegularFileReader.h"
#include "platform/SocketTuning.h"
#include "support/TestTls.h"
#include "sync/SyncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// ---- The engine child ----

// Counts every raw read of a file the engine makes through the platform
// layer: hashing (and nothing else in an idle pass) reads that way.
std::atomic<qint64> fileReads{0};
ssize_t countingRead(int fd, void* buf, size_t count)
{
    ++fileReads;
    return ::read(fd, buf, count);
}

// The whole pass the figure measures: a first one runs the full server pass,
// an idle one replays an empty history.
bool enginePass(SyncManager& manager, bool full)
{
    return manager.sync(full, false, false);
}

// The floor of an idle pass: what it cannot do without, done bare. Four
// walks of the tree with each entry's facts read, and two look-ups of each
// file's row by its path.
qint64 idleFloor(const QString& root, const QString& diskId)
{
    qint64 found = 0;
    for (int walk = 0; walk < 4; ++walk) {
        DirIterator it(root, DirIterator::walkFilter(), QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            if (walk >= 2 || info.isDir() || info.size() < 0 || !info.lastModified().isValid())
                continue;
            SyncItem row;
            const QString relative = QLatin1Char('/') + QDir(root).relativeFilePath(info.filePath());
            if (LocalDatabase::instance()->getItemByPath(diskId, relative, false, row))
                ++found;
        }
    }
    return found;
}

// The least an idle pass needs, bare: one readdir + fstatat walk of the tree
// and one indexed look-up of each file's row by its path, through SQLite's
// own C interface on a connection of its own (the paths' collation made
// known to it, so the index is used as the engine's look-up uses it).
qint64 walkFloor(const QString& root, const QString& diskId)
{
    sqlite3* db = nullptr;
    // The engine's database file, where the data folder keeps it.
    const QByteArray file = QFile::encodeName(joinPath(dataDirectory(), QStringLiteral("nimbrel.sqlite")));
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    const auto collate = [](void*, int aLength, const void* a, int bLength, const void* b) {
        return compareCaseFolded(static_cast<const char*>(a), aLength, static_cast<const char*>(b), bLength);
    };
    sqlite3_create_collation_v2(db, caseFoldCollationName, SQLITE_UTF8, nullptr, collate, nullptr);
    sqlite3_stmt* lookUp = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT FILEID, FILENAME, FOLDERID, HASHADDR, FILESIZE, STATUS, LASTDTTM, REVISIONID "
                       "FROM DISKFILE WHERE DISKID=? AND FULLPATH=?",
                       -1, &lookUp, nullptr);
    const QByteArray disk = diskId.toUtf8();
    qint64 found = 0;
    std::string path;
    std::function<void(int)> walk = [&](int dirFd) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return;
        }
        const size_t base = path.size();
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            path.resize(base);
            path += '/';
            path += name;
            if (S_ISDIR(st.st_mode)) {
                const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (sub >= 0)
                    walk(sub);
            } else if (S_ISREG(st.st_mode) && lookUp) {
                sqlite3_bind_text(lookUp, 1, disk.constData(), int(disk.size()), SQLITE_STATIC);
                sqlite3_bind_text(lookUp, 2, path.data(), int(path.size()), SQLITE_STATIC);
                if (sqlite3_step(lookUp) == SQLITE_ROW)
                    ++found;
                sqlite3_reset(lookUp);
            }
        }
        path.resize(base);
        ::closedir(dir);
    };
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0)
        walk(rootFd);
    sqlite3_finalize(lookUp);
    sqlite3_close(db);
    return found;
}

// What a floor did: files it carried and requests it made.
struct FloorCount {
    qint64 files = 0;
    qint64 requests = 0;
    long connections = 0;
};

// The floor of a first sync down, written on libcurl: the same listing (each
// folder's pages of 1,000 entries, as the pass asks for them), every folder
// made, and one GET per file over one kept TLS connection, written into its
// file and closed; nothing else.
double getFloor(SyncManager& manager, const QString& root, FloorCount& count)
{
    CurlSession curl(caFile());
    const QString downloadBase = FileSyncMgr().downloadBase;
    const QByteArray apiCookie = cookieHeader(manager.protocol.apiUrl(QStringLiteral("/")));
    const QByteArray fileCookie = cookieHeader(downloadBase);
    bool ok = true;
    std::function<void(const QString&, const QByteArray&)> fetch = [&](const QString& folderId,
                                                                       const QByteArray& dir) {
        for (int page = 1; ok; ++page) {
            QByteArray body;
            ++count.requests;
            const QString path = QStringLiteral("/disk/api/0/metadata/%1/?to=%2&length=1000&cd=DAV")
                                     .arg(QString::fromLatin1(percentEncode(folderId)))
                                     .arg(page);
            if (!curl.getText(manager.protocol.apiUrl(path).toUtf8(), {apiCookie}, body)) {
                ok = false;
                return;
            }
            const QJsonArray contents =
                QJsonDocument::fromJson(body).object().value(QStringLiteral("contents")).toArray();
            for (const QJsonValue& v : contents) {
                const QJsonObject entry = v.toObject();
                const bool isDir = entry.value(QStringLiteral("isDir")).toVariant().toBool();
                const QString extension = entry.value(QStringLiteral("extension")).toString();
                QString name = entry.value(QStringLiteral("name")).toString();
                if (!isDir && !extension.isEmpty())
                    name += QLatin1Char('.') + extension;
                const QString id = entry.value(QStringLiteral("id")).toString();
                const QByteArray local = dir + '/' + QFile::encodeName(name);
                if (isDir) {
                    ::mkdir(local.constData(), 0755);
                    fetch(id, local);
                    continue;
                }
                const QByteArray url = downloadBase.toUtf8() + percentEncode(folderId) + '/' + percentEncode(id)
                                       + "/?cd=DAV";
                ++count.requests;
                if (!curl.getFile(url, {fileCookie, "X-SYNCMODE: 1", "X-FILENAME: " + percentEncode(name)},
                                  local.constData())) {
                    ok = false;
                    return;
                }
                ++count.files;
            }
            if (contents.size() < 1000)
                return;
        }
    };
    const double wall = seconds([&] { fetch(manager.rootFolderId, QFile::encodeName(root)); });
    count.connections = curl.opened;
    return ok ? wall : -1;
}

// The floor of a first sync up, written on libcurl: the tree's files POSTed
// one after another over one kept TLS connection, with the headers an upload
// sends and nothing else, each into a folder of its own path as the pass puts
// it (the folders made beforehand, outside the time): one folder of every
// file would cost the service a look-up over ever more names, and the floor
// would stand above the pass.
double postFloor(SyncManager& manager, const QString& root, FloorCount& count)
{
    QString base;
    QVariantMap answer;
    if (manager.protocol.uploadPathQuery(answer))
        base = FileSyncMgr::serverUploadBase(answer.value(QStringLiteral("uploadpath")).toString());
    if (base.isEmpty())
        base = FileSyncMgr().uploadBase;
    QStringList files;
    DirIterator it(root, {QStringLiteral("*.bin")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    struct Upload {
        QByteArray path;
        QByteArray folder;
        QByteArray name;
    };
    std::vector<Upload> uploads;
    QHash<QString, QByteArray> folders; // by local folder path
    for (const QString& path : std::as_const(files)) {
        const QString dir = QFileInfo(path).path();
        if (!folders.contains(dir)) {
            QByteArray id = manager.rootFolderId.toUtf8();
            if (dir != root) {
                QVariantMap made;
                if (!manager.protocol.fileOpsCreateFolder(manager.rootFolderId, QFileInfo(dir).fileName(), made))
                    return -1;
                id = made.value(QStringLiteral("folder")).toMap().value(QStringLiteral("id")).toString().toUtf8();
            }
            folders.insert(dir, id);
        }
        uploads.push_back({QFile::encodeName(path), "X-FOLDERID: " + folders.value(dir),
                           "X-FILENAME: " + percentEncode(QFileInfo(path).fileName())});
    }
    CurlSession curl(caFile());
    const QByteArray url = base.toUtf8() + "/file/u/?cd=DAV";
    const QByteArray cookie = cookieHeader(base);
    const double wall = seconds([&] {
        for (const Upload& u : uploads) {
            ++count.requests;
            if (curl.postFile(url, {cookie, u.folder, u.name, "X-SYNCMODE: 1", "X-TASKID;"}, u.path.constData()))
                ++count.files;
        }
    });
    count.connections = curl.opened;
    return wall;
}

// The name figure 6 brings into its folder from the service.
const QString restNewName = QStringLiteral("/d000/new-at-rest.bin");

// A "Field:   N kB" figure of this process's /proc/self/status; -1 when
// it is not there.
qint64 statusFigure(const QByteArray& status, const QByteArray& field)
{
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Figure 6 in the engine's process: one ordinary pass (the service's
// history replayed: the new name comes down), then the rest, the event loop
// running as the program's sync thread would; then the one line of what the
// process holds.
int restAfterPass(SyncManager& manager, const QString& root, int restSeconds)
{
    if (!enginePass(manager, false)) {
        std::printf("error=the ordinary pass failed, code %d\n", manager.result.code);
        return 1;
    }
    if (!QFileInfo(root + restNewName).isFile()) {
        std::printf("error=the new name did not come down\n");
        return 1;
    }
    QEventLoop rest;
    QTimer::singleShot(restSeconds * 1000, &rest, &QEventLoop::quit);
    rest.exec();
    QFile file(QStringLiteral("/proc/self/status"));
    const QByteArray status = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const struct mallinfo2 heap = ::mallinfo2();
    std::printf("rest: rss_anon_kib=%lld heap_in_use_kib=%lld vm_rss_kib=%lld threads=%lld\n",
                statusFigure(status, "RssAnon"), qint64(heap.uordblks / 1024), statusFigure(status, "VmRSS"),
                statusFigure(status, "Threads"));
    return 0;
}

// The engine in this process, signed in to the service named in the data
// folder's "default.cfg". Modes: "first" (a new PC: the first full pass),
// "up" (the same on an empty drive, then the drive's summary), "getfloor"
// and "postfloor" (the floors of "first" and "up"), "idle"
// (alternating rounds of the idle pass and its floor, on the state "first"
// left), "reidle" (the same against a new service: the PC is registered
// again first), "unchanged<N>" (the same registration, then N unchanged
// passes and nothing else: strace -c -f of N and N-1 passes counts what one
// costs the system), "rest<S>" (on the state "first" left, one ordinary pass,
// then S seconds at rest), "rerest<S>" (the same against a new service).
int engineChild(QString mode, const QString& root)
{
    if (!signIn())
        return 1;
    LocalDatabase* db = LocalDatabase::instance();
    const bool onlyPasses = mode.startsWith(QLatin1String("unchanged"));
    const bool fullPasses = mode.startsWith(QLatin1String("full"));
    const bool restAgain = mode.startsWith(QLatin1String("rerest"));
    const bool atRest = mode.startsWith(QLatin1String("rest")) || restAgain;
    if (mode == QLatin1String("reidle") || onlyPasses || restAgain) {
        // The new service's item ids match the kept rows (same tree, same
        // order); only the PC's own id is handed out anew.
        SyncProtocol protocol;
        QVariantMap account;
        QVariantMap device;
        QString diskId, syncId, historyId, status, path;
        if (!protocol.accountInfo(account) || !protocol.deviceAdd(QStringLiteral("Bench PC"), device) ||
            !db->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, path) ||
            account.value(QStringLiteral("diskId")).toString() != diskId) {
            std::printf("error=the new service does not match the kept state\n");
            return 1;
        }
        // The account row as it was, with the new id of the PC.
        if (!db->addUser(diskId, loginId, device.value(QStringLiteral("diskId")).toString(), path) ||
            !db->setUserHistoryId(diskId, historyId) || !db->setUserStatus(diskId, status)) {
            std::printf("error=the account row cannot be updated\n");
            return 1;
        }
        if (!onlyPasses && !atRest)
            mode = QStringLiteral("idle");
    } else if (mode != QLatin1String("idle") && !fullPasses && !atRest && !registerPc(root)) {
        return 1;
    }
    SyncManager manager;
    if (!manager.init()) {
        std::printf("error=init failed, code %d\n", manager.result.code);
        return 1;
    }
    RegularFileReader::setReadFunction(countingRead);
    if (mode == QLatin1String("getfloor") || mode == QLatin1String("postfloor")) {
        FloorCount count;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double floor = mode == QLatin1String("getfloor") ? getFloor(manager, root, count)
                                                               : postFloor(manager, root, count);
        std::printf("pass=%f\ncpu=%f\nfiles=%lld\nrequests=%lld\nconnections=%ld\n", floor,
                    cpuSeconds(RUSAGE_SELF) - cpuBefore, count.files, count.requests, count.connections);
        return floor < 0 ? 1 : 0;
    }

    if (atRest)
        return restAfterPass(manager, root, mode.mid(int(std::strlen(restAgain ? "rerest" : "rest"))).toInt());

    if (onlyPasses) {
        const int passes = mode.mid(int(std::strlen("unchanged"))).toInt();
        for (int i = 0; i < passes; ++i) {
            if (!enginePass(manager, false)) {
                std::printf("error=unchanged pass failed, code %d\n", manager.result.code);
                return 1;
            }
        }
        std::printf("passes=%d\nreads=%lld\n", passes, qint64(fileReads));
        return 0;
    }

    if (fullPasses) {
        std::vector<double> walls, cpus;
        const int passes = mode.mid(int(std::strlen("full"))).toInt();
        for (int i = 0; i < passes; ++i) {
            const double cpuBefore = cpuSeconds(RUSAGE_SELF);
            bool ok = false;
            walls.push_back(seconds([&] { ok = enginePass(manager, true); }));
            cpus.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
            if (!ok) {
                std::printf("error=full pass failed, code %d\n", manager.result.code);
                return 1;
            }
        }
        std::printf("passes=%d\npass=%f\ncpu=%f\nreads=%lld\n", passes, medianOf(walls), medianOf(cpus),
                    qint64(fileReads));
        return 0;
    }

    if (mode == QLatin1String("idle")) {
        double bestPass = 1e9;
        double bestFloor = 1e9;
        double bestWalk = 1e9;
        qint64 reads = 0;
        qint64 rows = 0;
        qint64 walkRows = 0;
        for (int round = 0; round < 3; ++round) {
            bestFloor = std::min(bestFloor, seconds([&] { rows = idleFloor(root, manager.diskId); }));
            bestWalk = std::min(bestWalk, seconds([&] { walkRows = walkFloor(root, manager.diskId); }));
            fileReads = 0;
            bool ok = false;
            bestPass = std::min(bestPass, seconds([&] { ok = enginePass(manager, false); }));
            reads += fileReads;
            if (!ok) {
                std::printf("error=idle pass failed, code %d\n", manager.result.code);
                return 1;
            }
        }
        std::printf("pass=%f\nfloor=%f\nwalkfloor=%f\nreads=%lld\nrows=%lld\nwalkrows=%lld\n", bestPass, bestFloor,
                    bestWalk, reads, rows, walkRows);
        return 0;
    }

    bool ok = false;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const double wall = seconds([&] { ok = enginePass(manager, true); });
    std::printf("pass=%f\ncpu=%f\nreads=%lld\ncode=%d\n", wall, cpuSeconds(RUSAGE_SELF) - cpuBefore,
                qint64(fileReads), manager.result.code);
    // Going up, the pass may end with code 3 once everything is there: more
    // own changes than it replays at its end (the next pass then runs the
    // full server pass). What reached the drive decides.
    if (!ok && mode != QLatin1String("up"))
        return 1;
    return mode == QLatin1String("up") && !printDriveSummary(manager.protocol, manager.rootFolderId) ? 1 : 0;
}

// ---- The figures ----

// One run of a side (the engine's pass, or a floor) as its child printed it.
struct SideRun {
    double wall = 0;
    double cpu = 0;
    double serviceCpu = 0;
    QHash<QString, qint64> requests; // what the service saw, by kind
};

double bestOf(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The per-file figures of one transfer direction at one tree size.
struct PerFile {
    qint64 files = 0;
    double ours = 0;     // median wall ms per file
    double oursCpu = 0;  // median CPU ms per file
    double floor = 0;
    double floorCpu = 0;
    double ratio = 0; // of the medians
};

bool goal(double ratio, double limit, const char* against = "")
{
    std::printf("   ratio%s %.2fx (goal <= %.1fx): %s\n", against, ratio, limit, ratio <= limit ? "met" : "NOT met");
    return ratio <= limit;
}

// The rounds of one figure: each side's wall and CPU seconds.
struct Rounds {
    std::vector<double> ours, oursCpu, floor, floorCpu;

    void add(const SideRun& engineRun, const SideRun& floorRun)
    {
        std::printf("   round %zu: Nimbrel %7.2f s (CPU %6.2f s, service %6.2f s)  floor %7.2f s (CPU %6.2f s, "
                    "service %6.2f s)  ratio %.2fx\n",
                    ours.size() + 1, engineRun.wall, engineRun.cpu, engineRun.serviceCpu, floorRun.wall, floorRun.cpu,
                    floorRun.serviceCpu, engineRun.wall / floorRun.wall);
        ours.push_back(engineRun.wall);
        oursCpu.push_back(engineRun.cpu);
        floor.push_back(floorRun.wall);
        floorCpu.push_back(floorRun.cpu);
    }

    // Prints the rounds' best and median and keeps the per-file figures.
    PerFile verdict(qint64 files) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size(); ++i)
            ratios.push_back(ours[i] / floor[i]);
        std::printf("   best:   Nimbrel %7.2f s  floor %7.2f s  ratio %.2fx\n", bestOf(ours), bestOf(floor),
                    bestOf(ours) / bestOf(floor));
        std::printf("   median: Nimbrel %7.2f s  floor %7.2f s  ratio %.2fx (median of the rounds' ratios %.2fx)\n",
                    medianOf(ours), medianOf(floor), medianOf(ours) / medianOf(floor), medianOf(ratios));
        PerFile f;
        f.files = files;
        f.ours = medianOf(ours) * 1000 / double(files);
        f.oursCpu = medianOf(oursCpu) * 1000 / double(files);
        f.floor = medianOf(floor) * 1000 / double(files);
        f.floorCpu = medianOf(floorCpu) * 1000 / double(files);
        f.ratio = medianOf(ours) / medianOf(floor);
        std::printf("   per file (medians): Nimbrel %.3f ms wall, %.3f ms CPU; floor %.3f ms wall, %.3f ms CPU "
                    "(CPU ratio %.1fx)\n",
                    f.ours, f.oursCpu, f.floor, f.floorCpu, f.oursCpu / f.floorCpu);
        goal(f.ratio, 2.0, " of the medians");
        return f;
    }
};

struct Bench {
    QString self;
    QString scratch;
    int roundCount = 3;
    QList<int> sizes{1000, 10000, 100000};
    int files100k = 100000;
    int fullPassFiles = 10000;
    int fullPassFolders = 100;
    int restEntries = 200000;
    int restSeconds = 10;
    int runs = 0;
    QList<PerFile> downFigures;
    QList<PerFile> upFigures;

    // A new data folder for an engine that talks to the service with these
    // settings.
    QString newDataHome(const QString& settings)
    {
        const QString home = QStringLiteral("%1/data%2").arg(scratch).arg(++runs);
        writeDataHome(home, settings);
        return home;
    }
    ChildRun engine(const QString& mode, const QString& dataHome, const QString& root)
    {
        return runChild(self, {QStringLiteral("--engine"), mode, dataHome, root},
                        QStringLiteral("%1/engine%2.out").arg(scratch).arg(++runs));
    }

    static void printRun(const char* who, const ChildRun& run, double serverCpu, const char* server)
    {
        std::printf("   %-8s wall %7.2f s, its CPU %7.2f s, %s CPU %7.2f s\n", who, run.wall, run.cpu, server,
                    serverCpu);
    }

    // The requests the service has seen so far, counted by kind (method and
    // path up to its ids).
    static QHash<QString, qint64> requestKinds(const Server& cloud)
    {
        QHash<QString, qint64> kinds;
        QStringList lines = cloud.control(QStringLiteral("REQUESTS 0"));
        if (lines.isEmpty() || !lines.last().startsWith(QLatin1String("OK")))
            return kinds;
        lines.removeLast();
        for (const QString& line : std::as_const(lines)) {
            const QJsonObject r = QJsonDocument::fromJson(line.toUtf8()).object();
            const QString endpoint = r.value(QStringLiteral("endpoint")).toString();
            kinds[r.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                  + (endpoint.isEmpty() ? r.value(QStringLiteral("path")).toString() : endpoint)] += 1;
        }
        return kinds;
    }
    static QString describeKinds(const QHash<QString, qint64>& kinds)
    {
        QStringList keys = kinds.keys();
        std::sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) { return kinds[a] > kinds[b]; });
        QStringList parts;
        qint64 total = 0;
        for (const QString& k : std::as_const(keys)) {
            parts << QStringLiteral("%1 %2").arg(kinds[k]).arg(k);
            total += kinds[k];
        }
        return QStringLiteral("%1 (%2)").arg(total).arg(parts.join(QLatin1String(", ")));
    }

    // One first sync down (mode "first") or its floor ("getfloor") into a new
    // root against cloud, with a new data folder; root must then hold tree.
    bool downRun(Server& cloud, const QString& settings, const QString& mode, const QString& root,
                 const TreeSummary& tree, SideRun& out, QString* home = nullptr, ChildRun* child = nullptr)
    {
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        const QString data = newDataHome(settings);
        const double before = cloud.cpu();
        const ChildRun run = engine(mode, data, root);
        out.serviceCpu = cloud.cpu() - before;
        out.wall = said(run.lines, QStringLiteral("pass")).toDouble();
        out.cpu = said(run.lines, QStringLiteral("cpu")).toDouble();
        if (home)
            *home = data;
        if (child)
            *child = run;
        if (run.ok && out.wall > 0 && summarise(root) == tree)
            return true;
        std::printf("   %s FAILED (%s; got %s)\n", qPrintable(mode), qPrintable(run.lines.join(QLatin1String(", "))),
                    qPrintable(describe(summarise(root))));
        return false;
    }

    // Rounds of the first sync down of source, the engine and the GET floor
    // interleaved (their order swapped every round), against one service
    // seeded from source.
    bool down(const QString& source, const TreeSummary& tree)
    {
        std::printf("\n1. first sync down of %s (100 folders) over TLS loopback, %d rounds\n",
                    qPrintable(describe(tree)), roundCount);
        std::printf("   floor: libcurl, the same listing and one GET per file over one kept connection, each\n"
                    "          written into its file and closed\n");
        Server cloud;
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        Rounds rounds;
        const QString root = scratch + QStringLiteral("/down");
        for (int r = 0; r < roundCount; ++r) {
            SideRun engineRun, floorRun;
            const bool ran = bothSidesInTurn(r, [&](bool engineTurn) {
                return downRun(cloud, settings, engineTurn ? QStringLiteral("first") : QStringLiteral("getfloor"),
                               root, tree, engineTurn ? engineRun : floorRun);
            });
            if (!ran)
                return false;
            QDir(root).removeRecursively();
            rounds.add(engineRun, floorRun);
        }
        downFigures << rounds.verdict(tree.files);
        return true;
    }

    // Rounds of the first sync up of source to an empty drive, against the
    // POST floor on an empty drive of its own, interleaved.
    bool up(const QString& source, const TreeSummary& tree)
    {
        std::printf("\n2. first sync up of %s to an empty drive over TLS loopback, %d rounds\n",
                    qPrintable(describe(tree)), roundCount);
        std::printf("   floor: libcurl, the same files POSTed one after another over one kept connection, each\n"
                    "          into its folder (made before the time)\n");
        Rounds rounds;
        QHash<QString, qint64> ourRequests, floorRequests;
        // Every run goes up from the tree the service was seeded from.
        const QString& root = source;
        for (int r = 0; r < roundCount; ++r) {
            SideRun engineRun, floorRun;
            const bool ran = bothSidesInTurn(r, [&](bool engineTurn) {
                Server cloud;
                QString settings;
                if (!cloud.startCloud(QString(), settings)) {
                    std::printf("   the service did not start\n");
                    return false;
                }
                const double before = cloud.cpu();
                const ChildRun run = engine(engineTurn ? QStringLiteral("up") : QStringLiteral("postfloor"),
                                            newDataHome(settings), root);
                SideRun& out = engineTurn ? engineRun : floorRun;
                out.serviceCpu = cloud.cpu() - before;
                out.wall = said(run.lines, QStringLiteral("pass")).toDouble();
                out.cpu = said(run.lines, QStringLiteral("cpu")).toDouble();
                out.requests = requestKinds(cloud);
                const TreeSummary got = driveSaid(run.lines);
                const bool whole = engineTurn ? got == tree
                                              : said(run.lines, QStringLiteral("files")).toLongLong() == tree.files;
                if (!run.ok || !whole || out.wall <= 0) {
                    std::printf("   %s FAILED (%s)\n", engineTurn ? "our pass" : "the floor",
                                qPrintable(run.lines.join(QLatin1String(", "))));
                    return false;
                }
                return true;
            });
            if (!ran)
                return false;
            rounds.add(engineRun, floorRun);
            ourRequests = engineRun.requests;
            floorRequests = floorRun.requests;
        }
        std::printf("   requests the service saw in the last round (sign-in and set-up included):\n"
                    "     Nimbrel %s\n     floor   %s\n",
                    qPrintable(describeKinds(ourRequests)), qPrintable(describeKinds(floorRequests)));
        upFigures << rounds.verdict(tree.files);
        return true;
    }

    // The per-file cost at every size, which must not grow with the tree.
    void perFileSummary() const
    {
        const auto table = [](const char* what, const QList<PerFile>& figures) {
            if (figures.isEmpty())
                return;
            std::printf("   %s\n", what);
            for (const PerFile& f : figures)
                std::printf("     %7lld files: Nimbrel %.3f ms (CPU %.3f ms), floor %.3f ms (CPU %.3f ms), ratio "
                            "%.2fx\n",
                            f.files, f.ours, f.oursCpu, f.floor, f.floorCpu, f.ratio);
            if (figures.size() > 1)
                std::printf("     growth of Nimbrel's wall per file from the smallest to the largest tree: %.2fx "
                            "(the floor's %.2fx)\n",
                            figures.last().ours / figures.first().ours, figures.last().floor / figures.first().floor);
        };
        std::printf("\nper-file cost (medians of the rounds)\n");
        table("first sync down:", downFigures);
        table("first sync up:", upFigures);
    }

    // Figure 4 first: its synced tree is where the idle pass of figure 3
    // starts.
    bool memoryAndIdle(const QString& source, const TreeSummary& tree)
    {
        std::printf("\n4. peak memory of the engine process, first sync of %s\n", qPrintable(describe(tree)));
        // The service stays up: the idle pass signs in to it.
        Server cloud;
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        const QString ours = scratch + QStringLiteral("/big-ours");
        QString home;
        ChildRun run;
        SideRun side;
        if (!downRun(cloud, settings, QStringLiteral("first"), ours, tree, side, &home, &run))
            return false;
        printRun("Nimbrel", run, side.serviceCpu, "service");
        const double peakMB = run.peakKiB * 1024 / 1e6;
        std::printf("   peak RSS %.1f MB (goal <= 300 MB): %s\n", peakMB, peakMB <= 300 ? "met" : "NOT met");

        return idleFigure(QStringLiteral("idle"), home, ours, tree.files);
    }

    // Figure 3 on the synced state in root and its data folder home.
    bool idleFigure(const QString& mode, const QString& home, const QString& root, qint64 files)
    {
        std::printf("\n3. idle pass over the %lld synced files, best of 3 rounds beside its floor\n", files);
        const ChildRun idle = engine(mode, home, root);
        if (!idle.ok) {
            std::printf("   idle pass FAILED (%s)\n", qPrintable(idle.lines.join(QLatin1String(", "))));
            return false;
        }
        const double pass = said(idle.lines, QStringLiteral("pass")).toDouble();
        const double floor = said(idle.lines, QStringLiteral("floor")).toDouble();
        const double walkFloor = said(idle.lines, QStringLiteral("walkfloor")).toDouble();
        const qint64 reads = said(idle.lines, QStringLiteral("reads")).toLongLong();
        std::printf("   idle pass %.3f s\n", pass);
        std::printf("   floor of the pass's own walks %.3f s (4 walks; rows of %lld files looked up twice)\n", floor,
                    said(idle.lines, QStringLiteral("rows")).toLongLong() / 2);
        std::printf("   one-walk floor %.3f s (readdir + fstatat; rows of %lld files looked up once)\n", walkFloor,
                    said(idle.lines, QStringLiteral("walkrows")).toLongLong());
        std::printf("   file reads for hashing in 3 idle passes: %lld (goal 0): %s\n", reads,
                    reads == 0 ? "met" : "NOT met");
        goal(pass / floor, 1.5, " against the walks floor");
        goal(pass / walkFloor, 3.0, " against the one-walk floor");
        return true;
    }

    // The system calls strace counted in a child's run, all its threads: in
    // all, or (with path) those that named that path. -1 when strace did not
    // run or printed no total.
    ChildRun traced(const QString& strace, const QStringList& filter, const QString& mode, const QString& home,
                    const QString& root, qint64* calls)
    {
        const QString summary = QStringLiteral("%1/strace%2.txt").arg(scratch).arg(++runs);
        // The leak check of a sanitized build cannot run under a tracer.
        QByteArray sanitizer = qgetenv("ASAN_OPTIONS");
        sanitizer += sanitizer.isEmpty() ? "detect_leaks=0" : ":detect_leaks=0";
        QStringList args{QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"), summary};
        args << QStringLiteral("-E") << QStringLiteral("ASAN_OPTIONS=") + QString::fromLocal8Bit(sanitizer);
        args << filter << QStringLiteral("--") << self << QStringLiteral("--engine") << mode << home << root;
        const ChildRun run = runChild(strace, args, QStringLiteral("%1/engine%2.out").arg(scratch).arg(++runs));
        *calls = -1;
        QFile table(summary);
        if (!run.ok || !table.open(QIODevice::ReadOnly))
            return run;
        // "100.00 seconds usecs/call calls [errors] total"; no total where
        // nothing was counted.
        *calls = 0;
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 5 && fields.last() == "total")
                *calls = fields.at(3).toLongLong();
        }
        return run;
    }

    // Figure 5: a full pass over files synced and unchanged, which lists
    // every folder at the service and compares every entry. Its CPU time, the
    // requests the service saw, and under strace (when installed) its system
    // calls a file: those of two passes less those of one, each count the
    // whole process's.
    bool fullPass(const QString& source, const TreeSummary& tree, int rounds)
    {
        std::printf("\n5. full pass over %s synced and unchanged (%d folders)\n", qPrintable(describe(tree)),
                    fullPassFolders);
        Server cloud;
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        const QString root = scratch + QStringLiteral("/full");
        QString home;
        SideRun first;
        if (!downRun(cloud, settings, QStringLiteral("first"), root, tree, first, &home))
            return false;
        const QHash<QString, qint64> before = requestKinds(cloud);
        const double serviceBefore = cloud.cpu();
        const ChildRun timed = engine(QStringLiteral("full%1").arg(rounds), home, root);
        const double serviceCpu = cloud.cpu() - serviceBefore;
        if (!timed.ok) {
            std::printf("   full pass FAILED (%s)\n", qPrintable(timed.lines.join(QLatin1String(", "))));
            return false;
        }
        QHash<QString, qint64> requests = requestKinds(cloud);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            requests[it.key()] -= it.value();
            if (requests[it.key()] == 0)
                requests.remove(it.key());
        }
        const double cpu = said(timed.lines, QStringLiteral("cpu")).toDouble();
        std::printf("   median of %d passes: wall %.3f s, CPU %.3f s (%.1f us a file); service CPU %.3f s in all\n",
                    rounds, said(timed.lines, QStringLiteral("pass")).toDouble(), cpu,
                    cpu * 1e6 / double(tree.files), serviceCpu);
        std::printf("   requests the service saw in the %d passes (sign-in included): %s\n", rounds,
                    qPrintable(describeKinds(requests)));
        std::printf("   file reads for hashing: %s (goal 0)\n", qPrintable(said(timed.lines, QStringLiteral("reads"))));

        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty()) {
            std::printf("   strace not installed (apt-get install strace): no system-call figure\n");
            return true;
        }
        const QStringList quiet{QStringLiteral("--quiet=attach,path-resolution")};
        const QStringList zone = quiet + QStringList{QStringLiteral("-P"), QStringLiteral("/etc/localtime")};
        qint64 all[2] = {-1, -1};
        qint64 onZone[2] = {-1, -1};
        for (int passes = 1; passes <= 2; ++passes) {
            const QString mode = QStringLiteral("full%1").arg(passes);
            traced(strace, quiet, mode, home, root, &all[passes - 1]);
            traced(strace, zone, mode, home, root, &onZone[passes - 1]);
        }
        if (all[0] < 0 || all[1] < 0 || onZone[0] < 0 || onZone[1] < 0) {
            std::printf("   strace -f -c FAILED: counts %lld %lld, %lld %lld\n", all[0], all[1], onZone[0], onZone[1]);
            return false;
        }
        const double perFile = double(all[1] - all[0]) / double(tree.files);
        const double zonePerFile = double(onZone[1] - onZone[0]) / double(tree.files);
        std::printf("   strace -f -c, all threads, two passes less one: %lld system calls, %.2f a file\n",
                    all[1] - all[0], perFile);
        // The zone's rules are loaded again at most once a second.
        const bool met = (onZone[1] - onZone[0]) * 100 <= tree.files;
        std::printf("   of them naming /etc/localtime (strace -P): %lld, %.4f a file\n"
                    "   (goal: a few a pass, none a file; at most one for 100 files): %s\n",
                    onZone[1] - onZone[0], zonePerFile, met ? "met" : "NOT met");
        return true;
    }

    // Figure 6: a folder of restEntries synced entries, one new name from
    // the service, one ordinary pass in the engine's process and its rest;
    // the line that process printed of what it holds then. With kept (a
    // --rest-only --keep run's scratch folder) the synced state is the one
    // that run made, as its first sync left it, against a new service
    // seeded from the same tree: a first sync of the folder takes minutes.
    bool restFigure(bool keepState, const QString& kept = QString())
    {
#ifdef NDEBUG
        const char* build = "optimised (NDEBUG)";
#else
        const char* build = "with assertions (not a figure's build)";
#endif
        const QString base = kept.isEmpty() ? scratch : kept;
        const QString source = base + QStringLiteral("/source-rest");
        const QString root = base + QStringLiteral("/rest");
        const QString synced = base + QStringLiteral("/rest-data-synced");
        QString home = base + QStringLiteral("/rest-data");
        const qint64 entries = kept.isEmpty() ? restEntries : summarise(source).files;
        std::printf("\n6. what the engine keeps at rest: one folder of %lld synced entries (1 to 64 bytes),\n"
                    "   one new name from the service (%s, 1 KiB), one ordinary pass in the engine's\n"
                    "   own process, then %d s at rest; engine build %s%s\n",
                    entries, qPrintable(restNewName), restSeconds, build,
                    kept.isEmpty() ? "" : ";\n   the synced state a kept run's first sync left, a new service");
        Server cloud;
        QString settings;
        if (kept.isEmpty()) {
            const TreeSummary tree = makeTree(source, {restEntries, 1, 1, 64});
            if (tree.files != restEntries) {
                std::printf("   cannot make the tree in %s\n", qPrintable(source));
                return false;
            }
            if (!cloud.startCloud(source, settings)) {
                std::printf("   the service did not start\n");
                return false;
            }
            SideRun first;
            if (!downRun(cloud, settings, QStringLiteral("first"), root, tree, first, &home))
                return false;
            if (keepState && !copyFolder(home, synced))
                return false;
            if (!keepState)
                QDir(source).removeRecursively();
        } else {
            if (entries == 0 || !QFileInfo(synced).isDir()) {
                std::printf("   no kept state in %s\n", qPrintable(kept));
                return false;
            }
            QFile::remove(root + restNewName);
            QDir(home).removeRecursively();
            if (!copyFolder(synced, home) || !cloud.startCloud(source, settings))
                return false;
            writeDataHome(home, settings);
        }
        const QStringList put = cloud.control(QStringLiteral("PUT %1 1024").arg(restNewName));
        if (put.isEmpty() || !put.last().startsWith(QLatin1String("OK"))) {
            std::printf("   the service did not take the new name (%s)\n", qPrintable(put.join(QLatin1String(", "))));
            return false;
        }
        printConditions("before the pass");
        const ChildRun run = engine(QStringLiteral("%1%2").arg(kept.isEmpty() ? "rest" : "rerest").arg(restSeconds),
                                    home, root);
        QString line;
        for (const QString& l : run.lines)
            if (l.startsWith(QLatin1String("rest: ")))
                line = l;
        if (!run.ok || line.isEmpty()) {
            std::printf("   the pass or its rest FAILED (%s)\n", qPrintable(run.lines.join(QLatin1String(", "))));
            return false;
        }
        std::printf("%s\n", qPrintable(line));
        const qint64 anonKiB = line.section(QStringLiteral("rss_anon_kib="), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
        std::printf("   rss_anon %.1f MiB (goal <= 64 MiB): %s\n", double(anonKiB) / 1024,
                    anonKiB <= 64 * 1024 ? "met" : "NOT met");
        printConditions("after the rest");
        return true;
    }

    // Every file of a folder (a data folder: a few files) into a new one.
    static bool copyFolder(const QString& from, const QString& to)
    {
        DirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString target = to + file.mid(from.size());
            if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target)) {
                std::printf("   cannot copy %s\n", qPrintable(file));
                return false;
            }
        }
        return true;
    }

    // Figure 3 alone on what a kept --big-only run left in kept: a service
    // seeded from the same source tree, its settings in the data folder.
    bool idleAgain(const QString& kept)
    {
        const QString source = kept + QStringLiteral("/source-100k");
        const QString root = kept + QStringLiteral("/big-ours");
        const QString home = kept + QStringLiteral("/data1");
        const TreeSummary tree = summarise(root);
        if (tree.files == 0 || !QFileInfo::exists(home + QStringLiteral("/Velko/Nimbrel/default.cfg"))) {
            std::printf("no kept state in %s\n", qPrintable(kept));
            return false;
        }
        Server cloud;
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        QFile cfg(home + QStringLiteral("/Velko/Nimbrel/default.cfg"));
        if (!cfg.open(QIODevice::WriteOnly) || cfg.write(settings.toUtf8()) != settings.toUtf8().size())
            return false;
        cfg.close();
        return idleFigure(QStringLiteral("reidle"), home, root, tree.files);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (startsAsChild(argc, argv, "--engine", 5, 3)) {
        QCoreApplication app(argc, argv);
        return engineChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come, also into a file
    const bool smoke = takeSmokeFlag(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qInstallMessageHandler(quietMessages);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    Bench bench;
    const bool keep = args.removeAll(QStringLiteral("--keep")) > 0;
    const bool bigOnly = args.removeAll(QStringLiteral("--big-only")) > 0;
    const bool transfersOnly = args.removeAll(QStringLiteral("--transfers-only")) > 0;
    const bool fullOnly = args.removeAll(QStringLiteral("--full-only")) > 0;
    const bool restOnly = args.removeAll(QStringLiteral("--rest-only")) > 0;
    const QString restAgain = takeOption(args, QStringLiteral("--rest-again"));
    const QString roundsGiven = takeOption(args, QStringLiteral("--rounds"));
    if (!roundsGiven.isEmpty())
        bench.roundCount = std::max(3, roundsGiven.toInt());
    const QString sizesGiven = takeOption(args, QStringLiteral("--sizes"));
    if (!sizesGiven.isEmpty())
        bench.sizes = positiveNumbers(sizesGiven);
    if (!restAgain.isEmpty()) {
        bench.self = QCoreApplication::applicationFilePath();
        bench.scratch = QDir(restAgain).absolutePath();
        printConditions("at the start");
        return bench.restFigure(false, QDir(restAgain).absolutePath()) ? 0 : 1;
    }
    if (args.removeAll(QStringLiteral("--idle-only")) > 0) {
        if (args.size() != 1) {
            std::printf("--idle-only needs the scratch folder a --big-only --keep run kept\n");
            return 1;
        }
        bench.self = QCoreApplication::applicationFilePath();
        bench.scratch = QDir(args.first()).absolutePath();
        return bench.idleAgain(QDir(args.first()).absolutePath()) ? 0 : 1;
    }
    if (args.removeAll(QStringLiteral("--small")) > 0) {
        bench.sizes = {1000};
        bench.files100k /= 10;
        bench.fullPassFiles /= 10;
        bench.restEntries /= 10;
    }
    if (smoke) {
        bench.sizes = {100};
        bench.roundCount = 1;
        bench.files100k = 500;
        bench.fullPassFiles = 200;
        bench.fullPassFolders = 10;
        bench.restEntries = 200;
        bench.restSeconds = 1;
    }
    const QString folder = args.value(0, QDir::tempPath());
    QTemporaryDir scratch(folder + QStringLiteral("/nimbrel-wholepass-XXXXXX"));
    if (!scratch.isValid()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
    if (keep) {
        scratch.setAutoRemove(false);
        std::printf("scratch files kept in %s\n", qPrintable(scratch.path()));
    }
    printConditions("at the start");
    bench.self = QCoreApplication::applicationFilePath();
    bench.scratch = scratch.path();

    bool ok = true;
    if (restOnly) {
        ok = bench.restFigure(keep);
        return ok ? 0 : 1;
    }
    if (fullOnly) {
        const QString source = scratch.path() + QStringLiteral("/source-full");
        const TreeSummary tree = makeTree(source, {bench.fullPassFiles, bench.fullPassFolders, 1 * KiB, 4 * KiB});
        ok = bench.fullPass(source, tree, smoke ? 1 : std::max(3, bench.roundCount));
        printConditions("at the end");
        return ok ? 0 : 1;
    }
    if (!bigOnly) {
        for (const int files : std::as_const(bench.sizes)) {
            const QString source = scratch.path() + QStringLiteral("/source-%1").arg(files);
            const TreeSummary tree = makeTree(source, {files, 100, 1 * KiB, 64 * KiB});
            ok = bench.down(source, tree) && ok;
            ok = bench.up(source, tree) && ok;
            QDir(source).removeRecursively();
            printConditions(qPrintable(QStringLiteral("after %1 files").arg(files)));
        }
        bench.perFileSummary();
    }
    if (!transfersOnly) {
        const QString big = scratch.path() + QStringLiteral("/source-100k");
        const TreeSummary bigTree = makeTree(big, {bench.files100k, std::min(1000, bench.files100k / 10), 1 * KiB, 4 * KiB});
        ok = bench.memoryAndIdle(big, bigTree) && ok;
    }
    if (!transfersOnly && !bigOnly) {
        const QString source = scratch.path() + QStringLiteral("/source-full");
        const TreeSummary tree = makeTree(source, {bench.fullPassFiles, bench.fullPassFolders, 1 * KiB, 4 * KiB});
        ok = bench.fullPass(source, tree, smoke ? 1 : 3) && ok;
        ok = bench.restFigure(keep) && ok;
    }
    printConditions("at the end");
    return ok ? 0 : 1;
}
