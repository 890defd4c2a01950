// The run command's driver: the whole program against the stand-in service
// on one screen, step by step, for a person to watch. It expects to run where
// the test CA is trusted (scripts/in-namespace). A failed step ends it with a
// non-zero exit that names the step.
//
//   nimbrel-run [--xvfb] [--stay] [--dir DIR] [--shots DIR]
#include "service/Wiring.h"
#include "service/WiringDisplay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int)
{
    g_signalled = 1;
}

// Ctrl-C at the terminal reaches every process of the run; scripts/run starts
// the driver with SIGINT ignored (so its children ignore it too) and turns
// Ctrl-C into a SIGTERM for the driver alone, which then closes everything in
// order. A closed terminal (SIGHUP) closes it the same way. Run by hand, the
// driver still stops on Ctrl-C.
void installSignalHandlers()
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    if (current.sa_handler != SIG_IGN)
        std::signal(SIGINT, onSignal);
}

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

struct StepFailed
{
    QString step;
    QString detail;
};

[[noreturn]] void fail(const QString& step, const QString& detail)
{
    throw StepFailed{step, detail};
}

// Polls check until it holds, the time runs out or a signal came.
template <typename Check>
bool waitFor(Check check, int timeoutMs, int pollMs = 200)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (check())
            return true;
        if (deadline.hasExpired() || g_signalled)
            return false;
        QThread::msleep(pollMs);
    }
}

// One tree line ("<path>\t<size or D>\t<sha1>", Wiring's form) split up.
struct Entry
{
    QString path;
    bool isDir = false;
    QString size;
    QString hash;
};

Entry entryOf(const QString& line)
{
    const QStringList fields = line.split(QLatin1Char('\t'));
    return {fields.value(0), fields.value(1) == QLatin1String("D"), fields.value(1), fields.value(2)};
}

// What one tree has and the other lacks, a few lines of each side.
QString treeDifference(const QStringList& local, const QStringList& server)
{
    QStringList out;
    for (const QString& line : server)
        if (!local.contains(line))
            out << QStringLiteral("missing here: ") + entryOf(line).path;
    for (const QString& line : local)
        if (!server.contains(line))
            out << QStringLiteral("only here: ") + entryOf(line).path;
    return out.mid(0, 6).join(QStringLiteral("; "));
}

// Without an event loop a process's end is seen only when asked for.
bool ended(QProcess* process)
{
    return process->state() == QProcess::NotRunning || process->waitForFinished(0);
}

// The machine's /proc, which scripts/in-namespace --pid leaves open to the
// run (this one's shows the run's PID namespace alone); empty without it.
// Kept from the programs the run starts.
QString outerProc()
{
    static const QString path = [] {
        bool isNumber = false;
        const int fd = qEnvironmentVariableIntValue("NIMBREL_OUTER_PROC_FD", &isNumber);
        if (!isNumber || fd < 3 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            return QString();
        return QStringLiteral("/proc/self/fd/%1").arg(fd);
    }();
    return path;
}

QByteArray linkTarget(const QString& path)
{
    char target[128];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, size) : QByteArray();
}

// The id a process of the run's PID namespace has outside it, where ps, top
// and kill on the machine know it; 0 when that cannot be told.
qint64 outsidePid(qint64 inside)
{
    const QString proc = outerProc();
    const QByteArray ours = linkTarget(QStringLiteral("/proc/self/ns/pid"));
    if (proc.isEmpty() || ours.isEmpty())
        return 0;
    const QByteArray wanted = QByteArray::number(inside);
    for (const QString& entry : QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile status(proc + u'/' + entry + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        // "NSpid:" lists the id from the outermost namespace in.
        for (const QByteArray& line : status.read(4096).split('\n')) {
            if (!line.startsWith("NSpid:"))
                continue;
            const QList<QByteArray> ids = line.mid(6).simplified().split(' ');
            if (ids.size() > 1 && ids.last() == wanted
                && linkTarget(proc + u'/' + entry + QStringLiteral("/ns/pid")) == ours)
                return pid;
            break;
        }
    }
    return 0;
}

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1) + QStringLiteral(" s");
}

class Run
{
public:
    Run(bool onXvfb, bool stay, const QString& dir, const QString& shots)
        : onXvfb(onXvfb), stay(stay), top(dir), shotsDir(shots)
    {
    }

    int exec();

private:
    void startDisplay();
    void startService();
    void startProgram();
    void waitForFirstSync();
    void pushAFile();
    void openSettings();
    void printTree();
    void waitForSignal();
    bool quitFromMenu() const;
    void close();
    void shot(const QString& step, const QString& name);
    QProcessEnvironment displayEnvironment() const;
    QStringList overlayLetters(const QString& kind, const QStringList& paths) const;
    QString extensionOverlay(const QString& path) const;

