// Delta engine speed against rdiff (librsync) with the same 1024-byte blocks,
// on two data sets of a 1 GiB basis and an edited copy, warm cache (each
// step starts with nothing waiting to be written out), fixed seeds: 2000
// scattered rewrites of 512 to 10,239 bytes (about 1% of the
// file, nothing moves), and 2000 shifted edits, insertions and deletions of
// 64 to 2048 bytes, after which every later byte sits at another offset.
// For each set it times signature, delta and patch of the file forms and
// their sum (goal: our sum at most rdiff's), wall and CPU time, every figure
// a direct run of the engine; counts the engine's free-space queries
// through the volume seam; and checks the patch step against rdiff's plus
// one SHA-1 of the rebuilt file, timed on its own (goal: at most 1.5x
// rdiff's patch plus that SHA-1). The basis is copied before our patch,
// outside the timing.
// Usage: bench_rsync [--smoke] [folder for the scratch files, default the temp folder]
//   --smoke: an 8 MiB basis and 20 edits of each kind.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "data/FileHashing.h"
#include "net/RSync.h"
#include "platform/VolumeInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <algorithm>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 GiB = 1024 * MiB;
qint64 basisSize = GiB;
// basis, edited copy, one rebuilt file and our basis copy at the peak, plus
// the margin every free-space check of the engine asks for.
qint64 needed = 4 * GiB + GiB / 2;
int rewrites = 2000;
constexpr int rewriteMin = 512;
constexpr int rewriteMax = 10240;
int shifts = 2000;
constexpr int shiftMin = 64;
constexpr int shiftMax = 2048;

// Counts every free-space query the engine makes.
class CountingVolumeInfo : public VolumeInfo {
public:
    explicit CountingVolumeInfo(VolumeInfo* system) : inner(system) {}
    bool freeBytes(const QString& path, qint64* bytes) override
    {
        ++calls;
        return inner->freeBytes(path, bytes);
    }
    bool isFixed(const QString& path) override { return inner->isFixed(path); }
    qint64 calls = 0;

private:
    VolumeInfo* inner;
};

struct Scratch {
    QString folder;
    ~Scratch() { QDir(folder).removeRecursively(); }
};

bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (qint64 at = 0; at < data.size(); at += 64 * MiB) {
        const qint64 n = std::min<qint64>(64 * MiB, data.size() - at);
        if (f.write(data.constData() + at, n) != n)
            return false;
    }
    return f.flush();
}

// Reads a file through once so every timed step starts with it cached.
void warm(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    QByteArray buffer(8 * MiB, Qt::Uninitialized);
    while (f.read(buffer.data(), buffer.size()) > 0) {
    }
}

