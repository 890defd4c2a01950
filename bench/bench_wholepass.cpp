// Whole passes of the sync engine, each against references measured in the
// same run. The engine always runs in a child process of its own (this
// program in its engine mode), the stand-in service in another
// (nimbrel-cloud), so each side's CPU time and memory are its own.
//  1. First sync down of 10,000 files (1 to 64 KiB, 100 folders) from the
//     stand-in service over TLS on loopback, against `rclone copy` of the
//     same tree from `rclone serve http` over TLS, twice: held to one stream
//     (`--transfers 1 --checkers 1`, as the engine fetches one file at a
//     time; goal: <= 1.0x its wall time) and at rclone's defaults (4
//     transfers, 8 checkers; for reference).
//  2. The same files going up to an empty drive, against a floor that POSTs
//     the same files to a second empty stand-in service over one kept TLS
//     connection, headers as an upload sends them and nothing else (goal:
//     <= 1.5x), and, for reference, rclone copy to `rclone serve webdav`
//     held to one stream, whose WebDAV backend paces its calls (at least
//     10 ms apart).
//  3. An idle pass (nothing changed, an empty history) over 100,000 synced
//     files, against two floors: the walks and look-ups such a pass makes,
//     done bare (four DirIterator walks, two indexed look-ups per file; goal:
//     <= 1.5x), and the least any pass needs (one readdir + fstatat walk,
//     one indexed look-up per file; goal: <= 3x); no file may be read for
//     hashing.
//  4. Peak memory of the engine process during the first sync of 100,000
//     files of 1 to 4 KiB (goal: <= 300 MB). Its result is the synced state
//     the idle pass starts from.
// Usage: bench_wholepass [--small] [--big-only] [--keep] [scratch folder]
//        bench_wholepass --idle-only <scratch folder kept by --big-only --keep>
//   --small divides every file count by ten (a quick look, or a profile);
//   --big-only runs figures 4 and 3 alone;
//   --transfers-only runs figures 1 and 2 alone;
//   --no-rclone leaves out the rclone references (our figures and floors);
//   --keep leaves the scratch files (trees, data folders) in place;
//   --idle-only runs figure 3 alone again on the synced state a kept run
//     left: a new service seeded from the same tree hands out the same ids.

#include "bench/BenchCloud.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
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
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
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

// Files and bytes of the account's drive as its listings give them.
bool serverSummary(SyncProtocol& protocol, const QString& folderId, TreeSummary& summary)
{
    for (int page = 1;; ++page) {
        QVariantMap listing;
        if (!protocol.metaDataQueryFolder(folderId, QString::number(page), QStringLiteral("1000"), listing, false))
            return false;
        const QVariantList contents = listing.value(QStringLiteral("contents")).toList();
        for (const QVariant& v : contents) {
            const QVariantMap entry = v.toMap();
            if (entry.value(QStringLiteral("isDir")).toBool()) {
                if (!serverSummary(protocol, entry.value(QStringLiteral("id")).toString(), summary))
                    return false;
            } else {
                ++summary.files;
                summary.bytes += entry.value(QStringLiteral("bytes")).toLongLong();
            }
        }
        if (contents.size() < 1000)
            return true;
    }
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

// The least an idle pass needs: one readdir + fstatat walk of the tree and
// one indexed look-up of each file's row by its path.
qint64 walkFloor(const QString& root, const QString& diskId)
{
    qint64 found = 0;
    std::function<void(int, const QString&)> walk = [&](int dirFd, const QString& relative) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const QString path = relative + QLatin1Char('/') + QFile::decodeName(name);
            if (S_ISDIR(st.st_mode)) {
                const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (sub >= 0)
                    walk(sub, path);
            } else if (S_ISREG(st.st_mode)) {
                SyncItem row;
                if (LocalDatabase::instance()->getItemByPath(diskId, path, false, row))
                    ++found;
            }
        }
        ::closedir(dir);
    };
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0)
        walk(rootFd, QString());
    return found;
}

