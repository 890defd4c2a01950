// The crash hook in real processes: a probe that faults, and a stand-in
// reporter named "Crashpost" beside it that writes down how it was started.
#include "data/PathUtils.h"
#include "support/ScratchFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The sanitizers must leave the faults to the hook.
const char* const HookAsanOptions = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                                    "detect_leaks=0:allow_user_segv_handler=1";

struct Report {
    qint64 pid = 0;
    QStringList arguments;
    QList<int> descriptors;
};

// Reads the report line by line and sorts each line by its prefix, so "fd 2" becomes descriptor 2
// after the three-character prefix is cut off. Lines with any other prefix are skipped.
Report readReport(const QString& path)
{
    Report report;
    for (const QByteArray& line : readFile(path).split('\n')) {
        if (line.startsWith("pid "))
            report.pid = line.mid(4).toLongLong();
        else if (line.startsWith("arg "))
            report.arguments << QString::fromUtf8(line.mid(4));
        else if (line.startsWith("fd "))
            report.descriptors << line.mid(3).toInt();
    }
    return report;
}

// Runs CRASH_PROBE with a fault kind, a reporter name and a lock path. The report path reaches the
// probe only through the NIMBREL_FAKE_REPORT variable.
struct Probe {
    QProcess process;
    QString reportPath = freshDir(QStringLiteral("report")) + QStringLiteral("/report.txt");
    QString lockPath = freshDir(QStringLiteral("lock")) + QStringLiteral("/held.lock");
    qint64 reporterPid = 0;

    // The reporter goes on running after the probe has died, as the descriptor test checks, so it
    // is killed here. That happens only if report() read a positive pid.
    ~Probe()
    {
        if (reporterPid > 0)
            ::kill(pid_t(reporterPid), SIGKILL);
    }

    bool run(const QString& fault, const QString& reporter)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Without these options the sanitizer would catch the faults itself, and the hook would
        // never run.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QLatin1String(HookAsanOptions));
        environment.insert(QStringLiteral("NIMBREL_FAKE_REPORT"), reportPath);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(CRASH_PROBE), {fault, reporter, lockPath});
        // Waits up to 60 s. This returns false only on a timeout; how the probe ended is left to
        // the caller to check.
        return process.waitForFinished(60000);
    }

    Report report()
    {
        // The reporter may write its file after the probe has already exited, so the test polls
        // for it. On timeout the Report is empty, with pid 0, so the destructor kills nothing.
        if (!QTest::qWaitFor([this] { return QFileInfo::exists(reportPath); }, OutcomeWaitMs))
            return {};
        Report r = readReport(reportPath);
        reporterPid = r.pid;
        return r;
    }
};

// The dumps in the data folder, newest last.
QStringList dumps()
{
    // Sorting by time and reversing puts the oldest dump first and the newest last.
    return QDir(dataDirectory()).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Time | QDir::Reversed);
}

} // namespace

class TestCrashHook : public QObject {
    Q_OBJECT

private slots:
    // Clears old dumps so that each test counts only the dumps its own probe left.
    void init()
    {
        for (const QString& dump : dumps())
            QFile::remove(dataDirectory() + QLatin1Char('/') + dump);
    }

