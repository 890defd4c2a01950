// The host program as the end-to-end tests use it: the module loaded by its
// exports, the real status server on a database of the test's own, and a
// recording program named by "run".
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"
#include "platform/posix/RegistryStore.h"
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/ShellIpc.h"
#include "support/EngineDatabase.h"
#include "support/RecordingProgram.h"
#include "support/RuntimeScope.h"
#include "support/StatusServerRun.h"
#include "support/TestSupport.h"
#include "support/UsageCheck.h"

#include <QDir>
#include <QProcess>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using engine::disk;

// Runs the host program with the given arguments and returns its standard output as non-empty
// lines, followed by an "exit N" line, so each test compares a single list that holds both what
// was printed and the exit code. A host that does not finish within timeoutMs, or that crashes, is
// killed and reported as one "host ended badly" line carrying its error output, which no expected
// list matches.
QStringList host(const QStringList& arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.start(SHELLHOST_PROGRAM, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        // Waiting after kill reaps the process, so it does not keep running into the next test and
        // its error output can still be read.
        process.waitForFinished(OutcomeWaitMs);
        return {QStringLiteral("host ended badly: ") + process.readAllStandardError()};
    }
    // SkipEmptyParts drops the empty piece after a trailing newline, so "overlay 0 none\n" yields
    // exactly one line.
    QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    lines << QStringLiteral("exit %1").arg(process.exitCode());
    return lines;
}

// A folder name that closes a double quote and holds "-remove"; init creates it and saves it in
// the database, and commands expects it back whole as a single path argument, with no extra
// switch.
const QString quoted = QStringLiteral("x\" -remove \"1");

// Puts a FIFO, an empty folder or a dangling link in place of each of the
// status protocol's files.
void plantOddEntries(const QString& entry)
{
    // An empty folder name would make every path below start at the file system root, hence the
    // check.
    const QString folder = QString::fromStdString(runtimeFolder());
    QVERIFY(!folder.isEmpty());
    for (const char* kind : {ShellIpc::RequestEvent, ShellIpc::RespondEvent, ShellIpc::ExitEvent, ShellIpc::Mutex,
                             ShellIpc::RootMapping, ShellIpc::ShellMapping}) {
        const QString path = folder + '/' + QString::fromStdString(ShellIpc::objectName(kind));
        const QByteArray native = QFile::encodeName(path);
        // Whatever already sits under the name is removed first, with rmdir for a folder and
        // unlink for anything else (lstat does not follow a link), so plantOddEntry finds the name
        // free; a failing removal fails the test.
        struct stat info;
        if (lstat(native.constData(), &info) == 0)
            QCOMPARE(S_ISDIR(info.st_mode) ? rmdir(native.constData()) : unlink(native.constData()), 0);
        // The third argument names "nowhere" in the same folder, which nothing in this file
        // creates.
        plantOddEntry(path, entry, folder + "/nowhere");
    }
}

} // namespace

// Each test starts with a fresh runtime folder, a new sync folder and database, a recording
// program registered under "run", and a running status server, which cleanup stops.
class TestShellHost : public QObject {
    Q_OBJECT

    QString root;
    // The expected icon lines and the command checks both name this per-test path.
    QString program;
    std::unique_ptr<IPCThread> server;

