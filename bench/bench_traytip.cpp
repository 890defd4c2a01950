// What the tray's tool tip costs a sync. Every progress report of the engine
// (one per received piece of a download) crosses to the GUI thread, where
// SyncStartup passes it to the tray, which writes a new tip. Two first syncs
// down, each run three ways: with a real tray (SyncStartup and MainDialog, as
// the program builds them); with SyncStartup alone, so every report still
// crosses to the GUI thread, as the engine must send it, but nothing shows
// it; and with nothing connected to the engine's reports. The tip's cost is
// the tray against SyncStartup alone (goal: <= 1.05x wall time, <= 1.10x CPU
// time of the engine's process over the pass); the crossing itself is
// printed against nothing connected, without a goal:
//  1. one file of 512 MiB;
//  2. 10,000 files of 1 to 64 KiB in 100 folders.
// And, in this process, the tray's own time per report as SyncStartup relays
// it on the GUI thread: reports that each change the tip, reports that
// repeat it (not set again), and the relay with no tray, for reference:
//  3. 200,000 reports of each kind.
// The engine runs on a thread of its own as in the program, in a child
// process of its own; the stand-in service (nimbrel-cloud) in another. Runs
// rotate among the three set-ups; the best of five of each counts.
// Usage: bench_traytip [--small | --smoke] [scratch folder, default the temp folder]
//   --small: 64 MiB and 1,000 files (a quick look);
//   --smoke: 8 MiB and 100 files, one round, 2,000 reports.

#include "app/SyncStartup.h"
#include "bench/BenchCloud.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "net/VelkoSession.h"
#include "sync/SyncManager.h"
#include "ui/tray/MainDialog.h"

#include <QApplication>
#include <QTemporaryDir>
#include <atomic>
#include <memory>

namespace {

constexpr qint64 MiB = KiB * KiB;
int rounds = 5;
int relayed = 200000;

// The engine child: one first sync down of the drive into root, with the
// tray ("tray"), SyncStartup alone ("relay") or nothing ("none") receiving
// the reports.
int engineChild(QApplication& app, const QString& mode, const QString& root)
{
    if (!signIn() || !registerPc(root))
        return 1;
    // Built before the manager, which connects its reports to the controller
    // that exists when it is made.
    std::unique_ptr<SyncStartup> startup;
    std::unique_ptr<MainDialog> tray;
    if (mode != QLatin1String("none"))
        startup = std::make_unique<SyncStartup>();
    if (mode == QLatin1String("tray"))
        tray = std::make_unique<MainDialog>();
    // The program builds its tray at start, long before a sync: what the
    // tray does once on its first turn of the loop is no cost of the pass.
    QCoreApplication::processEvents();
    std::atomic<qint64> reports{0};
    int code = -1;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    QThread* engine = QThread::create([&] {
        SyncManager manager;
        QObject::connect(&manager, &SyncManager::progress, [&reports] { ++reports; });
        if (manager.init())
            manager.sync(true, false, false);
        code = manager.result.code;
    });
    // Queued behind the last report, so the tray has handled every one.
    QObject::connect(engine, &QThread::finished, &app, &QCoreApplication::quit);
    engine->start();
    app.exec();
    engine->wait();
    const double wall = timer.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    delete engine;
    std::printf("pass=%f\ncpu=%f\nreports=%lld\ncode=%d\n", wall, cpu, qint64(reports), code);
    if (tray)
        std::printf("tip=%s\n", qPrintable(tray->trayIcon()->toolTip().replace(QLatin1Char('\n'), QLatin1String(" / "))));
    return code == 0 ? 0 : 1;
}

// Figure 3: nanoseconds per report relayed by startup, best of rounds.
double relayNs(SyncStartup& startup, bool varying)
{
    QStringList paths;
    for (int i = 0; i < 1000; ++i)
        paths << QStringLiteral("/home/me/Nimbrel/d%1/f%2.bin").arg(i % 100).arg(i);
    double best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const double took = seconds([&] {
            for (int i = 0; i < relayed; ++i) {
                const int k = varying ? i % 1000 : 0;
                startup.onProgress(0, paths.at(k), qint64(k) * 1000, 1000000, varying ? 1000 + k : 1000);
            }
        });
        best = std::min(best, took);
    }
    return best / relayed * 1e9;
}

bool perReport()
{
    std::printf("3: %d reports relayed by SyncStartup on the GUI thread, best of %d\n", relayed, rounds);
    SyncStartup startup;
    const double bare = relayNs(startup, true);
    MainDialog tray;
    const double changing = relayNs(startup, true);
    const QString lastTip = tray.trayIcon()->toolTip().replace(QLatin1Char('\n'), QLatin1String(" / "));
    const double repeating = relayNs(startup, false);
    std::printf("   nothing connected %.2f us per report\n", bare / 1000);
    std::printf("   tray, a new tip each report %.2f us per report (last tip: %s)\n", changing / 1000,
                qPrintable(lastTip));
    std::printf("   tray, the same tip each report %.2f us per report\n", repeating / 1000);
    return true;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    qint64 reports = 0;
};

struct Bench {
    QString self;
    QString scratch;
    int runs = 0;

