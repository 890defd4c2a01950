// An edit of a synced file going up through the engine, against a bare
// upload of the same bytes to the same stand-in service. The service
// (nimbrel-cloud) runs in a process of its own, seeded with one file of
// 64 MiB, then of 1 GiB; the engine syncs it down once (not timed). Each
// round the user saves new content of the same size over it and the engine
// runs the pass a directory change starts; the floor POSTs the same bytes
// with libcurl into another account of the same service, as a replacing
// upload, over a new TLS connection, nothing else. The engine and its floor
// run in child processes of their own (this program), alternating, their
// order swapped every round; each prints its wall and CPU time, the engine
// also its reads of the file for hashing. Goal: the engine's pass at most
// 1.3 times the floor (median of the rounds).
// Usage: bench_editupload [--sizes N,N,... (MiB)] [--rounds N] [scratch folder]
//   --sizes the file sizes in MiB (64,1024);
//   --rounds the rounds per size (3 at least);
//   --smoke 1 and 2 MiB, one round.

#include "bench/BenchArgs.h"
#include "bench/BenchCloud.h"
#include "bench/BenchCurl.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "data/LocalDatabase.h"
#include "data/SyncItem.h"
#include "net/FileSyncMgr.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/RegularFileReader.h"
#include "sync/SyncManager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// In a folder: the stand-in seeds files below the root only.
const QString fileName = QStringLiteral("docs/edit.bin");
// The account the floor uploads into, which the stand-in always has: the
// engine's own drive never sees the floor's file.
const QString floorLogin = QStringLiteral("friend");
const QString floorPassword = QStringLiteral("secret");

// Raw reads of a file the engine makes through the platform layer: hashing
// reads that way, the upload does not.
std::atomic<qint64> fileReads{0};
ssize_t countingRead(int fd, void* buf, size_t count)
{
    ++fileReads;
    return ::read(fd, buf, count);
}

// Writes size bytes of content of its own for seed over path, as a save
// does; the SHA-1 of what was written, empty when it could not be.
QByteArray writeContent(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QByteArray();
    constexpr qint64 block = 1024 * 1024;
    QByteArray data(block, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(block, size - done);
        for (qint64 b = 0; b < n; b += 8) {
            const quint64 word = nextRandom(x);
            std::memcpy(data.data() + b, &word, size_t(std::min<qint64>(8, n - b)));
        }
        if (file.write(data.constData(), n) != n)
            return QByteArray();
        sha1.addData(QByteArrayView(data.constData(), n));
        done += n;
    }
    return file.flush() ? sha1.result().toHex() : QByteArray();
}

// ---- The children ----

// "setup": this PC registered and the seeded file synced down.
int setupChild(const QString& root, qint64 size)
{
    if (!registerPc(root))
        return 1;
    SyncManager manager;
    if (!manager.init() || !manager.sync(true, false, false)) {
        std::printf("error=first pass failed, code %d\n", manager.result.code);
        return 1;
    }
    if (QFileInfo(root + QLatin1Char('/') + fileName).size() != size) {
        std::printf("error=the file did not come down\n");
        return 1;
    }
    return 0;
}

// "edit": the user's save over the synced file (not timed), then the pass a
// directory change starts; the service must hold the save after it.
int editChild(const QString& root, qint64 size, quint64 seed)
{
    SyncManager manager;
    if (!manager.init()) {
        std::printf("error=init failed, code %d\n", manager.result.code);
        return 1;
    }
    const QByteArray hash = writeContent(root + QLatin1Char('/') + fileName, size, seed);
    if (hash.isEmpty()) {
        std::printf("error=the save failed\n");
        return 1;
    }
    RegularFileReader::setReadFunction(countingRead);
    bool ok = false;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const double wall = seconds([&] { ok = manager.sync(false, true, false); });
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    SyncItem row;
    QVariantMap meta;
    const bool stored = ok
        && LocalDatabase::instance()->getItemByPath(manager.diskId, QLatin1Char('/') + fileName, false, row)
        && manager.protocol.metaDataQueryFile(row.id, meta, false)
        && SyncItem(meta).hash.compare(QString::fromLatin1(hash), Qt::CaseInsensitive) == 0
        && row.status == StatusSynced;
    std::printf("pass=%f\ncpu=%f\nreads=%lld\ncode=%d\n", wall, cpu, qint64(fileReads), manager.result.code);
    if (!stored) {
        std::printf("error=the service does not hold the save\n");
        return 1;
    }
    return 0;
}

