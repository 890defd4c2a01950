// Passes that leave out folders the engine cannot enter, and how their cost
// grows with the number left out. A synced tree holds K folders side by side
// (one small file in each, a file beside them); then every one of them
// refuses to be entered or listed (through the platform layer's seam, as
// the tests fail looks: each folder's own look works, its listing and every
// look inside fail with EACCES). Timed, wall and CPU of the engine's
// process: the first ordinary pass that leaves them out (it tells them and
// notes them in the settings) and the pass after it (still out), at K = 200
// and K = 2,000; the ratio of the two sizes is the figure (goal: <= 12x for
// 10 times the folders; a cost in proportion to K gives 10x).
// Beside each pass, a floor of the same pass's disk work in bare system
// calls: one getdents64 listing of every folder that can be listed, an
// fstatat of each entry, and an open of each left-out folder that fails
// (O_WRONLY on a folder: EISDIR after the same path walk as a refused
// open), no database, no service; the best of five walks after each pass.
// Its own growth is printed beside ours.
// The engine runs in a child process of its own (this program in its
// engine mode), the stand-in service (nimbrel-cloud) in another; each round
// is a new data folder and a first sync down of the tree.
// Usage: bench_leftout [--sizes 200,2000] [--rounds N] [scratch folder]
//   --smoke runs K = 20 and 200 in one round;
//   --sizes the folder counts (the first is the base of the growth figures);
//   --rounds the rounds at each size (3 by default); medians are compared.

#include "bench/BenchArgs.h"
#include "bench/BenchCloud.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "platform/FileSystem.h"
#include "sync/SyncManager.h"
#include "sync/SyncResultCode.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

// Every folder directly in parent refuses to be entered: its own look
// works, its listing and any look or open inside it fail with EACCES.
class LockedFolders : public FileSystem {
public:
    explicit LockedFolders(const QString& parent)
        : prefix(QFile::encodeName(QDir::cleanPath(parent)) + '/')
    {
        setInstance(this);
    }
    ~LockedFolders() override { setInstance(nullptr); }
    LockedFolders(const LockedFolders&) = delete;
    LockedFolders& operator=(const LockedFolders&) = delete;

    int listFolder(const QString& folder, QList<Listed>* out, Stamp* stamp = nullptr) override
    {
        if (locked(QFile::encodeName(folder), true)) {
            out->clear();
            return EACCES;
        }
        return FileSystem::listFolder(folder, out, stamp);
    }
    int openUnused(const QString& path, qint64* size) override
    {
        return refuse(path) ? -1 : FileSystem::openUnused(path, size);
    }
    int openForReading(const QString& path, qint64* size) override
    {
        return refuse(path) ? -1 : FileSystem::openForReading(path, size);
    }

protected:
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        return locked(path, false) ? EACCES : FileSystem::lookAt(path, st, follow);
    }

private:
    // Inside one of the folders, or (itself) one of them.
    bool locked(const QByteArray& path, bool itself) const
    {
        if (!path.startsWith(prefix) || path.size() == prefix.size())
            return false;
        const qsizetype slash = path.indexOf('/', prefix.size());
        return slash >= 0 ? slash + 1 < path.size() || itself : itself;
    }
    bool refuse(const QString& path) const
    {
        if (!locked(QFile::encodeName(path), false))
            return false;
        errno = EACCES;
        return true;
    }

    QByteArray prefix;
};

// The floor of one such pass's disk work, bare: every listable folder listed
// once, each entry looked at once (fstatat), each left-out folder's open
// failing. Returns the entries it met, -1 when the tree could not be read.
qint64 bareWalk(const QString& root, const QString& lockedParent)
{
    const std::string locked = QFile::encodeName(QDir::cleanPath(lockedParent)).toStdString();
    qint64 met = 0;
    std::function<bool(int, std::string&)> walk = [&](int dirFd, std::string& path) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return false;
        }
        const bool lockedHere = path == locked;
        const size_t base = path.size();
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            ++met;
            if (!S_ISDIR(st.st_mode))
                continue;
            if (lockedHere) {
                // Fails as a refused open would, after the same walk of the path.
                const int fd = ::openat(::dirfd(dir), name, O_WRONLY | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            path.resize(base);
            path += '/';
            path += name;
            if (sub >= 0)
                walk(sub, path);
            path.resize(base);
        }
        ::closedir(dir);
        return true;
    };
    std::string path = QFile::encodeName(QDir::cleanPath(root)).toStdString();
    const int rootFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return rootFd >= 0 && walk(rootFd, path) ? met : -1;
}

