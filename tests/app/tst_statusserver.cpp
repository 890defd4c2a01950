// The status server in this process, the file manager's side as other
// processes: the answers from the database, the server's life, and clients
// that misbehave, hold the mutex, die or ask at once.
#include "app/IPCThread.h"
#include "app/StatusLooks.h"
#include "data/LocalDatabase.h"
#include "platform/FileSystem.h"
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/ShellIpc.h"
#include "platform/posix/ShellIpcClient.h"
#include "support/EngineDatabase.h"
#include "support/HungFolder.h"
#include "support/LogCapture.h"
#include "support/RuntimeScope.h"
#include "support/ScratchFiles.h"
#include "support/StatusServerRun.h"
#include "support/StoppedHolder.h"
#include "support/TestSupport.h"
#include "support/UsageCheck.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using engine::disk;

QStringList client(const QStringList& arguments)
{
    QProcess process;
    process.start(SHELLIPC_CLIENT, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {QStringLiteral("client ended badly: ") + process.readAllStandardError()};
    return QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QString ask(const QString& kind, const QString& path)
{
    return client({"ask", kind, path}).value(0);
}

// A client process that runs on while the test acts; a line at a time.
class Running {
public:
    explicit Running(const QStringList& arguments, const QString& program = SHELLIPC_CLIENT)
    {
        process.start(program, arguments);
        process.waitForStarted(OutcomeWaitMs);
    }
    ~Running()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(OutcomeWaitMs);
        }
    }
    QString line(int timeoutMs = OutcomeWaitMs)
    {
        if (!process.canReadLine())
            process.waitForReadyRead(timeoutMs);
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    void kill()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(OutcomeWaitMs);
    }
    QProcess process;
};

// Looks at the disk that fail as the test says, from the server's thread:
// files this user may not open, and entries whose look is refused or fails
// with an error (no permission on the way, a volume gone bad).
class FailingLooks : public FileSystem {
public:
    QMutex mutex;
    QStringList unreadable;
    QHash<QString, int> lookFails;
    QHash<QString, int> listFails;
    QHash<QString, int> followFails; // a link's target, through the link

    int listFolder(const QString& folder, QList<Listed>* out, Stamp* stamp = nullptr) override
    {
        {
            QMutexLocker l(&mutex);
            if (const int error = listFails.value(folder)) {
                out->clear();
                return error;
            }
        }
        return FileSystem::listFolder(folder, out, stamp);
    }
    int openUnused(const QString& path, qint64* size) override
    {
        {
            QMutexLocker l(&mutex);
            if (unreadable.contains(path)) {
                errno = EACCES;
                return -1;
            }
        }
        return FileSystem::openUnused(path, size);
    }

protected:
    // Every look at the path fails so.
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        if (const int error = failure(QFile::decodeName(path), follow))
            return error;
        return FileSystem::lookAt(path, st, follow);
    }

private:
    int failure(const QString& path, bool follow)
    {
        QMutexLocker l(&mutex);
        const int error = lookFails.value(path);
        return error == 0 && follow ? followFails.value(path) : error;
    }
};

