// The program as a process of its own, offline, in the test's own folders.
#include "app/LogHandler.h"
#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "net/VelkoSession.h"
#include "app/CommandChannel.h"
#include "app/NimbrelMain.h"
#include "app/SyncThread.h"
#include "data/LocalDatabase.h"
#include "platform/posix/ShellIpcClient.h"
#include "service/ServiceFixture.h"
#include "platform/posix/InstanceMarker.h"
#include "platform/posix/RegistryStore.h"
#include "platform/posix/RuntimeFolder.h"
#include "support/NameSquatter.h"
#include "support/RecordingProgram.h"
#include "support/ScratchFiles.h"
#include "support/StoppedHolder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <unistd.h>

namespace {

const char* const MarkerKey = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

// The lock file the program's running instance holds.
std::string instanceLock()
{
    return QFile::encodeName(instanceLockPath()).toStdString();
}

void setting(const QString& key, const QString& value)
{
    ConfigStore::instance()->setValue(key, value);
    QVERIFY(ConfigStore::instance()->save());
}

QString log()
{
    QString text;
    readTextFile(logFilePath(), text);
    return text;
}

QString runtime()
{
    return QString::fromStdString(runtimeFolder());
}

// What stands in the runtime folder under a hand-off page's name.
QStringList handOffEntries()
{
    return QDir(runtime()).entryList({"handoff-*"}, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The program's environment: a recording stand-in for the desktop's opener
// first on PATH, so no page reaches a real browser.
QProcessEnvironment programEnvironment()
{
    const QString bin = testTempDir() + "/bin";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (writeRecordingProgram(bin + "/xdg-open"))
        environment.insert("PATH", bin + ":" + environment.value("PATH"));
    return environment;
}

// Ends a program a failed check left running.
auto killedAtEnd(QProcess& program)
{
    return qScopeGuard([&program] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(OutcomeWaitMs);
        }
    });
}

// The program where another user can run it: the build tree may lie where
// only its owner may enter (a clone in root's home). A folder of its own
// that anyone may enter, removed with the object, holds a copy of it and of
// what it reads from the tree at run time: libraries the build made, and
// the sanitizer runtime's suppressions, whose options the environment then
// names the copies of.
class ProgramForAnotherUser {
public:
    // False, saying why, when something could not be copied.
    bool make(QProcessEnvironment& environment, QString* why)
    {
        const QString here = folder.path();
        const auto failed = [&](const QString& what) {
            *why = what;
            return false;
        };
        if (!folder.isValid())
            return failed("no folder in /tmp: " + folder.errorString());
        const QFile::Permissions enter = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                         | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        const QFile::Permissions read = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        const auto copy = [&](const QString& from, const QString& name, QFile::Permissions mode) {
            const QString to = here + "/" + name;
            return QFile::copy(from, to) && QFile::setPermissions(to, mode);
        };
        if (!QFile::setPermissions(here, enter) || !copy(NIMBREL_PROGRAM, "Nimbrel", enter))
            return failed("cannot copy " + QString(NIMBREL_PROGRAM) + " to " + here);

        // What the loader finds inside the trees (a library the build
        // made, found through the program's run path) comes from the copy.
        QStringList trees{QFileInfo(NIMBREL_PROGRAM).absolutePath()};
        for (const char* name : {"NIMBREL_BUILD_DIR", "NIMBREL_SOURCE_DIR"}) {
            if (!qEnvironmentVariableIsEmpty(name))
                trees << QDir::cleanPath(qEnvironmentVariable(name));
        }
        QProcess ldd;
        ldd.start("ldd", {NIMBREL_PROGRAM});
        if (!ldd.waitForFinished(OutcomeWaitMs) || ldd.exitStatus() != QProcess::NormalExit || ldd.exitCode() != 0)
            return failed("ldd could not list the program's libraries: " + ldd.errorString());
        bool libraries = false;
        for (const QString& line : QString::fromLocal8Bit(ldd.readAllStandardOutput()).split('\n')) {
            const QString library = line.section("=> ", 1).section(" (", 0, 0).trimmed();
            const bool inTree = std::any_of(trees.cbegin(), trees.cend(),
                                            [&](const QString& tree) { return library.startsWith(tree + "/"); });
            if (!inTree)
                continue;
            if (!copy(library, QFileInfo(library).fileName(), read))
                return failed("cannot copy " + library);
            libraries = true;
        }
        if (libraries) {
            const QString path = environment.value("LD_LIBRARY_PATH");
            environment.insert("LD_LIBRARY_PATH", path.isEmpty() ? here : here + ":" + path);
        }

        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            QStringList options = environment.value(name).split(':', Qt::SkipEmptyParts);
            for (QString& option : options) {
                if (!option.startsWith("suppressions="))
                    continue;
                const QString file = option.section('=', 1);
                const QString copied = QString(name).toLower() + "-" + QFileInfo(file).fileName();
                if (!copy(file, copied, read))
                    return failed("cannot copy " + file);
                option = "suppressions=" + here + "/" + copied;
            }
            if (!options.isEmpty())
                environment.insert(name, options.join(':'));
        }
        return true;
    }
    QString program() const { return folder.filePath("Nimbrel"); }

private:
    QTemporaryDir folder{QStringLiteral("/tmp/nimbrel-program-XXXXXX")};
};