// The engine in this process: registers a new PC, syncs the tree down, then
// locks the folders and times the two passes, each beside the floor.
int engineChild(const QString& root, int folders)
{
    if (!signIn() || !registerPc(root))
        return 1;
    SyncManager manager;
    if (!manager.init()) {
        std::printf("error=init failed, code %d\n", manager.result.code);
        return 1;
    }
    if (!manager.sync(true, false, false)) {
        std::printf("error=first sync failed, code %d\n", manager.result.code);
        return 1;
    }
    const QString parent = root + QStringLiteral("/many");
    LockedFolders locked(parent);
    for (const char* which : {"first", "next"}) {
        bool ok = true;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double wall = seconds([&] { ok = manager.sync(false, false, false); });
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        const int out = manager.result.lists[SyncResult::UnreadableFolders].count;
        // Each pass must end as one that left the folders out, no sooner.
        if (ok || manager.result.code != ResultAccessError || out != folders) {
            std::printf("error=%s pass: code %d, %d folders left out of %d\n", which, manager.result.code, out,
                        folders);
            return 1;
        }
        // A bare walk takes milliseconds: the best of five.
        qint64 met = 0;
        double floor = 1e9;
        double floorCpu = 1e9;
        for (int i = 0; i < 5; ++i) {
            const double floorCpuBefore = cpuSeconds(RUSAGE_SELF);
            floor = std::min(floor, seconds([&] { met = bareWalk(root, parent); }));
            floorCpu = std::min(floorCpu, cpuSeconds(RUSAGE_SELF) - floorCpuBefore);
        }
        if (met < folders) {
            std::printf("error=the floor met %lld entries\n", met);
            return 1;
        }
        std::printf("%s=%f %f %f %f\n", which, wall, cpu, floor, floorCpu);
    }
    return 0;
}

// ---- The figures ----

// The medians of one pass at one size: ours and the floor's, wall and CPU.
struct PassFigure {
    double wall = 0, cpu = 0, floor = 0, floorCpu = 0;
};

struct Size {
    int folders = 0;
    PassFigure passes[2]; // the first pass that leaves them out, the next
};

const char* const passNames[2] = {"first pass leaving them out", "next pass"};

