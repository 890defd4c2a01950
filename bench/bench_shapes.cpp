// How the cost of a pass grows with its work in trees of other shapes than
// the benches' own, each at N and 4N:
//  - sibling folders coming down: one folder holding N folders, a file of
//    1 KiB in each (N = 2,000);
//  - files of one size going up to an empty drive: one folder of N files of
//    1 KiB, each of its own content (N = 2,000);
//  - a flat folder of N files, no two of one size (1 to 17 KiB, the same
//    spread at both sizes), coming down and going up (N = 2,000);
//  - a chain of folders as deep as the folder path limit lets it go under
//    the sync folder (the limit counts the whole local path: the depth is
//    worked out from the sync folder's own length, one-character names, a
//    file of 1 KiB in each folder), and a quarter of it: coming down, then
//    unchanged ordinary and full passes over it (five of each in a run, their
//    medians); going up
//    is printed without a goal, as its pass replays its own history, which
//    costs the square of the depth by design.
// Each run is the engine in a child process of its own (this program in its
// engine mode) against the stand-in service (nimbrel-cloud) in another,
// with a new data folder; the figures are the pass's wall and CPU time, the
// engine process's peak memory during the pass, and the service's CPU time
// during it. The reference is the same engine at N: the figure is the growth
// of each from N to 4N (goal: <= 5x for 4x the work; linear is about 4x) of
// the engine's CPU, its peak memory and its wall less the service's CPU (the
// two take turns on every request; the stand-in's own cost of many names in
// one folder is not the engine's). Beside it, the growth of the wall and of
// a floor of the same disk work in bare calls (the tree written, read or
// walked).
// Usage: bench_shapes [--sizes N[,M]] [--rounds N] [--depth D] [--only TEXT] [scratch folder]
//   --smoke runs N = 25 and a chain of 12 folders (the sync folder's path
//     made long) in one round;
//   --sizes the N of the other shapes, and in place of 4N a second size;
//   --depth the deeper chain when shorter than the deepest legal one;
//   --only the figures whose name (as printed) holds this text;
//   --rounds the rounds (3 by default; N and 4N alternated in each);
//     best and median of the rounds are printed, medians compared.

#include "bench/BenchArgs.h"
#include "bench/BenchCloud.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
#include "data/NamingRules.h"
#include "sync/SyncManager.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- The shapes ----

enum class Kind { Siblings, OneSize, Flat, Chain };
enum class Way { Down, Up, Unchanged };

// The chain's names: each folder "a" holds the next and a file.
const QString chainFolder = QStringLiteral("a");
const QString chainFile = QStringLiteral("f.bin");

// The deepest chain of one-character folders the folder path limit lets go
// under each of these sync folders.
int deepestChain(const QStringList& roots)
{
    int longest = 0;
    for (const QString& r : roots)
        longest = std::max(longest, int(r.size()));
    return (maxPathLength(true) - longest) / 2;
}

// One shape at size n (files, folders, or the chain's depth) written into
// root. The flat folder's sizes keep one spread at every n: 1 KiB plus steps
// of 16 KiB / n, no two alike.
TreeSummary makeShape(Kind kind, const QString& root, int n)
{
    switch (kind) {
    case Kind::Siblings:
        return makeTree(root + QStringLiteral("/many"), {n, n, KiB, KiB});
    case Kind::OneSize:
        return makeTree(root, {n, 1, KiB, KiB});
    case Kind::Flat:
    case Kind::Chain:
        break;
    }
    TreeSummary summary;
    quint64 x = 0xD1B54A32D192ED03ull;
    QByteArray data;
    QString folder = root + (kind == Kind::Flat ? QStringLiteral("/flat") : QString());
    const qint64 step = std::max<qint64>(1, 16 * KiB / n);
    for (int i = 0; i < n; ++i) {
        QString file;
        qint64 size = KiB;
        if (kind == Kind::Flat) {
            file = QStringLiteral("%1/f%2.bin").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
            size += i * step;
        } else {
            folder += QLatin1Char('/') + chainFolder;
            file = folder + QLatin1Char('/') + chainFile;
        }
        if (!QDir().mkpath(folder) || !writeRandomFile(file, size, x, data))
            return TreeSummary();
        ++summary.files;
        summary.bytes += size;
    }
    return summary;
}

// ---- The engine child ----

