// The extension's status client against the real status server on a
// database of the test's own: its answers, the cache window, failures when
// nothing is published or the view is damaged, the sync-folder path tests
// and the program it starts.
#include "app/IPCThread.h"
#include "data/LocalDatabase.h"
#include "platform/posix/RegistryStore.h"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/SharedSegment.h"
#include "platform/posix/ShellIpc.h"
#include "shellext/CShellIpcClient.h"
#include "shellext/shellcalls/TickCount.h"
#include "support/EngineDatabase.h"
#include "support/RecordingProgram.h"
#include "support/RuntimeScope.h"
#include "support/StatusServerRun.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace {

using engine::disk;

std::u16string units(const QString& text)
{
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
}

QString text(const std::u16string& units)
{
    return QString::fromUtf16(units.data(), qsizetype(units.size()));
}

// A "/" path of this system in the extension's form.
std::u16string shellPath(QString path)
{
    return units(path.replace('/', '\\'));
}

const char* const runKey = "SOFTWARE\\Velko\\Nimbrel";

// Status requests the server has looked up (each asks the IGNORED table
// once), counted where they are answered.
std::atomic<int> statusLookups{0};

void countStatusLookups()
{
    statusLookups = 0;
    LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
        if (step == LocalDatabase::Step::Execute && sql.contains(QLatin1String("FROM IGNORED")))
            ++statusLookups;
        return false;
    });
}

std::unique_ptr<SharedSegment> openSegment(const char* kind, std::size_t size)
{
    int error = 0;
    auto segment = SharedSegment::createOrAttach(ShellIpc::objectName(kind), size, error);
    if (segment)
        segment->keepNameWhenReleased();
    return segment;
}

// The server's objects, opened by a test that stands in for the server.
struct ServerSide {
    std::unique_ptr<SharedEvent> request = open(ShellIpc::RequestEvent);
    std::unique_ptr<SharedEvent> respond = open(ShellIpc::RespondEvent);
    std::unique_ptr<SharedSegment> mutex = openSegment(ShellIpc::Mutex, sizeof(unsigned));
    std::unique_ptr<SharedSegment> shell = openSegment(ShellIpc::ShellMapping, ShellIpc::ViewBytes);

    bool ok() const { return request && respond && mutex && shell; }
    // Takes the next request and answers it with what write puts in the view.
    void answerOnce(const std::function<void(char16_t*)>& write)
    {
        int waitError = 0;
        if (request->wait(OutcomeWaitMs, waitError) != SharedEvent::Wait::Signalled)
            return;
        request->reset();
        {
            SegmentLock hold(*mutex, 1000);
            write(reinterpret_cast<char16_t*>(shell->data()));
        }
        respond->set();
    }
    static std::unique_ptr<SharedEvent> open(const char* kind)
    {
        int error = 0;
        return SharedEvent::createOrOpen(ShellIpc::objectName(kind), error);
    }
};

// Fills a view to its end without a zero unit.
void fillWithoutEnd(SharedSegment& view)
{
    auto* at = reinterpret_cast<char16_t*>(view.data());
    for (std::size_t i = 0; i < ShellIpc::ViewUnits; ++i)
        at[i] = u'a';
}

} // namespace

class TestShellIpcClient : public QObject {
    Q_OBJECT

    QString root;
    QString database;
    std::unique_ptr<IPCThread> server;

    void startServer(bool serve = true)
    {
        server = startStatusServer(disk, root, serve);
        QVERIFY(server);
    }
    void stopServer() { QVERIFY(stopStatusServer(server)); }
    std::u16string item(const QString& relative) const { return shellPath(root + relative); }

private slots:
    void init()
    {
        useFreshRuntimeFolder();
        static int counter = 0;
        root = QDir(testTempDir()).filePath(QStringLiteral("Nimbrel%1").arg(++counter));
        QVERIFY(QDir().mkpath(root + "/shared/one"));
        QVERIFY(QDir().mkpath(root + "/plain"));
        database = engine::freshDatabase(root);
        LocalDatabase* db = LocalDatabase::instance();
        db->saveItem(disk, engine::folderItem("r", "", "/"));
        db->saveItem(disk, engine::folderItem("sh", "r", "/shared", ShareOwn));
        db->saveItem(disk, engine::folderItem("o", "sh", "/shared/one"));
        db->saveItem(disk, engine::folderItem("p", "r", "/plain"));
        QList<SyncItem> files;
        files << engine::fileItem("f0", "r", "/a.txt") << engine::fileItem("f1", "r", "/t.txt", StatusTransferring)
              << engine::fileItem("f2", "r", "/f.txt", StatusFailed)
              << engine::fileItem("f3", "r", "/d.txt", StatusDeleted)
              << engine::fileItem("f4", "r", "/u.txt", StatusUploadPending)
              << engine::fileItem("f5", "r", "/b.txt", StatusBlocked)
              << engine::fileItem("f7", "o", "/shared/one/deep.txt")
              << engine::fileItem("f8", "r", "/Thumbs.db");
        QVERIFY(db->saveFileItems(disk, files));
        ShellCalls::clearTickOverride();
    }
    void cleanup()
    {
        stopServer();
        LocalDatabase::setFailHook(nullptr);
        ShellCalls::clearTickOverride();
        RegistryStore::deleteValue(RegistryStore::Root::LocalMachine, runKey, "run");
    }

