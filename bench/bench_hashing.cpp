// File hashing speed:
//  1. sha1OfFile on a warm 1 GiB file against sha1sum on the same file
//     (goal: at most 0.7 of sha1sum's time on a CPU with SHA extensions);
//  2. FileHasher with yieldEvery 5 against the throughput its yields allow,
//     taken from the measured mean cost of one yield (goal: within 10%).
// Usage: bench_hashing [--smoke] [folder for the scratch file, default the temp folder]
//   --smoke: a 16 MiB file, one round, 8 MiB through the hasher.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "data/FileHasher.h"
#include "data/FileHashing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>

namespace {

constexpr qint64 MiB = 1024 * 1024;
qint64 fileSize = 1024 * MiB;
int rounds = 3;

struct ScratchFile {
    QString path;
    ~ScratchFile() { QFile::remove(path); }
};

bool writeScratch(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(MiB, Qt::Uninitialized);
    quint64 x = 88172645463325252ull;
    for (qint64 done = 0; done < fileSize; done += MiB) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qint64 i = 0; i < MiB / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        if (f.write(block) != block.size())
            return false;
    }
    return f.flush();
}

QString cpuShaExtensions()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("flags") && !line.startsWith("Features"))
            continue;
        const QList<QByteArray> words = line.mid(line.indexOf(':') + 1).simplified().split(' ');
        return words.contains("sha_ni") || words.contains("sha1") ? QStringLiteral("yes") : QStringLiteral("no");
    }
    return QStringLiteral("unknown");
}

// Seconds for one sha1sum run; its hex digest goes to hex.
double timeSha1sum(const QString& path, QByteArray* hex)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(QStringLiteral("sha1sum"), {path});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return -1;
    const double s = t.nsecsElapsed() / 1e9;
    *hex = p.readAllStandardOutput().left(40);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    if (smoke) {
        fileSize = 16 * MiB;
        rounds = 1;
    }
    QCoreApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    ScratchFile scratch{folder + QStringLiteral("/nimbrel-bench-%1.bin").arg(QCoreApplication::applicationPid())};

    std::printf("CPU SHA extensions: %s\n", qPrintable(cpuShaExtensions()));
    std::printf("writing %lld MiB scratch file %s\n", fileSize / MiB, qPrintable(scratch.path));
    if (!writeScratch(scratch.path)) {
        std::printf("cannot write the scratch file\n");
        return 1;
    }

    // Warm the page cache and check both tools agree.
    QByteArray referenceHex;
    if (timeSha1sum(scratch.path, &referenceHex) < 0) {
        std::printf("sha1sum failed\n");
        return 1;
    }
    QByteArray ours;
    seconds([&] { ours = sha1OfFile(scratch.path); });
    if (ours.toHex() != referenceHex) {
        std::printf("digest mismatch: %s vs %s\n", ours.toHex().constData(), referenceHex.constData());
        return 1;
    }

    std::printf("\n1. sha1OfFile vs sha1sum, warm %lld MiB file, %d rounds side by side\n", fileSize / MiB, rounds);
    double bestOurs = 1e9;
    double bestTool = 1e9;
    for (int r = 1; r <= rounds; ++r) {
        QByteArray hex;
        const double tool = timeSha1sum(scratch.path, &hex);
        const double mine = seconds([&] { ours = sha1OfFile(scratch.path); });
        std::printf("   round %d: sha1OfFile %.3f s (%.0f MiB/s), sha1sum %.3f s (%.0f MiB/s)\n", r, mine,
                    fileSize / MiB / mine, tool, fileSize / MiB / tool);
        bestOurs = std::min(bestOurs, mine);
        bestTool = std::min(bestTool, tool);
    }
    const double ratio = bestOurs / bestTool;
    std::printf("   best: sha1OfFile %.3f s, sha1sum %.3f s; ratio %.2f (goal <= 0.70): %s\n", bestOurs, bestTool, ratio,
                ratio <= 0.70 ? "met" : "NOT met");

    // The same step the hasher takes at every yield.
    const int yieldSamples = smoke ? 100 : 2000;
    const double yieldTotal = seconds([&] {
        QEventLoop events;
        for (int i = 0; i < yieldSamples; ++i) {
            QThread::msleep(1);
            events.processEvents();
        }
    });
    const double yieldCost = yieldTotal / yieldSamples;

    const qint64 span = smoke ? 8 * MiB : 128 * MiB;
    const qint64 chunks = span / 4096;
    const qint64 yields = (chunks + 1) / 5; // after chunks 4, 9, 14, ...
    FileHasher hasher;
    const double unyielded = seconds([&] { hasher.hash(scratch.path, span, qint64(1) << 40); });
    QByteArray yielded;
    const double elapsed = seconds([&] { yielded = hasher.hash(scratch.path, span, 5); });
    const double throughput = span / MiB / elapsed;
    const double bound = span / MiB / (yields * yieldCost);
    const double boundWithHashing = span / MiB / (yields * yieldCost + unyielded);
    std::printf("\n2. FileHasher, yieldEvery 5, first %lld MiB (%lld chunks, %lld yields)\n", span / MiB, chunks, yields);
    std::printf("   mean cost of one yield (1 ms sleep + one event pass, %d samples): %.4f ms\n", yieldSamples,
                yieldCost * 1e3);
    std::printf("   hashing the same bytes without yields: %.3f s\n", unyielded);
    std::printf("   with yields: %.3f s, %.2f MiB/s%s\n", elapsed, throughput, yielded.isEmpty() ? " (NO DIGEST)" : "");
    std::printf("   bound its yields allow: %.2f MiB/s (%.2f MiB/s counting the hashing too)\n", bound,
                boundWithHashing);
    std::printf("   throughput / bound: %.3f (goal >= 0.90): %s\n", throughput / bound,
                throughput / bound >= 0.90 ? "met" : "NOT met");
    return 0;
}