bool rdiff(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("rdiff"), args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Step {
    const char* name;
    double ours = 0;
    double oursCpu = 0;
    qint64 checkCalls = 0;
    double tool = 0;
    double toolCpu = 0;
};

// Wall and CPU seconds of one run of f; who is RUSAGE_SELF for our engine,
// RUSAGE_CHILDREN for rdiff.
template <typename F>
double timed(int who, double* cpu, F f)
{
    const double before = cpuSeconds(who);
    const double wall = seconds(f);
    *cpu = cpuSeconds(who) - before;
    return wall;
}

// The basis of both data sets: the same pseudo-random gigabyte.
QByteArray basisBytes()
{
    std::mt19937_64 gen(20240611);
    QByteArray data(basisSize, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint64*>(data.data());
    for (qint64 i = 0; i < basisSize / 8; ++i)
        words[i] = gen();
    return data;
}

// Rewrites in place: the edited copy keeps the basis's length and offsets.
QByteArray scatteredRewrites(QByteArray data, qint64* changed)
{
    std::mt19937_64 gen(20240612);
    std::uniform_int_distribution<qint64> where(0, basisSize - rewriteMax);
    std::uniform_int_distribution<int> howLong(rewriteMin, rewriteMax - 1);
    for (int r = 0; r < rewrites; ++r) {
        const qint64 at = where(gen);
        const int n = howLong(gen);
        for (int i = 0; i < n; ++i)
            data[at + i] = char(gen());
        *changed += n;
    }
    return data;
}

// Insertions and deletions at random places, in file order: everything
// after the first edit moves.
QByteArray shiftedEdits(const QByteArray& basis, qint64* changed)
{
    std::mt19937_64 gen(20240613);
    std::uniform_int_distribution<qint64> where(0, basisSize - shiftMax);
    std::uniform_int_distribution<int> howLong(shiftMin, shiftMax);
    std::vector<qint64> places(shifts);
    for (qint64& p : places)
        p = where(gen);
    std::sort(places.begin(), places.end());
    QByteArray out;
    out.reserve(basisSize + shifts * qint64(shiftMax));
    qint64 from = 0;
    for (int e = 0; e < shifts; ++e) {
        const qint64 at = std::max(places[e], from);
        out.append(basis.constData() + from, at - from);
        const int n = howLong(gen);
        if (e % 2 == 0) { // insertion
            for (int i = 0; i < n; ++i)
                out.append(char(gen()));
            from = at;
        } else { // deletion
            from = std::min(at + n, basisSize);
        }
        *changed += n;
    }
    out.append(basis.constData() + from, basisSize - from);
    return out;
}

// One data set: rdiff and our engine on the basis and the newer file in
// folder; prints the table and returns whether both goals were met, or -1
// when a run failed.
int runSet(const char* title, const QString& dir, CountingVolumeInfo& volume)
{
    const QString work = dir + QStringLiteral("/work");
    const QString basis = dir + QStringLiteral("/basis");
    const QString newer = dir + QStringLiteral("/newer");
    QDir().mkpath(work);
    const QString expected = QString::fromLatin1(sha1OfFile(newer).toHex());
    std::printf("\n== %s ==\n", title);
    printConditions("at the start");

    Step steps[3] = {{"signature"}, {"delta"}, {"patch"}};

    // rdiff
    const QString rdSig = work + QStringLiteral("/rdiff.sig");
    const QString rdDelta = work + QStringLiteral("/rdiff.delta");
    const QString rdOut = work + QStringLiteral("/rdiff.out");
    warm(basis);
    warm(newer);
    bool ok = true;
    ::sync();
    steps[0].tool = timed(RUSAGE_CHILDREN, &steps[0].toolCpu, [&] { ok &= rdiff({"-b", "1024", "signature", basis, rdSig}); });
    ::sync();
    steps[1].tool = timed(RUSAGE_CHILDREN, &steps[1].toolCpu, [&] { ok &= rdiff({"delta", rdSig, newer, rdDelta}); });
    ::sync();
    steps[2].tool = timed(RUSAGE_CHILDREN, &steps[2].toolCpu, [&] { ok &= rdiff({"patch", basis, rdDelta, rdOut}); });
    if (!ok || QString::fromLatin1(sha1OfFile(rdOut).toHex()) != expected)
        return std::printf("rdiff failed or rebuilt a different file\n"), -1;
    QFile::remove(rdOut);

    // ours
    RSync rsync;
    int result[3] = {0, 0, 0};
    QString name = QStringLiteral("basis");
    QString sigFile = work;
    QString deltaFile = work;
    const QString copy = dir + QStringLiteral("/basis-copy");
    warm(basis);
    warm(newer);
    auto measure = [&](Step& step, auto&& run) {
        ::sync(); // every step starts with nothing of an earlier one waiting to be written
        volume.calls = 0;
        step.ours = timed(RUSAGE_SELF, &step.oursCpu, run);
        step.checkCalls = volume.calls;
    };
    measure(steps[0], [&] { result[0] = rsync.createSignatureFile(basis, name, sigFile); });
    measure(steps[1], [&] { result[1] = rsync.createDeltaFile(newer, sigFile, deltaFile); });
    if (!QFile::copy(basis, copy))
        return std::printf("cannot copy the basis\n"), -1;
    warm(copy);
    measure(steps[2], [&] { result[2] = rsync.applyPatchFile(copy, deltaFile, work, expected); });
    if (result[0] != 1 || result[1] != 1 || result[2] != 1)
        return std::printf("engine failed: %d %d %d\n", result[0], result[1], result[2]), -1;
    // The rebuilt file is where the copy was; one SHA-1 of it, as the patch
    // step's own check reads it.
    double shaCpu = 0;
    const double sha = timed(RUSAGE_SELF, &shaCpu, [&] { sha1OfFile(copy); });
    QFile::remove(copy);
    printConditions("at the end");

    std::printf("%-10s %9s %9s %13s %9s %9s %11s %11s\n", "step", "ours (s)", "cpu (s)", "space queries",
                "rdiff (s)", "cpu (s)", "ours/rdiff", "cpu ratio");
    Step sum{"sum"};
    for (const Step& s : steps) {
        std::printf("%-10s %9.3f %9.3f %13lld %9.3f %9.3f %11.2f %11.2f\n", s.name, s.ours, s.oursCpu, s.checkCalls,
                    s.tool, s.toolCpu, s.ours / s.tool, s.oursCpu / s.toolCpu);
        sum.ours += s.ours;
        sum.oursCpu += s.oursCpu;
        sum.checkCalls += s.checkCalls;
        sum.tool += s.tool;
        sum.toolCpu += s.toolCpu;
    }
    std::printf("%-10s %9.3f %9.3f %13lld %9.3f %9.3f %11.2f %11.2f\n", sum.name, sum.ours, sum.oursCpu,
                sum.checkCalls, sum.tool, sum.toolCpu, sum.ours / sum.tool, sum.oursCpu / sum.toolCpu);
    std::printf("signature size: ours %lld bytes, rdiff %lld bytes\n", QFileInfo(sigFile).size(),
                QFileInfo(rdSig).size());
    std::printf("delta size:     ours %lld bytes, rdiff %lld bytes (ours/rdiff %.2f)\n", QFileInfo(deltaFile).size(),
                QFileInfo(rdDelta).size(), double(QFileInfo(deltaFile).size()) / QFileInfo(rdDelta).size());
    const double patchLimit = 1.5 * steps[2].tool + sha;
    const bool sumMet = sum.ours <= sum.tool;
    const bool patchMet = steps[2].ours <= patchLimit;
    std::printf("one SHA-1 of the rebuilt file: %.3f s (cpu %.3f s)\n", sha, shaCpu);
    std::printf("goal, our sum <= rdiff's: %s (wall %.2f, cpu %.2f)\n", sumMet ? "met" : "NOT met",
                sum.ours / sum.tool, sum.oursCpu / sum.toolCpu);
    std::printf("goal, our patch <= 1.5 x rdiff's + one SHA-1 (%.3f s): %s (%.3f s)\n", patchLimit,
                patchMet ? "met" : "NOT met", steps[2].ours);
    for (const QString& f : QDir(work).entryList(QDir::Files))
        QFile::remove(work + QLatin1Char('/') + f);
    return sumMet && patchMet ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (takeSmokeFlag(argc, argv)) {
        basisSize = 8 * MiB;
        needed = 4 * basisSize + GiB / 2;
        rewrites = 20;
        shifts = 20;
    }
    QCoreApplication app(argc, argv);
    const QString base = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    if (QStandardPaths::findExecutable(QStringLiteral("rdiff")).isEmpty()) {
        std::printf("skipped: rdiff is not installed (Debian package rdiff)\n");
        return 0;
    }
    qint64 free = 0;
    if (!VolumeInfo::instance()->freeBytes(base, &free) || free < needed) {
        std::printf("skipped: %.2f GiB free in %s, about %.1f GiB needed\n", double(free) / GiB, qPrintable(base),
                    double(needed) / GiB);
        return 0;
    }
    Scratch scratch{base + QStringLiteral("/nimbrel-bench-rsync-%1").arg(QCoreApplication::applicationPid())};
    QDir().mkpath(scratch.folder);
    const QString dir = scratch.folder;
    CountingVolumeInfo countingVolume(VolumeInfo::instance());
    VolumeInfo::setInstance(&countingVolume);

    std::printf("writing a %lld MiB basis in %s\n", basisSize / MiB, qPrintable(dir));
    int results[2] = {0, 0};
    {
        const QByteArray basis = basisBytes();
        if (!writeAll(dir + QStringLiteral("/basis"), basis))
            return std::printf("cannot write the basis\n"), 1;
        qint64 changed = 0;
        if (!writeAll(dir + QStringLiteral("/newer"), scatteredRewrites(basis, &changed)))
            return std::printf("cannot write the edited copy\n"), 1;
        std::printf("set 1: %d scattered rewrites, %lld bytes (%.2f%% of the basis)\n", rewrites, changed,
                    100.0 * changed / basisSize);
    }
    results[0] = runSet("set 1: scattered rewrites", dir, countingVolume);
    {
        QFile f(dir + QStringLiteral("/basis"));
        const QByteArray basis = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        qint64 changed = 0;
        if (basis.size() != basisSize || !writeAll(dir + QStringLiteral("/newer"), shiftedEdits(basis, &changed)))
            return std::printf("cannot write the shifted copy\n"), 1;
        std::printf("\nset 2: %d shifted edits (insertions and deletions of %d to %d bytes), %lld bytes\n", shifts,
                    shiftMin, shiftMax, changed);
    }
    results[1] = runSet("set 2: shifted edits", dir, countingVolume);
    VolumeInfo::setInstance(nullptr);
    if (results[0] < 0 || results[1] < 0)
        return 1;
    std::printf("\nboth goals on both sets: %s\n", results[0] == 1 && results[1] == 1 ? "met" : "NOT met");
    return 0;
}