// Rounds of one size against one service seeded with the tree; false when
// a round did not run through.
bool measure(const QString& self, const QString& scratch, int folders, int rounds, Size& size)
{
    const QString source = scratch + QStringLiteral("/source-%1").arg(folders);
    QDir().mkpath(source + QStringLiteral("/many"));
    quint64 x = 0x2545F4914F6CDD1Dull;
    QByteArray data;
    const auto writeSmall = [&](const QString& path) { return writeRandomFile(path, 1024, x, data); };
    bool made = writeSmall(source + QStringLiteral("/beside.bin"));
    for (int i = 0; i < folders && made; ++i) {
        const QString folder = QStringLiteral("%1/many/f%2").arg(source).arg(i, 5, 10, QLatin1Char('0'));
        made = QDir().mkpath(folder) && writeSmall(folder + QStringLiteral("/in.bin"));
    }
    if (!made) {
        std::printf("   cannot make the tree in %s\n", qPrintable(source));
        return false;
    }
    Server cloud;
    QString settings;
    if (!cloud.startCloud(source, settings)) {
        std::printf("   the service did not start\n");
        return false;
    }
    std::printf("\nK = %d folders left out (%d files synced before), %d rounds\n", folders, folders + 1, rounds);
    std::vector<double> figures[2][4];
    for (int r = 0; r < rounds; ++r) {
        const QString home = QStringLiteral("%1/data-%2-%3").arg(scratch).arg(folders).arg(r);
        const QString root = QStringLiteral("%1/root-%2-%3").arg(scratch).arg(folders).arg(r);
        QDir().mkpath(root);
        writeDataHome(home, settings);
        const ChildRun run = runChild(self, {QStringLiteral("--engine"), home, root, QString::number(folders)},
                                      home + QStringLiteral("/engine.out"));
        QStringList line[2] = {said(run.lines, QStringLiteral("first")).split(QLatin1Char(' ')),
                               said(run.lines, QStringLiteral("next")).split(QLatin1Char(' '))};
        if (!run.ok || line[0].size() != 4 || line[1].size() != 4) {
            std::printf("   round %d FAILED (%s)\n", r + 1, qPrintable(run.lines.join(QLatin1String(", "))));
            return false;
        }
        std::printf("   round %d:", r + 1);
        for (int p = 0; p < 2; ++p) {
            for (int f = 0; f < 4; ++f)
                figures[p][f].push_back(line[p].at(f).toDouble());
            std::printf("  %s %.3f s (CPU %.3f s), floor %.4f s", p == 0 ? "first" : "next", figures[p][0].back(),
                        figures[p][1].back(), figures[p][2].back());
        }
        std::printf("\n");
        QDir(root).removeRecursively();
        QDir(home).removeRecursively();
    }
    QDir(source).removeRecursively();
    size.folders = folders;
    for (int p = 0; p < 2; ++p) {
        PassFigure& f = size.passes[p];
        f = {medianOf(figures[p][0]), medianOf(figures[p][1]), medianOf(figures[p][2]), medianOf(figures[p][3])};
        std::printf("   %-28s median %.3f s (CPU %.3f s); floor %.4f s (CPU %.4f s); ratio %.1fx\n", passNames[p],
                    f.wall, f.cpu, f.floor, f.floorCpu, f.wall / f.floor);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (startsAsChild(argc, argv, "--engine", 5, 2)) {
        QCoreApplication app(argc, argv);
        return engineChild(QString::fromLocal8Bit(argv[3]), std::atoi(argv[4]));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int rounds = smoke ? 1 : 3;
    QList<int> sizes = smoke ? QList<int>{20, 200} : QList<int>{200, 2000};
    const QString roundsGiven = takeOption(args, QStringLiteral("--rounds"));
    if (!roundsGiven.isEmpty())
        rounds = std::max(1, roundsGiven.toInt());
    const QString sizesGiven = takeOption(args, QStringLiteral("--sizes"));
    if (!sizesGiven.isEmpty())
        sizes = positiveNumbers(sizesGiven);
    const QString folder = args.value(0, QDir::tempPath());
    QTemporaryDir scratch(folder + QStringLiteral("/nimbrel-leftout-XXXXXX"));
    if (!scratch.isValid() || sizes.isEmpty()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
#ifdef NDEBUG
    const char* build = "optimised (NDEBUG)";
#else
    const char* build = "with assertions (not a figure's build)";
#endif
    std::printf("passes leaving out K folders that cannot be entered; engine build %s; sizes", build);
    for (const int k : std::as_const(sizes))
        std::printf(" %d", k);
    std::printf("; %d rounds each, medians\n", rounds);
    std::printf("floor: the same disk work in bare calls (getdents64 of each listable folder, fstatat of each\n"
                "       entry, a failing open of each left-out folder)\n");
    printConditions("at the start");
    QList<Size> done;
    for (const int k : std::as_const(sizes)) {
        Size size;
        if (!measure(QCoreApplication::applicationFilePath(), scratch.path(), k, rounds, size))
            return 1;
        done << size;
        printConditions(qPrintable(QStringLiteral("after K = %1").arg(k)));
    }
    for (int i = 1; i < done.size(); ++i) {
        const Size& base = done.first();
        const Size& s = done.at(i);
        const double scale = double(s.folders) / base.folders;
        std::printf("\ngrowth from K = %d to K = %d (%.0fx the folders; goal <= %.0fx, 1.2 times that)\n",
                    base.folders, s.folders, scale, 1.2 * scale);
        for (int p = 0; p < 2; ++p) {
            const PassFigure& a = base.passes[p];
            const PassFigure& b = s.passes[p];
            const double growth = b.wall / a.wall;
            const double limit = 1.2 * scale;
            std::printf("   %-28s wall %.1fx, CPU %.1fx; floor wall %.1fx, CPU %.1fx: %s\n", passNames[p], growth,
                        b.cpu / a.cpu, b.floor / a.floor, b.floorCpu / a.floorCpu,
                        growth <= limit ? "met" : "NOT met");
        }
    }
    printConditions("at the end");
    return 0;
}
