// What Nimbrel costs at rest. After its first pass over 10,000 files in 100
// folders, with the push channel up and nothing changing: its CPU time and
// wakeups (context switches summed over its threads) in 120 s, beside a
// floor measured in the same 120 s on the same display: a bare Qt program
// with a tray icon. Goal: above the floor, at most 0.1% of one core and one
// wakeup a second; the per-thread figures name the thread that wakes.
//
// Run inside scripts/in-namespace (Nimbrel trusts the test CA only there):
//   scripts/in-namespace --ca <build>/tests/certs/ca.pem -- <build>/bench/bench_idle [--seconds N] [--files N] [--smoke]
//   --smoke: 100 files, a 5 s window after at most 20 s of settling.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "bench/BenchTree.h"
#include "bench/BenchWiring.h"
#include "service/WiringDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>

namespace {

struct TaskFigures {
    QString name;
    double cpu = 0;        // seconds
    qint64 switches = 0;   // voluntary and involuntary
};

double ticksToSeconds(const QByteArray& utime, const QByteArray& stime)
{
    return double(utime.toLongLong() + stime.toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// user + system seconds from a stat file (a process's includes its ended threads).
double statCpu(const QString& statFile)
{
    QFile stat(statFile);
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() < 13 ? -1 : ticksToSeconds(fields.at(11), fields.at(12));
}

std::map<int, TaskFigures> sampleTasks(qint64 pid)
{
    std::map<int, TaskFigures> out;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        TaskFigures f;
        QFile comm(base + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            f.name = QString::fromUtf8(comm.readAll()).trimmed();
        f.cpu = statCpu(base + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        QFile status(base + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                    f.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        out[tid.toInt()] = f;
    }
    return out;
}

struct Window {
    double cpu = 0;      // seconds of the whole process
    qint64 switches = 0; // summed over the threads alive at the end
    std::vector<std::pair<int, TaskFigures>> perTask; // deltas, most switches first
    int endedTasks = 0;
};

Window windowOf(qint64 pid, double cpuBefore, const std::map<int, TaskFigures>& before,
                double cpuAfter, const std::map<int, TaskFigures>& after)
{
    Window w;
    w.cpu = cpuAfter - cpuBefore;
    for (const auto& [tid, end] : after) {
        TaskFigures d = end;
        const auto start = before.find(tid);
        if (start != before.end()) {
            d.cpu -= start->second.cpu;
            d.switches -= start->second.switches;
        }
        w.switches += d.switches;
        w.perTask.emplace_back(tid, d);
    }
    for (const auto& [tid, start] : before)
        w.endedTasks += after.count(tid) ? 0 : 1;
    std::sort(w.perTask.begin(), w.perTask.end(),
              [](const auto& a, const auto& b) { return a.second.switches > b.second.switches; });
    Q_UNUSED(pid);
    return w;
}

int fail(const QString& step)
{
    std::fprintf(stderr, "bench_idle: %s\n", qPrintable(step));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    int seconds = smoke ? 5 : 120;
    int files = smoke ? 100 : 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--seconds")
            seconds = std::max(1, atoi(argv[i + 1]));
        if (QByteArray(argv[i]) == "--files")
            files = std::max(100, atoi(argv[i + 1]));
    }
    QTemporaryDir top;
    keepWhenAsked(top);
    const QString tree = top.filePath(QStringLiteral("server-tree"));
    const TreeSummary made = makeTree(tree, {files, 100, 64, 2048});
    if (made.files != files)
        return fail(QStringLiteral("making the tree"));
    Wiring wiring;
    if (!wiring.startCloud({QStringLiteral("--seed"), tree}, top.filePath(QStringLiteral("cloud.err"))))
        return fail(QStringLiteral("the stand-in did not start"));

    WiringDisplay display(top.filePath(QStringLiteral("display")));
    if (!display.start())
        return fail(QStringLiteral("the display: ") + display.error());
    std::printf("bench_idle: %d files in 100 folders (%.1f MiB), display %s with a tray host, %d s window\n",
                files, made.bytes / 1048576.0, qPrintable(display.display()), seconds);
    printConditions("at the start");

    const DeviceRoot device(top.path(), QStringLiteral("pc"));
    if (!wiring.seed(device))
        return fail(QStringLiteral("seeding the device"));
    QProcessEnvironment env = device.environment();
    display.applyTo(env);
    QElapsedTimer firstPass;
    firstPass.start();
    QProcess* nimbrel = wiring.startProgram(Wiring::program(Wiring::Program::Nimbrel), {}, env, device.outputFile());
    if (!nimbrel || !Wiring::waitForText(device.logFile(), QStringLiteral("main start"), 60000))
        return fail(QStringLiteral("Nimbrel did not start; see ") + device.outputFile());
    if (!wiring.waitForTreesEqual(device, 30 * 60000))
        return fail(QStringLiteral("the first pass did not finish in 30 min"));
    std::printf("first pass: the sync folder equals the server's tree after %.1f s\n", firstPass.elapsed() / 1000.0);
    if (!Wiring::waitForText(device.logFile(), QStringLiteral("VelkoOn connected"), 120000))
        return fail(QStringLiteral("the push channel did not come up"));

    QProcess* floor = wiring.startProgram(QStringLiteral(NIMBREL_IDLE_FLOOR), {}, env, top.filePath("floor.out"));
    if (!floor || !display.waitForTrayIcons(2, 60000))
        return fail(QStringLiteral("the two tray icons did not dock"));

    // At rest: no more than 50 ms of CPU in 10 s, or 3 minutes gone (a
    // smoke run: 5 ms in 1 s, or 20 s).
    QElapsedTimer settling;
    settling.start();
    const int sampleMs = smoke ? 1000 : 10000;
    const qint64 settleLimitMs = smoke ? 20000 : 180000;
    double last = statCpu(QStringLiteral("/proc/%1/stat").arg(nimbrel->processId()));
    for (;;) {
        QThread::msleep(sampleMs);
        const double now = statCpu(QStringLiteral("/proc/%1/stat").arg(nimbrel->processId()));
        if (now - last < 0.05 * sampleMs / 10000 || settling.elapsed() > settleLimitMs)
            break;
        last = now;
    }
    std::printf("settled %.0f s after the push channel came up\n", settling.elapsed() / 1000.0);

    const qint64 ourPid = nimbrel->processId();
    const qint64 floorPid = floor->processId();
    const QString ourStat = QStringLiteral("/proc/%1/stat").arg(ourPid);
    const QString floorStat = QStringLiteral("/proc/%1/stat").arg(floorPid);
    const double ourCpu0 = statCpu(ourStat), floorCpu0 = statCpu(floorStat);
    const auto ourTasks0 = sampleTasks(ourPid), floorTasks0 = sampleTasks(floorPid);
    const int requests0 = requestCount(wiring);
    QThread::sleep(seconds);
    const double ourCpu1 = statCpu(ourStat), floorCpu1 = statCpu(floorStat);
    const auto ourTasks1 = sampleTasks(ourPid), floorTasks1 = sampleTasks(floorPid);
    const int requests1 = requestCount(wiring);
    if (nimbrel->state() != QProcess::Running || floor->state() != QProcess::Running)
        return fail(QStringLiteral("a measured program ended in the window"));

    const Window ours = windowOf(ourPid, ourCpu0, ourTasks0, ourCpu1, ourTasks1);
    const Window base = windowOf(floorPid, floorCpu0, floorTasks0, floorCpu1, floorTasks1);
    auto report = [seconds](const char* what, const Window& w) {
        std::printf("%-28s CPU %.3f s = %.4f%% of one core, wakeups %lld = %.2f/s (%zu threads",
                    what, w.cpu, 100.0 * w.cpu / seconds, static_cast<long long>(w.switches),
                    double(w.switches) / seconds, w.perTask.size());
        if (w.endedTasks)
            std::printf(", %d ended in the window", w.endedTasks);
        std::printf(")\n");
    };
    report("Nimbrel", ours);
    report("floor (bare Qt tray icon)", base);
    std::printf("Nimbrel per thread (switches, CPU):\n");
    for (const auto& [tid, f] : ours.perTask)
        std::printf("  %-16s tid %-7d %6lld  %.3f s\n", qPrintable(f.name), tid,
                    static_cast<long long>(f.switches), f.cpu);
    std::printf("requests at the service in the window: %d\n", requests1 - requests0);
    const double cpuAbove = 100.0 * (ours.cpu - base.cpu) / seconds;
    const double wakeupsAbove = double(ours.switches - base.switches) / seconds;
    std::printf("above the floor: %.4f%% of one core, %.2f wakeups/s\n", cpuAbove, wakeupsAbove);
    const bool met = cpuAbove <= 0.1 && wakeupsAbove <= 1.0;
    std::printf("goal (at most 0.1%% of one core and 1 wakeup/s above the floor): %s", met ? "met\n" : "MISSED");
    if (!met && !ours.perTask.empty())
        std::printf(": the thread waking most is \"%s\" (%lld switches)\n", qPrintable(ours.perTask.front().second.name),
                    static_cast<long long>(ours.perTask.front().second.switches));
    printConditions("at the end");

    wiring.runNimbrel(device, {QStringLiteral("-close")}, 60000, env);
    wiring.stop();
    display.stop();
    return 0;
}
