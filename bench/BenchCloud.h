#pragma once
// What the whole-pass benchmarks share: the trees they sync, child processes
// and their CPU time, the stand-in service as a process of its own, and the
// engine child's set-up. Each benchmark is one file; the includer defines
// NIMBREL_CLOUD_PROGRAM.
#include "bench/BenchTree.h"
#include "data/DirIterator.h"
#include "data/LocalDatabase.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "support/TestTls.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVariantMap>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr qint64 KiB = 1024;
const QString loginId = QStringLiteral("tester");
const QString password = QStringLiteral("secret");

// ---- The trees ----

// The ".bin" files below root (markers and the like left out).
inline TreeSummary summarise(const QString& root)
{
    TreeSummary summary;
    DirIterator it(root, {QStringLiteral("*.bin")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++summary.files;
        summary.bytes += it.fileInfo().size();
    }
    return summary;
}

inline QString describe(const TreeSummary& s)
{
    return QStringLiteral("%1 files, %2 MiB").arg(s.files).arg(s.bytes / double(KiB * KiB), 0, 'f', 1);
}

// ---- Processes ----

// CPU seconds (user and system) a running process has used so far.
double processCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

struct ChildRun {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    qint64 peakKiB = 0;
    QStringList lines; // what it printed
};

// Runs a program to its end, its output into outFile, and takes its own
// resource use from wait4.
ChildRun runChild(const QString& program, const QStringList& args, const QString& outFile)
{
    std::vector<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : args)
        words.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const QByteArray out = outFile.toLocal8Bit();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ChildRun run;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::printf("   cannot start %s\n", qPrintable(program));
        return run;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = timer.nsecsElapsed() / 1e9;
    run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    QFile printed(outFile);
    if (printed.open(QIODevice::ReadOnly))
        run.lines = QString::fromUtf8(printed.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// The value of a "key=value" line a child printed; empty when none.
QString said(const QStringList& lines, const QString& key)
{
    for (const QString& line : lines)
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    return QString();
}

// A server process that runs beside the measured one.
class Server {
public:
    ~Server() { stop(); }
    qint64 pid() const { return process.processId(); }
    double cpu() const { return processCpu(pid()); }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }

    // The stand-in service: seeded from a local folder, or empty. Fills
    // settings with its "default.cfg" lines.
    bool startCloud(const QString& seed, QString& settings)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(NIMBREL_CLOUD_PROGRAM),
                      {QStringLiteral("--login"), loginId, QStringLiteral("--password"), password,
                       seed.isEmpty() ? QStringLiteral("--empty") : QStringLiteral("--seed"), seed});
        if (!process.waitForStarted(10000))
            return false;
        for (;;) {
            while (!process.canReadLine())
                if (!process.waitForReadyRead(600000))
                    return false;
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line == QLatin1String("ready"))
                return true;
            if (line.contains(QLatin1String("Server=")))
                settings += line + QLatin1Char('\n');
            if (line.startsWith(QLatin1String("control=")))
                controlPort = quint16(line.mid(8).toUInt());
        }
    }

    // The lines the stand-in's control port answers a command with, the
    // last "OK ..." or "ERR ..."; empty when it does not answer.
    QStringList control(const QString& command) const
    {
        QStringList answer;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, controlPort);
        if (!socket.waitForConnected(10000))
            return answer;
        socket.write(command.toUtf8() + '\n');
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 300000) {
            while (socket.canReadLine()) {
                answer << QString::fromUtf8(socket.readLine()).chopped(1);
                if (answer.last().startsWith(QLatin1String("OK")) || answer.last().startsWith(QLatin1String("ERR")))
                    return answer;
            }
            if (socket.state() != QAbstractSocket::ConnectedState)
                break;
            socket.waitForReadyRead(1000);
        }
        return QStringList();
    }
    quint16 controlPort = 0;

private:
    QProcess process;
};

void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(text));
}

// Whether this start is the bench's own child (argv[1] is flag, argc is
// argCount): then its data folder is argv[dataArg] and only critical messages
// are shown.
inline bool startsAsChild(int argc, char** argv, const char* flag, int argCount, int dataArg)
{
    if (argc != argCount || std::strcmp(argv[1], flag) != 0)
        return false;
    qputenv("XDG_DATA_HOME", argv[dataArg]);
    qInstallMessageHandler(quietMessages);
    return true;
}

