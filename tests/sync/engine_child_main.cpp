// The sync engine as a process of its own, for tests that kill it at a
// chosen point. It signs in to the stand-in service, prepares a manager and
// runs passes; after each pass it prints
//   pass ok=<0|1> code=<result code> writes=<database writes of the pass>
// and, with --repeat, reads a line from stdin: "again" runs another pass on
// the same manager, anything else ends the program.
//
// With --kill-after n the process kills itself (SIGKILL, nothing flushed or
// closed) once the pass has made n database writes: at the seam's call for
// the (n+1)-th write, before that write runs, or as the pass returns when no
// further write comes. The seam is only asked before a statement runs, so
// "before the next write" is the first point where the n-th write is known
// to have run; everything the engine did between the two writes (a
// transfer, a rename) has happened by then, which is the state a crash
// there leaves behind.
//
// No write falls inside a transfer, so --kill-in-download name kills the
// process instead once a download of a file of that name has put part of
// its data on the disk (the test holds the rest back at the service).
//
// With --write-between-blocks name --user-record file, a user appends a
// line to the file of that name right after the engine wrote and stamped
// its first block, once: the record file, made only afterwards, says it
// happened ("<sha1 hex> <size>" of what the file then held), and while it
// is there no later start writes again.

#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "support/TestTls.h"
#include "sync/SyncManager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

// What the crash tests count as a write: every statement that changes the
// file or opens or closes a transaction.
bool isWrite(const QString& sql)
{
    static const QStringList verbs = {"INSERT", "UPDATE", "DELETE", "REPLACE", "BEGIN", "COMMIT"};
    return verbs.contains(sql.trimmed().section(QLatin1Char(' '), 0, 0).toUpper());
}

// Asked by the database before each statement; never fails one.
struct WriteCounter {
    int writes = 0;
    int killAfter = -1;
    bool armed = false; // only the pass's own writes count

    void onStatement(LocalDatabase::Step step, const QString& sql)
    {
        if (!armed || step != LocalDatabase::Step::Execute || !isWrite(sql))
            return;
        if (writes == killAfter)
            std::raise(SIGKILL);
        ++writes;
    }
};

// The user's hand between two blocks of a download, on the engine's thread.
class UserBetweenBlocks : public FileSystem {
public:
    UserBetweenBlocks(const QString& name, const QString& record) : name(name), record(record) { setInstance(this); }
    ~UserBetweenBlocks() override { setInstance(nullptr); }
    UserBetweenBlocks(const UserBetweenBlocks&) = delete;
    UserBetweenBlocks& operator=(const UserBetweenBlocks&) = delete;

    bool setOpenFileModified(int fd, qint64 msecs) override
    {
        const bool stamped = FileSystem::setOpenFileModified(fd, msecs);
        const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        if (QFileInfo(path).fileName() == name && !QFileInfo::exists(record)) {
            QFile file(path);
            QSaveFile done(record);
            if (file.open(QIODevice::Append) && file.write("a line of the user's\n") > 0 && file.flush()) {
                file.close();
                const QByteArray held = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                const QByteArray hash = QCryptographicHash::hash(held, QCryptographicHash::Sha1).toHex();
                if (done.open(QIODevice::WriteOnly))
                    done.write(hash + ' ' + QByteArray::number(held.size()));
                done.commit();
            }
        }
        return stamped;
    }

private:
    const QString name;
    const QString record;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("The sync engine in a process of its own, for crash tests.");
    parser.addHelpOption();
    parser.addOption({"host", "The service's host (every host setting).", "host"});
    parser.addOption({"db", "The database file.", "file"});
    parser.addOption({"root", "The sync folder.", "folder"});
    parser.addOption({"disk", "The account's disk id.", "id"});
    parser.addOption({"device", "This PC's device id.", "id"});
    parser.addOption({"login", "Login id.", "id", "tester"});
    parser.addOption({"password", "Its password.", "password", "secret"});
    parser.addOption({"new-account", "Write the account row first, as the setup wizard does."});
    parser.addOption({"kill-after", "Kill the process once the pass made this many writes (-1: never).", "n", "-1"});
    parser.addOption({"kill-in-download", "Kill the process in the middle of the download of this file.", "name"});
    parser.addOption({"write-between-blocks", "Append a line to this file after its download's first block.", "name"});
    parser.addOption({"user-record", "Where the write between blocks is recorded.", "file"});
    parser.addOption({"dirty", "Run passes as after a crash: compare modification times."});
    parser.addOption({"repeat", "Wait for \"again\" on stdin after each pass."});
    parser.addOption({"push", "Run passes as the push channel asks for them."});
    parser.process(app);

