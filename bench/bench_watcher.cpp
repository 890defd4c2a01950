// The directory watcher against `inotifywait -m -r` (inotify-tools) on the
// same tree of 10,000 folders (100 folders of 100): the set-up (watches on
// every folder; wall time and CPU time) and a burst of 100,000 file
// creations made by a child process (the watcher's CPU time while it takes
// the events in). The burst must give one sync pass: each report restarts a
// 5 s settle timer, as the scheduler does, and the timer must fire once.
// inotifywait watches the same events and writes them to /dev/null. Goal:
// every ratio at most 1.0.
//
//   bench_watcher [--folders-per-level N] [--files N] [--rounds N] [--smoke]
//   bench_watcher --burst <root> <folders-per-level> <files> <prefix>   (the child)
//   --smoke: 110 folders, a burst of 1,000 files, one round.
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "platform/FileSystemWatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Set by both measuring functions when a burst child exits abnormally or with a non-zero code;
// main then returns 1, even under --smoke.
bool burstFailed = false;

// Maps a folder index to a leaf two levels down: with perLevel 100, i = 1234 gives d12/e34;
// indexes past perLevel squared wrap around.
QString leaf(const QString& root, int i, int perLevel)
{
    return QStringLiteral("%1/d%2/e%3").arg(root).arg(i / perLevel % perLevel).arg(i % perLevel);
}

// Runs in the child process: spreads the creations round-robin over all leaves, so 1,000 files
// over 100 folders puts 10 in each.
int burst(const QString& root, int perLevel, int files, const QString& prefix)
{
    const int folders = perLevel * perLevel;
    for (int i = 0; i < files; ++i) {
        const QByteArray path = QFile::encodeName(leaf(root, i % folders, perLevel) + QLatin1Char('/') + prefix
                                                  + QString::number(i));
        // O_EXCL makes a name that already exists an error and the child returns 1, so every round
        // and side must pass a prefix of its own ("a0-", "b0-").
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 1;
        ::close(fd);
    }
    return 0;
}