// The process's peak memory from here on: the kernel's high-water mark is
// set back to what the process holds now.
void resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// A "VmHWM" (peak) or "VmRSS" (now) figure of the process, in KiB.
qint64 memoryKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The service's process, which the parent names in the environment.
const char* const servicePidVariable = "NIMBREL_BENCH_SERVICE_PID";

// Passes of one kind, printed as "<label>=wall cpu peakKiB startKiB
// serviceCpu", the medians of each figure over the passes; false when one
// of them did not end well.
bool timedPasses(SyncManager& manager, bool full, int passes, const char* label)
{
    const qint64 service = qEnvironmentVariableIntValue(servicePidVariable);
    std::vector<double> wall, cpu, peak, start, serviceCpu;
    bool ok = true;
    for (int i = 0; i < passes; ++i) {
        resetPeakMemory();
        start.push_back(double(memoryKiB("VmRSS")));
        const double serviceBefore = processCpu(service);
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        wall.push_back(seconds([&] { ok = manager.sync(full, false, false) && ok; }));
        cpu.push_back(cpuSeconds(RUSAGE_SELF) - cpuBefore);
        serviceCpu.push_back(processCpu(service) - serviceBefore);
        peak.push_back(double(memoryKiB("VmHWM")));
        std::printf("code=%d\n", manager.result.code);
    }
    std::printf("%s=%f %f %.0f %.0f %f\n", label, medianOf(wall), medianOf(cpu), medianOf(peak), medianOf(start),
                medianOf(serviceCpu));
    return ok;
}

// The engine in this process, a new PC signed in to the service named in the
// data folder's "default.cfg", root its sync folder. Modes: "down" (the first
// full pass), "up" (the same from a full root to an empty drive, then the
// drive's summary), "unchanged" (the first pass untimed, then ordinary and
// full passes with nothing changed: such a pass over a chain takes a fraction
// of a second, so five of each, their medians).
int engineChild(const QString& mode, const QString& root)
{
    if (!signIn() || !registerPc(root))
        return 1;
    SyncManager manager;
    if (!manager.init()) {
        std::printf("error=init failed, code %d\n", manager.result.code);
        return 1;
    }
    if (mode == QLatin1String("unchanged")) {
        if (!manager.sync(true, false, false)) {
            std::printf("error=first pass failed, code %d\n", manager.result.code);
            return 1;
        }
        return timedPasses(manager, false, 5, "ordinary") && timedPasses(manager, true, 5, "full") ? 0 : 1;
    }
    // Going up, the pass may end with code 3 once everything is there (more
    // own changes than it replays at its end): what reached the drive decides.
    if (!timedPasses(manager, true, 1, "pass") && mode != QLatin1String("up"))
        return 1;
    return mode == QLatin1String("up") && !printDriveSummary(manager.protocol, manager.rootFolderId) ? 1 : 0;
}

// ---- The floors ----

// A walk of the tree in bare calls (nftw's lstat of each entry), reading
// every file when asked: the disk work of a pass up, or of an unchanged one.
bool readingWalk = false;
int walkEntry(const char* path, const struct stat* st, int type, FTW*)
{
    if (type == FTW_NS || type == FTW_DNR)
        return 1;
    if (readingWalk && S_ISREG(st->st_mode)) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        char buffer[64 * 1024];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }
    return 0;
}

// ---- The figures ----

struct Sample {
    double wall = 0, cpu = 0, peakMB = 0, riseMB = 0, serviceCpu = 0, floor = 0, floorCpu = 0;
};

// The rounds of one pass at one size.
struct Samples {
    std::vector<double> wall, cpu, peakMB, serviceCpu, ownWall, floor, floorCpu;
    void add(const Sample& s)
    {
        ownWall.push_back(s.wall - s.serviceCpu);
        serviceCpu.push_back(s.serviceCpu);
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
        peakMB.push_back(s.peakMB);
        floor.push_back(s.floor);
        floorCpu.push_back(s.floorCpu);
    }
};

struct Figure {
    QString name;
    bool goal = true;
    int sizes[2] = {0, 0};
    Samples at[2];
};

const char* const wayNames[] = {"coming down", "going up", "unchanged"};
const char* const engineModes[] = {"down", "up", "unchanged"};

// The passes an engine run times, as its child names them.
QStringList passLabels(Way way)
{
    return way == Way::Unchanged ? QStringList{QStringLiteral("ordinary"), QStringLiteral("full")}
                                 : QStringList{QStringLiteral("pass")};
}

