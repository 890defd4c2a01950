// Delta engine speed against rdiff (librsync) with the same 1024-byte blocks:
// a 1 GiB basis and a copy with about 1% rewritten in scattered places,
// warm cache, fixed seed. Times signature, delta and patch of the file forms
// and their sum (goal: our sum at most rdiff's), the delta sizes, and the time
// our per-block free-space checks take, measured through the volume seam.
// The basis is copied before our patch, outside the timing.
// Usage: bench_rsync [folder for the scratch files, default the temp folder]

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
#include <random>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 GiB = 1024 * MiB;
constexpr qint64 basisSize = GiB;
// basis, edited copy, one rebuilt file and our basis copy at the peak, plus
// the margin every free-space check of the engine asks for.
constexpr qint64 needed = 4 * GiB + GiB / 2;
constexpr int rewrites = 2000;
constexpr int rewriteMin = 512;
constexpr int rewriteMax = 10240;

// Counts and times every free-space query the engine makes.
class TimedVolumeInfo : public VolumeInfo {
public:
    explicit TimedVolumeInfo(VolumeInfo* system) : inner(system) {}
    bool freeBytes(const QString& path, qint64* bytes) override
    {
        QElapsedTimer t;
        t.start();
        const bool ok = inner->freeBytes(path, bytes);
        nanos += t.nsecsElapsed();
        ++calls;
        return ok;
    }
    bool isFixed(const QString& path) override { return inner->isFixed(path); }
    void reset()
    {
        nanos = 0;
        calls = 0;
    }
    qint64 nanos = 0;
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
    double checks = 0;
    qint64 checkCalls = 0;
    double tool = 0;
};

} // namespace

int main(int argc, char** argv)
{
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
    QDir().mkpath(scratch.folder + QStringLiteral("/work"));
    const QString dir = scratch.folder;
    const QString work = dir + QStringLiteral("/work");
    const QString basis = dir + QStringLiteral("/basis");
    const QString newer = dir + QStringLiteral("/newer");

    std::printf("writing a %lld MiB basis and a copy with %d scattered rewrites in %s\n", basisSize / MiB, rewrites,
                qPrintable(dir));
    QString expected;
    qint64 rewritten = 0;
    {
        std::mt19937_64 gen(20240611);
        QByteArray data(basisSize, Qt::Uninitialized);
        auto* words = reinterpret_cast<quint64*>(data.data());
        for (qint64 i = 0; i < basisSize / 8; ++i)
            words[i] = gen();
        if (!writeAll(basis, data))
            return std::printf("cannot write the basis\n"), 1;
        std::uniform_int_distribution<qint64> where(0, basisSize - rewriteMax);
        std::uniform_int_distribution<int> howLong(rewriteMin, rewriteMax - 1);
        for (int r = 0; r < rewrites; ++r) {
            const qint64 at = where(gen);
            const int n = howLong(gen);
            for (int i = 0; i < n; ++i)
                data[at + i] = char(gen());
            rewritten += n;
        }
        if (!writeAll(newer, data))
            return std::printf("cannot write the edited copy\n"), 1;
    }
    expected = QString::fromLatin1(sha1OfFile(newer).toHex());
    std::printf("rewritten: %lld bytes (%.2f%% of the basis)\n\n", rewritten, 100.0 * rewritten / basisSize);

    Step steps[3] = {{"signature"}, {"delta"}, {"patch"}};

    // rdiff
    const QString rdSig = work + QStringLiteral("/rdiff.sig");
    const QString rdDelta = work + QStringLiteral("/rdiff.delta");
    const QString rdOut = work + QStringLiteral("/rdiff.out");
    warm(basis);
    warm(newer);
    bool ok = true;
    steps[0].tool = seconds([&] { ok &= rdiff({"-b", "1024", "signature", basis, rdSig}); });
    steps[1].tool = seconds([&] { ok &= rdiff({"delta", rdSig, newer, rdDelta}); });
    steps[2].tool = seconds([&] { ok &= rdiff({"patch", basis, rdDelta, rdOut}); });
    if (!ok || QString::fromLatin1(sha1OfFile(rdOut).toHex()) != expected)
        return std::printf("rdiff failed or rebuilt a different file\n"), 1;
    QFile::remove(rdOut);

    // ours
    TimedVolumeInfo timed(VolumeInfo::instance());
    VolumeInfo::setInstance(&timed);
    RSync rsync;
    int result[3] = {0, 0, 0};
    QString name = QStringLiteral("basis");
    QString sigFile = work;
    QString deltaFile = work;
    const QString copy = dir + QStringLiteral("/basis-copy");
    warm(basis);
    warm(newer);
    auto measure = [&](Step& step, auto&& run) {
        timed.reset();
        step.ours = seconds(run);
        step.checks = timed.nanos / 1e9;
        step.checkCalls = timed.calls;
    };
    measure(steps[0], [&] { result[0] = rsync.createSignatureFile(basis, name, sigFile); });
    measure(steps[1], [&] { result[1] = rsync.createDeltaFile(newer, sigFile, deltaFile); });
    if (!QFile::copy(basis, copy))
        return std::printf("cannot copy the basis\n"), 1;
    warm(copy);
    measure(steps[2], [&] { result[2] = rsync.applyPatchFile(copy, deltaFile, work, expected); });
    VolumeInfo::setInstance(nullptr);
    if (result[0] != 1 || result[1] != 1 || result[2] != 1)
        return std::printf("engine failed: %d %d %d\n", result[0], result[1], result[2]), 1;

    std::printf("%-10s %10s %22s %10s %11s\n", "step", "ours (s)", "free-space checks (s)", "rdiff (s)",
                "ours/rdiff");
    Step sum{"sum"};
    for (const Step& s : steps) {
        std::printf("%-10s %10.3f %12.3f (%7lld) %10.3f %11.2f\n", s.name, s.ours, s.checks, s.checkCalls, s.tool,
                    s.ours / s.tool);
        sum.ours += s.ours;
        sum.checks += s.checks;
        sum.checkCalls += s.checkCalls;
        sum.tool += s.tool;
    }
    std::printf("%-10s %10.3f %12.3f (%7lld) %10.3f %11.2f\n", sum.name, sum.ours, sum.checks, sum.checkCalls, sum.tool,
                sum.ours / sum.tool);
    std::printf("\nour sum without the free-space checks: %.3f s (%.2f of rdiff's)\n", sum.ours - sum.checks,
                (sum.ours - sum.checks) / sum.tool);
    std::printf("signature size: ours %lld bytes, rdiff %lld bytes\n", QFileInfo(sigFile).size(),
                QFileInfo(rdSig).size());
    std::printf("delta size:     ours %lld bytes, rdiff %lld bytes (ours/rdiff %.2f)\n", QFileInfo(deltaFile).size(),
                QFileInfo(rdDelta).size(), double(QFileInfo(deltaFile).size()) / QFileInfo(rdDelta).size());
    std::printf("goal, our sum <= rdiff's: %s\n", sum.ours <= sum.tool ? "met" : "NOT met");
    return 0;
}