// The floor of a first sync up: the tree's files POSTed one after another
// over one kept TLS connection, with the headers an upload sends and nothing
// else, each into a folder of its own path as the pass puts it (the folders
// made beforehand, outside the time): one folder of every file would cost
// the service a look-up over ever more names, and the floor would stand
// above the pass. Seconds; *stored counts the files the service took.
double putFloor(SyncManager& manager, const QString& root, qint64* stored)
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
    QHash<QString, QByteArray> folders; // by local folder path
    for (const QString& path : std::as_const(files)) {
        const QString dir = QFileInfo(path).path();
        if (folders.contains(dir))
            continue;
        QByteArray id = manager.rootFolderId.toUtf8();
        if (dir != root) {
            QVariantMap made;
            if (!manager.protocol.fileOpsCreateFolder(manager.rootFolderId, QFileInfo(dir).fileName(), made))
                return -1;
            id = made.value(QStringLiteral("folder")).toMap().value(QStringLiteral("id")).toString().toUtf8();
        }
        folders.insert(dir, id);
    }
    const std::unique_ptr<QNetworkAccessManager> network = FileSyncMgr::newTransferManager();
    const QUrl url(base + QStringLiteral("/file/u/?cd=DAV"));
    return seconds([&] {
        for (const QString& path : files) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QNetworkRequest request = createNetworkRequest(url);
            request.setRawHeader("X-FOLDERID", folders.value(QFileInfo(path).path()));
            request.setRawHeader("X-FILENAME", percentEncode(QFileInfo(path).fileName()));
            request.setRawHeader("X-SYNCMODE", "1");
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
            request.setRawHeader("X-TASKID", QByteArray("", 0));
            request.setRawHeader("X-CONTENT-LENGTH", QByteArray::number(file.size()));
            QNetworkReply* reply = network->post(request, &file);
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            if (reply->rawHeader("X-CODE") == "200")
                ++*stored;
            delete reply;
            // As any lean client does (curl by default): no Nagle delay on
            // the kept connection, once it is open. After every request, as
            // the transfer does: a connection the stack opened anew would
            // otherwise wait for delayed acknowledgements (about 10 ms a file).
            sendWithoutDelay(quint16(url.port(443)));
        }
    });
}