    const bool onXvfb;
    const bool stay;
    const QString top;
    const QString shotsDir;
    std::unique_ptr<WiringDisplay> display;
    Wiring wiring;
    std::unique_ptr<DeviceRoot> device;
    QProcess* nimbrel = nullptr;
    bool closedByUser = false;
    QStringList savedShots;
};

QProcessEnvironment Run::displayEnvironment() const
{
    // Only what the display adds, laid over the device's own environment.
    QProcessEnvironment extra;
    const QMap<QString, QString> add = display->additions(qEnvironmentVariable("PATH"));
    for (auto it = add.cbegin(); it != add.cend(); ++it)
        extra.insert(it.key(), it.value());
    return extra;
}

void Run::shot(const QString& step, const QString& name)
{
    if (!onXvfb)
        return;
    const QString path = QDir(shotsDir).filePath(name);
    if (!display->grab(path))
        fail(step, display->error());
    savedShots.append(path);
}

void Run::startDisplay()
{
    const QString step = QStringLiteral("display");
    WiringDisplay::Options options;
    if (!onXvfb) {
        // The person's own desktop: its tray, its browser.
        options.display = qEnvironmentVariable("DISPLAY");
        options.trayHost = false;
        options.forwardUrls = true;
    }
    display = std::make_unique<WiringDisplay>(QDir(top).filePath(QStringLiteral("display")), options);
    if (!display->start())
        fail(step, display->error());
    say(onXvfb ? QStringLiteral("display %1: Xvfb with a tray host (trayer) along the top edge").arg(display->display())
               : QStringLiteral("display %1: yours").arg(display->display()));
}

void Run::startService()
{
    const QString step = QStringLiteral("service");
    if (!wiring.startCloud({QStringLiteral("--demo")}, QDir(top).filePath(QStringLiteral("cloud.log"))))
        fail(step, QStringLiteral("nimbrel-cloud did not say \"ready\"; see %1/cloud.log").arg(top));
    const CloudEndpoint& cloud = wiring.cloud();
    say(QStringLiteral("stand-in service on %1 (push %2, control %3), account \"%4\"")
            .arg(cloud.host)
            .arg(cloud.push)
            .arg(cloud.control)
            .arg(cloud.login));

    device = std::make_unique<DeviceRoot>(top, QStringLiteral("pc"));
    if (!wiring.seed(*device))
        fail(QStringLiteral("seed"), QStringLiteral("nimbrel-seed failed; see %1").arg(device->outputFile()));
    say(QStringLiteral("device \"pc\" seeded as set-up leaves it: signed in, registered, syncing %1")
            .arg(device->syncFolder()));
}

void Run::startProgram()
{
    const QString step = QStringLiteral("start");
    nimbrel = wiring.startNimbrel(*device, {}, displayEnvironment());
    if (!nimbrel)
        fail(step, QStringLiteral("Nimbrel did not start; see %1").arg(device->outputFile()));
    const bool started = waitFor(
        [&] {
            return ended(nimbrel) || Wiring::waitForText(device->logFile(), QStringLiteral("main start"), 0);
        },
        30000);
    if (ended(nimbrel))
        fail(step, QStringLiteral("Nimbrel ended at start (exit %1)").arg(nimbrel->exitCode()));
    if (!started)
        fail(step, QStringLiteral("no \"main start\" in %1").arg(device->logFile()));
    const qint64 outside = outsidePid(nimbrel->processId());
    say(outside ? QStringLiteral("Nimbrel started (pid %1 on the machine, %2 inside the run's PID namespace)")
                      .arg(outside)
                      .arg(nimbrel->processId())
                : QStringLiteral("Nimbrel started (pid %1)").arg(nimbrel->processId()));
}

void Run::waitForFirstSync()
{
    const QString step = QStringLiteral("first sync");
    QElapsedTimer clock;
    clock.start();
    QStringList server;
    QStringList local;
    const bool equal = waitFor(
        [&] {
            server = wiring.serverTree();
            local = Wiring::localTree(device->syncFolder());
            return !server.isEmpty() && local == server;
        },
        120000, 500);
    if (!equal)
        fail(step, server.isEmpty() ? QStringLiteral("no tree from the service")
                                    : QStringLiteral("the sync folder differs from the server after %1: %2")
                                          .arg(seconds(clock.elapsed()), treeDifference(local, server)));
    say(QStringLiteral("first sync: the sync folder equals the server tree after %1").arg(seconds(clock.elapsed())));

    if (onXvfb) {
        if (!display->waitForTrayIcons(1, 60000))
            fail(QStringLiteral("tray icon"), QStringLiteral("no icon docked in the tray host"));
        // The synced image replaces the animation once the pass's result is in.
        QThread::msleep(1500);
        shot(QStringLiteral("tray icon"), QStringLiteral("1-tray-icon.png"));
    }
}