int run(const QStringList& arguments)
{
    QProcess program;
    program.setProcessEnvironment(programEnvironment());
    program.start(NIMBREL_PROGRAM, arguments);
    if (!program.waitForFinished(60000))
        return -1;
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
}

// The letter the file manager's side of the status protocol gets.
QString statusOf(const QString& path)
{
    QProcess client;
    client.start(SHELLIPC_CLIENT, {"ask", "F", path});
    client.waitForFinished(OutcomeWaitMs);
    return QString::fromUtf8(client.readAllStandardOutput()).trimmed();
}

QString runtimePath(const char* name)
{
    return QString::fromStdString(runtimeFolder()) + QLatin1Char('/') + QLatin1String(name);
}

// Starts the program as the first instance and waits for its event loop.
bool startFirst(QProcess& first)
{
    first.start(NIMBREL_PROGRAM, QStringList());
    QDeadlineTimer patience(60000);
    while (!log().contains("main eventloop starting") && !patience.hasExpired())
        QTest::qWait(50);
    if (log().contains("main eventloop starting"))
        return true;
    qWarning("the program did not start its loop (%s); its log:\n%s", first.state() == QProcess::Running ? "running" : "ended",
             qPrintable(log()));
    return false;
}

// "-close" from a second start, and the first ending of it, cleanly.
bool closes(QProcess& first)
{
    const int said = run({"-close"});
    const bool ended = first.waitForFinished(OutcomeWaitMs);
    if (said == 0 && ended && first.exitStatus() == QProcess::NormalExit && first.exitCode() == 0)
        return true;
    qWarning("-close answered %d; the instance %s with %d; its errors:\n%s\nthe log:\n%s", said,
             ended ? "ended" : "still runs", first.exitCode(), first.readAllStandardError().constData(), qPrintable(log()));
    return false;
}

// How many processes of the program run with this test's HOME.
int programsOnThisHome()
{
    const QString program = QFileInfo(NIMBREL_PROGRAM).canonicalFilePath();
    const QByteArray home = "HOME=" + qgetenv("HOME");
    int count = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toInt() <= 0 || QFileInfo("/proc/" + pid + "/exe").canonicalFilePath() != program)
            continue;
        QFile environ("/proc/" + pid + "/environ");
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(home))
            ++count;
    }
    return count;
}

// Another writer of the program's database, holding its write lock while
// it lives.
class DatabaseWriter {
public:
    DatabaseWriter()
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(dataDirectory() + "/nimbrel.sqlite");
        holds = db.open() && QSqlQuery(db).exec("BEGIN IMMEDIATE");
    }
    ~DatabaseWriter()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (holds)
                QSqlQuery(db).exec("ROLLBACK");
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    bool holds = false;

private:
    const QString name = QStringLiteral("another writer");
};

} // namespace

class TestNimbrelProcess : public QObject, ServiceFixture {
    Q_OBJECT

