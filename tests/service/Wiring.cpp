/*
 * Runs the real programs end to end. DeviceRoot gives each simulated device a directory tree of
 * its own, plus an environment that keeps its home, XDG paths and temp files inside that tree.
 * Wiring starts the cloud program and reads its key=value start-up lines until "ready". It then
 * speaks to the program's control port, seeds and runs the client program for each device,
 * compares the server tree with a device's sync folder, and ends every process it started. Started
 * processes are listed in `started`, and stop() takes them down, last started first.
 */
#include "service/Wiring.h"

#include "data/NamingRules.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDirIterator>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <signal.h>

#include "NimbrelVersion.h"

namespace {

QString below(const QString& root, const char* part)
{
    return root + QLatin1Char('/') + QLatin1String(part);
}

} // namespace

// rootDir is absolute, under top. Each directory is made up front so the programs find it; the
// sync folder lies under home, so mkpath makes both.
DeviceRoot::DeviceRoot(const QString& top, const QString& name)
    : deviceName(name), rootDir(QDir(top).absoluteFilePath(name))
{
    for (const QString& dir : {home(), configHome(), configDirs(), dataHome(), cacheHome(), stateHome(),
                               runtimeDir(), tempDir(), syncFolder()})
        QDir().mkpath(dir);
    // The runtime directory is limited to its owner (mode 0700), as the XDG base directory rules
    // ask of it.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString DeviceRoot::home() const { return below(rootDir, "home"); }
QString DeviceRoot::configHome() const { return below(rootDir, "config"); }
QString DeviceRoot::configDirs() const { return below(rootDir, "sysconfig"); }
QString DeviceRoot::dataHome() const { return below(rootDir, "data"); }
QString DeviceRoot::cacheHome() const { return below(rootDir, "cache"); }
QString DeviceRoot::stateHome() const { return below(rootDir, "state"); }
QString DeviceRoot::runtimeDir() const { return below(rootDir, "runtime"); }
QString DeviceRoot::tempDir() const { return below(rootDir, "tmp"); }
QString DeviceRoot::syncFolder() const { return below(home(), "Nimbrel"); }
QString DeviceRoot::dataFolder() const { return below(dataHome(), "Velko/Nimbrel"); }
QString DeviceRoot::defaultsFile() const { return below(dataFolder(), "default.cfg"); }
QString DeviceRoot::outputFile() const { return below(rootDir, "output.txt"); }

QString DeviceRoot::logFile() const
{
    // The program names its log after its version and the day.
    return dataFolder() + QStringLiteral("/log_" NIMBREL_VERSION "_")
           + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
}

QProcessEnvironment DeviceRoot::environment(const QProcessEnvironment& base) const
{
    // Values in base that the device does not set are passed through unchanged.
    QProcessEnvironment env = base;
    env.insert("HOME", home());
    env.insert("XDG_CONFIG_HOME", configHome());
    env.insert("XDG_CONFIG_DIRS", configDirs());
    env.insert("XDG_DATA_HOME", dataHome());
    env.insert("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    env.insert("XDG_CACHE_HOME", cacheHome());
    env.insert("XDG_STATE_HOME", stateHome());
    env.insert("XDG_RUNTIME_DIR", runtimeDir());
    env.insert("TMPDIR", tempDir());
    // LC_ALL would override LANG and LANGUAGE would choose the message language, so both are
    // removed, leaving the locale to come from LANG alone.
    env.insert("LANG", "C.UTF-8");
    env.remove("LC_ALL");
    env.remove("LANGUAGE");
    // A session bus would take the tray icon away from the X tray host, and
    // a desktop session's settings would reach into the device. A bus named
    // where none listens fails at once: with none named, the bus library
    // forks a launcher from the many-threaded program, and a sanitizer's
    // allocator lock held at the fork hangs that child and the start.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir() + "/no-session-bus");
    env.remove("XDG_CURRENT_DESKTOP");
    env.remove("XDG_SESSION_TYPE");
    env.remove("NIMBREL_TEST_TMP");
    return env;
}

Wiring::Wiring() = default;

Wiring::~Wiring()
{
    stop();
}

QString Wiring::program(Program which)
{
    // A variable that is set but empty counts as unset, and the built-in path is used.
    const char* variable = which == Program::Cloud ? "NIMBREL_CLOUD_PROGRAM"
                           : which == Program::Seed ? "NIMBREL_SEED_PROGRAM"
                                                    : "NIMBREL_APP_PROGRAM";
    const QString given = qEnvironmentVariable(variable);
    if (!given.isEmpty())
        return given;
    switch (which) {
    case Program::Cloud:
        return QStringLiteral(WIRING_CLOUD_PROGRAM);
    case Program::Seed:
        return QStringLiteral(WIRING_SEED_PROGRAM);
    case Program::Nimbrel:
        return QStringLiteral(WIRING_APP_PROGRAM);
    }
    // This is reached only for a value outside the enum.
    return QString();
}

// The list keeps a raw pointer and the caller receives the same one; only stop() deletes the
// process.
QProcess* Wiring::own(std::unique_ptr<QProcess> process)
{
    started.append(process.get());
    return process.release();
}

bool Wiring::startCloud(const QStringList& arguments, const QString& errFile, int timeoutMs)
{
    auto process = std::make_unique<QProcess>();
    // Standard output is never redirected, so the start-up lines can be read from it below.
    if (!errFile.isEmpty())
        process->setStandardErrorFile(errFile, QIODevice::Append);
    else
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program(Program::Cloud), arguments);
    // If the start fails, the process is destroyed here and cloudProcess keeps its earlier value.
    if (!process->waitForStarted(timeoutMs))
        return false;
    cloudProcess = own(std::move(process));

    // This clears what an earlier start reported, so no old key carries over.
    endpoint = CloudEndpoint();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (cloudProcess->canReadLine()) {
            const QString line = QString::fromUtf8(cloudProcess->readLine()).trimmed();
            if (line == QLatin1String("ready")) {
                // A missing key reads as 0, and a port of 0 makes the start count as failed even
                // after "ready".
                endpoint.port = quint16(endpoint.said.value("port").toUInt());
                endpoint.push = quint16(endpoint.said.value("push").toUInt());
                endpoint.control = quint16(endpoint.said.value("control").toUInt());
                endpoint.host = endpoint.said.value("Server");
                endpoint.ca = endpoint.said.value("ca");
                endpoint.login = endpoint.said.value("login");
                // For the arguments "--password x", the password is "x". If "--password" is
                // missing or is the last argument, it falls back to "secret".
                const int given = arguments.indexOf(QStringLiteral("--password"));
                endpoint.password = given >= 0 && given + 1 < arguments.size() ? arguments.at(given + 1)
                                                                               : QStringLiteral("secret");
                return endpoint.port != 0;
            }
            // A line such as "port=4433" stores said["port"] = "4433". A line with no "=", or one
            // starting with it, is skipped.
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                endpoint.said.insert(line.left(eq), line.mid(eq + 1));
        }
        // If the program exits or the time runs out before "ready", the result is false. The
        // process stays in `started`, so stop() still ends it.
        if (deadline.hasExpired() || cloudProcess->state() != QProcess::Running)
            return false;
        // Waits at most the time left, but never less than 1 ms, then loops to parse whatever
        // arrived.
        cloudProcess->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

qint64 Wiring::cloudPid() const
{
    // This is 0 when no cloud process is running under this Wiring, including after it was
    // stopped.
    return cloudProcess ? cloudProcess->processId() : 0;
}

QStringList Wiring::control(const QString& command, int timeoutMs) const
{
    return control(endpoint.control, command, timeoutMs);
}

// Sends one command line, then collects lines up to and including the first that starts with "OK"
// or "ERR". A failed connect, a timeout or a closed connection yields an empty list, dropping any
// lines already read.
QStringList Wiring::control(quint16 port, const QString& command, int timeoutMs)
{
    QStringList answer;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(timeoutMs))
        return answer;
    socket.write(command.toUtf8() + '\n');
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (socket.canReadLine()) {
            // chopped(1) drops the trailing LF that canReadLine() guarantees.
            const QString line = QString::fromUtf8(socket.readLine()).chopped(1);
            answer.append(line);
            if (line.startsWith(QLatin1String("OK")) || line.startsWith(QLatin1String("ERR")))
                return answer;
        }
        if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState) {
            answer.clear();
            return answer;
        }
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

QStringList Wiring::serverTree() const
{
    QStringList lines = control(QStringLiteral("TREE"));
    if (!answeredOk(lines))
        return {};
    // Drops the final status line, and sorts so the result can be compared with localTree().
    lines.removeLast();
    lines.sort();
    return lines;
}

// Lists each entry as "/rel\tD\t" for a directory, or "/rel\tsize\tsha1hex" for a file; a 3-byte
// "a/b.txt" gives "/a/b.txt\t3\t<hex>". The list is sorted, and entries with an ignored name
// anywhere in their path are left out.
QStringList Wiring::localTree(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString rel = QDir(folder).relativeFilePath(info.filePath());
        bool ignored = false;
        for (const QString& part : rel.split(QLatin1Char('/')))
            ignored = ignored || isIgnoredName(part, info.isDir() || part != info.fileName());
        if (ignored)
            continue;
        if (info.isDir()) {
            out << QStringLiteral("/%1\tD\t").arg(rel);
            continue;
        }
        QFile file(info.filePath());
        QCryptographicHash sha1(QCryptographicHash::Sha1);
        // A file that cannot be opened or read is left out, not listed with an empty hash.
        if (!file.open(QIODevice::ReadOnly) || !sha1.addData(&file))
            continue;
        out << QStringLiteral("/%1\t%2\t%3").arg(rel).arg(info.size()).arg(QString::fromLatin1(sha1.result().toHex()));
    }
    out.sort();
    return out;
}