void Run::pushAFile()
{
    const QString step = QStringLiteral("push");
    const QString path = QStringLiteral("/Docs/다른 PC에서 올린 파일.txt");
    // The corner where toasts rise, as it is before the change: the first
    // sync's toast may still be there.
    const QString probe = QDir(top).filePath(QStringLiteral("display/probe.png"));
    const auto toastCorner = [&] {
        if (!onXvfb || !display->grab(probe))
            return QImage();
        const QImage screen(probe);
        return screen.copy(screen.width() - 360, screen.height() - 200, 360, 200);
    };
    const QImage before = toastCorner();
    QElapsedTimer clock;
    clock.start();
    const QStringList answer = wiring.control(QStringLiteral("PUT %1 2048").arg(path));
    if (!Wiring::answeredOk(answer))
        fail(step, QStringLiteral("the service refused the PUT: %1").arg(answer.join(QLatin1Char(' '))));
    // "OK <id> <sha1> <ms>"
    const QString hash = answer.last().section(QLatin1Char(' '), 2, 2);
    const QString local = device->syncFolder() + path;
    const bool arrived = waitFor(
        [&] {
            for (const QString& line : Wiring::localTree(device->syncFolder()))
                if (entryOf(line).path == path)
                    return entryOf(line).hash == hash;
            return false;
        },
        30000, 50);
    if (!arrived)
        fail(step, QStringLiteral("%1 did not arrive within 30 s").arg(local));
    say(QStringLiteral("push: \"%1\", added by another device, arrived %2 later").arg(path, seconds(clock.elapsed())));

    if (onXvfb) {
        // The new toast rises from the bottom right; wait until it stands
        // still. On a loaded machine a grab can take long enough that the
        // toast never shows twice alike before it goes: a toast seen at all
        // is enough, and the screen it was seen on is the shot.
        QImage last;
        QByteArray seen;
        bool standing = false;
        waitFor(
            [&] {
                const QImage corner = toastCorner();
                const bool shown = !corner.isNull() && corner != before
                                   && corner.pixelColor(corner.width() - 170, corner.height() - 20) != QColor(Qt::black);
                const bool still = shown && corner == last;
                last = corner;
                const bool gone = !shown && !seen.isEmpty();
                if (shown) {
                    QFile screen(probe);
                    if (screen.open(QIODevice::ReadOnly))
                        seen = screen.readAll();
                }
                standing = still;
                return still || gone;
            },
            60000, 200);
        if (!standing && seen.isEmpty())
            fail(QStringLiteral("toast"), QStringLiteral("no toast at the bottom right of the screen"));
        if (!standing) {
            const QString path = QDir(shotsDir).filePath(QStringLiteral("2-toast.png"));
            QFile shotFile(path);
            if (!shotFile.open(QIODevice::WriteOnly) || shotFile.write(seen) != seen.size())
                fail(QStringLiteral("toast"), QStringLiteral("cannot write %1").arg(path));
            savedShots.append(path);
            return;
        }
        shot(QStringLiteral("toast"), QStringLiteral("2-toast.png"));
    }
}