// The engine child trusts the test CA and nothing else. Adding it to the
// system's CAs (as the tests do) would load every system certificate into
// each new TLS context, a cost the program, which looks CAs up on demand, never
// pays.
void trustTestCaAlone()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QFile pem(testCertificateDir() + QStringLiteral("/ca.pem"));
    const QList<QSslCertificate> ca = pem.open(QIODevice::ReadOnly) ? QSslCertificate::fromData(pem.readAll())
                                                                   : QList<QSslCertificate>();
    if (ca.isEmpty())
        qFatal("test CA unreadable");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(config);
}

// The engine child's start: the test CA trusted alone, signed in to the
// service as the benches' account; says why not.
inline bool signIn()
{
    trustTestCaAlone();
    if (VelkoSession::instance()->login(loginId, password, true))
        return true;
    std::printf("error=login failed\n");
    return false;
}

// The session's cookies for url as one request header, for a floor's client.
inline QByteArray cookieHeader(const QString& url)
{
    QByteArray header = "Cookie:";
    const QList<QNetworkCookie> cookies = VelkoSession::instance()->cookieJar.cookiesForUrl(QUrl(url));
    for (const QNetworkCookie& c : cookies)
        header += ' ' + c.name() + '=' + c.value() + ';';
    header.chop(header.endsWith(';') ? 1 : 0);
    return header;
}

// The test CA's file, which a floor's client trusts alone.
inline QByteArray caFile()
{
    return QFile::encodeName(testCertificateDir() + QStringLiteral("/ca.pem"));
}

// A data folder (XDG_DATA_HOME) for an engine that talks to the service with
// these settings ("default.cfg" lines).
void writeDataHome(const QString& home, const QString& settings)
{
    const QString dir = home + QStringLiteral("/Velko/Nimbrel");
    QDir().mkpath(dir);
    QFile cfg(dir + QStringLiteral("/default.cfg"));
    if (cfg.open(QIODevice::WriteOnly))
        cfg.write(settings.toUtf8());
}

// Registers this PC with the signed-in account and gives it its account row
// with root as the sync folder, set up ("G").
bool registerPc(const QString& root)
{
    SyncProtocol protocol;
    QVariantMap account;
    QVariantMap device;
    if (!protocol.accountInfo(account) || !protocol.deviceAdd(QStringLiteral("Bench PC"), device)) {
        std::printf("error=account set-up failed\n");
        return false;
    }
    const QString diskId = account.value(QStringLiteral("diskId")).toString();
    LocalDatabase* db = LocalDatabase::instance();
    db->addUser(diskId, loginId, device.value(QStringLiteral("diskId")).toString(), root);
    db->setUserStatus(diskId, QStringLiteral("G"));
    return true;
}

// Files and bytes of the account's drive as its listings give them.
inline bool serverSummary(SyncProtocol& protocol, const QString& folderId, TreeSummary& summary)
{
    for (int page = 1;; ++page) {
        QVariantMap listing;
        if (!protocol.metaDataQueryFolder(folderId, QString::number(page), QStringLiteral("1000"), listing, false))
            return false;
        const QVariantList contents = listing.value(QStringLiteral("contents")).toList();
        for (const QVariant& v : contents) {
            const QVariantMap entry = v.toMap();
            if (entry.value(QStringLiteral("isDir")).toBool()) {
                if (!serverSummary(protocol, entry.value(QStringLiteral("id")).toString(), summary))
                    return false;
            } else {
                ++summary.files;
                summary.bytes += entry.value(QStringLiteral("bytes")).toLongLong();
            }
        }
        if (contents.size() < 1000)
            return true;
    }
}

// The engine child's report of what reached the drive, for its parent:
// "driveFiles=" and "driveBytes=" lines; says why not.
inline bool printDriveSummary(SyncProtocol& protocol, const QString& rootFolderId)
{
    TreeSummary drive;
    if (!serverSummary(protocol, rootFolderId, drive)) {
        std::printf("error=drive listing failed\n");
        return false;
    }
    std::printf("driveFiles=%lld\ndriveBytes=%lld\n", drive.files, drive.bytes);
    return true;
}

// What reached the drive, as an engine child reported it.
inline TreeSummary driveSaid(const QStringList& lines)
{
    return {said(lines, QStringLiteral("driveFiles")).toLongLong(),
            said(lines, QStringLiteral("driveBytes")).toLongLong()};
}

} // namespace