struct Bench {
    QString self;
    QString scratch;
    QString base; // where the sync folders and the chains' sources are
    int rounds = 3;
    int runs = 0;
    QString only; // the figures whose name holds this, when given
    QList<Figure> done;

    QString downRoot() const { return base + QStringLiteral("/root"); }

    // One run of the engine on the shape at one size: the pass (or, for
    // Unchanged, the ordinary and the full pass) into out, and its floor.
    bool run(Kind kind, Way way, int size, const QString& source, const TreeSummary& tree, QList<Sample>& out)
    {
        Server cloud;
        QString settings;
        if (!cloud.startCloud(way == Way::Up ? QString() : source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        const QString home = QStringLiteral("%1/data%2").arg(scratch).arg(++runs);
        writeDataHome(home, settings);
        const QString root = way == Way::Up ? source : downRoot();
        if (way != Way::Up) {
            QDir(root).removeRecursively();
            QDir().mkpath(root);
        }
        qputenv(servicePidVariable, QByteArray::number(cloud.pid()));
        const ChildRun child =
            runChild(self, {QStringLiteral("--engine"), QLatin1String(engineModes[int(way)]), home, root},
                     home + QStringLiteral("/engine.out"));
        const QStringList labels = passLabels(way);
        bool whole = (way == Way::Up ? driveSaid(child.lines) : summarise(root)) == tree;
        out.clear();
        for (const QString& label : labels) {
            const QStringList f = said(child.lines, label).split(QLatin1Char(' '));
            whole = whole && f.size() == 5;
            out << Sample{f.value(0).toDouble(), f.value(1).toDouble(), f.value(2).toDouble() / 1024,
                          (f.value(2).toDouble() - f.value(3).toDouble()) / 1024, f.value(4).toDouble(), 0, 0};
        }
        if (!child.ok || !whole) {
            std::printf("   FAILED (%s; the sync folder holds %s)\n", qPrintable(child.lines.join(QLatin1String(", "))),
                        qPrintable(describe(summarise(root))));
            return false;
        }
        // The floor: the same tree written bare coming down, walked and read
        // going up, walked unchanged; a walk takes milliseconds: best of 3.
        double floor = 1e9, floorCpu = 1e9;
        for (int i = 0; i < (way == Way::Down ? 1 : 3); ++i) {
            const QString bare = scratch + QStringLiteral("/floor");
            const double cpuBefore = cpuSeconds(RUSAGE_SELF);
            bool ok = true;
            const double wall = seconds([&] {
                if (way == Way::Down) {
                    ok = makeShape(kind, bare, int(tree.files)) == tree;
                } else {
                    readingWalk = way == Way::Up;
                    ok = ::nftw(QFile::encodeName(root).constData(), walkEntry, 64, FTW_PHYS) == 0;
                }
            });
            floorCpu = std::min(floorCpu, cpuSeconds(RUSAGE_SELF) - cpuBefore);
            floor = std::min(floor, wall);
            QDir(bare).removeRecursively();
            if (!ok) {
                std::printf("   the floor FAILED\n");
                return false;
            }
        }
        for (Sample& s : out) {
            s.floor = floor;
            s.floorCpu = floorCpu;
        }
        std::printf("   %6d:", size);
        for (int i = 0; i < out.size(); ++i)
            std::printf("%s %s %.3f s, CPU %.3f s, peak %.1f MiB (%+.1f in the pass), service CPU %.2f s",
                        i ? ";" : "", qPrintable(labels[i]), out[i].wall, out[i].cpu, out[i].peakMB, out[i].riseMB,
                        out[i].serviceCpu);
        std::printf("; floor %.3f s\n", floor);
        if (way != Way::Up)
            QDir(root).removeRecursively();
        QDir(home).removeRecursively();
        return true;
    }

    // Rounds of one shape one way at its two sizes, alternated.
    bool measure(const char* name, Kind kind, Way way, const int sizes[2], bool goal = true)
    {
        const QString shown = QStringLiteral("%1 %2").arg(QLatin1String(name), QLatin1String(wayNames[int(way)]));
        if (!only.isEmpty() && !shown.contains(only))
            return true;
        std::printf("\n%s %s: %d and %d %s, %d rounds\n", name, wayNames[int(way)], sizes[0], sizes[1],
                    kind == Kind::Chain ? "deep" : kind == Kind::Siblings ? "folders" : "files", rounds);
        QString sources[2];
        TreeSummary trees[2];
        for (int s = 0; s < 2; ++s) {
            // A chain goes up from where its depth was worked out for.
            sources[s] = kind == Kind::Chain ? QStringLiteral("%1/src%2").arg(base).arg(s)
                                             : QStringLiteral("%1/source%2").arg(scratch).arg(s);
            QDir(sources[s]).removeRecursively();
            trees[s] = makeShape(kind, sources[s], sizes[s]);
            if (trees[s].files == 0) {
                std::printf("   cannot make the tree in %s\n", qPrintable(sources[s]));
                return false;
            }
        }
        const QString title = QStringLiteral("%1 %2").arg(QLatin1String(name), QLatin1String(wayNames[int(way)]));
        const QStringList labels = passLabels(way);
        QList<Figure> figures(labels.size());
        for (int f = 0; f < figures.size(); ++f) {
            figures[f].name = title;
            if (way == Way::Unchanged)
                figures[f].name += QStringLiteral(", %1 pass").arg(labels[f]);
            figures[f].goal = goal;
            figures[f].sizes[0] = sizes[0];
            figures[f].sizes[1] = sizes[1];
        }
        for (int r = 0; r < rounds; ++r) {
            const bool ran = bothSidesInTurn(r, [&](bool smallTurn) {
                const int s = smallTurn ? 0 : 1;
                QList<Sample> got;
                if (!run(kind, way, sizes[s], sources[s], trees[s], got))
                    return false;
                for (int f = 0; f < figures.size(); ++f)
                    figures[f].at[s].add(got.value(f));
                return true;
            });
            if (!ran)
                return false;
        }
        for (int s = 0; s < 2; ++s)
            QDir(sources[s]).removeRecursively();
        for (const Figure& f : std::as_const(figures)) {
            report(f);
            done << f;
        }
        printConditions(qPrintable(QStringLiteral("after ") + title));
        return true;
    }

    static double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

    // Best and median at each size, then the growth of the medians.
    static void report(const Figure& f)
    {
        std::printf("   %s:\n", qPrintable(f.name));
        for (int s = 0; s < 2; ++s) {
            const Samples& a = f.at[s];
            std::printf("     %6d: wall best %.3f s, median %.3f s; CPU best %.3f s, median %.3f s; peak median "
                        "%.1f MiB; service CPU median %.3f s; floor median %.4f s\n",
                        f.sizes[s], best(a.wall), medianOf(a.wall), best(a.cpu), medianOf(a.cpu), medianOf(a.peakMB),
                        medianOf(a.serviceCpu), medianOf(a.floor));
        }
        std::printf("     ");
        growth(f);
    }

    // The growth of the medians from the smaller size (the reference: the same
    // engine at N) to the larger; goal 1.25 times the growth in work, on what
    // is the engine's own: its CPU, its peak memory, and its wall less the
    // service's CPU (the two take turns on each request).
    static bool growth(const Figure& f)
    {
        const Samples& a = f.at[0];
        const Samples& b = f.at[1];
        // The service's CPU is counted in clock ticks: a short pass may show none.
        const auto grew = [&](const std::vector<double> Samples::*figure) {
            const double base = medianOf(a.*figure);
            return base > 0 ? medianOf(b.*figure) / base : 0.0;
        };
        const auto times = [](double growth) {
            return growth > 0 ? QString::asprintf("%.2fx", growth) : QStringLiteral("n/a");
        };
        const double work = double(f.sizes[1]) / f.sizes[0];
        const double limit = 1.25 * work;
        const double ownWall = grew(&Samples::ownWall);
        const double cpu = grew(&Samples::cpu);
        const double peak = grew(&Samples::peakMB);
        const bool met = ownWall <= limit && cpu <= limit && peak <= limit;
        std::printf("growth %d -> %d (%.2fx the work; reference: the same engine at %d)", f.sizes[0], f.sizes[1], work,
                    f.sizes[0]);
        if (f.goal)
            std::printf(", goal <= %.1fx each", limit);
        std::printf(":\n       CPU %.2fx, wall less the service's CPU %.2fx, peak memory %.2fx: %s\n", cpu, ownWall,
                    peak, !f.goal ? "no goal" : met ? "met" : "NOT met");
        std::printf("       (wall %s; the service's CPU %s; floor wall %s, CPU %s)\n",
                    qPrintable(times(grew(&Samples::wall))), qPrintable(times(grew(&Samples::serviceCpu))),
                    qPrintable(times(grew(&Samples::floor))), qPrintable(times(grew(&Samples::floorCpu))));
        return met;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (startsAsChild(argc, argv, "--engine", 5, 3)) {
        QCoreApplication app(argc, argv);
        return engineChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    Bench bench;
    int flat[2] = {smoke ? 25 : 2000, 0};
    int depth = 0;
    bench.rounds = smoke ? 1 : 3;
    const QString roundsGiven = takeOption(args, QStringLiteral("--rounds"));
    if (!roundsGiven.isEmpty())
        bench.rounds = std::max(1, roundsGiven.toInt());
    const QList<int> sizesGiven = positiveNumbers(takeOption(args, QStringLiteral("--sizes")));
    if (!sizesGiven.isEmpty())
        flat[0] = sizesGiven.first();
    flat[1] = sizesGiven.size() > 1 ? sizesGiven.at(1) : 4 * flat[0];
    const QList<int> depthGiven = positiveNumbers(takeOption(args, QStringLiteral("--depth")));
    bench.only = takeOption(args, QStringLiteral("--only"));
    const QString folder = args.value(0, QDir::tempPath());
    QTemporaryDir scratch(QDir(folder).absolutePath() + QStringLiteral("/nimbrel-shapes-XXXXXX"));
    if (!scratch.isValid()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
    bench.self = QCoreApplication::applicationFilePath();
    bench.scratch = scratch.path();
    bench.base = scratch.path();
    if (smoke) {
        // A sync folder whose path leaves room for a chain of 12 folders.
        const int room = maxPathLength(true) - 2 * 12 - int(QStringLiteral("/root").size()) - 1;
        bench.base += QLatin1Char('/') + QString(std::max(1, room - int(scratch.path().size())), QLatin1Char('p'));
    }
    // Every sync folder a chain syncs in: where it comes down, and where
    // each chain goes up from.
    const QStringList chainRoots{bench.downRoot(), bench.base + QStringLiteral("/src0"),
                                 bench.base + QStringLiteral("/src1")};
    const int deepest = deepestChain(chainRoots);
    depth = depthGiven.isEmpty() ? deepest : std::min(deepest, depthGiven.first());
    if (!QDir().mkpath(bench.base) || depth < 4) {
        std::printf("no room for a chain under %s\n", qPrintable(bench.base));
        return 1;
    }
#ifdef NDEBUG
    const char* build = "optimised (NDEBUG)";
#else
    const char* build = "with assertions (not a figure's build)";
#endif
    std::printf("passes over trees of several shapes at N and 4N; engine build %s (the tree this bench was built\n"
                "with); N = %d and %d, the chain %d and %d folders deep (deepest legal under a sync folder of %lld\n"
                "characters: %d); %d rounds each, N and 4N alternated\n",
                build, flat[0], flat[1], depth / 4, depth, qlonglong(bench.downRoot().size()), deepest, bench.rounds);
    std::printf("reference: the same engine at N; figure: the growth of the medians to 4N (goal <= 5x for 4x the\n"
                "work, linear is about 4x)\n"
                "floor: the same disk work in bare calls: the tree written (coming down), walked and read (going\n"
                "       up), walked (unchanged)\n");
    printConditions("at the start");
    const int chain[2] = {depth / 4, depth};
    const bool ok = bench.measure("sibling folders", Kind::Siblings, Way::Down, flat)
                    && bench.measure("files of one size", Kind::OneSize, Way::Up, flat)
                    && bench.measure("flat folder of files of different sizes", Kind::Flat, Way::Down, flat)
                    && bench.measure("flat folder of files of different sizes", Kind::Flat, Way::Up, flat)
                    && bench.measure("chain of folders", Kind::Chain, Way::Down, chain)
                    && bench.measure("chain of folders", Kind::Chain, Way::Unchanged, chain)
                    && bench.measure("chain of folders (replays its own history: the square of the depth)",
                                     Kind::Chain, Way::Up, chain, false);
    if (!ok)
        return 1;
    std::printf("\nsummary: growth of the medians from N to 4N (reference: the same engine at N)\n");
    for (const Figure& f : std::as_const(bench.done)) {
        std::printf("   %s:\n     ", qPrintable(f.name));
        Bench::growth(f);
    }
    printConditions("at the end");
    return 0;
}