// "floor": the same bytes as the round's save, written beside (not timed),
// then POSTed with libcurl as one replacing upload into the other account.
int floorChild(const QString& path, qint64 size, quint64 seed)
{
    const QByteArray hash = writeContent(path, size, seed);
    SyncProtocol protocol;
    QVariantMap account;
    QVariantMap answer;
    if (hash.isEmpty() || !protocol.accountInfo(account) || !protocol.uploadPathQuery(answer)) {
        std::printf("error=floor set-up failed\n");
        return 1;
    }
    QString base = FileSyncMgr::serverUploadBase(answer.value(QStringLiteral("uploadpath")).toString());
    if (base.isEmpty())
        base = FileSyncMgr().uploadBase;
    const QByteArray folder = account.value(QStringLiteral("rootId")).toString().toUtf8();
    bool ok = false;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const double wall = seconds([&] {
        CurlSession curl(caFile());
        ok = curl.postFile(base.toUtf8() + "/file/u/?cd=DAV&fix=1",
                           {cookieHeader(base), "X-FOLDERID: " + folder, "X-FILENAME: floor.bin", "X-SYNCMODE: 1",
                            "X-TASKID;", "X-UPLOADMODE: OVERWRITE"},
                           QFile::encodeName(path).constData());
    });
    std::printf("pass=%f\ncpu=%f\n", wall, cpuSeconds(RUSAGE_SELF) - cpuBefore);
    return ok ? 0 : 1;
}

int child(const QString& mode, const QString& root, qint64 size, quint64 seed)
{
    trustTestCaAlone();
    const bool floor = mode == QLatin1String("floor");
    if (!VelkoSession::instance()->login(floor ? floorLogin : loginId, floor ? floorPassword : password, true)) {
        std::printf("error=login failed\n");
        return 1;
    }
    if (mode == QLatin1String("setup"))
        return setupChild(root, size);
    if (mode == QLatin1String("edit"))
        return editChild(root, size, seed);
    if (floor)
        return floorChild(root, size, seed);
    return 1;
}

// ---- The figure ----

struct Side {
    double wall = 0;
    double cpu = 0;
    double serviceCpu = 0;
    qint64 reads = 0;
};

struct Bench {
    QString self;
    QString scratch;
    int roundCount = 3;
    int runs = 0;

    ChildRun run(const QString& mode, const QString& home, const QString& path, qint64 size, quint64 seed)
    {
        return runChild(self,
                        {QStringLiteral("--child"), mode, home, path, QString::number(size), QString::number(seed)},
                        QStringLiteral("%1/child%2.out").arg(scratch).arg(++runs));
    }

    bool side(Server& cloud, const QString& mode, const QString& home, const QString& path, qint64 size,
              quint64 seed, Side& out)
    {
        const double before = cloud.cpu();
        const ChildRun child = run(mode, home, path, size, seed);
        out.serviceCpu = cloud.cpu() - before;
        out.wall = said(child.lines, QStringLiteral("pass")).toDouble();
        out.cpu = said(child.lines, QStringLiteral("cpu")).toDouble();
        out.reads = said(child.lines, QStringLiteral("reads")).toLongLong();
        // What the service held of the versions before this one goes.
        cloud.control(QStringLiteral("TRIM"));
        if (child.ok && out.wall > 0)
            return true;
        std::printf("   %s FAILED (%s)\n", qPrintable(mode), qPrintable(child.lines.join(QLatin1String(", "))));
        return false;
    }