    // Tests that rename the sync folder or replace the server's objects call stopServer first and
    // then this.
    void startServer(const QString& syncFolder)
    {
        server = startStatusServer(disk, syncFolder);
        QVERIFY(server);
    }
    void stopServer() { QVERIFY(stopStatusServer(server)); }

private slots:
    void init()
    {
        // A new runtime folder per test keeps objects left by earlier tests, or planted odd
        // entries, from reaching this one.
        useFreshRuntimeFolder();
        // The counter gives each test a folder name of its own, e.g. Nimbrel3 for the third test.
        static int counter = 0;
        root = QDir(testTempDir()).filePath(QStringLiteral("Nimbrel%1").arg(++counter));
        QVERIFY(QDir().mkpath(root + "/Docs/Plan"));
        QVERIFY(QDir().mkpath(root + "/" + quoted));
        QVERIFY(QDir().mkpath(root + "/Shared"));
        for (const char* file : {"/Docs/a.txt", "/t.txt", "/f.txt"}) {
            // Opening for writing creates an empty file; the QFile closes it when it leaves scope.
            QFile touch(root + QLatin1String(file));
            QVERIFY(touch.open(QIODevice::WriteOnly));
        }
        engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        // Each row gives an id, its parent's id and the path, e.g. "d" under "r" for /Docs.
        db->saveItem(disk, engine::folderItem("r", "", "/"));
        db->saveItem(disk, engine::folderItem("d", "r", "/Docs"));
        db->saveItem(disk, engine::folderItem("p", "d", "/Docs/Plan"));
        db->saveItem(disk, engine::folderItem("q", "r", "/" + quoted));
        // ShareOwn marks /Shared as shared, which gives its menu a different second item than a
        // plain folder's.
        db->saveItem(disk, engine::folderItem("s", "r", "/Shared", ShareOwn));
        // "a" keeps the default status and reads synced, while "t" and "f" are transferring and
        // failed; overlays expects overlays 1, 2 and 3 for them.
        QVERIFY(db->saveFileItems(disk, {engine::fileItem("a", "d", "/Docs/a.txt"),
                                         engine::fileItem("t", "r", "/t.txt", StatusTransferring),
                                         engine::fileItem("f", "r", "/f.txt", StatusFailed)}));
        // The space in "Apps N" puts a space in the program's path; commands checks that the
        // program still starts and runs in this folder.
        program = testTempDir() + QStringLiteral("/Apps %1/Nimbrel").arg(counter);
        // The working folder is written to a temporary file and then renamed, so a test polling
        // for ".cwd" never reads a half-written file.
        QVERIFY(writeRecordingProgram(program, 0, "pwd > \"$0.cwd.tmp\" && mv \"$0.cwd.tmp\" \"$0.cwd\""));
        QVERIFY(RegistryStore::setString(RegistryStore::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel", "run",
                                         program.toStdString()));
        startServer(root);
    }
    // Tests that stop the server themselves restart it before ending, so this always has a server
    // to stop.
    void cleanup() { stopServer(); }