// The engine in this process, signed in to the service named in the data
// folder's "default.cfg". Modes: "first" (a new PC: the first full pass),
// "up" (the same on an empty drive, then the drive's summary), "putfloor"
// (the floor of "up" on an empty drive), "idle"
// (alternating rounds of the idle pass and its floor, on the state "first"
// left), "reidle" (the same against a new service: the PC is registered
// again first).
int engineChild(QString mode, const QString& root)
{
    trustTestCaAlone();
    if (!VelkoSession::instance()->login(loginId, password, true)) {
        std::printf("error=login failed\n");
        return 1;
    }
    LocalDatabase* db = LocalDatabase::instance();
    if (mode == QLatin1String("reidle")) {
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
        mode = QStringLiteral("idle");
    } else if (mode != QLatin1String("idle") && !registerPc(root)) {
        return 1;
    }
    SyncManager manager;
    if (!manager.init()) {
        std::printf("error=init failed, code %d\n", manager.result.code);
        return 1;
    }
    RegularFileReader::setReadFunction(countingRead);
    if (mode == QLatin1String("putfloor")) {
        qint64 stored = 0;
        const double floor = putFloor(manager, root, &stored);
        std::printf("floor=%f\nstored=%lld\n", floor, stored);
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
    const double wall = seconds([&] { ok = enginePass(manager, true); });
    std::printf("pass=%f\nreads=%lld\ncode=%d\n", wall, qint64(fileReads), manager.result.code);
    // Going up, the pass may end with code 3 once everything is there: more
    // own changes than it replays at its end (the next pass then runs the
    // full server pass). What reached the drive decides.
    if (!ok && mode != QLatin1String("up"))
        return 1;
    if (mode == QLatin1String("up")) {
        TreeSummary drive;
        if (!serverSummary(manager.protocol, manager.rootFolderId, drive)) {
            std::printf("error=drive listing failed\n");
            return 1;
        }
        std::printf("driveFiles=%lld\ndriveBytes=%lld\n", drive.files, drive.bytes);
    }
    return 0;
}

// ---- The figures ----

struct Bench {
    QString self;
    QString scratch;
    QString rcloneConfig;
    int files10k = 10000;
    bool rcloneRefs = true; // --no-rclone: our figures and the floors only
    int files100k = 100000;
    int runs = 0;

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
    // rclone copy held to one stream, or at its own defaults.
    ChildRun rclone(const QStringList& args, bool oneStream = true)
    {
        QStringList words{QStringLiteral("copy")};
        if (oneStream)
            words << QStringLiteral("--transfers") << QStringLiteral("1") << QStringLiteral("--checkers")
                  << QStringLiteral("1");
        words << QStringLiteral("--ca-cert") << testCertificateDir() + QStringLiteral("/ca.pem")
              << QStringLiteral("--config") << rcloneConfig << QStringLiteral("-q");
        return runChild(QStringLiteral("rclone"), words + args,
                        QStringLiteral("%1/rclone%2.out").arg(scratch).arg(++runs));
    }

    static void printRun(const char* who, const ChildRun& run, double serverCpu, const char* server)
    {
        std::printf("   %-8s wall %7.2f s, its CPU %7.2f s, %s CPU %7.2f s\n", who, run.wall, run.cpu, server,
                    serverCpu);
    }
    static bool goal(double ratio, double limit, const char* against = "")
    {
        std::printf("   ratio%s %.2fx (goal <= %.1fx): %s\n", against, ratio, limit, ratio <= limit ? "met" : "NOT met");
        return ratio <= limit;
    }

    // Starts the service (seeded from source, or empty) and runs the engine
    // in mode on root with a new data folder (home); cloudCpu is the
    // service's CPU time during that run.
    bool servicePass(Server& cloud, const QString& source, const QString& mode, const QString& root, QString& home,
                     ChildRun& run, double& cloudCpu)
    {
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        QDir().mkpath(root);
        home = newDataHome(settings);
        const double before = cloud.cpu();
        run = engine(mode, home, root);
        cloudCpu = cloud.cpu() - before;
        return true;
    }
    // The engine in mode on root against a new, empty drive.
    bool emptyDrivePass(const QString& mode, const QString& root, ChildRun& run, double& cloudCpu)
    {
        Server cloud;
        QString home;
        return servicePass(cloud, QString(), mode, root, home, run, cloudCpu);
    }
    // The first sync down of source into root, which must then hold tree.
    bool firstSyncDown(Server& cloud, const QString& source, const QString& root, const TreeSummary& tree,
                       QString& home, ChildRun& run, double& cloudCpu)
    {
        if (!servicePass(cloud, source, QStringLiteral("first"), root, home, run, cloudCpu))
            return false;
        if (run.ok && summarise(root) == tree)
            return true;
        std::printf("   our pass FAILED (%s; got %s)\n", qPrintable(run.lines.join(QLatin1String(", "))),
                    qPrintable(describe(summarise(root))));
        return false;
    }

    bool down(const QString& source, const TreeSummary& tree)
    {
        std::printf("1. first sync down of %s (100 folders) over TLS loopback\n", qPrintable(describe(tree)));
        Server cloud;
        QString home;
        ChildRun run;
        double cloudCpu = 0;
        if (!firstSyncDown(cloud, source, scratch + QStringLiteral("/down-ours"), tree, home, run, cloudCpu))
            return false;
        cloud.stop();
        if (!rcloneRefs) {
            printRun("Nimbrel", run, cloudCpu, "service");
            std::printf("            (the pass alone %.2f s; rclone left out)\n",
                        said(run.lines, QStringLiteral("pass")).toDouble());
            return true;
        }

        Server http;
        quint16 port = 0;
        if (!http.startRclone(QStringLiteral("http"), source, rcloneConfig, port)) {
            std::printf("   rclone serve http did not start\n");
            return false;
        }
        ChildRun refs[2];
        double httpCpu[2] = {0, 0};
        for (int r = 0; r < 2; ++r) {
            const QString theirs = scratch + (r == 0 ? QStringLiteral("/down-rclone") : QStringLiteral("/down-rclone-defaults"));
            const double httpBefore = http.cpu();
            refs[r] = rclone({QStringLiteral(":http:"), theirs, QStringLiteral("--http-url"),
                              QStringLiteral("https://127.0.0.1:%1/").arg(port)},
                             r == 0);
            httpCpu[r] = http.cpu() - httpBefore;
            if (!refs[r].ok || !(summarise(theirs) == tree)) {
                std::printf("   rclone copy FAILED (got %s)\n", qPrintable(describe(summarise(theirs))));
                return false;
            }
        }
        http.stop();
        printRun("Nimbrel", run, cloudCpu, "service");
        std::printf("            (the pass alone %.2f s)\n", said(run.lines, QStringLiteral("pass")).toDouble());
        std::printf("   rclone held to one stream (--transfers 1 --checkers 1), as the engine fetches:\n");
        printRun("rclone", refs[0], httpCpu[0], "serve http");
        goal(run.wall / refs[0].wall, 1.0, " against one stream");
        std::printf("   rclone at its defaults (4 transfers, 8 checkers), for reference:\n");
        printRun("rclone", refs[1], httpCpu[1], "serve http");
        std::printf("   ratio against its defaults %.2fx\n", run.wall / refs[1].wall);
        return true;
    }

    bool up(const TreeSummary& tree)
    {
        std::printf("\n2. first sync up of the same files to an empty drive over TLS loopback\n");
        // The tree that came down is the one that goes up, from a new PC.
        const QString ours = scratch + QStringLiteral("/down-ours");
        ChildRun run;
        double cloudCpu = 0;
        if (!emptyDrivePass(QStringLiteral("up"), ours, run, cloudCpu))
            return false;
        const TreeSummary drive{said(run.lines, QStringLiteral("driveFiles")).toLongLong(),
                                said(run.lines, QStringLiteral("driveBytes")).toLongLong()};
        if (!run.ok || !(drive == tree)) {
            std::printf("   our pass FAILED (%s)\n", qPrintable(run.lines.join(QLatin1String(", "))));
            return false;
        }

        // The floor, on a second empty drive.
        ChildRun floorRun;
        double floorCloudCpu = 0;
        if (!emptyDrivePass(QStringLiteral("putfloor"), ours, floorRun, floorCloudCpu))
            return false;
        const double floor = said(floorRun.lines, QStringLiteral("floor")).toDouble();
        const qint64 stored = said(floorRun.lines, QStringLiteral("stored")).toLongLong();
        if (!floorRun.ok || stored != tree.files) {
            std::printf("   the upload floor FAILED (%s)\n", qPrintable(floorRun.lines.join(QLatin1String(", "))));
            return false;
        }

        const double pass = said(run.lines, QStringLiteral("pass")).toDouble();
        const auto printOurs = [&] {
            printRun("Nimbrel", run, cloudCpu, "service");
            std::printf("            (the pass alone %.2f s, result code %s)\n", pass,
                        qPrintable(said(run.lines, QStringLiteral("code"))));
            std::printf("   floor: the same %lld files POSTed one after another over one kept TLS connection,\n"
                        "          each into its folder\n",
                        stored);
            std::printf("   floor    %7.2f s (service CPU %.2f s over its whole run)\n", floor, floorCloudCpu);
            goal(pass / floor, 1.5, " of the pass against the floor");
        };
        if (!rcloneRefs) {
            printOurs();
            return true;
        }
        const QString theirs = scratch + QStringLiteral("/up-rclone");
        QDir().mkpath(theirs);
        Server webdav;
        quint16 port = 0;
        if (!webdav.startRclone(QStringLiteral("webdav"), theirs, rcloneConfig, port)) {
            std::printf("   rclone serve webdav did not start\n");
            return false;
        }
        const double davBefore = webdav.cpu();
        const ChildRun ref = rclone({ours, QStringLiteral(":webdav:"), QStringLiteral("--webdav-url"),
                                     QStringLiteral("https://127.0.0.1:%1/").arg(port), QStringLiteral("--include"),
                                     QStringLiteral("*.bin")});
        const double davCpu = webdav.cpu() - davBefore;
        webdav.stop();
        if (!ref.ok || !(summarise(theirs) == tree)) {
            std::printf("   rclone copy FAILED (got %s)\n", qPrintable(describe(summarise(theirs))));
            return false;
        }
        printOurs();
        std::printf("   rclone held to one stream, its WebDAV calls paced at least 10 ms apart, for reference:\n");
        printRun("rclone", ref, davCpu, "serve webdav");
        std::printf("   ratio against rclone %.2fx\n", run.wall / ref.wall);
        return true;
    }

    // Figure 4 first: its synced tree is where the idle pass of figure 3
    // starts.
    bool memoryAndIdle(const QString& source, const TreeSummary& tree)
    {
        std::printf("\n4. peak memory of the engine process, first sync of %s\n", qPrintable(describe(tree)));
        // The service stays up: the idle pass signs in to it.
        Server cloud;
        const QString ours = scratch + QStringLiteral("/big-ours");
        QString home;
        ChildRun run;
        double cloudCpu = 0;
        if (!firstSyncDown(cloud, source, ours, tree, home, run, cloudCpu))
            return false;
        printRun("Nimbrel", run, cloudCpu, "service");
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
    if (argc == 5 && std::strcmp(argv[1], "--engine") == 0) {
        qputenv("XDG_DATA_HOME", argv[3]);
        qInstallMessageHandler(quietMessages);
        QCoreApplication app(argc, argv);
        return engineChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come, also into a file
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qInstallMessageHandler(quietMessages);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    Bench bench;
    const bool keep = args.removeAll(QStringLiteral("--keep")) > 0;
    const bool bigOnly = args.removeAll(QStringLiteral("--big-only")) > 0;
    const bool transfersOnly = args.removeAll(QStringLiteral("--transfers-only")) > 0;
    bench.rcloneRefs = args.removeAll(QStringLiteral("--no-rclone")) == 0;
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
        bench.files10k /= 10;
        bench.files100k /= 10;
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
    bench.rcloneConfig = scratch.path() + QStringLiteral("/rclone.conf");
    QFile(bench.rcloneConfig).open(QIODevice::WriteOnly);

    bool ok = true;
    if (!bigOnly) {
        const QString small = scratch.path() + QStringLiteral("/source-10k");
        const TreeSummary smallTree = makeTree(small, {bench.files10k, 100, 1 * KiB, 64 * KiB});
        // Each figure stands alone; the upload starts from what came down.
        ok = bench.down(small, smallTree);
        ok = ok && bench.up(smallTree);
        QDir(small).removeRecursively();
    }
    if (!transfersOnly) {
        const QString big = scratch.path() + QStringLiteral("/source-100k");
        const TreeSummary bigTree = makeTree(big, {bench.files100k, 1000, 1 * KiB, 4 * KiB});
        ok = bench.memoryAndIdle(big, bigTree) && ok;
    }
    printConditions("at the end");
    return ok ? 0 : 1;
}