bool Wiring::waitForTreesEqual(const DeviceRoot& device, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QStringList server = serverTree();
        // An empty server tree means the control call failed, so it never counts as a match, even
        // against an empty sync folder.
        if (!server.isEmpty() && localTree(device.syncFolder()) == server)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
    }
}

bool Wiring::seed(const DeviceRoot& device, const QString& deviceName, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(device.environment());
    process.setStandardOutputFile(device.outputFile(), QIODevice::Append);
    process.setStandardErrorFile(device.outputFile(), QIODevice::Append);
    // The host, login and password come from the endpoint that startCloud() read, so a successful
    // startCloud() has to come first.
    process.start(program(Program::Seed),
                  {QStringLiteral("--host"), endpoint.host, QStringLiteral("--login"), endpoint.login,
                   QStringLiteral("--password"), endpoint.password, QStringLiteral("--device"),
                   deviceName.isEmpty() ? device.name() : deviceName, QStringLiteral("--folder"),
                   device.syncFolder(), QStringLiteral("--program"), program(Program::Nimbrel)});
    // After a timeout the seed process is killed and reaped before returning false.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // Success requires a normal exit with code 0.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QProcess* Wiring::startProgram(const QString& programPath, const QStringList& arguments,
                               const QProcessEnvironment& environment, const QString& outputFile)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    if (!outputFile.isEmpty()) {
        process->setStandardOutputFile(outputFile, QIODevice::Append);
        process->setStandardErrorFile(outputFile, QIODevice::Append);
    } else {
        // With no output file given, both channels go to this process's own output.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    process->start(programPath, arguments);
    // If the program has not started within 60 s, the QProcess is destroyed here and nullptr is
    // returned.
    if (!process->waitForStarted(60000))
        return nullptr;
    return own(std::move(process));
}