    // SIGTERM or "-close" from a second start: the program ends, with 0,
    // within the stop's bound and the test's slack.
    void endedAsAUserWould(QProcess& program, bool terminate)
    {
        if (terminate)
            program.terminate();
        else
            QCOMPARE(run({"-close"}), 0);
        QVERIFY(program.waitForFinished(SyncThread::StopWaitMs + OutcomeWaitMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

private slots:
    void init()
    {
        setting("LogLevel", "0"); // the controller's lines are debug lines
        setting("SyncState", "false");
        QFile::remove(logFilePath());
    }

    // The holder of the marker takes no words (it has no channel) and does
    // not end: the start waits for it, then fails and says why.
    void whileAnotherInstanceHoldsTheMarker()
    {
        InstanceMarker running(MarkerKey, instanceLock());
        QCOMPARE(running.acquire(), InstanceMarker::State::Created);
        QProcess start;
        start.start(NIMBREL_PROGRAM, {"-env"});
        QVERIFY(start.waitForFinished(OutcomeWaitMs));
        QCOMPARE(start.exitCode(), 1);
        const QByteArray said = start.readAllStandardError();
        QVERIFY2(said.contains("Nimbrel: cannot start: the running instance has no command channel, and the instance "
                               "holding " + QFile::encodeName(instanceLockPath()) + " did not end within 10 s"),
                 said.constData());
        QVERIFY(log().contains("main start"));
        QVERIFY(!log().contains("args["));
        QVERIFY(!log().contains("SyncStartup"));
    }

    void closeAsTheFirstInstanceBuildsNothing()
    {
        QCOMPARE(run({"-Close"}), 0);
        QVERIFY(log().contains("args[ 0 ] is [ \"-Close\" ]"));
        QVERIFY(!log().contains("SyncStartup"));
    }

    void aKilledInstanceLeavesNoMarker()
    {
        QProcess first;
        first.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("main eventloop starting"), OutcomeWaitMs);
        QVERIFY(log().contains("SyncStartup show wizard"));
        QCOMPARE(run({}), 0); // forwarded to the running one
        QCOMPARE(log().count("args["), 0);
        first.kill();
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(run({"-close"}), 0);
        QCOMPARE(log().count("args[ 0 ] is [ \"-close\" ]"), 1);
    }

    // SIGTERM (a logout, kill) ends the program as "-close" does: its
    // teardown runs and takes every hand-off page, with the login cookies in
    // it, along. A second start meanwhile takes none of the running one's.
    void sigtermEndsTheRunAndItsPages()
    {
        QProcess first;
        const auto end = killedAtEnd(first);
        first.setProcessEnvironment(programEnvironment());
        first.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("main eventloop starting"), OutcomeWaitMs);
        QCOMPARE(run({"-history"}), 0);
        QCOMPARE(run({"-history"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(handOffEntries().size(), 2, OutcomeWaitMs);
        QCOMPARE(run({}), 0);
        QCOMPARE(handOffEntries().size(), 2);

        first.terminate();
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(handOffEntries(), QStringList());
        QVERIFY(log().contains("main terminate"));
        QVERIFY(log().contains("main end"));
        QCOMPARE(run({"-close"}), 0); // the marker went with it
        QCOMPARE(log().count("args[ 0 ] is [ \"-close\" ]"), 1);
    }

    // A pass held in a look the system does not return (a mount whose
    // server does not answer) does not hold the end: SIGTERM or "-close"
    // ends the program within the stop's bound, the file manager no longer
    // sees the folder, the next start runs and syncs what the held pass
    // could not.
    void aPassHeldInALookDoesNotHoldTheEnd_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::addColumn<bool>("inSetUp"); // a folder the watcher's set-up lists; else a file the pass looks at
        QTest::newRow("SIGTERM") << true << false;
        QTest::newRow("-close") << false << false;
        QTest::newRow("-close, the set-up held") << false << true;
    }
    void aPassHeldInALookDoesNotHoldTheEnd()
    {
        QFETCH(bool, terminate);
        QFETCH(bool, inSetUp);
        QVERIFY(startService(true));
        const auto stopped = qScopeGuard([this] { stopService(); });
        QVERIFY(signIn());
        setting("Server", service->host());
        VelkoSession::instance()->saveLogin("tester", "secret");
        const QString root = testTempDir() + (terminate ? "/heldterm" : inSetUp ? "/heldsetup" : "/heldclose");
        QVERIFY(inSetUp ? QDir().mkpath(root + "/hung") : QDir().mkpath(root) && writeFile(root + "/hung", "held"));
        QVERIFY(writeFile(root + "/kept.txt", "mine"));
        QVERIFY(LocalDatabase::instance()->addUser(drive().account(me).diskId, "tester",
                                                   drive().addDevice(me, "Desk PC"), root));
        setting("IPSecurity", "false");
        setting("SyncState", "true");
        // Synced by an earlier run, as the held folder is; the rows go with
        // the row, so later ones do not meet them.
        const QString disk = drive().account(me).diskId;
        const auto forgotten = qScopeGuard([disk] {
            LocalDatabase::instance()->deleteItem(disk, "heldH", true);
            LocalDatabase::instance()->deleteItem(disk, "heldB", false);
        });
        if (inSetUp) {
            QVERIFY(writeFile(root + "/beside.txt", "synced"));
            QVERIFY(LocalDatabase::instance()->saveItem(
                disk, SyncItem("hung", true, QString(), "heldH", "heldR", 0, 0, QString(), StatusSynced, QDateTime(),
                               QString(), "/hung")));
            QVERIFY(LocalDatabase::instance()->saveItem(
                disk, SyncItem("beside.txt", false, "ab", "heldB", "heldR", 6, 0, QString(), StatusSynced,
                               QDateTime(), "r1", "/beside.txt")));
        }

        QProcessEnvironment environment = programEnvironment();
        environment.insert("NIMBREL_HUNG_FOLDER", root + "/hung");
        QProcess first;
        const auto end = killedAtEnd(first);
        first.setProcessEnvironment(environment);
        first.start(HUNG_NIMBREL, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(root + "/hung.held"), OutcomeWaitMs);
        // Held in its set-up too, the folder is published and the file
        // manager's questions answered: the held folder as failed, a file
        // beside it as a new one.
        QTRY_VERIFY_WITH_TIMEOUT(ShellIpcClient::isSyncing(), OutcomeWaitMs);
        if (inSetUp) {
            QCOMPARE(statusOf(root + "/beside.txt"), QStringLiteral("G"));
            QCOMPARE(statusOf(root + "/hung"), QStringLiteral("F"));
        }

        endedAsAUserWould(first, terminate);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(log().contains("the engine is stuck; left running"));
        QVERIFY(log().contains("the program ends without it"));
        QVERIFY(!ShellIpcClient::isSyncing());

        // The next start, once: the database keeps the first row's user.
        if (!terminate)
            return;
        environment.insert("NIMBREL_HUNG_FOLDER", root + "/nothing hung");
        QProcess next;
        const auto endNext = killedAtEnd(next);
        next.setProcessEnvironment(environment);
        next.start(HUNG_NIMBREL, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(!drive().idAt(me, "/kept.txt").isEmpty(), OutcomeWaitMs);
        next.terminate();
        QVERIFY(next.waitForFinished(OutcomeWaitMs));
        QCOMPARE(next.exitCode(), 0);
    }

    // Idle, its pass settled, and then a mount inside the folder stops
    // answering: the quit's redraw of the folder is held, waited for a
    // bounded time, and the program ends without it. A file manager's menu
    // command about the held folder holds only its own look.
    void quitWhileIdleWithAHeldFolder_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::addColumn<bool>("menuCommand");
        QTest::newRow("SIGTERM") << true << false;
        QTest::newRow("-close") << false << false;
        QTest::newRow("-close after a menu command held") << false << true;
    }
    void quitWhileIdleWithAHeldFolder()
    {
        QFETCH(bool, terminate);
        QFETCH(bool, menuCommand);
        QVERIFY(startService(true));
        const auto stopped = qScopeGuard([this] { stopService(); });
        QVERIFY(signIn());
        setting("Server", service->host());
        VelkoSession::instance()->saveLogin("tester", "secret");
        const QString root = testTempDir() + (terminate ? "/idleterm" : menuCommand ? "/idlemenu" : "/idleclose");
        QVERIFY(QDir().mkpath(root + "/hung"));
        QVERIFY(writeFile(root + "/hung/deep.txt", "behind the mount"));
        QVERIFY(LocalDatabase::instance()->addUser(drive().account(me).diskId, "tester",
                                                   drive().addDevice(me, "Desk PC"), root));
        setting("IPSecurity", "false");
        setting("SyncState", "true");

        // The log goes on from earlier runs: only what this one adds counts.
        const QString refreshLeft = "the icon refresh walk did not end within 1000 ms: held in a look; left running";
        const QString endedWithout = "walk(s) of the sync folder still running: the program ends without them";
        const int passes = log().count("sync succeeded");
        const int refreshesLeft = log().count(refreshLeft);
        const int endsWithout = log().count(endedWithout);
        QProcessEnvironment environment = programEnvironment();
        environment.insert("NIMBREL_HUNG_FOLDER", root + "/hung");
        const QString trigger = root + ".hang";
        environment.insert("NIMBREL_HUNG_LATER", trigger);
        QProcess program;
        const auto end = killedAtEnd(program);
        program.setProcessEnvironment(environment);
        program.start(HUNG_NIMBREL, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(!drive().idAt(me, "/hung/deep.txt").isEmpty(), OutcomeWaitMs);
        // Settled: no pass runs, and none is owed for what the watcher saw
        // (the passes' own writes bring one more, which finds nothing to do).
        const auto settled = [passes] {
            const QString text = log();
            const qsizetype last = text.lastIndexOf("sync succeeded");
            return text.count("sync succeeded") > passes && last > text.lastIndexOf("sync start")
                   && last > text.lastIndexOf("notified by file system watcher");
        };
        QTRY_VERIFY_WITH_TIMEOUT(settled(), OutcomeWaitMs);
        QVERIFY(writeFile(trigger, ""));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(trigger + ".hanging"), OutcomeWaitMs);
        const QString menuLeft = "the menu command's look did not end within 1000 ms: held in a look; left running";
        const int menusLeft = log().count(menuLeft);
        if (menuCommand) {
            // Twenty: the folder's look is held once, and the commands after
            // it are answered at once, the quit behind them not held. In one
            // start, so the held folder's mark (a change the watcher sees)
            // brings no pass before the quit.
            QStringList commands;
            for (int i = 0; i < 20; ++i)
                commands << "-openweb" << (i % 2 ? "\\hung\\deep.txt" : "\\hung");
            QCOMPARE(run(commands), 0);
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(root + "/hung.held"), OutcomeWaitMs);
            QTRY_COMPARE_WITH_TIMEOUT(log().count(menuLeft), menusLeft + 1, OutcomeWaitMs);
        }

        QElapsedTimer quitting;
        quitting.start();
        endedAsAUserWould(program, terminate);
        if (QTest::currentTestFailed())
            return;
        // The stop's own bound, and the redraw's, with room to spare.
        QVERIFY2(quitting.elapsed() < 2 * SyncThread::StopWaitMs, qPrintable(QString::number(quitting.elapsed())));
        QCOMPARE(log().count(menuLeft), menusLeft + (menuCommand ? 1 : 0));
        QVERIFY(QFile::exists(root + "/hung.held"));
        QCOMPARE(log().count(refreshLeft), refreshesLeft + 1);
        QCOMPARE(log().count(endedWithout), endsWithout + 1);
        QVERIFY(!ShellIpcClient::isSyncing());
    }

    // Pages an earlier run could not remove (killed, or the power went) go
    // at the next start; only what has a page's name and is a file of this
    // user, in this user's runtime folder.
    void leftoverPagesGoAtStart()
    {
        const QString folder = runtime();
        QVERIFY(!folder.isEmpty());
        const QString tag = "0123456789abcdef0123456789abcdef";
        const QStringList pages = {"handoff-" + tag + ".html", "handoff-fedcba9876543210fedcba9876543210.html"};
        const QStringList otherFiles = {"handoff-" + tag + ".htm", "handoff-" + tag.toUpper() + ".html",
                                        "handoff-short.html", "other-" + tag + ".html"};
        for (const QString& name : pages + otherFiles)
            QVERIFY(writeFile(folder + "/" + name, "<html>cookies</html>"));
        // A link under a page's name is no page: it stays, and so does what
        // it leads to.
        const QString outside = testTempDir() + "/outside.html";
        QVERIFY(writeFile(outside, "kept"));
        const QString link = "handoff-" + QString(tag).replace('0', 'a') + ".html";
        QVERIFY(QFile::link(outside, folder + "/" + link));

        QProcess program;
        const auto end = killedAtEnd(program);
        program.setProcessEnvironment(programEnvironment());
        program.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("main eventloop starting"), OutcomeWaitMs);
        for (const QString& name : pages)
            QVERIFY2(!QFileInfo::exists(folder + "/" + name), qPrintable(name));
        for (const QString& name : otherFiles)
            QVERIFY2(QFileInfo::exists(folder + "/" + name), qPrintable(name));
        QVERIFY(QFileInfo(folder + "/" + link).isSymLink());
        QCOMPARE(readFile(outside), QByteArray("kept"));

        QCOMPARE(run({"-close"}), 0);
        QVERIFY(program.waitForFinished(OutcomeWaitMs));
        QCOMPARE(program.exitCode(), 0);
        for (const QString& name : otherFiles + QStringList{link})
            QFile::remove(folder + "/" + name);
    }

    // A cleaner empties the runtime folder, or removes it, under a running
    // instance: a second start still finds it, hands over its words and
    // ends, and the channel, made again, carries "-close".
    void runtimeFilesRemovedUnderTheInstance_data()
    {
        QTest::addColumn<bool>("folderToo");
        QTest::newRow("files removed") << false;
        QTest::newRow("folder removed") << true;
    }
    void runtimeFilesRemovedUnderTheInstance()
    {
        QFETCH(bool, folderToo);
        QProcess first;
        QVERIFY(startFirst(first));
        const QString folder = QString::fromStdString(runtimeFolder());
        if (folderToo)
            QVERIFY(QDir(folder).removeRecursively());
        else
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
                QVERIFY(QFile::remove(folder + "/" + name));
        QCOMPARE(run({"-env"}), 0);
        QCOMPARE(log().count("args["), 0);
        QVERIFY(closes(first));
        QCOMPARE(log().count("args["), 0);
    }

    // The command channel's file cut short under the instance: the
    // instance lives on, makes its channel again, and "-close" ends it.
    void theChannelCutShort()
    {
        QProcess first;
        QVERIFY(startFirst(first));
        QCOMPARE(truncate(QFile::encodeName(runtimePath(CommandChannel::MemoryKey)).constData(), 0), 0);
        QVERIFY(closes(first));
    }

    // A process stopped holding the runtime folder's lock when the
    // instance starts: its channel is made once the holder is gone.
    void aStoppedHolderOfTheFolderLockAtStart()
    {
        StoppedHolder holder(runtimePath("segment.lock"));
        QVERIFY(holder.stopped);
        QProcess first;
        QVERIFY(startFirst(first));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("InvokeThread shared memory failed"), OutcomeWaitMs);
        holder.kill();
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("InvokeThread shared memory made"), OutcomeWaitMs);
        QVERIFY(closes(first));
    }

    // "-close", then a plain start right after, while the instance's
    // teardown takes its time (here its last save waits for another writer
    // of the database, as a syncing one's waits for its pass to stop): the
    // ending instance takes no more words, and the start waits for it to end
    // and runs in its place.
    void aStartRightAfterAClose_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::newRow("at once") << 0;
        QTest::newRow("0.1 s later") << 100;
        QTest::newRow("0.3 s later") << 300;
    }
    void aStartRightAfterAClose()
    {
        QFETCH(int, delayMs);
        QProcess first;
        const auto endFirst = killedAtEnd(first);
        QVERIFY(startFirst(first));
        QProcess later;
        const auto endLater = killedAtEnd(later);
        {
            DatabaseWriter writer;
            QVERIFY(writer.holds);
            QCOMPARE(run({"-close"}), 0);
            QThread::msleep(ulong(delayMs));
            later.start(NIMBREL_PROGRAM, QStringList());
            QTest::qWait(2000);
            QCOMPARE(first.state(), QProcess::Running);
        }
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            later.state() == QProcess::NotRunning || log().count("main eventloop starting") == 2, OutcomeWaitMs);
        QCOMPARE(later.state(), QProcess::Running);
        QCOMPARE(programsOnThisHome(), 1);
        QVERIFY(closes(later));
    }

    // The running instance's lock loses its name: removed, replaced by
    // another file, or its data folder moved aside. The instance takes the
    // name back within moments, and a start after that hands its words over
    // instead of syncing beside it.
    void theLockNameTakenAway_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("lock removed") << "removed";
        QTest::newRow("lock replaced") << "replaced";
        QTest::newRow("data folder moved aside") << "moved";
    }
    void theLockNameTakenAway()
    {
        QFETCH(QString, change);
        const QString data = dataDirectory();
        const auto putBack = qScopeGuard([&] {
            // The test's own settings moved with the folder.
            if (QFileInfo::exists(data + ".moved")) {
                QDir(data).removeRecursively();
                QDir().rename(data + ".moved", data);
            }
        });
        QProcess first;
        const auto endFirst = killedAtEnd(first);
        QVERIFY(startFirst(first));
        if (change == "removed") {
            QVERIFY(QFile::remove(instanceLockPath()));
        } else if (change == "replaced") {
            QVERIFY(writeFile(data + "/lock.new", "x"));
            QCOMPARE(::rename(QFile::encodeName(data + "/lock.new").constData(),
                              QFile::encodeName(instanceLockPath()).constData()),
                     0);
        } else {
            QVERIFY(QDir().rename(data, data + ".moved"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("instance lock taken back"), OutcomeWaitMs);
        // The log of the start so far went along with a moved folder.
        const auto loopsStarted = [&] {
            QString moved;
            readTextFile(data + ".moved/" + QFileInfo(logFilePath()).fileName(), moved);
            return log().count("main eventloop starting") + moved.count("main eventloop starting");
        };

        QProcess later;
        const auto endLater = killedAtEnd(later);
        later.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(later.state() == QProcess::NotRunning || loopsStarted() > 1, OutcomeWaitMs);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(loopsStarted(), 1);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(programsOnThisHome(), 1);
        QVERIFY(closes(first));
    }

    // A start takes the removed lock's name before the running instance
    // could take it back (the instance is stopped meanwhile): the instance
    // finds the name held, stops and ends, saying so; the start runs alone.
    void aStartThatTookTheLockNameFirst()
    {
        QProcess first;
        const auto endFirst = killedAtEnd(first);
        QVERIFY(startFirst(first));
        ::kill(pid_t(first.processId()), SIGSTOP);
        QVERIFY(QFile::remove(instanceLockPath()));
        QProcess later;
        const auto endLater = killedAtEnd(later);
        later.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(
            later.state() == QProcess::NotRunning || log().count("main eventloop starting") == 2, OutcomeWaitMs);
        ::kill(pid_t(first.processId()), SIGCONT);
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 1);
        QVERIFY(first.readAllStandardError().contains("another process holds the instance lock "
                                                       + QFile::encodeName(instanceLockPath())
                                                       + ": this instance stops syncing and ends"));
        QVERIFY(log().contains("instance lock lost: another process holds the instance lock"));
        QCOMPARE(later.state(), QProcess::Running);
        QCOMPARE(programsOnThisHome(), 1);
        QVERIFY(closes(later));
    }

    // A process stopped holding the settings' lock: a start says so and
    // fails; once the holder is gone the program serves.
    void aStoppedHolderOfTheSettingsLockAtStart()
    {
        const QString settings = QString::fromStdString(RegistryStore::filePath(RegistryStore::Root::CurrentUser));
        QVERIFY(QDir().mkpath(QFileInfo(settings).path()));
        StoppedHolder holder(settings + ".lock");
        QVERIFY(holder.stopped);
        QProcess refused;
        refused.start(NIMBREL_PROGRAM, QStringList());
        QVERIFY(refused.waitForFinished(60000));
        QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
        QVERIFY(refused.exitCode() != 0);
        QVERIFY(refused.readAllStandardError().contains(".lock"));
        QVERIFY(!log().contains("main eventloop starting"));
        holder.kill();
        QProcess first;
        QVERIFY(startFirst(first));
        QVERIFY(closes(first));
    }

    // A later start finds the running instance's lock held but cannot reach
    // it: the folder holding the runtime folder was moved or removed, it
    // runs in another network namespace, or only one of the two has
    // XDG_RUNTIME_DIR. It says so and fails; the one instance runs on.
    void aLaterStartThatCannotReachTheInstance_data()
    {
        QTest::addColumn<bool>("firstHasRuntimeDir");
        QTest::addColumn<bool>("laterHasRuntimeDir");
        QTest::addColumn<QString>("change");
        QTest::newRow("cache folder moved aside") << false << false << "moved";
        QTest::newRow("cache folder removed") << false << false << "removed";
        QTest::newRow("new network namespace") << true << true << "namespace";
        QTest::newRow("new network namespace, no XDG_RUNTIME_DIR") << false << false << "namespace";
        QTest::newRow("only the first with XDG_RUNTIME_DIR") << true << false << "none";
        QTest::newRow("only the later with XDG_RUNTIME_DIR") << false << true << "none";
    }
    void aLaterStartThatCannotReachTheInstance()
    {
        QFETCH(bool, firstHasRuntimeDir);
        QFETCH(bool, laterHasRuntimeDir);
        QFETCH(QString, change);
        if (change == "namespace" && geteuid() != 0)
            QSKIP("needs root for a network namespace");
        const QString cache = freshDir(QStringLiteral("cache"));
        const auto environmentOf = [&](bool runtimeDir) {
            QProcessEnvironment environment = programEnvironment();
            environment.insert("XDG_CACHE_HOME", cache);
            if (!runtimeDir)
                environment.remove("XDG_RUNTIME_DIR");
            return environment;
        };
        QProcess first;
        const auto endFirst = killedAtEnd(first);
        first.setProcessEnvironment(environmentOf(firstHasRuntimeDir));
        first.start(NIMBREL_PROGRAM, QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("main eventloop starting"), OutcomeWaitMs);
        if (change == "moved")
            QVERIFY(QDir().rename(cache, cache + ".aside"));
        else if (change == "removed")
            QVERIFY(QDir(cache).removeRecursively());

        QProcess later;
        const auto endLater = killedAtEnd(later);
        later.setProcessEnvironment(environmentOf(laterHasRuntimeDir));
        if (change == "namespace")
            later.start("unshare", {"--net", NIMBREL_PROGRAM});
        else
            later.start(NIMBREL_PROGRAM, QStringList());
        // A second engine would run its own loop and never end by itself.
        QTRY_VERIFY_WITH_TIMEOUT(
            later.state() == QProcess::NotRunning || log().count("main eventloop starting") > 1, OutcomeWaitMs);
        QCOMPARE(log().count("main eventloop starting"), 1);
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.exitCode(), 1);
        const QByteArray said = later.readAllStandardError();
        QVERIFY2(said.contains("Nimbrel: cannot start: another instance holds " + QFile::encodeName(instanceLockPath())
                               + " but cannot be reached"),
                 said.constData());
        QVERIFY(log().contains("instance marker failed: another instance holds"));
        QCOMPARE(programsOnThisHome(), 1);

        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(programsOnThisHome(), 0);
    }

    // The run (scripts/run, scripts/in-namespace) puts the program of a user
    // who is not root in a user namespace where it is root; the README's
    // second starts, made outside it as that user, reach it all the same.
    void secondStartsFromOutsideTheRunsUserNamespace()
    {
        // As root the test acts as an unprivileged user; as one, as itself.
        QStringList as;
        if (geteuid() == 0)
            as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        QProcess probe;
        probe.start(as.isEmpty() ? "unshare" : as.first(),
                    (as.isEmpty() ? QStringList() : as.mid(1) + QStringList{"unshare"})
                        + QStringList{"--user", "--map-root-user", "true"});
        if (!probe.waitForFinished(OutcomeWaitMs) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            QSKIP("this machine lets no unprivileged user make a user namespace");
        const auto command = [&](const QStringList& words) {
            return as.isEmpty() ? words : as + words;
        };

        // The user's own folders, as the run gives its device.
        // Outside the test's own folders, which that user may not enter.
        QTemporaryDir tree(QStringLiteral("/tmp/nimbrel-user-XXXXXX"));
        QVERIFY(tree.isValid());
        const QString home = tree.path();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"home", "config", "data", "cache", "state", "runtime", "tmp"})
            QVERIFY(QDir().mkpath(home + "/" + name));
        QVERIFY(QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        environment.insert("HOME", home + "/home");
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CACHE_HOME", home + "/cache");
        environment.insert("XDG_STATE_HOME", home + "/state");
        environment.insert("XDG_RUNTIME_DIR", home + "/runtime");
        environment.insert("TMPDIR", home + "/tmp");
        // A device of its own, with nothing set up, that logs its debug
        // lines. (This process's database is not copied: closing a copy's
        // source would drop the SQLite locks this process holds on it.)
        const QString data = home + "/data/Velko/Nimbrel";
        QVERIFY(QDir().mkpath(data));
        QVERIFY(writeFile(data + "/default.cfg", "LogLevel=0\n"));
        if (!as.isEmpty()) {
            QProcess owner;
            owner.start("chown", {"-R", "65534:65534", home});
            QVERIFY(owner.waitForFinished(OutcomeWaitMs) && owner.exitCode() == 0);
        }
        // Another user runs a copy, where it can reach it.
        ProgramForAnotherUser copied;
        QString program = NIMBREL_PROGRAM;
        if (!as.isEmpty()) {
            QString why;
            QVERIFY2(copied.make(environment, &why), qPrintable(why));
            program = copied.program();
        }
        const QString runLog = data + "/" + QFileInfo(logFilePath()).fileName();
        const auto logged = [&] {
            QString text;
            readTextFile(runLog, text);
            return text;
        };

        QProcess first;
        const auto endFirst = killedAtEnd(first);
        first.setProcessEnvironment(environment);
        first.setWorkingDirectory(home + "/home");
        const QStringList inside = command({"unshare", "--user", "--map-root-user", program});
        first.start(inside.first(), inside.mid(1));
        QVERIFY(first.waitForStarted(OutcomeWaitMs));
        const QString ready = "main eventloop starting";
        QTest::qWaitFor([&] { return logged().contains(ready) || first.state() != QProcess::Running; }, OutcomeWaitMs);
        QVERIFY2(logged().contains(ready), qPrintable(logged() + first.readAllStandardError().right(2000)));

        const auto secondStart = [&](const QString& word) {
            QProcess later;
            later.setProcessEnvironment(environment);
            later.setWorkingDirectory(home + "/home");
            const QStringList outside = command({program, word});
            later.start(outside.first(), outside.mid(1));
            if (!later.waitForFinished(OutcomeWaitMs))
                later.kill();
            const QByteArray said = later.readAllStandardError();
            if (later.exitStatus() != QProcess::NormalExit || later.exitCode() != 0)
                qWarning("%s answered %d: %s", qPrintable(word), later.exitCode(), said.constData());
            return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
        };
        // Each exits 0 only once the running instance took its words.
        QCOMPARE(secondStart("-env"), 0);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(secondStart("-close"), 0);
        QVERIFY(first.waitForFinished(SyncThread::StopWaitMs + OutcomeWaitMs));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }

    // Another user binds the instance's name first: the start runs all the
    // same and logs why later starts cannot reach it; a later start says so
    // and fails, and the instance runs on.
    void aNameHeldByAnotherUser()
    {
        if (geteuid() != 0)
            QSKIP("needs root to act as another user");
        QVERIFY(QFile(instanceLockPath()).open(QIODevice::ReadWrite));
        std::string problem;
        const std::string name = InstanceMarker::socketName(MarkerKey, instanceLock(), &problem);
        QVERIFY2(!name.empty(), problem.c_str());
        NameSquatter squatter(name, true);
        QVERIFY(squatter.bound);

        QProcess first;
        const auto end = killedAtEnd(first);
        QVERIFY(startFirst(first));
        QVERIFY(log().contains("later starts cannot reach this one: instance marker: its name is held by another user "
                               "(65534)"));
        QProcess later;
        later.start(NIMBREL_PROGRAM, {"-close"});
        QVERIFY(later.waitForFinished(60000));
        QCOMPARE(later.exitCode(), 1);
        QVERIFY(later.readAllStandardError().contains("its marker name is held by another user (65534)"));
        QCOMPARE(log().count("main eventloop starting"), 1);
        QCOMPARE(first.state(), QProcess::Running);
        first.terminate();
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitCode(), 0);
    }

    void offlineExitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("syncState");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("-UNSYNC, not set up") << QStringList{"-UNSYNC"} << "false" << 3;
        QTest::newRow("-remove, not set up") << QStringList{"-remove"} << "false" << 0;
        QTest::newRow("-remove, no saved login") << QStringList{"-remove", "0"} << "true" << 1;
    }
    void offlineExitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, syncState);
        QFETCH(int, exitCode);
        setting("SyncState", syncState);
        QCOMPARE(run(arguments), exitCode);
        QVERIFY(!log().contains("SyncStartup"));
    }

    // The crash hook stands before the installation's switches are read: a
    // "-remove" run, stuck in its login, is killed with SIGSEGV and starts
    // the reporter beside the program.
    void aCrashDuringRemoveStartsTheReporter()
    {
        QTcpServer silent; // takes the login's connection and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        setting("LoginServer", QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
        setting("SyncState", "true");
        VelkoSession::instance()->userId = QStringLiteral("tester");
        VelkoSession::instance()->saveLogin(QStringLiteral("tester"), QStringLiteral("secret"));

        const QString report = freshDir(QStringLiteral("crashreport")) + QStringLiteral("/report.txt");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                           "handle_abort=0:detect_leaks=0:allow_user_segv_handler=1");
        environment.insert("NIMBREL_FAKE_REPORT", report);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(NIMBREL_PROGRAM, {"-remove", "0"});
        QVERIFY(silent.waitForNewConnection(60000));
        ::kill(pid_t(program.processId()), SIGSEGV);
        QVERIFY(program.waitForFinished(OutcomeWaitMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 128 + SIGSEGV);

        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), OutcomeWaitMs);
        QStringList arguments;
        qint64 reporter = 0;
        for (const QByteArray& line : readFile(report).split('\n')) {
            if (line.startsWith("arg "))
                arguments << QString::fromUtf8(line.mid(4));
            if (line.startsWith("pid "))
                reporter = line.mid(4).toLongLong();
        }
        if (reporter > 0)
            ::kill(pid_t(reporter), SIGKILL);
        QCOMPARE(arguments.value(0), QFileInfo(NIMBREL_PROGRAM).absolutePath() + "/Crashpost");
        QCOMPARE(arguments.mid(5, 3), QStringList({"/E", "b", "/D"}));
        QVERIFY(arguments.value(8).startsWith(dataDirectory() + "//"));
        QCOMPARE(arguments.mid(13), QStringList({"/N", "Nimbrel"}));
    }
};

QTEST_GUILESS_MAIN(TestNimbrelProcess)
#include "tst_nimbrelprocess.moc"