    // One first sync down of source (which holds tree) in mode.
    bool once(const QString& source, const TreeSummary& tree, const QString& mode, Run& run)
    {
        Server cloud;
        QString settings;
        if (!cloud.startCloud(source, settings)) {
            std::printf("   the service did not start\n");
            return false;
        }
        ++runs;
        const QString home = QStringLiteral("%1/data%2").arg(scratch).arg(runs);
        const QString root = QStringLiteral("%1/root%2").arg(scratch).arg(runs);
        writeDataHome(home, settings);
        QDir().mkpath(root);
        const ChildRun child = runChild(self, {QStringLiteral("--engine"), mode, home, root},
                                        QStringLiteral("%1/engine%2.out").arg(scratch).arg(runs));
        const TreeSummary got = summarise(root);
        QDir(root).removeRecursively();
        QDir(home).removeRecursively();
        if (!child.ok || !(got == tree)) {
            std::printf("   the %s run FAILED (%s; got %s)\n", qPrintable(mode),
                        qPrintable(child.lines.join(QLatin1String(", "))), qPrintable(describe(got)));
            return false;
        }
        run.wall = said(child.lines, QStringLiteral("pass")).toDouble();
        run.cpu = said(child.lines, QStringLiteral("cpu")).toDouble();
        run.reports = said(child.lines, QStringLiteral("reports")).toLongLong();
        std::printf("   %-5s pass %7.2f s, CPU %7.2f s, %lld reports%s%s\n", qPrintable(mode), run.wall, run.cpu,
                    run.reports, mode == QLatin1String("tray") ? ", last tip: " : "",
                    qPrintable(said(child.lines, QStringLiteral("tip"))));
        return true;
    }

    bool figure(const char* title, const QString& source, const TreeSummary& tree)
    {
        std::printf("%s: first sync down of %s\n", title, qPrintable(describe(tree)));
        const QString modes[3] = {QStringLiteral("none"), QStringLiteral("relay"), QStringLiteral("tray")};
        Run best[3];
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 3; ++i) {
                // Rotating which goes first spreads any drift over all.
                const int which = (round + i) % 3;
                Run run;
                if (!once(source, tree, modes[which], run))
                    return false;
                if (round == 0 || run.wall < best[which].wall) {
                    best[which].wall = run.wall;
                    best[which].reports = run.reports;
                }
                if (round == 0 || run.cpu < best[which].cpu)
                    best[which].cpu = run.cpu;
            }
        }
        const Run& none = best[0];
        const Run& relay = best[1];
        const Run& tray = best[2];
        std::printf("   best of %d: nothing connected %.2f s wall, %.2f s CPU; SyncStartup alone %.2f s wall, %.2f s CPU; "
                    "tray %.2f s wall, %.2f s CPU\n",
                    rounds, none.wall, none.cpu, relay.wall, relay.cpu, tray.wall, tray.cpu);
        std::printf("   reports per second reaching the tray: %.0f (%lld in %.2f s)\n", tray.reports / tray.wall,
                    tray.reports, tray.wall);
        std::printf("   every report crossing to the GUI thread (SyncStartup alone against nothing connected, "
                    "no goal): %.3fx wall, %.3fx CPU, %.1f us CPU per report\n",
                    relay.wall / none.wall, relay.cpu / none.cpu,
                    relay.reports ? (relay.cpu - none.cpu) / double(relay.reports) * 1e6 : 0.0);
        std::printf("   the tray against nothing connected (no goal): %.3fx wall, %.3fx CPU\n", tray.wall / none.wall,
                    tray.cpu / none.cpu);
        const double wallRatio = tray.wall / relay.wall;
        const double cpuRatio = tray.cpu / relay.cpu;
        std::printf("   the tip: tray against SyncStartup alone\n");
        std::printf("   wall ratio %.3fx (goal <= 1.05x): %s\n", wallRatio, wallRatio <= 1.05 ? "met" : "NOT met");
        std::printf("   CPU ratio  %.3fx (goal <= 1.10x): %s\n", cpuRatio, cpuRatio <= 1.10 ? "met" : "NOT met");
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (startsAsChild(argc, argv, "--engine", 5, 3)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return engineChild(app, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = takeSmokeFlag(argc, argv);
    if (smoke) {
        rounds = 1;
        relayed = 2000;
    }
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qInstallMessageHandler(quietMessages);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool small = args.removeAll(QStringLiteral("--small")) > 0;
    const QString folder = args.value(0, QDir::tempPath());
    QTemporaryDir scratch(folder + QStringLiteral("/nimbrel-traytip-XXXXXX"));
    if (!scratch.isValid()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
    printConditions("at the start");
    Bench bench;
    bench.self = QCoreApplication::applicationFilePath();
    bench.scratch = scratch.path();

    const qint64 bigSize = (smoke ? 8 : small ? 64 : 512) * MiB;
    const QString big = scratch.path() + QStringLiteral("/source-big");
    const TreeSummary bigTree = makeTree(big, {1, 1, bigSize, bigSize});
    bool ok = bench.figure("1", big, bigTree);
    QDir(big).removeRecursively();

    const QString many = scratch.path() + QStringLiteral("/source-many");
    const TreeSummary manyTree = makeTree(many, {smoke ? 100 : small ? 1000 : 10000, smoke ? 10 : 100, 1 * KiB, 64 * KiB});
    ok = bench.figure("2", many, manyTree) && ok;
    ok = perReport() && ok;
    printConditions("at the end");
    return ok ? 0 : 1;
}