void Run::openSettings()
{
    const QString step = QStringLiteral("settings");
    const int code = wiring.runNimbrel(*device, {QStringLiteral("-env")}, 60000, displayEnvironment());
    if (code != 0)
        fail(step, QStringLiteral("\"Nimbrel -env\" ended with %1").arg(code));
    const bool shown = waitFor(
        [&] {
            return !display
                        ->runOnDisplay(QStringLiteral("xdotool"),
                                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--name"), QStringLiteral("환경설정")})
                        .isEmpty();
        },
        20000);
    if (!shown)
        fail(step, QStringLiteral("no settings window (\"환경설정\") on the screen"));
    say(QStringLiteral("settings: a second start with -env opened the settings window in the running one"));
    if (onXvfb) {
        QThread::msleep(800);
        shot(step, QStringLiteral("3-settings.png"));
    }
}

// The status server's letters as the file manager's side of the protocol
// gets them, one per path ("F" status, "S" share).
QStringList Run::overlayLetters(const QString& kind, const QStringList& paths) const
{
    QProcess client;
    client.setProcessEnvironment(device->environment());
    QStringList arguments{QStringLiteral("ask"), kind};
    arguments += paths;
    client.start(QStringLiteral(WIRING_OVERLAY_CLIENT), arguments);
    if (!client.waitForFinished(60000) || client.exitCode() != 0)
        return {};
    return QString::fromUtf8(client.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The overlay the shell extension itself picks for the path, through the
// host program that loads it as a file manager does; empty without the host.
QString Run::extensionOverlay(const QString& path) const
{
#ifdef WIRING_SHELL_HOST
    QProcess host;
    host.setProcessEnvironment(device->environment());
    host.start(QStringLiteral(WIRING_SHELL_HOST), {QStringLiteral("overlay"), path});
    if (!host.waitForFinished(60000) || host.exitCode() != 0)
        return QStringLiteral("(no answer)");
    // "overlay <n> <name>"
    const QString line = QString::fromUtf8(host.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
    return line.section(QLatin1Char(' '), 2);
#else
    Q_UNUSED(path);
    return QString();
#endif
}

void Run::printTree()
{
    const QString step = QStringLiteral("overlays");
    QList<Entry> tree;
    for (const QString& line : Wiring::localTree(device->syncFolder()))
        tree.append(entryOf(line));
    QStringList paths{device->syncFolder()};
    for (const Entry& entry : std::as_const(tree))
        paths.append(device->syncFolder() + entry.path);
    const QStringList status = overlayLetters(QStringLiteral("F"), paths);
    const QStringList share = overlayLetters(QStringLiteral("S"), paths);
    if (status.size() != paths.size() || share.size() != paths.size())
        fail(step, QStringLiteral("the status server did not answer for every entry"));
    QStringList overlays;
    for (const QString& path : std::as_const(paths))
        overlays.append(extensionOverlay(path));
    const bool withExtension = !overlays.first().isEmpty();
    say(QString());
    say(QStringLiteral("The sync folder %1, each entry with its status letter (G synced, T transferring, F failed, "
                       "D deleted on the server, U upload pending, I left out of the sync or blocked by the server, "
                       "X not in the sync's records) and share letter (S shared) from the status server%2:")
            .arg(device->syncFolder(), withExtension ? QStringLiteral(" and the overlay NimbrelShell shows "
                                                                      "(nimbrel-shellhost)")
                                                     : QStringLiteral(" (shellipc_client)")));
    for (int i = 0; i < paths.size(); ++i) {
        const QString path = i == 0 ? QStringLiteral("/") : tree.at(i - 1).path;
        const QString size = i == 0 || tree.at(i - 1).isDir ? QString()
                                                            : QStringLiteral("  (%1 bytes)").arg(tree.at(i - 1).size);
        const QString shared = share.at(i) == QLatin1String("S") ? QStringLiteral("S") : QStringLiteral(" ");
        const QString overlay = withExtension ? QStringLiteral("%1  ").arg(overlays.at(i), -11) : QString();
        say(QStringLiteral("  %1 %2  %3%4%5").arg(status.at(i), shared, overlay, path, size));
    }
    say(QString());
    say(QStringLiteral("log:   %1").arg(device->logFile()));
    say(QStringLiteral("shots: %1").arg(onXvfb ? shotsDir : QStringLiteral("none on your own display (--xvfb takes them)")));
    for (const QString& saved : std::as_const(savedShots))
        say(QStringLiteral("       %1").arg(QFileInfo(saved).fileName()));
    say(QStringLiteral("URLs the program opened: %1").arg(display->urlLog()));
    if (onXvfb) {
        // Where a person driving the screen with xdotool right-clicks.
        const QRect icon = display->trayIconGeometry(QStringLiteral("Nimbrel"));
        if (!icon.isEmpty())
            say(QStringLiteral("tray icon: %1x%2 at %3,%4 on display %5, its middle at %6 %7")
                    .arg(icon.width())
                    .arg(icon.height())
                    .arg(icon.x())
                    .arg(icon.y())
                    .arg(display->display())
                    .arg(icon.center().x())
                    .arg(icon.center().y()));
    }
}

void Run::waitForSignal()
{
    say(QString());
    say(QStringLiteral("Nimbrel keeps running (its icon is in the tray). Ctrl-C ends it, and so does \"끝내기\" "
                       "in its tray menu."));
    while (!g_signalled && !ended(nimbrel))
        QThread::msleep(200);
    if (!ended(nimbrel))
        return;
    // The person may end the program while it stays: a clean end is theirs
    // to make (the menu's 끝내기, or "Nimbrel -close" by hand); only a crash
    // or an error exit fails the run.
    if (nimbrel->exitStatus() != QProcess::NormalExit || nimbrel->exitCode() != 0)
        fail(QStringLiteral("close"), nimbrel->exitStatus() == QProcess::NormalExit
                                          ? QStringLiteral("Nimbrel ended by itself with %1").arg(nimbrel->exitCode())
                                          : QStringLiteral("Nimbrel crashed"));
    closedByUser = true;
    say(quitFromMenu() ? QStringLiteral("closed: Nimbrel was closed from its tray menu (\"끝내기\", exit 0); "
                                        "stopping the rest")
                       : QStringLiteral("closed: Nimbrel ended by itself (exit 0); stopping the rest"));
}

// The tray menu's 끝내기 sends its usage click before the program ends; the
// service's request log has it, "tray=end" at the end of the address the
// click names ("url=http://.../?t__nil_tray=end").
bool Run::quitFromMenu() const
{
    for (const QString& line : wiring.control(QStringLiteral("REQUESTS"))) {
        const QJsonObject request = QJsonDocument::fromJson(line.toUtf8()).object();
        if (request.value(QStringLiteral("endpoint")).toString() != QLatin1String("click"))
            continue;
        const QJsonObject query = request.value(QStringLiteral("query")).toObject();
        for (auto it = query.constBegin(); it != query.constEnd(); ++it)
            if (it.value().toString().endsWith(QLatin1String("_tray=end")))
                return true;
    }
    return false;
}

void Run::close()
{
    const QString step = QStringLiteral("close");
    if (closedByUser)
        return;
    if (ended(nimbrel))
        fail(step, QStringLiteral("Nimbrel was no longer running (exit %1)").arg(nimbrel->exitCode()));
    const int code = wiring.runNimbrel(*device, {QStringLiteral("-close")}, 60000, displayEnvironment());
    if (code != 0)
        fail(step, QStringLiteral("\"Nimbrel -close\" ended with %1").arg(code));
    if (!nimbrel->waitForFinished(60000))
        fail(step, QStringLiteral("Nimbrel did not end within 60 s of -close"));
    if (nimbrel->exitStatus() != QProcess::NormalExit || nimbrel->exitCode() != 0)
        fail(step, QStringLiteral("Nimbrel ended with %1").arg(nimbrel->exitCode()));
    say(QStringLiteral("closed: \"Nimbrel -close\" ended the running program (exit 0)"));
}

int Run::exec()
{
    int code = 0;
    try {
        startDisplay();
        startService();
        startProgram();
        waitForFirstSync();
        pushAFile();
        openSettings();
        printTree();
        if (stay || !onXvfb)
            waitForSignal();
        close();
    } catch (const StepFailed& failed) {
        const QString why = g_signalled ? QStringLiteral("interrupted") : failed.detail;
        std::fprintf(stderr, "nimbrel-run: step \"%s\" failed: %s\n", failed.step.toUtf8().constData(),
                     why.toUtf8().constData());
        if (device)
            std::fprintf(stderr, "nimbrel-run: the programs' output: %s\nnimbrel-run: the log: %s\n",
                         device->outputFile().toUtf8().constData(), device->logFile().toUtf8().constData());
        code = 1;
    }
    wiring.stop();
    if (display)
        display->stop();
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows Nimbrel at work against the stand-in service."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("xvfb"), QStringLiteral("Run on a private Xvfb screen and take shots.")});
    parser.addOption({QStringLiteral("stay"), QStringLiteral("Keep running until Ctrl-C.")});
    parser.addOption({QStringLiteral("dir"), QStringLiteral("The run's folder (emptied first)."), QStringLiteral("dir"),
                      QDir::current().filePath(QStringLiteral("session"))});
    parser.addOption({QStringLiteral("shots"), QStringLiteral("Where the shots go (emptied first)."),
                      QStringLiteral("dir"), QDir::current().filePath(QStringLiteral("shots"))});
    parser.process(app);

    installSignalHandlers();
    const bool onXvfb = parser.isSet(QStringLiteral("xvfb")) || qEnvironmentVariableIsEmpty("DISPLAY");
    const QString dir = QDir(parser.value(QStringLiteral("dir"))).absolutePath();
    const QString shots = QDir(parser.value(QStringLiteral("shots"))).absolutePath();
    for (const QString& fresh : {dir, shots}) {
        QDir(fresh).removeRecursively();
        if (!QDir().mkpath(fresh)) {
            std::fprintf(stderr, "nimbrel-run: cannot make %s\n", fresh.toUtf8().constData());
            return 1;
        }
    }
    return Run(onXvfb, parser.isSet(QStringLiteral("stay")), dir, shots).exec();
}