    // The server's letters as the client reads them, "\" paths in and out.
    void theServersAnswers_data()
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
        QTest::newRow("never touched") << "F" << "/Thumbs.db" << "I";
        QTest::newRow("not in the database") << "F" << "/new.txt" << "X";
        QTest::newRow("the sync folder") << "F" << "" << "G";
        QTest::newRow("a folder") << "F" << "/plain" << "G";
        QTest::newRow("share root") << "S" << "/shared" << "S";
        QTest::newRow("below a share root") << "S" << "/shared/one/deep.txt" << "S";
        QTest::newRow("not shared") << "S" << "/plain" << "X";
        QTest::newRow("unknown, not shared") << "S" << "/new" << "X";
    }
    void theServersAnswers()
    {
        QFETCH(QString, kind);
        QFETCH(QString, path);
        QFETCH(QString, letter);
        startServer();
        CShellIpcClient client;
        std::u16string answer;
        if (kind == "F")
            QVERIFY(client.QueryFileStatus(item(path), answer));
        else
            QVERIFY(client.QueryShareState(item(path), answer));
        QCOMPARE(text(answer), letter);
    }

    // The file manager asks the three overlay identifiers about one item in
    // turn: one request answers all three; the window then closes.
    void oneRequestServesAWindow()
    {
        ShellCalls::overrideTickCount(5000);
        startServer();
        countStatusLookups();
        CShellIpcClient client;
        for (const char16_t* preset : {u"", u"", u"F"}) {
            std::u16string status = preset;
            QVERIFY(client.QueryFileStatus(item("/t.txt"), status));
            QCOMPARE(text(status), QStringLiteral("T"));
            ShellCalls::advanceTickCount(60);
        }
        QCOMPARE(int(statusLookups), 1);
        // Another item within the window is asked once too.
        std::u16string other;
        QVERIFY(client.QueryFileStatus(item("/a.txt"), other));
        QVERIFY(client.QueryFileStatus(item("/a.txt"), other));
        QCOMPARE(int(statusLookups), 2);

        ShellCalls::advanceTickCount(300);
        std::u16string status;
        QVERIFY(client.QueryFileStatus(item("/t.txt"), status));
        QCOMPARE(text(status), QStringLiteral("T"));
        QCOMPARE(int(statusLookups), 3);
        // The window restarted with that answer.
        QVERIFY(client.QueryFileStatus(item("/t.txt"), status));
        QCOMPARE(int(statusLookups), 3);

        // A spelling in other letter cases is another key, but its reply
        // counts: the server echoes the path as asked.
        std::u16string variant;
        QVERIFY(client.QueryFileStatus(item("/T.TXT"), variant));
        QCOMPARE(int(statusLookups), 4);
    }

    // A reply whose echoed path differs only in letter case still answers;
    // one for another path never does.
    void theReplysPathMatchesWithoutCase()
    {
        startServer(false);
        CShellIpcClient client;
        ServerSide side;
        QVERIFY(side.ok());
        // A stand-in server answering each request with the given text.
        const auto answering = [&](QString reply) {
            return std::thread([&, reply] {
                side.answerOnce([&](char16_t* view) { ShellIpc::writeText(view, ShellIpc::ViewUnits, units(reply)); });
            });
        };
        const QString asked = root + "/a.txt";
        std::thread upper = answering(asked.toUpper() + "|G");
        std::u16string status;
        QVERIFY(client.QueryFileStatus(item("/a.txt"), status));
        upper.join();
        QCOMPARE(text(status), QStringLiteral("G"));

        std::thread crossed = answering(root + "/other.txt|G");
        std::u16string share;
        QVERIFY(!client.QueryShareState(item("/a.txt"), share));
        crossed.join();
        std::thread empty = answering(root + "/t.txt|");
        QVERIFY(!client.QueryFileStatus(item("/t.txt"), status));
        empty.join();

        // A reply filling the whole view without a zero unit is not read
        // past the view: no answer.
        std::thread unended([&] {
            side.answerOnce([&](char16_t*) { fillWithoutEnd(*side.shell); });
        });
        std::u16string reply = u"untouched";
        QVERIFY(client.SendRequest(u"x|F"));
        QCOMPARE(client.ReceiveReply(reply), 0);
        unended.join();
        QVERIFY(reply == u"untouched");
    }

    // The server sets the respond event after letting go of the mutex: a
    // set meant for an earlier request can wake the client before its own
    // request is even taken. The client then waits on; it never reads its
    // request ("<path>|F", the same text as the answer "failed") as a reply.
    void anEarlierAnswersWakeIsNoReply()
    {
        startServer(false);
        CShellIpcClient client;
        ServerSide side;
        QVERIFY(side.ok());
        std::thread late([&] {
            int waitError = 0;
            if (side.request->wait(OutcomeWaitMs, waitError) != SharedEvent::Wait::Signalled)
                return;
            side.request->reset();
            side.respond->set(); // the earlier request's
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            {
                SegmentLock hold(*side.mutex, 1000);
                auto* view = reinterpret_cast<char16_t*>(side.shell->data());
                std::u16string text, asked;
                ShellIpc::Kind kind = ShellIpc::Kind::Share;
                if (ShellIpc::takeRequest(view, ShellIpc::ViewUnits, text, asked, kind) == ShellIpc::Taken::Request)
                    ShellIpc::putReply(view, ShellIpc::ViewUnits, asked, 'T');
            }
            side.respond->set();
        });
        std::u16string status;
        const bool answered = client.QueryFileStatus(item("/a.txt"), status);
        late.join();
        QVERIFY(answered);
        QCOMPARE(text(status), QStringLiteral("T"));
    }

    // A server that never answers: after the 3 s wait the item reads "F" for
    // the 200 ms window, then it is asked again. The client's lock is held
    // across the wait, so another thread's call waits its turn.
    void aSilentServer()
    {
        ShellCalls::overrideTickCount(100000);
        startServer(false);
        CShellIpcClient client;
        int error = 0;
        auto request = SharedEvent::createOrOpen(ShellIpc::objectName(ShellIpc::RequestEvent), error);
        QVERIFY(request);

        bool asked = false;
        std::u16string status = u"F";
        std::thread asking([&] { asked = client.QueryFileStatus(item("/a.txt"), status); });
        QCOMPARE(request->wait(OutcomeWaitMs, error), SharedEvent::Wait::Signalled);
        // The asking thread now waits up to 3 s for the reply, holding the
        // lock: this call waits for the end of that wait.
        QElapsedTimer blocked;
        blocked.start();
        client.GetProgramPath();
        QVERIFY2(blocked.elapsed() >= 1500, qPrintable(QString::number(blocked.elapsed())));
        asking.join();
        QVERIFY(asked);
        QCOMPARE(text(status), QStringLiteral("F"));

        // The item itself is "F" from the cache, whatever the preset, even
        // once the server answers; the request nobody took is dropped.
        request->reset();
        server->start();
        countStatusLookups();
        std::u16string plain;
        QVERIFY(client.QueryFileStatus(item("/a.txt"), plain));
        QCOMPARE(text(plain), QStringLiteral("F"));
        ShellCalls::advanceTickCount(150);
        QVERIFY(client.QueryFileStatus(item("/a.txt"), plain));
        QCOMPARE(text(plain), QStringLiteral("F"));
        QCOMPARE(int(statusLookups), 0);
        ShellCalls::advanceTickCount(100);
        QVERIFY(client.QueryFileStatus(item("/a.txt"), plain));
        QCOMPARE(text(plain), QStringLiteral("G"));
        QCOMPARE(int(statusLookups), 1);
    }

    void aTimeOutWithoutThePresetFails()
    {
        startServer(false);
        CShellIpcClient client;
        std::u16string status;
        QVERIFY(!client.QueryFileStatus(item("/a.txt"), status));
        QVERIFY(status.empty());
        QVERIFY(!client.QueryShareState(item("/shared"), status));
    }

    // Nothing published, or a sync folder left by a program that was
    // killed: every test and request fails at once.
    void notSyncing()
    {
        const auto everythingFails = [&](CShellIpcClient& client) {
            std::u16string answer = u"F";
            std::u16string relative;
            QVERIFY(!client.IsProgramRunning());
            QVERIFY(!client.LoadSyncRoots());
            QVERIFY(!client.IsUnderSyncRoot(item("/a.txt")));
            QVERIFY(!client.IsSyncRoot(item("")));
            QVERIFY(!client.GetRelativePath(item("/a.txt"), relative));
            QVERIFY(!client.QueryFileStatus(item("/a.txt"), answer));
            QVERIFY(!client.QueryShareState(item("/shared"), answer));
            QVERIFY(!client.SendRequest(u"x|F"));
        };
        {
            CShellIpcClient client;
            everythingFails(client);
        }
        QProcess killed;
        killed.start(STATUS_SERVER_HELPER, {database, disk, root});
        QVERIFY(killed.waitForReadyRead(OutcomeWaitMs));
        QCOMPARE(killed.readLine().trimmed(), QByteArray("serving"));
        CShellIpcClient client;
        QVERIFY(client.IsProgramRunning());
        QVERIFY(client.IsSyncRoot(item("")));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(killed.waitForFinished(OutcomeWaitMs));
        everythingFails(client);
    }

    // The client keeps the root view between questions: a program that
    // stops and comes back with another folder is seen at once (a killed
    // one reads as not syncing at once: notSyncing).
    void aProgramThatComesBackIsSeenAtOnce()
    {
        startServer();
        CShellIpcClient client;
        QVERIFY(client.IsSyncRoot(item("")));
        stopServer();
        QVERIFY(!client.IsProgramRunning());
        QVERIFY(!client.IsUnderSyncRoot(item("/a.txt")));
        const QString second = root + "-second";
        QVERIFY(QDir().mkpath(second));
        server = std::make_unique<IPCThread>();
        QVERIFY(server->setRoot(disk, second));
        server->start();
        QVERIFY(client.IsSyncRoot(shellPath(second)));
        QVERIFY(!client.IsSyncRoot(item("")));
        std::u16string status;
        QVERIFY(client.QueryFileStatus(shellPath(second + "/a.txt"), status));
        QCOMPARE(text(status), QStringLiteral("G"));
    }

    // A root list filling the whole view without a zero unit is not read.
    void aRootListWithoutEnd()
    {
        int error = 0;
        auto published = SharedSegment::create(ShellIpc::objectName(ShellIpc::RootMapping), ShellIpc::ViewBytes, error);
        QVERIFY(published);
        fillWithoutEnd(*published);
        CShellIpcClient client;
        QVERIFY(client.IsProgramRunning());
        QVERIFY(!client.LoadSyncRoots());
        QVERIFY(!client.IsUnderSyncRoot(u"aaaa"));
    }

    // The published folders against paths: whole names, letter case aside.
    void pathsAgainstTheSyncFolders_data()
    {
        QTest::addColumn<QStringList>("roots");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("under");
        QTest::addColumn<bool>("isRoot");
        QTest::addColumn<QString>("relative");
        const QStringList one{"D:/Sync/Nimbrel"};
        QTest::newRow("in other letter cases") << one << "D:\\sync\\nimbrel\\a.txt" << true << false << "\\a.txt";
        QTest::newRow("a longer name") << one << "D:\\Sync\\Nimbrel2\\a.txt" << false << false << "";
        QTest::newRow("the folder") << one << "d:\\SYNC\\nimbrel" << true << true << "";
        QTest::newRow("deep") << one << "D:\\Sync\\Nimbrel\\x\\y\\z" << true << false << "\\x\\y\\z";
        QTest::newRow("above") << one << "D:\\Sync" << false << false << "";
        QTest::newRow("elsewhere") << one << "E:\\Sync\\Nimbrel\\a" << false << false << "";
        const QStringList ours{"/home/u/Nimbrel", "/mnt/Second"};
        QTest::newRow("second folder") << ours << "\\mnt\\second\\b" << true << false << "\\b";
        QTest::newRow("first folder") << ours << "\\home\\u\\Nimbrel" << true << true << "";
        QTest::newRow("a sibling") << ours << "\\home\\u\\Nimbrel.bak\\a" << false << false << "";
        QTest::newRow("the file system's root") << ours << "\\" << false << false << "";
    }
    void pathsAgainstTheSyncFolders()
    {
        QFETCH(QStringList, roots);
        QFETCH(QString, path);
        QFETCH(bool, under);
        QFETCH(bool, isRoot);
        QFETCH(QString, relative);
        IPCThread publisher;
        QVERIFY(publisher.SetRootPath(roots));
        CShellIpcClient client;
        QVERIFY(client.LoadSyncRoots());
        QCOMPARE(client.IsUnderSyncRoot(units(path)), under);
        QCOMPARE(client.IsSyncRoot(units(path)), isRoot);
        std::u16string behind = u"unset";
        QCOMPARE(client.GetRelativePath(units(path), behind), under);
        if (under)
            QCOMPARE(text(behind), relative);
        publisher.stop();
    }

    // The program named by "run" is started with the switch and the path as
    // arguments of their own, in its own folder, no shell in between.
    void theProgramStarted_data()
    {
        QTest::addColumn<QString>("switchText");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("history of the sync folder") << "-history" << "\\" << QStringList{"-history", "/"};
        QTest::newRow("share a folder") << "-share" << "\\Docs\\Plan" << QStringList{"-share", "/Docs/Plan"};
        QTest::newRow("settings") << "-env" << "" << QStringList{"-env"};
        QTest::newRow("restart") << "" << "" << QStringList{};
        QTest::newRow("a name that closes the quotes")
            << "-share" << "\\x\" -remove \"1" << QStringList{"-share", "/x\" -remove \"1"};
        QTest::newRow("shell text") << "-openweb" << "\\$(touch pwned) `id`; a b\\한글"
                                    << QStringList{"-openweb", "/$(touch pwned) `id`; a b/한글"};
    }
    void theProgramStarted()
    {
        QFETCH(QString, switchText);
        QFETCH(QString, path);
        QFETCH(QStringList, arguments);
        static int counter = 0;
        const QString folder = testTempDir() + QStringLiteral("/Apps %1").arg(++counter);
        const QString program = folder + "/Nimbrel";
        QVERIFY(writeRecordingProgram(program, 0, "pwd > \"$0.cwd.tmp\" && mv \"$0.cwd.tmp\" \"$0.cwd\""));
        QVERIFY(RegistryStore::setString(RegistryStore::Root::LocalMachine, runKey, "run", program.toStdString()));
        CShellIpcClient client;
        QCOMPARE(text(client.GetProgramPath()), program);
        client.LaunchProgram(units(switchText), units(path));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program + ".cwd"), OutcomeWaitMs);
        QCOMPARE(recordedArguments(program), arguments);
        QFile cwd(program + ".cwd");
        QVERIFY(cwd.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(cwd.readAll()).trimmed(), folder);
        QVERIFY(!QFile::exists(folder + "/pwned") && !QFile::exists(QDir::currentPath() + "/pwned"));
    }

    // Without a usable "run" value nothing is started.
    void noProgramPath_data()
    {
        QTest::addColumn<QByteArray>("run");
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("longer than its buffer") << QByteArray("/") + QByteArray(259, 'a');
    }
    void noProgramPath()
    {
        QFETCH(QByteArray, run);
        if (!run.isEmpty())
            QVERIFY(RegistryStore::setString(RegistryStore::Root::LocalMachine, runKey, "run", run.toStdString()));
        CShellIpcClient client;
        QVERIFY(client.GetProgramPath().empty());
        client.LaunchProgram(u"-env", u"");
    }

    // One instance per process, reached from any thread.
    void oneInstance()
    {
        CShellIpcClient* first = CShellIpcClient::GetInstance();
        CShellIpcClient* seen[4] = {};
        std::vector<std::thread> threads;
        for (CShellIpcClient*& slot : seen)
            threads.emplace_back([&slot] { slot = CShellIpcClient::GetInstance(); });
        for (std::thread& thread : threads)
            thread.join();
        for (CShellIpcClient* other : seen)
            QCOMPARE(other, first);
        CShellIpcClient::DestroyInstance();
    }
};

QTEST_GUILESS_MAIN(TestShellIpcClient)
#include "tst_shellipcclient.moc"