namespace {

QProcessEnvironment laid(QProcessEnvironment env, const QProcessEnvironment& extra)
{
    // Keys in extra override the same keys in env.
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    return env;
}

} // namespace

QProcess* Wiring::startNimbrel(const DeviceRoot& device, const QStringList& arguments,
                               const QProcessEnvironment& extra)
{
    return startProgram(program(Program::Nimbrel), arguments, laid(device.environment(), extra),
                        device.outputFile());
}

int Wiring::runNimbrel(const DeviceRoot& device, const QStringList& arguments, int timeoutMs,
                       const QProcessEnvironment& extra)
{
    QProcess* process = startNimbrel(device, arguments, extra);
    if (!process)
        return -1;
    // The result is -1 if the program fails to start, runs past timeoutMs or crashes. A grace of 0
    // skips SIGTERM and kills a program that is still running.
    const bool ended = process->waitForFinished(timeoutMs);
    const int code = ended && process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    stop(process, 0);
    return code;
}

qint64 Wiring::fileSize(const QString& file)
{
    return QFileInfo(file).size();
}

bool Wiring::waitForText(const QString& file, const QString& text, int timeoutMs, qint64 from)
{
    const QByteArray wanted = text.toUtf8();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QFile f(file);
        // The file is reopened on each poll, because it may not exist yet. Reading from the offset
        // `from`, such as an earlier fileSize(), ignores text written before it.
        if (f.open(QIODevice::ReadOnly) && f.seek(from) && f.readAll().contains(wanted))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

// The process leaves the bookkeeping first. It gets SIGTERM and graceMs to end, and then SIGKILL
// if it is still running. It is deleted whether or not it was listed in `started`.
void Wiring::stop(QProcess* process, int graceMs)
{
    if (!process)
        return;
    started.removeAll(process);
    if (process == cloudProcess)
        cloudProcess = nullptr;
    if (process->state() != QProcess::NotRunning) {
        if (graceMs > 0) {
            ::kill(pid_t(process->processId()), SIGTERM);
            process->waitForFinished(graceMs);
        }
        if (process->state() != QProcess::NotRunning) {
            ::kill(pid_t(process->processId()), SIGKILL);
            process->waitForFinished(5000);
        }
    }
    delete process;
}

void Wiring::stop(int graceMs)
{
    // Each stop() removes the last entry, so the loop ends, stopping processes last started first.
    while (!started.isEmpty())
        stop(started.last(), graceMs);
}
