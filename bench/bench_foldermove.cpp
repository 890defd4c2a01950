// The settings' sync-folder move to another file system: copyDirectory,
// then removeAllFiles, each on the thread pool while the main thread's event
// loop runs a 10 ms timer; against a bare copy-and-remove floor of the same
// tree (openat, sendfile, fchmod and futimens per file, then unlinkat of
// everything), paired in each round (their order swapped every round),
// three rounds or more. Prints best and median of both, their ratio, the
// longest gap between timer ticks and peak memory, with the run's
// conditions. "--small" moves a tenth of the tree; "--rounds N" sets the
// rounds; "--smoke" moves 200 files once.
#include "BenchSmoke.h"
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
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The floor's copy of the folder open as from into a new folder name in
// the folder open as toParent: every file's data by sendfile, its mode and
// times set on the open copy; each folder's mode and times once it is full.
bool copyBare(int from, int toParent, const char* name, const struct stat& folder)
{
    if (::mkdirat(toParent, name, 0700) != 0)
        return false;
    const int to = ::openat(toParent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = ::fdopendir(::dup(from));
    if (to < 0 || !dir) {
        if (to >= 0)
            ::close(to);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = sub >= 0 && copyBare(sub, to, e->d_name, st) && ok;
            if (sub >= 0)
                ::close(sub);
            continue;
        }
        const int in = ::openat(from, e->d_name, O_RDONLY | O_CLOEXEC);
        const int out = ::openat(to, e->d_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        off_t at = 0;
        while (in >= 0 && out >= 0 && at < st.st_size) {
            const ssize_t n = ::sendfile(out, in, &at, size_t(st.st_size - at));
            if (n <= 0)
                break;
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = in >= 0 && out >= 0 && at == st.st_size && ::fchmod(out, st.st_mode & 07777) == 0
             && ::futimens(out, times) == 0 && ok;
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
    }
    ::closedir(dir);
    const struct timespec times[2] = {folder.st_atim, folder.st_mtim};
    ok = ::fchmod(to, folder.st_mode & 07777) == 0 && ::futimens(to, times) == 0 && ok;
    ::close(to);
    return ok;
}

// Removes everything in the folder open as fd, and the folder itself by
// name from its parent.
bool removeBare(int parent, const char* name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir)
        return false;
    bool ok = true;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type == DT_DIR)
            ok = removeBare(fd, e->d_name) && ok;
        else
            ok = ::unlinkat(fd, e->d_name, 0) == 0 && ok;
    }
    ::closedir(dir);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// The floor: the tree at source (".../Nimbrel") copied into target's
// folder, then removed.
bool moveBare(const QString& source, const QString& target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray fromParent = QFile::encodeName(QFileInfo(source).path());
    const QByteArray toParent = QFile::encodeName(QFileInfo(target).path());
    const QByteArray name = QFile::encodeName(QFileInfo(source).fileName());
    const QByteArray newName = QFile::encodeName(QFileInfo(target).fileName());
    struct stat st;
    const int src = ::open(from.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int dst = ::open(toParent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int srcParent = ::open(fromParent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = src >= 0 && dst >= 0 && srcParent >= 0 && ::fstat(src, &st) == 0
                    && copyBare(src, dst, newName.constData(), st) && removeBare(srcParent, name.constData());
    for (int fd : {src, dst, srcParent})
        if (fd >= 0)
            ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool small = args.contains(QStringLiteral("--small"));
    const int roundsAt = args.indexOf(QStringLiteral("--rounds"));
    const int rounds = smoke ? 1 : std::max(3, roundsAt > 0 ? args.value(roundsAt + 1).toInt() : 3);
    const TreeShape shape{smoke ? 200 : small ? 1000 : 10000, smoke ? 20 : 100, 1024, 200 * 1024};
    const QString from = QDir::tempPath() + QStringLiteral("/bench-foldermove-%1").arg(app.applicationPid());
    const QString to = QStringLiteral("/dev/shm/bench-foldermove-%1").arg(app.applicationPid());
    QDir(from).removeRecursively();
    QDir(to).removeRecursively();

    const TreeSummary tree = makeTree(from + QStringLiteral("/Nimbrel"), shape);
    if (tree.files != shape.files || !addDotFiles(from + QStringLiteral("/Nimbrel"), shape.folders)) {
        std::fprintf(stderr, "could not make the tree\n");
        return 1;
    }
    QDir().mkpath(to);
    std::printf("tree: %lld files, %.1f MiB, %d folders, a dot-file in each, %s -> %s, %d rounds\n", tree.files,
                tree.bytes / 1048576.0, shape.folders, qPrintable(from), qPrintable(to), rounds);
    printConditions("before");

    const QString source = from + QStringLiteral("/Nimbrel");
    const QString target = to + QStringLiteral("/Nimbrel");
    qint64 maxGap = 0;
    bool ok = true;
    std::vector<double> ours, floor;
    for (int r = 0; r < rounds; ++r) {
        const bool movedBack = bothSidesInTurn(r, [&](bool oursNow) {
            // Every run starts from the tree on disk, written back: no run
            // pays for writing back what the one before left in memory.
            QProcess::execute(QStringLiteral("sync"), {});
            if (oursNow) {
                ours.push_back(seconds([&] {
                    ok = whileTicking([&] { return copyDirectory(source, target); }, maxGap)
                         && whileTicking([&] { return removeAllFiles(source, true); }, maxGap) && ok;
                }));
            } else {
                floor.push_back(seconds([&] { ok = moveBare(source, target) && ok; }));
            }
            // Back where it was, outside the time.
            return moveBare(target, source);
        });
        if (!movedBack) {
            std::printf("cannot move the tree back\n");
            return 1;
        }
        std::printf("round %d: move %.2f s, floor %.2f s, ratio %.2f\n", r + 1, ours.back(), floor.back(),
                    ours.back() / floor.back());
    }
    printConditions("after");
    const double best = *std::min_element(ours.begin(), ours.end());
    const double bestFloor = *std::min_element(floor.begin(), floor.end());
    std::printf("move (copyDirectory + removeAllFiles): best %.2f s, median %.2f s%s\n", best, medianOf(ours),
                ok ? "" : " FAILED");
    std::printf("floor (sendfile, fchmod, futimens; unlinkat): best %.2f s, median %.2f s\n", bestFloor,
                medianOf(floor));
    const double ratio = medianOf(ours) / medianOf(floor);
    std::printf("ratio of the medians: %.2f, of the bests: %.2f (goal <= 1.2): %s\n", ratio, best / bestFloor,
                ratio <= 1.2 ? "met" : "NOT met");
    std::printf("longest gap between 10 ms ticks: %lld ms (goal <= 150): %s\n", maxGap,
                maxGap <= 150 ? "met" : "NOT met");
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("peak memory: %.1f MiB\n", u.ru_maxrss / 1024.0);
    QDir(from).removeRecursively();
    QDir(to).removeRecursively();
    return ok ? 0 : 1;
}