    void overlays_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("synced") << "/Docs/a.txt" << QStringList{"overlay 1 synced", "icon PROGRAM -1006", "exit 0"};
        QTest::newRow("transferring") << "/t.txt" << QStringList{"overlay 2 syncing", "icon PROGRAM -1008", "exit 0"};
        QTest::newRow("failed") << "/f.txt" << QStringList{"overlay 3 failed", "icon PROGRAM -1010", "exit 0"};
        // cleanPath removes the sync folder's last part, so the path names a sibling of it: no
        // overlay and no icon line.
        QTest::newRow("outside") << "/../elsewhere.txt" << QStringList{"overlay 0 none", "exit 0"};
    }
    void overlays()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, lines);
        // The program path changes with each test, so the placeholder is filled in here.
        lines.replaceInStrings("PROGRAM", program);
        QCOMPARE(host({"overlay", QDir::cleanPath(root + path)}), lines);
    }

    // What the sync leaves out is never on its way: no overlay, where a new
    // file shows as syncing until its row says synced.
    void leftOutShowsNoOverlay_data()
    {
        QTest::addColumn<QString>("path"); // "long": a file path a character over the limit
        QTest::addColumn<qint64>("size");
        QTest::newRow("path over the limit") << "long" << qint64(4);
        QTest::newRow("refused name") << "/Docs/new?.txt" << qint64(4);
        QTest::newRow("4 GiB, sparse") << "/Docs/huge.bin" << (qint64(1) << 32);
        QTest::newRow("in a folder of a refused name") << "/Odd|Folder/inside.txt" << qint64(4);
    }
    void leftOutShowsNoOverlay()
    {
        QFETCH(QString, path);
        QFETCH(qint64, size);
        // The whole path comes to 260 characters; e.g. a 40-character root plus "/Docs/" (6)
        // leaves 214 letters.
        if (path == "long")
            path = "/Docs/" + QString(260 - int(root.size()) - 6, QLatin1Char('l'));
        const QString absolute = root + path;
        // Creates missing parent folders, such as "/Odd|Folder" for the last row.
        QVERIFY(QDir().mkpath(QFileInfo(absolute).path()));
        QFile file(absolute);
        // For the 4 GiB row, resize extends the file to 4294967296 bytes without writing them.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        file.close();
        QCOMPARE(host({"overlay", absolute}), (QStringList{"overlay 0 none", "exit 0"}));

        // Control case: an allowed new file not yet in the database shows as syncing, so the
        // "none" above came from what is left out and not from an unanswering server.
        const QString fresh = root + "/Docs/new.txt";
        QFile newFile(fresh);
        QVERIFY(newFile.open(QIODevice::WriteOnly) && newFile.write("new") == 3);
        newFile.close();
        QCOMPARE(host({"overlay", fresh}), (QStringList{"overlay 2 syncing", "icon " + program + " -1008", "exit 0"}));
        // Once its row is saved as synced, the next host call reads the same path as synced.
        QVERIFY(LocalDatabase::instance()->saveFileItems(disk, {engine::fileItem("n", "d", "/Docs/new.txt")}));
        QCOMPARE(host({"overlay", fresh}), (QStringList{"overlay 1 synced", "icon " + program + " -1006", "exit 0"}));
    }

    void menus_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("lines");
        // In every row the count is one more than the number of item lines printed.
        QTest::newRow("the sync folder")
            << "" << QStringList{"count 4", "item 0 Nimbrel 가기", "item 1 히스토리", "item 2 환경설정", "exit 0"};
        QTest::newRow("a folder") << "/Docs/Plan" << QStringList{"count 3", "item 0 Nimbrel 가기", "item 1 공유하기", "exit 0"};
        QTest::newRow("shared") << "/Shared" << QStringList{"count 3", "item 0 Nimbrel 가기", "item 1 공유관리", "exit 0"};
        QTest::newRow("a file") << "/Docs/a.txt" << QStringList{"count 2", "item 0 Nimbrel 가기", "exit 0"};
    }
    void menus()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, lines);
        // An empty path asks about the sync folder itself.
        QCOMPARE(host({"menu", root + path}), lines);
    }

    // Commands start the program with the switch and the path as arguments
    // of their own: a name that closes a quote adds no switch.
    void commands_data()
    {
        QTest::addColumn<QString>("path");
        // The offset is the menu item to run, matching the menus test's numbering; e.g. 1 on
        // /Docs/Plan is that folder's "item 1".
        QTest::addColumn<int>("offset");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("history") << "" << 1 << QStringList{"-history", "/"};
        QTest::newRow("share") << "/Docs/Plan" << 1 << QStringList{"-share", "/Docs/Plan"};
        QTest::newRow("a quote in the name") << "/" + quoted << 1 << QStringList{"-share", "/" + quoted};
        // The file's only item hands the program the file's folder, "/Docs", not the file.
        QTest::newRow("the file's folder on the web") << "/Docs/a.txt" << 0 << QStringList{"-openweb", "/Docs"};
    }
    void commands()
    {
        QFETCH(QString, path);
        QFETCH(int, offset);
        QFETCH(QStringList, arguments);
        // Only the host's "result" line is compared, and it must read all zeros.
        QCOMPARE(host({"run", root + path, QString::number(offset)}).filter("result"),
                 QStringList{"result 0x00000000"});
        // The program runs on its own, so the test polls for ".cwd", which appears only after the
        // rename, before reading what was recorded.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program + ".cwd"), OutcomeWaitMs);
        QCOMPARE(recordedArguments(program), arguments);
        QFile cwd(program + ".cwd");
        QVERIFY(cwd.open(QIODevice::ReadOnly));
        // The program must run in the folder that holds it.
        QCOMPARE(QString::fromUtf8(cwd.readAll()).trimmed(), QFileInfo(program).path());
    }

    // A sync folder whose name holds a bar is published and asked about
    // whole: overlays and menus as for any other; the part before the bar
    // is no sync folder.
    void aSyncFolderWithABar()
    {
        // The server is stopped before the rename, so it stops publishing the old name before the
        // folder is renamed and published again as "Nimbrel N|2".
        stopServer();
        const QString barred = root + "|2";
        QVERIFY(QDir().rename(root, barred));
        startServer(barred);
        QCOMPARE(host({"overlay", barred + "/Docs/a.txt"}),
                 (QStringList{"overlay 1 synced", "icon " + program + " -1006", "exit 0"}));
        QCOMPARE(host({"overlay", barred + "/t.txt"}),
                 (QStringList{"overlay 2 syncing", "icon " + program + " -1008", "exit 0"}));
        QCOMPARE(host({"menu", barred + "/Shared"}),
                 (QStringList{"count 3", "item 0 Nimbrel 가기", "item 1 공유관리", "exit 0"}));
        // Recreating the old name gives a real folder equal to the part before the bar.
        QVERIFY(QDir().mkpath(root));
        QCOMPARE(host({"overlay", root}), (QStringList{"overlay 0 none", "exit 0"}));
    }

    // A FIFO, a folder or a link under each object's name: the overlay
    // answers at once (opening a FIFO would block the file manager for
    // ever), and the program starting puts its objects in their place.
    void oddEntriesUnderTheObjectsNames_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("link") << "link";
    }
    void oddEntriesUnderTheObjectsNames()
    {
        QFETCH(QString, entry);
        // With the server stopped, nothing replaces the planted entries.
        stopServer();
        plantOddEntries(entry);
        // The short timeout means a host that blocked on the FIFO is killed, and the comparison
        // fails.
        QCOMPARE(host({"overlay", root + "/Docs/a.txt"}, OutcomeWaitMs), (QStringList{"overlay 0 none", "exit 0"}));
        // With nothing syncing, the sync folder's menu offers a single item.
        QCOMPARE(host({"menu", root}, OutcomeWaitMs), (QStringList{"count 2", "item 0 싱크 재 시작", "exit 0"}));
        // Planted afresh, so the server starts over odd entries under every name and must replace
        // them, as the synced overlay after it shows.
        plantOddEntries(entry);
        startServer(root);
        QCOMPARE(host({"overlay", root + "/Docs/a.txt"}, OutcomeWaitMs),
                 (QStringList{"overlay 1 synced", "icon " + program + " -1006", "exit 0"}));
    }

    void usage()
    {
        // A missing path is a usage error with exit 2, while a module that cannot be loaded gives
        // exit 3.
        QCOMPARE(host({"overlay"}), QStringList{"exit 2"});
        QCOMPARE(host({"--module", "/nowhere/libNimbrelShell.so", "overlay", root}), QStringList{"exit 3"});
    }

    // Asked, the usage goes to the output and the call succeeds; a wrong
    // call gets it on the error output, exit 2, before any library loads.
    void usageText_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("--help") << QStringList{"--help"} << 0;
        QTest::newRow("-h") << QStringList{"-h"} << 0;
        QTest::newRow("nothing") << QStringList{} << 2;
        QTest::newRow("no path") << QStringList{"overlay"} << 2;
        QTest::newRow("unknown command") << QStringList{"status", "/x"} << 2;
        QTest::newRow("run without offset") << QStringList{"run", "/x"} << 2;
        QTest::newRow("one too many") << QStringList{"overlay", "/x", "/y"} << 2;
        QTest::newRow("module, no library needed")
            << QStringList{"--module", "/nowhere/libNimbrelShell.so", "menu"} << 2;
    }
    void usageText()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        // The usage line and each command line must appear in the usage text.
        checkUsage(SHELLHOST_PROGRAM, arguments, exitCode,
                   "usage: nimbrel-shellhost [--module <library>] <command> <path>",
                   {"overlay <path>", "menu <path>", "run <path> <offset>", "bench <file of paths>"});
    }
};

// The moc include supplies the meta-object code for the Q_OBJECT class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestShellHost)
#include "tst_shellhost.moc"