    bool figure(qint64 mib)
    {
        const qint64 size = mib * 1024 * 1024;
        std::printf("\nan edit of a synced file of %lld MiB sent up, %d rounds\n", mib, roundCount);
        const QString source = QStringLiteral("%1/source-%2").arg(scratch).arg(mib);
        const QString root = QStringLiteral("%1/root-%2").arg(scratch).arg(mib);
        const QString home = QStringLiteral("%1/data-%2").arg(scratch).arg(mib);
        const QString floorFile = QStringLiteral("%1/floor-%2.bin").arg(scratch).arg(mib);
        QDir().mkpath(source + QStringLiteral("/docs"));
        QDir().mkpath(root);
        if (writeContent(source + QLatin1Char('/') + fileName, size, 0).isEmpty()) {
            std::printf("   cannot write the seed file\n");
            return false;
        }
        Server cloud;
        QString settings;
        const bool started = cloud.startCloud(source, settings);
        QFile::remove(source + QLatin1Char('/') + fileName);
        if (!started) {
            std::printf("   the service did not start\n");
            return false;
        }
        writeDataHome(home, settings);
        const ChildRun setup = run(QStringLiteral("setup"), home, root, size, 0);
        if (!setup.ok) {
            std::printf("   set-up FAILED (%s)\n", qPrintable(setup.lines.join(QLatin1String(", "))));
            return false;
        }
        cloud.control(QStringLiteral("TRIM"));
        std::vector<double> ours, floors, ratios;
        for (int r = 0; r < roundCount; ++r) {
            Side engine, floor;
            const quint64 seed = quint64(r) + 1;
            const bool ran = bothSidesInTurn(r, [&](bool engineTurn) {
                return engineTurn ? side(cloud, QStringLiteral("edit"), home, root, size, seed, engine)
                                  : side(cloud, QStringLiteral("floor"), home, floorFile, size, seed, floor);
            });
            if (!ran)
                return false;
            std::printf("   round %d: Nimbrel %7.2f s (CPU %6.2f s, service %6.2f s, %lld reads for hashing)  "
                        "floor %7.2f s (CPU %6.2f s, service %6.2f s)  ratio %.2fx\n",
                        r + 1, engine.wall, engine.cpu, engine.serviceCpu, engine.reads, floor.wall, floor.cpu,
                        floor.serviceCpu, engine.wall / floor.wall);
            ours.push_back(engine.wall);
            floors.push_back(floor.wall);
            ratios.push_back(engine.wall / floor.wall);
        }
        QFile::remove(floorFile);
        QDir(root).removeRecursively();
        const double ratio = medianOf(ours) / medianOf(floors);
        std::printf("   median: Nimbrel %7.2f s  floor %7.2f s  ratio %.2fx (median of the rounds' ratios %.2fx)\n",
                    medianOf(ours), medianOf(floors), ratio, medianOf(ratios));
        std::printf("   ratio %.2fx (goal <= 1.3x): %s\n", ratio, ratio <= 1.3 ? "MET" : "MISSED");
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (startsAsChild(argc, argv, "--child", 7, 3)) {
        QCoreApplication app(argc, argv);
        return child(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]),
                     QByteArray(argv[5]).toLongLong(), QByteArray(argv[6]).toULongLong());
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come, also into a file
    const bool smoke = takeSmokeFlag(argc, argv);
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qInstallMessageHandler(quietMessages);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    Bench bench;
    QList<qint64> sizes{64, 1024};
    const QString roundsGiven = takeOption(args, QStringLiteral("--rounds"));
    if (!roundsGiven.isEmpty())
        bench.roundCount = std::max(3, roundsGiven.toInt());
    const QString sizesGiven = takeOption(args, QStringLiteral("--sizes"));
    if (!sizesGiven.isEmpty())
        sizes = positiveNumbers<qint64>(sizesGiven);
    if (smoke) {
        sizes = {1, 2};
        bench.roundCount = 1;
    }
    const QString folder = args.value(0, QDir::tempPath());
    QTemporaryDir scratch(folder + QStringLiteral("/nimbrel-editupload-XXXXXX"));
    if (!scratch.isValid()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
    std::printf("the engine and the floor in child processes of their own, the stand-in service in another,\n"
                "TLS on loopback; files in %s\n",
                qPrintable(scratch.path()));
    std::printf("floor: libcurl, one POST of the same bytes as a replacing upload into another account of the\n"
                "       same service, over a new TLS connection, nothing else\n");
    printConditions("at the start");
    bench.self = QCoreApplication::applicationFilePath();
    bench.scratch = scratch.path();
    bool ok = true;
    for (const qint64 mib : std::as_const(sizes)) {
        ok = bench.figure(mib) && ok;
        printConditions(qPrintable(QStringLiteral("after %1 MiB").arg(mib)));
    }
    return ok ? 0 : 1;
}
