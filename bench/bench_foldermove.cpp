// The settings' sync-folder move to another file system: copyDirectory,
// then removeAllFiles, each on the thread pool while the main thread's event
// loop runs a 10 ms timer; against "cp -a" then "rm -rf" of the same tree in
// the same run. Prints both wall times, their ratio, the longest gap between
// timer ticks and peak memory. "--small" moves a tenth of the tree.
#include "BenchTiming.h"
#include "BenchTree.h"
#include "data/FileOperations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QProcess>
#include <QTimer>
#include <QtConcurrent>
#include <cstdio>

namespace {

// Runs task on the pool while the event loop ticks every 10 ms; the longest
// gap between ticks goes into maxGapMs.
bool whileTicking(const std::function<bool()>& task, qint64& maxGapMs)
{
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        maxGapMs = std::max(maxGapMs, sinceTick.elapsed());
        sinceTick.restart();
    });
    tick.start(10);
    QEventLoop loop;
    QFutureWatcher<bool> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    const QFuture<bool> future = QtConcurrent::run(task);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.result();
}

bool addDotFiles(const QString& root, int folders)
{
    for (int i = 0; i < folders; ++i) {
        const QString folder = QStringLiteral("%1/d%2").arg(root).arg(i, 3, 10, QLatin1Char('0'));
        QFile dot(folder + QStringLiteral("/.nbinfo"));
        if (!dot.open(QIODevice::WriteOnly) || dot.write("marker") != 6)
            return false;
    }
    return QDir().mkpath(root + QStringLiteral("/.config/app"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool small = app.arguments().contains(QStringLiteral("--small"));
    const TreeShape shape{small ? 1000 : 10000, 100, 1024, 200 * 1024};
    const QString from = QDir::tempPath() + QStringLiteral("/bench-foldermove-%1").arg(app.applicationPid());
    const QString to = QStringLiteral("/dev/shm/bench-foldermove-%1").arg(app.applicationPid());
    QDir(from).removeRecursively();
    QDir(to).removeRecursively();

    const TreeSummary tree = makeTree(from + QStringLiteral("/Nimbrel"), shape);
    if (tree.files != shape.files || !addDotFiles(from + QStringLiteral("/Nimbrel"), shape.folders)) {
        std::fprintf(stderr, "could not make the tree\n");
        return 1;
    }
    std::printf("tree: %lld files, %.1f MiB, %d folders, a dot-file in each, %s -> %s\n", tree.files,
                tree.bytes / 1048576.0, shape.folders, qPrintable(from), qPrintable(to));
    // Both runs start from a tree already on disk: the reference must not
    // pay for writing it back.
    QProcess::execute(QStringLiteral("sync"), {});
    printConditions("before");

    // Reference first, on the same tree, moved back afterwards.
    QDir().mkpath(to);
    const double reference = seconds([&] {
        QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/Nimbrel"), to});
        QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), from + QStringLiteral("/Nimbrel")});
    });
    QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), to + QStringLiteral("/Nimbrel"), from});
    QDir(to + QStringLiteral("/Nimbrel")).removeRecursively();
    QProcess::execute(QStringLiteral("sync"), {});

    qint64 maxGap = 0;
    bool ok = true;
    const QString source = from + QStringLiteral("/Nimbrel");
    const QString target = to + QStringLiteral("/Nimbrel");
    const double ours = seconds([&] {
        ok = whileTicking([&] { return copyDirectory(source, target); }, maxGap)
             && whileTicking([&] { return removeAllFiles(source, true); }, maxGap);
    });
    printConditions("after");
    std::printf("move (copyDirectory + removeAllFiles): %.2f s%s\n", ours, ok ? "" : " FAILED");
    std::printf("reference (cp -a + rm -rf):           %.2f s\n", reference);
    std::printf("ratio: %.2f (goal <= 1.2)\n", ours / reference);
    std::printf("longest gap between 10 ms ticks: %lld ms (goal <= 150)\n", maxGap);
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("peak memory: %.1f MiB\n", u.ru_maxrss / 1024.0);
    QDir(from).removeRecursively();
    QDir(to).removeRecursively();
    return ok ? 0 : 1;
}