// User plus system CPU seconds of the calling thread only, so the watcher's set-up is charged to
// the thread that calls addPath.
double threadCpu()
{
    struct rusage u;
    ::getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User plus system CPU seconds of another process so far.
double processCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may hold spaces, so splitting starts after the last ')';
    // from there field 0 is the state, which puts utime and stime, in clock ticks, at 11 and 12.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

// Runs the event loop, blocked while nothing happens, for ms.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QProcess* startBurst(const QString& root, int perLevel, int files, const QString& prefix)
{
    // Started from this same executable in its --burst mode; the caller owns and deletes it.
    auto* child = new QProcess;
    child->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--burst"), root, QString::number(perLevel), QString::number(files), prefix});
    child->waitForStarted();
    return child;
}

struct Figures {
    double setupWall = 0, setupCpu = 0, burstCpu = 0;
    int reports = 0, passes = 0;
};

// Each directoryChanged report restarts the single-shot 5 s settle timer, so a burst that never
// pauses for 5 s counts one pass.
Figures ours(const QString& root, int perLevel, int files, const QString& prefix)
{
    Figures f;
    FileSystemWatcher watcher;
    QTimer settle;
    settle.setSingleShot(true);
    QObject::connect(&settle, &QTimer::timeout, [&] { ++f.passes; });
    QObject::connect(&watcher, &FileSystemWatcher::directoryChanged, [&] {
        ++f.reports;
        settle.start(5000);
    });
    const double cpu0 = threadCpu();
    f.setupWall = seconds([&] { watcher.addPath(root); });
    f.setupCpu = threadCpu() - cpu0;

    // Whole-process CPU, so the watcher's work on any thread while the child writes is counted,
    // not only this thread's.
    const double burst0 = cpuSeconds(RUSAGE_SELF);
    QProcess* child = startBurst(root, perLevel, files, prefix);
    QEventLoop loop;
    QObject::connect(child, &QProcess::finished, &loop, &QEventLoop::quit);
    // The child may already have finished before the connection; running the loop then would wait
    // for a signal that never comes.
    if (child->state() != QProcess::NotRunning)
        loop.exec();
    burstFailed = burstFailed || child->exitStatus() != QProcess::NormalExit || child->exitCode() != 0;
    spin(300); // the last events
    f.burstCpu = cpuSeconds(RUSAGE_SELF) - burst0;
    delete child;
    // Waits out the settle timer, up to 5 s after the last report, so passes holds its final
    // count.
    while (settle.isActive())
        spin(100);
    return f;
}

Figures theirs(const QString& root, int perLevel, int files, const QString& prefix)
{
    Figures f;
    QProcess tool;
    tool.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    tool.start(QStringLiteral("inotifywait"),
               {QStringLiteral("-m"), QStringLiteral("-r"), QStringLiteral("-e"),
                QStringLiteral("create,delete,modify,close_write,attrib,moved_from,moved_to,delete_self,move_self"),
                QStringLiteral("--format"), QStringLiteral("%w%f"), root});
    if (!tool.waitForStarted()) {
        std::printf("inotifywait did not start (apt-get install inotify-tools)\n");
        return f;
    }
    QByteArray err;
    // The set-up ends when inotifywait reports on stderr that its watches are in place, so
    // setupWall includes starting the process.
    while (!err.contains("Watches established") && tool.state() == QProcess::Running) {
        tool.waitForReadyRead(10);
        err += tool.readAllStandardError();
    }
    f.setupWall = clock.nsecsElapsed() / 1e9;
    const qint64 pid = tool.processId();
    f.setupCpu = processCpu(pid);

    QProcess* child = startBurst(root, perLevel, files, prefix);
    child->waitForFinished(-1);
    burstFailed = burstFailed || child->exitStatus() != QProcess::NormalExit || child->exitCode() != 0;
    delete child;
    // Until it has taken in the last events: its CPU time stands still.
    double last = -1, now = processCpu(pid);
    while (now != last) {
        last = now;
        QThread::msleep(300);
        now = processCpu(pid);
    }
    // The tool's CPU counter is cumulative, so its set-up share is subtracted to leave the
    // burst's.
    f.burstCpu = now - f.setupCpu;
    tool.terminate();
    tool.waitForFinished();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--burst"))
        return burst(args.value(2), args.value(3).toInt(), args.value(4).toInt(), args.value(5));
    int perLevel = smoke ? 10 : 100;
    int files = smoke ? 1000 : 100000;
    int rounds = smoke ? 1 : 2;
    // Options are read as flag-value pairs; a flag in the last position has no value and is
    // ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--folders-per-level"))
            perLevel = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--files"))
            files = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
    }
    QTemporaryDir scratch;
    const QString root = scratch.path() + QStringLiteral("/root");
    // Only the leaves are made; mkpath adds the perLevel middle folders, hence the printed count
    // of 100 × 100 + 100 = 10,100.
    for (int i = 0; i < perLevel * perLevel; ++i)
        QDir().mkpath(leaf(root, i, perLevel));
    std::printf("watcher on %d folders (%d of %d), bursts of %d file creations\n", perLevel * perLevel + perLevel,
                perLevel, perLevel, files);
    printConditions("before");

    // Each field starts high so the first round's figures replace it; reports and passes are not
    // kept in the bests.
    Figures best{1e9, 1e9, 1e9, 0, 0}, bestTool{1e9, 1e9, 1e9, 0, 0};
    bool onePass = true;
    for (int r = 0; r < rounds; ++r) {
        const Figures a = ours(root, perLevel, files, QStringLiteral("a%1-").arg(r));
        const Figures b = theirs(root, perLevel, files, QStringLiteral("b%1-").arg(r));
        std::printf("round %d: ours set-up %.3f s wall, %.3f s CPU, burst %.3f s CPU, %d reports, %d pass(es); "
                    "inotifywait set-up %.3f s wall, %.3f s CPU, burst %.3f s CPU\n",
                    r + 1, a.setupWall, a.setupCpu, a.burstCpu, a.reports, a.passes, b.setupWall, b.setupCpu,
                    b.burstCpu);
        onePass = onePass && a.passes == 1;
        best = {std::min(best.setupWall, a.setupWall), std::min(best.setupCpu, a.setupCpu),
                std::min(best.burstCpu, a.burstCpu), 0, 0};
        bestTool = {std::min(bestTool.setupWall, b.setupWall), std::min(bestTool.setupCpu, b.setupCpu),
                    std::min(bestTool.burstCpu, b.burstCpu), 0, 0};
    }
    printConditions("after");
    std::printf("ratios (ours / inotifywait, best of %d; goal <= 1.0): set-up wall %.3f, set-up CPU %.3f, "
                "burst CPU %.3f; the burst gave %s\n",
                rounds, best.setupWall / bestTool.setupWall, best.setupCpu / qMax(bestTool.setupCpu, 1e-3),
                best.burstCpu / qMax(bestTool.burstCpu, 1e-3), onePass ? "one pass" : "MORE THAN ONE PASS");
    if (burstFailed) {
        std::printf("a burst child failed\n");
        return 1;
    }
    // Under --smoke more than one pass still exits 0, but a failed burst child has already
    // returned 1.
    return onePass || smoke ? 0 : 1;
}
