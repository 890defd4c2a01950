#pragma once
// The whole program against the stand-in service, as separate processes: a
// fresh root per device, the stand-in service program and its control port,
// the seeding program and the sync program itself. One copy for the run
// command, the two-device scenario and the benchmarks; no QtTest in here, so
// the run command's optimised build carries it without the tests.
#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

class QProcess;

// One device's private world: home, the XDG folders, the machine-wide
// registry store, a temporary folder and the sync folder, all below one
// folder of its own.
class DeviceRoot {
public:
    // Makes <top>/<name> and everything below it (the runtime folder 0700).
    DeviceRoot(const QString& top, const QString& name);

    QString name() const { return deviceName; }
    QString root() const { return rootDir; }
    QString home() const;
    QString configHome() const;   // XDG_CONFIG_HOME
    QString configDirs() const;   // XDG_CONFIG_DIRS: holds the machine-wide registry store
    QString dataHome() const;     // XDG_DATA_HOME
    QString cacheHome() const;    // XDG_CACHE_HOME
    QString stateHome() const;    // XDG_STATE_HOME
    QString runtimeDir() const;   // XDG_RUNTIME_DIR
    QString tempDir() const;      // TMPDIR
    QString syncFolder() const;   // the folder the device syncs
    QString dataFolder() const;   // the program's own data: database, default.cfg, logs
    QString defaultsFile() const; // default.cfg
    QString logFile() const;      // today's log of the sync program
    QString outputFile() const;   // what the device's programs write to stdout and stderr

    // base with this root's HOME, XDG_*, TMPDIR and LANG=C.UTF-8. The session
    // bus is left out, so Qt puts the tray icon into the X tray host.
    QProcessEnvironment environment(
        const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment()) const;

private:
    QString deviceName;
    QString rootDir;
};

// What the stand-in service program printed before "ready".
struct CloudEndpoint {
    quint16 port = 0;    // the service: every host
    quint16 push = 0;    // the push server
    quint16 control = 0; // the control port (plain TCP)
    QString host;        // "127.0.0.1:<port>"
    QString ca;          // the test CA's file
    QString login;
    QString password;
    QHash<QString, QString> said; // every "key=value" line, host settings included
};

// The programs and their processes. Everything started here is stopped by
// process id in stop() or the destructor.
class Wiring {
public:
    enum class Program { Cloud, Seed, Nimbrel };

    Wiring();
    ~Wiring();
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;

    // The built program; NIMBREL_<NAME>_PROGRAM in the environment overrides.
    static QString program(Program which);

    // Starts nimbrel-cloud with these arguments and reads its lines up to
    // "ready"; stderr goes to errFile when given.
    bool startCloud(const QStringList& arguments = {}, const QString& errFile = QString(),
                    int timeoutMs = 60000);
    const CloudEndpoint& cloud() const { return endpoint; }
    qint64 cloudPid() const;

    // One command on the control port: the answer's lines, the last being
    // "OK ..." or "ERR ..." (empty when the port did not answer in time).
    QStringList control(const QString& command, int timeoutMs = 60000) const;
    static QStringList control(quint16 port, const QString& command, int timeoutMs = 60000);
    static bool answeredOk(const QStringList& answer) { return !answer.isEmpty() && answer.last().startsWith("OK"); }

    // The account's tree on the service (the control port's TREE) and a
    // sync folder's, as sorted "<path>\t<size or D>\t<sha1>" lines; the
    // folder's leaves out what the client never syncs (its markers, the
    // folder look). Empty when the service did not answer.
    QStringList serverTree() const;
    static QStringList localTree(const QString& folder);
    // Polls until the device's sync folder equals the service's tree.
    bool waitForTreesEqual(const DeviceRoot& device, int timeoutMs) const;

    // Runs nimbrel-seed for the device against the started service; its
    // output goes to the device's output file.
    bool seed(const DeviceRoot& device, const QString& deviceName = QString(), int timeoutMs = 120000);

    // Starts the sync program for the device (output to the device's output
    // file); extra is laid over the device's environment.
    QProcess* startNimbrel(const DeviceRoot& device, const QStringList& arguments = {},
                           const QProcessEnvironment& extra = QProcessEnvironment());
    // Runs it to its end (a second start, "-close", "-env" forwarded, ...):
    // its exit code, or -1 when it did not end in time (it is then killed).
    int runNimbrel(const DeviceRoot& device, const QStringList& arguments, int timeoutMs = 60000,
                   const QProcessEnvironment& extra = QProcessEnvironment());

    // Any other program, started for the device and stopped with the rest.
    QProcess* startProgram(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment, const QString& outputFile = QString());

    // Waits until the file holds text after byte from (polls; bounded).
    static bool waitForText(const QString& file, const QString& text, int timeoutMs, qint64 from = 0);
    static qint64 fileSize(const QString& file);

    // Terminates everything it started, newest first, by process id; a
    // process that does not end within graceMs is killed.
    void stop(int graceMs = 5000);
    void stop(QProcess* process, int graceMs = 5000);

private:
    QProcess* own(std::unique_ptr<QProcess> process);

    CloudEndpoint endpoint;
    QProcess* cloudProcess = nullptr;
    QList<QProcess*> started;
};