    useTestNetwork();
    const QString host = parser.value("host");
    LocalDatabase::reopenForTests(parser.value("db"));
    ConfigStore* config = ConfigStore::instance();
    for (const char* key :
         {"LoginServer", "LogoutServer", "WebServer", "StatServer", "DownloadServer", "UploadServer"})
        config->setValue(QString::fromLatin1(key), host);
    SyncProtocol::serverHost = host;

    VelkoSession* session = VelkoSession::instance();
    if (!session->login(parser.value("login"), parser.value("password"), true)) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(session->errorMessage));
        return 2;
    }
    // A database copied from another folder follows the sync folder given.
    LocalDatabase* db = LocalDatabase::instance();
    const QString disk = parser.value("disk");
    const bool accountOk = parser.isSet("new-account")
                               ? db->addUser(disk, session->userId, parser.value("device"), parser.value("root"))
                                     && db->setUserStatus(disk, QStringLiteral("G"))
                               : db->setUserPath(disk, parser.value("root"));
    if (!accountOk) {
        std::fprintf(stderr, "cannot write the account row\n");
        return 2;
    }

    WriteCounter counter;
    counter.killAfter = parser.value("kill-after").toInt();
    LocalDatabase::setFailHook([&counter](LocalDatabase::Step step, const QString& sql) {
        counter.onStatement(step, sql);
        return false;
    });

    std::unique_ptr<UserBetweenBlocks> hand;
    if (parser.isSet("write-between-blocks"))
        hand = std::make_unique<UserBetweenBlocks>(parser.value("write-between-blocks"), parser.value("user-record"));

    auto manager = std::make_unique<SyncManager>();
    if (!manager->init()) {
        std::fprintf(stderr, "init failed: code %d\n", manager->result.code);
        return 3;
    }
    // Kills the process once a transfer of the named file is under way and
    // part of the file is on the disk.
    QTimer watch;
    if (parser.isSet("kill-in-download")) {
        const QString suffix = QLatin1Char('/') + parser.value("kill-in-download");
        SyncManager* engine = manager.get();
        QObject::connect(&watch, &QTimer::timeout, [engine, suffix] {
            const QString path = engine->passState().currentTransferPath;
            const QString written = engine->passState().currentWritePath;
            if (path.endsWith(suffix) && QFileInfo(written).size() > 0)
                std::raise(SIGKILL);
        });
        watch.start(5);
    }
    const bool dirty = parser.isSet("dirty");
    const bool push = parser.isSet("push");
    for (;;) {
        counter.writes = 0;
        counter.armed = true;
        const bool ok = manager->sync(false, dirty, push);
        counter.armed = false;
        if (counter.killAfter >= 0 && counter.writes >= counter.killAfter)
            std::raise(SIGKILL);
        std::printf("pass ok=%d code=%d writes=%d\n", ok ? 1 : 0, manager->result.code, counter.writes);
        std::fflush(stdout);
        if (!parser.isSet("repeat"))
            break;
        std::string line;
        if (!std::getline(std::cin, line) || line != "again")
            break;
    }
    manager.reset();
    LocalDatabase::setFailHook({});
    return 0;
}