mode_t modeOf(const std::string& path)
{
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

class TestStatusServer : public QObject {
    Q_OBJECT

    QString root;
    QString database;
    std::unique_ptr<IPCThread> server;

    void startServer()
    {
        server = startStatusServer(disk, root);
        QVERIFY(server);
    }
    // The server over a disk with hung folders; the guard lets the hang go,
    // stops the server and gives the disk back.
    auto serveOver(HungFolder& hung)
    {
        FileSystem::setInstance(&hung);
        auto restore = qScopeGuard([this, &hung] {
            hung.release();
            QVERIFY(stopStatusServer(server));
            FileSystem::setInstance(nullptr);
        });
        startServer();
        return restore;
    }

private slots:
    // The sync folder of the table: its rows, and folders on disk where the
    // server looks at the item's kind.
    void init()
    {
        useFreshRuntimeFolder();
        static int counter = 0;
        root = QDir(testTempDir()).filePath(QStringLiteral("Nimbrel%1").arg(++counter));
        QVERIFY(QDir().mkpath(root + "/shared/one/two"));
        database = engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        QList<SyncItem> files;
        db->saveItem(disk, engine::folderItem("r", "", "/"));
        db->saveItem(disk, engine::folderItem("sh", "r", "/shared", ShareOwn));
        db->saveItem(disk, engine::folderItem("o", "sh", "/shared/one"));
        db->saveItem(disk, engine::folderItem("t", "o", "/shared/one/two"));
        files << engine::fileItem("f0", "r", "/a.txt") << engine::fileItem("f1", "r", "/t.txt", 1)
              << engine::fileItem("f2", "r", "/f.txt", 2) << engine::fileItem("f3", "r", "/d.txt", 3)
              << engine::fileItem("f4", "r", "/u.txt", 4) << engine::fileItem("f5", "r", "/b.txt", 5)
              << engine::fileItem("f6", "r", "/r.txt", 6) << engine::fileItem("f7", "t", "/shared/one/two/deep.txt")
              << engine::fileItem("f8", "sh", "/shared/Thumbs.db");
        QVERIFY(db->saveFileItems(disk, files));
        SyncItem refused = engine::fileItem(QString(), "r", "/refused.txt", StatusBlocked);
        QVERIFY(db->addIgnored(disk, refused));
    }
    void cleanup() { QVERIFY(stopStatusServer(server)); }

    void theLetterTable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("letter");
        QTest::newRow("synced") << "F" << "/a.txt" << "G";
        QTest::newRow("transferring") << "F" << "/t.txt" << "T";
        QTest::newRow("failed") << "F" << "/f.txt" << "F";
        QTest::newRow("deleted on the server") << "F" << "/d.txt" << "D";
        QTest::newRow("upload pending") << "F" << "/u.txt" << "U";
        QTest::newRow("blocked") << "F" << "/b.txt" << "I";
        QTest::newRow("refused upload") << "F" << "/r.txt" << "X";
        QTest::newRow("an IGNORED row") << "F" << "/refused.txt" << "I";
        QTest::newRow("Thumbs.db") << "F" << "/shared/Thumbs.db" << "I";
        QTest::newRow("Thumbs.db shared") << "S" << "/shared/Thumbs.db" << "X";
        QTest::newRow("the sync folder") << "F" << "" << "G";
        QTest::newRow("unknown") << "F" << "/nothing.txt" << "X";
        QTest::newRow("share root") << "S" << "/shared" << "S";
        QTest::newRow("two levels below a share root") << "S" << "/shared/one/two/deep.txt" << "S";
        QTest::newRow("not shared") << "S" << "/a.txt" << "X";
        QTest::newRow("unknown shared") << "S" << "/nothing.txt" << "X";
    }
    void theLetterTable()
    {
        QFETCH(QString, kind);
        QFETCH(QString, path);
        QFETCH(QString, letter);
        startServer();
        QCOMPARE(ask(kind, root + path), letter);
    }

    // What the pass cannot look at stays out, told as failed: without a row
    // it answers "F", never the "X" of what is on its way; a link it refuses
    // (one that leads nowhere or round in a loop) is left out, "I". A new
    // file beside them that can be read is still on its way.
    void whatCannotBeLookedAt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("unreadable");
        QTest::addColumn<int>("lookFails"); // errno of the look at path; 0 none
        QTest::addColumn<int>("listFails"); // errno of its listing; 0 none
        QTest::addColumn<QString>("letter");
        QTest::newRow("a file this user may not read") << "/비밀.txt" << "/비밀.txt" << 0 << 0 << "F";
        QTest::newRow("a look refused on the way") << "/locked/x.txt" << "" << EACCES << 0 << "F";
        QTest::newRow("a volume gone bad") << "/mnt/x.txt" << "" << EIO << 0 << "F";
        QTest::newRow("a new folder that cannot be entered") << "/locked" << "" << 0 << EACCES << "F";
        QTest::newRow("a new folder on a volume gone away") << "/mnt" << "" << 0 << ENOTCONN << "F";
        QTest::newRow("a link that leads nowhere") << "/gone" << "" << 0 << 0 << "I";
        QTest::newRow("two links at each other") << "/pingA" << "" << 0 << 0 << "I";
        QTest::newRow("a link whose target cannot be reached") << "/far" << "" << 0 << 0 << "F";
    }
    void whatCannotBeLookedAt()
    {
        QFETCH(QString, path);
        QFETCH(QString, unreadable);
        QFETCH(int, lookFails);
        QFETCH(int, listFails);
        QFETCH(QString, letter);
        QVERIFY(QDir().mkpath(root + "/locked"));
        QVERIFY(QDir().mkpath(root + "/mnt"));
        QVERIFY(QDir().mkpath(root + "2/far"));
        for (const char* name : {"/비밀.txt", "/new.txt", "/locked/x.txt", "/mnt/x.txt"})
            QVERIFY(writeFile(root + name));
        QVERIFY(QFile::link(root + "/nowhere", root + "/gone"));
        QVERIFY(QFile::link(root + "/pingB", root + "/pingA"));
        QVERIFY(QFile::link(root + "/pingA", root + "/pingB"));
        QVERIFY(QFile::link(root + "2/far", root + "/far"));
        FailingLooks looks;
        if (!unreadable.isEmpty())
            looks.unreadable << root + unreadable;
        if (lookFails)
            looks.lookFails.insert(root + path, lookFails);
        if (listFails)
            looks.listFails.insert(root + path, listFails);
        looks.followFails.insert(root + "/far", ENOTCONN);
        FileSystem::setInstance(&looks);
        const auto restore = qScopeGuard([] { FileSystem::setInstance(nullptr); });
        startServer();
        QCOMPARE(ask("F", root + path), letter);
        QCOMPARE(ask("F", root + "/new.txt"), QStringLiteral("X"));
        QVERIFY(stopStatusServer(server));
    }

    // A look that never returns (a network mount whose server went away)
    // holds only the question that made it: that one is answered as an
    // entry that cannot be looked at, every other path as ever, and while
    // it stays held neither it nor anything under it is looked at again.
    void aHeldLookHoldsOnlyItsPath()
    {
        QVERIFY(QDir().mkpath(root + "/Hung"));
        QVERIFY(writeFile(root + "/Hung/x.txt"));
        HungFolder hung(root + "/Hung");
        const auto restore = serveOver(hung);
        Running held({"ask", "F", root + "/Hung"});
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);
        // Within the client's own wait for its answer: no "timeout".
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
        // Its own answer, or none where the other's question took the one
        // view meanwhile.
        const QString first = held.line();
        QVERIFY2(first == "F" || first == "failed", qPrintable(first));
        QCOMPARE(client({"ask", "F", root + "/Hung", root + "/Hung/x.txt", root + "/t.txt"}),
                 QStringList({"F", "F", "T"}));
        QCOMPARE(ask("S", root + "/shared/one"), QStringLiteral("S"));
        QCOMPARE(hung.held(), 1);

        // Once it returns, the folder is looked at again: on its way.
        hung.release();
        QTRY_COMPARE_WITH_TIMEOUT(ask("F", root + "/Hung"), QStringLiteral("X"), OutcomeWaitMs);
    }

    // Questions about many entries of a hung mount: the first looks held
    // tell that the folder above them is held too, and from then on all of
    // it answers F at once, its rows (a synced folder) notwithstanding,
    // with a few lookers held however many entries are asked about; every
    // other entry answers as with nothing held. Once the mount answers,
    // so do its entries.
    // The entries beside held ones, each with its answer as with nothing held.
    static void besideRows()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("letter");
        QTest::newRow("a synced file beside") << "/a.txt" << "G";
        QTest::newRow("a new file beside") << "/new.txt" << "X";
    }
    void manyHeldLooksHoldOnlyTheirFolder_data()
    {
        besideRows();
        QTest::newRow("a missing path") << "/missing.txt" << "X";
        QTest::newRow("the held folder, synced") << "/Hung" << "F";
        QTest::newRow("a synced file in it never asked") << "/Hung/deep/x.txt" << "F";
    }
    void manyHeldLooksHoldOnlyTheirFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, letter);
        QVERIFY(QDir().mkpath(root + "/Hung/deep"));
        QVERIFY(writeFile(root + "/new.txt"));
        QVERIFY(writeFile(root + "/Hung/deep/x.txt"));
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(disk, engine::folderItem("H", "r", "/Hung")));
        QVERIFY(db->saveItem(disk, engine::folderItem("Hd", "H", "/Hung/deep")));
        QList<SyncItem> files{engine::fileItem("Hx", "Hd", "/Hung/deep/x.txt")};
        QStringList asked{"ask", "F"};
        for (int i = 1; i <= 12; ++i) {
            const QString name = QStringLiteral("/Hung/f%1.txt").arg(i);
            QVERIFY(writeFile(root + name));
            files << engine::fileItem(QStringLiteral("Hf%1").arg(i), "H", name);
            asked << root + name;
        }
        QVERIFY(db->saveFileItems(disk, files));
        HungFolder hung(root + "/Hung");
        const auto restore = serveOver(hung);
        const QStringList heldAnswers = client(asked);
        QCOMPARE(ask("F", root + path), letter);
        QCOMPARE(heldAnswers, QStringList(12, "F"));
        const int held = hung.held();
        QVERIFY2(held < StatusLooks::MostHeld, qPrintable(QString::number(held)));
        // Asked again, nothing more is held.
        QCOMPARE(client(asked), QStringList(12, "F"));
        QCOMPARE(hung.held(), held);

        hung.release();
        QTRY_COMPARE_WITH_TIMEOUT(ask("F", root + "/Hung/f12.txt"), QStringLiteral("G"), OutcomeWaitMs);
        QCOMPARE(ask("F", root + "/Hung"), QStringLiteral("G"));
    }

    // More hung mounts than lookers, each asked about: every looker is held
    // (and no more), the mounts past them are told by their rows without a
    // look, and every entry that no held look holds answers as with nothing
    // held, asked again too, without another look.
    void moreHeldFoldersThanLookers_data()
    {
        besideRows();
        QTest::newRow("a file on its way beside") << "/t.txt" << "T";
        QTest::newRow("a synced folder beside") << "/shared" << "G";
    }
    void moreHeldFoldersThanLookers()
    {
        QFETCH(QString, path);
        QFETCH(QString, letter);
        const int mounts = StatusLooks::MostHeld + 4;
        QVERIFY(writeFile(root + "/new.txt"));
        QStringList folders, asked{"ask", "F"};
        LocalDatabase* db = LocalDatabase::instance();
        for (int i = 1; i <= mounts; ++i) {
            const QString name = QStringLiteral("/M%1").arg(i);
            QVERIFY(QDir().mkpath(root + name));
            QVERIFY(db->saveItem(disk, engine::folderItem(QStringLiteral("M%1").arg(i), "r", name)));
            folders << root + name;
            asked << root + name;
        }
        HungFolder hung(folders);
        const auto restore = serveOver(hung);
        const QStringList heldAnswers = client(asked);
        QCOMPARE(heldAnswers.mid(0, StatusLooks::MostHeld), QStringList(StatusLooks::MostHeld, "F"));
        QCOMPARE(hung.held(), StatusLooks::MostHeld);
        QCOMPARE(ask("F", root + path), letter);
        QCOMPARE(client({"ask", "F", root + path, root + "/M1/deep.txt"}), QStringList({letter, "F"}));
        QCOMPARE(hung.held(), StatusLooks::MostHeld);
        QCOMPARE(heldAnswers.mid(StatusLooks::MostHeld), QStringList(mounts - StatusLooks::MostHeld, "G"));

        // Once the mounts answer, so do their entries, looked at again.
        hung.release();
        QTRY_COMPARE_WITH_TIMEOUT(ask("F", root + "/M1"), QStringLiteral("G"), OutcomeWaitMs);
        QCOMPARE(ask("F", root + path), letter);
    }

    // Paths the exact prefix test keeps out, and the lower-case kind.
    // The client says how to call it: asked, on its output with exit 0; on a
    // wrong call, on its error output with exit 2.
    void clientUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("--help") << QStringList{"--help"} << 0;
        QTest::newRow("-h") << QStringList{"-h"} << 0;
        QTest::newRow("nothing") << QStringList{} << 2;
        QTest::newRow("ask without a path") << QStringList{"ask", "F"} << 2;
        QTest::newRow("ask of an unknown kind") << QStringList{"ask", "Q", "/x"} << 2;
        QTest::newRow("ask of two kinds") << QStringList{"ask", "FS", "/x"} << 2;
        QTest::newRow("ask of a lower-case kind") << QStringList{"ask", "f", "/x"} << 2;
        QTest::newRow("bench of an unknown kind") << QStringList{"bench", "Q", "/x", "1"} << 2;
        QTest::newRow("unknown command") << QStringList{"status", "/x"} << 2;
    }
    void clientUsage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        checkUsage(SHELLIPC_CLIENT, arguments, exitCode, "usage: shellipc_client <command> [arguments]",
                   {"ask F|S <path>...", "roots"});
    }

    void answersOutsideTheTable()
    {
        startServer();
        QCOMPARE(ask("F", root.toUpper() + "/a.txt"), QStringLiteral("X"));
        QDir().mkpath(root + "2");
        QCOMPARE(ask("F", root + "2/a.txt"), QStringLiteral("X"));
        QCOMPARE(client({"raw", root + "/a.txt", root + "/a.txt|s"}), QStringList{"G"});
        QCOMPARE(client({"roots"}), QStringList{root});
    }

    // A damaged database whose folder is its own parent: false, at once.
    void aParentLoopEndsTheShareWalk()
    {
        LocalDatabase* db = LocalDatabase::instance();
        db->saveItem(disk, engine::folderItem("loop", "loop", "/loop"));
        db->saveFileItems(disk, {engine::fileItem("lf", "loop", "/loop/x.txt")});
        QDir().mkpath(root + "/loop");
        startServer();
        QCOMPARE(ask("S", root + "/loop/x.txt"), QStringLiteral("X"));
    }

    void lifeOfTheServer()
    {
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("not-syncing"));
        int error = 0;
        auto request = SharedEvent::createOrOpen(ShellIpc::objectName(ShellIpc::RequestEvent), error);
        QVERIFY(request);
        QVERIFY(!request->isSet());

        startServer();
        QVERIFY(ShellIpcClient::isSyncing());
        const std::string folder = runtimeFolder();
        QCOMPARE(modeOf(folder), mode_t(0700));
        for (const char* kind : {ShellIpc::RequestEvent, ShellIpc::RespondEvent, ShellIpc::ExitEvent,
                                 ShellIpc::Mutex, ShellIpc::RootMapping})
            QCOMPARE(modeOf(folder + '/' + ShellIpc::objectName(kind)), mode_t(0600));
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
        QCOMPARE(modeOf(folder + '/' + ShellIpc::objectName(ShellIpc::ShellMapping)), mode_t(0600));

        server->stop();
        QVERIFY(!ShellIpcClient::isSyncing());
        QVERIFY(server->wait(5000));
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("not-syncing"));
        server.reset();

        // The next run publishes again.
        startServer();
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
    }

    // A server process killed outright: the folder is no longer published
    // (no client waits for an answer), and a new server publishes again.
    void aKilledServerStopsPublishing()
    {
        Running other({database, disk, root}, STATUS_SERVER_HELPER);
        QCOMPARE(other.line(), QStringLiteral("serving"));
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
        other.kill();
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("not-syncing"));
        startServer();
        QCOMPARE(ask("F", root + "/t.txt"), QStringLiteral("T"));
    }

    // Malformed requests get no answer: the client fails, never reads a
    // letter out of its own request.
    void malformedRequests()
    {
        LogCapture capture;
        startServer();
        QCOMPARE(client({"raw", root + "/a.txt", root + "/a.txt"}), QStringList{"failed"});
        QCOMPARE(client({"raw", "", "|F"}), QStringList{"failed"});
        QCOMPARE(client({"unterminated"}), QStringList{"reply:"});
        QTRY_COMPARE(capture.lines().filter("IPC error : ").size(), 3);
        // The server still answers.
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
    }

    // The server cannot have the mutex for a request it was told of: it
    // answers nothing and the client times out, never reading its own
    // request back as "S".
    void aHeldMutexTimesTheClientOut()
    {
        server = std::make_unique<IPCThread>();
        QVERIFY(server->setRoot(disk, root));
        int error = 0;
        auto request = SharedEvent::createOrOpen(ShellIpc::objectName(ShellIpc::RequestEvent), error);
        QVERIFY(request);
        Running asking({"ask", "S", root + "/t.txt"});
        QCOMPARE(request->wait(10000, error), SharedEvent::Wait::Signalled);
        Running holder({"hold", "2500"});
        QCOMPARE(holder.line(), QStringLiteral("held"));
        server->start();
        QCOMPARE(asking.line(), QStringLiteral("timeout"));
        QCOMPARE(holder.line(), QStringLiteral("released"));
        QCOMPARE(ask("S", root + "/shared"), QStringLiteral("S"));

        // A holder that dies holding it hands it on.
        Running dying({"hold", "600000"});
        QCOMPARE(dying.line(), QStringLiteral("held"));
        dying.kill();
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
    }

    // The publisher waits for the mutex no longer than a client does: a
    // holder that never lets go costs a logged failure, not the sync thread
    // for ever; the server writes the list once the mutex is free again.
    void aHeldMutexDelaysThePublishOnly()
    {
        LogCapture capture;
        Running holder({"hold", "600000"});
        QCOMPARE(holder.line(), QStringLiteral("held"));
        server = std::make_unique<IPCThread>();
        auto publishing = std::async(std::launch::async, [&] { return server->setRoot(disk, root); });
        const bool inTime = publishing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const int failures = capture.lines().filter("SetRootPath failed: ").size();
        holder.kill(); // a publisher without a limit gets the mutex now
        QVERIFY(inTime);
        QVERIFY(publishing.get());
        QCOMPARE(failures, 1);
        server->start();
        QTRY_COMPARE(client({"roots"}), QStringList{root});
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
    }

    // The same while the server waits with no rounds (nothing happens to
    // its names): a list that could not be written wakes it to try again.
    void aHeldMutexDelaysAPublishWhileServing()
    {
        startServer();
        QCOMPARE(client({"roots"}), QStringList{root});
        const QString other = root + "/shared";
        Running holder({"hold", "600000"});
        QCOMPARE(holder.line(), QStringLiteral("held"));
        QVERIFY(!server->SetRootPath(QStringList{other}));
        holder.kill();
        QTRY_COMPARE_WITH_TIMEOUT(client({"roots"}), QStringList{other}, OutcomeWaitMs);
    }

    void aWaiterKilledInsideAnEventWait()
    {
        startServer();
        Running waiter({"wait", ShellIpc::RespondEvent});
        QCOMPARE(waiter.line(), QStringLiteral("waiting"));
        QTest::qWait(50);
        waiter.kill();
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
        Running second({"wait", ShellIpc::RespondEvent});
        QCOMPARE(second.line(), QStringLiteral("waiting"));
        QCOMPARE(ask("F", root + "/t.txt"), QStringLiteral("T"));
        QCOMPARE(second.line(), QStringLiteral("woke"));
    }

    // Each object's file cut short, its name removed, or the trailer behind
    // its bytes written over (by a write, or through a mapping, which leaves
    // no trace in the folder) under a server and a client that both run on:
    // the questions of the moment fail, neither process dies, answers come
    // again once the server has looked at its objects (a round, a second),
    // and the server still quits cleanly.
    void anObjectCutShortOrRemoved_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("damage");
        for (const char* kind : {ShellIpc::RequestEvent, ShellIpc::RespondEvent, ShellIpc::ExitEvent,
                                 ShellIpc::Mutex, ShellIpc::RootMapping, ShellIpc::ShellMapping}) {
            for (const char* damage : {"cut short", "removed", "trailer written over"})
                QTest::newRow((std::string(kind) + ' ' + damage).c_str()) << QString(kind) << QString(damage);
        }
        // Those only the server makes: a client that meets one written over
        // leaves a trace the server hears of.
        for (const char* kind : {ShellIpc::ExitEvent, ShellIpc::RootMapping})
            QTest::newRow((std::string(kind) + " trailer written over mapped").c_str())
                << QString(kind) << QString("trailer written over mapped");
    }
    void anObjectCutShortOrRemoved()
    {
        QFETCH(QString, kind);
        QFETCH(QString, damage);
        Running other({database, disk, root}, STATUS_SERVER_HELPER);
        QCOMPARE(other.line(), QStringLiteral("serving"));
        QCOMPARE(ask("F", root + "/a.txt"), QStringLiteral("G"));
        Running watcher({"watch", "1500", root + "/t.txt"});
        QCOMPARE(watcher.line(), QStringLiteral("watching"));
        const std::string path = runtimeFolder() + '/' + ShellIpc::objectName(kind.toLatin1().constData());
        if (damage == "removed")
            QCOMPARE(unlink(path.c_str()), 0);
        else if (damage == "cut short")
            QCOMPARE(truncate(path.c_str(), 0), 0);
        else
            QVERIFY(writeOverTrailer(path, damage.endsWith("mapped")));

        QVERIFY(watcher.process.waitForFinished(OutcomeWaitMs));
        QCOMPARE(watcher.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(watcher.line(), QStringLiteral("watched"));
        QCOMPARE(other.process.state(), QProcess::Running);
        // Within the server's round and a client's wait, with room to spare.
        QTRY_COMPARE_WITH_TIMEOUT(ask("F", root + "/a.txt"), QStringLiteral("G"), OutcomeWaitMs);
        QCOMPARE(client({"roots"}), QStringList{root});

        int error = 0;
        auto exit = SharedEvent::createOrOpen(ShellIpc::objectName(ShellIpc::ExitEvent), error);
        QVERIFY(exit && exit->set());
        QVERIFY(other.process.waitForFinished(OutcomeWaitMs));
        QCOMPARE(other.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(other.process.exitCode(), 0);
    }

    // A process stopped holding the runtime folder's lock when the server
    // starts: nothing is published while it stays, and once it is gone the
    // server sets itself up and answers.
    void aStoppedHolderOfTheFolderLockAtStart()
    {
        StoppedHolder holder(QString::fromStdString(runtimeFolder()) + "/segment.lock");
        QVERIFY(holder.stopped);
        startServer();
        QVERIFY(!ShellIpcClient::isSyncing());
        holder.kill();
        QTRY_COMPARE_WITH_TIMEOUT(ask("F", root + "/a.txt"), QStringLiteral("G"), OutcomeWaitMs);
    }

    // Two clients asking at once: each answer is its own or a failure.
    void twoClientsAtOnce()
    {
        startServer();
        QStringList first{"ask", "F"}, second{"ask", "F"};
        for (int i = 0; i < 100; ++i) {
            first << root + "/a.txt";
            second << root + "/t.txt";
        }
        Running one(first), two(second);
        QVERIFY(one.process.waitForFinished(60000) && two.process.waitForFinished(60000));
        const QStringList fromOne = QString::fromUtf8(one.process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        const QStringList fromTwo = QString::fromUtf8(two.process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(fromOne.size(), 100);
        QCOMPARE(fromTwo.size(), 100);
        const QStringList failures{"failed", "timeout", "send-failed"};
        for (const QString& answer : fromOne)
            QVERIFY2(answer == "G" || failures.contains(answer), qPrintable(answer));
        for (const QString& answer : fromTwo)
            QVERIFY2(answer == "T" || failures.contains(answer), qPrintable(answer));
        QVERIFY(fromOne.count("G") > 0 && fromTwo.count("T") > 0);
    }
};

QTEST_GUILESS_MAIN(TestStatusServer)
#include "tst_statusserver.moc"