    void faultStartsTheReporter_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("write to a PROT_NONE page") << "protnone" << SIGSEGV << "SIGSEGV";
        QTest::newRow("abort()") << "abort" << SIGABRT << "SIGABRT";
        // The shared objects' guard takes only faults in its own mappings:
        // any other bus error still reaches the hook, whichever came first.
        for (const char* fault : {"bus, guard set up first", "bus, guard set up after the hook"})
            QTest::newRow(fault) << fault << SIGBUS << "SIGBUS";
        QTest::newRow("pure virtual call") << "purevirtual" << SIGABRT << "SIGABRT";
        QTest::newRow("stack overflow, main thread") << "overflow" << SIGSEGV << "SIGSEGV";
        QTest::newRow("stack overflow, QThread") << "threadoverflow" << SIGSEGV << "SIGSEGV";
    }
    // Once the reporter has started, the probe exits normally with 128 plus the signal, so SIGSEGV
    // (11) gives 139.
    void faultStartsTheReporter()
    {
        QFETCH(QString, fault);
        QFETCH(int, signal);
        QFETCH(QString, name);
        Probe probe;
        QVERIFY(probe.run(fault, QStringLiteral("Crashpost")));
        QCOMPARE(probe.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.process.exitCode(), 128 + signal);

        const Report report = probe.report();
        const QStringList dumpFiles = dumps();
        QCOMPARE(dumpFiles.size(), 1);
        // completeBaseName drops ".dmp". The id that remains must be lowercase hex in 8-4-4-4-12
        // groups.
        const QString id = QFileInfo(dumpFiles.first()).completeBaseName();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")).match(id).hasMatch(),
                 qPrintable(id));
        QCOMPARE(report.arguments.size(), 15);
        // Index 4 is the value after "/A". It is hex with no leading zero, so a zero address
        // fails.
        const QString address = report.arguments.value(4);
        QVERIFY2(QRegularExpression(QStringLiteral("^[1-9a-f][0-9a-f]*$")).match(address).hasMatch(),
                 qPrintable(address));
        // "/E" carries the signal in hex, so SIGSEGV 11 becomes "b". The "/D" path keeps the
        // doubled slash exactly as written.
        const QStringList expected = {
            QFileInfo(QStringLiteral(CRASH_PROBE)).absolutePath() + QStringLiteral("/Crashpost"),
            "/V", "1.0.0.105",
            "/A", address,
            "/E", QString::number(signal, 16),
            "/D", dataDirectory() + "//" + id + ".dmp",
            "/C", "https://crash.velko.example:8082/analyze/CheckServerState.do",
            "/S", "https://crash.velko.example:8082/analyze/CrashdumpFileUpload.do",
            "/N", "Nimbrel",
        };
        QCOMPARE(report.arguments, expected);

        const QString dumpPath = dataDirectory() + QLatin1Char('/') + dumpFiles.first();
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(dumpPath).constData(), &info), 0);
        // The dump must be readable and writable by its owner alone.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        const QByteArray dump = readFile(dumpPath);
        // The dump names the signal by number and name, for example "signal 11 SIGSEGV".
        QVERIFY2(dump.contains("signal " + QByteArray::number(signal) + ' ' + name.toLatin1()), dump.constData());
        QVERIFY2(dump.contains("backtrace:\n"), dump.constData());
    }

    // The reporter gets nothing of the dead program: no lock, no socket.
    void theReporterHoldsOnlyTheStandardStreams()
    {
        Probe probe;
        QVERIFY(probe.run(QStringLiteral("protnone"), QStringLiteral("Crashpost")));
        const Report report = probe.report();
        QVERIFY(report.pid > 0);
        // Exactly the three standard streams are open in the reporter.
        QCOMPARE(report.descriptors, QList<int>({0, 1, 2}));
        QVERIFY(::kill(pid_t(report.pid), 0) == 0); // still at work
        const int file = ::open(QFile::encodeName(probe.lockPath).constData(), O_RDWR);
        QVERIFY(file >= 0);
        // A non-blocking exclusive lock succeeds only if no process, the live reporter included,
        // still holds the probe's lock.
        QCOMPARE(::flock(file, LOCK_EX | LOCK_NB), 0);
        ::close(file);
    }

    void withoutTheReporterTheSignalFollows()
    {
        Probe probe;
        QVERIFY(probe.run(QStringLiteral("protnone"), QStringLiteral("NoSuchReporter")));
        QCOMPARE(probe.process.exitStatus(), QProcess::CrashExit);
        // With no reporter to start, the probe dies of the signal itself. The test expects
        // exitCode to be the signal number.
        QCOMPARE(probe.process.exitCode(), SIGSEGV);
        const QString errors = QString::fromUtf8(probe.process.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("Nimbrel\n알 수 없는 오류가 발생하여 프로그램을 종료 합니다.\n\nLast Error : 2\n")),
                 qPrintable(errors));
        QVERIFY(!QFileInfo::exists(probe.reportPath));
        // A dump is still written even though the reporter is missing.
        QCOMPARE(dumps().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCrashHook)
#include "tst_crashhook.moc"
