#include "EngineFixture.h"

#include "service/CloudService.h"
#include "support/NothingLostOracle.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <sys/resource.h>

// The engine killed at every database write of a pass, then started again as
// after a crash: whatever the moment, nothing may be lost, no server file may
// end up with empty or cut content, and nothing may be doubled except as a
// named conflict copy.
//
// The engine runs as its own process (nimbrel-engine-child) so that the kill
// is real: no destructor, no flush. The service stays in this process and
// outlives the kill, as a real one would. Each kill point starts from the
// same state: the service is seeded afresh (its ids and history ids come out
// the same every time) and the database and sync folder are copies of a
// first sync made once.

using localtree::sha1Hex;

namespace {

// DownUserWrite: the first sync down, with a user's line appended to the
// large file right after its download's first block.
enum class Kind { Down, Up, History, DownUserWrite };

const QDateTime seedTime = QDateTime(QDate(2026, 3, 1), QTime(9, 30), Qt::UTC);
constexpr int childTimeoutMs = 120000;
constexpr int maxRecoveryPasses = 6;
const QString largeName = QStringLiteral("large.bin");
const QString largePath = QStringLiteral("/Alpha/large.bin");
constexpr int largeSize = 640 * 1024;
// A large file another device adds, which the history replay fetches.
const QString arrivedName = QStringLiteral("arrived.bin");
const QString arrivedPath = QStringLiteral("/Beta/arrived.bin");

// Content that names its file and version, so that no cut piece of one file
// can pass for the whole of another.
QByteArray contentOf(const QString& path, int version, int size)
{
    QByteArray data = QStringLiteral("%1 v%2\n").arg(path).arg(version).toUtf8();
    return data + patternData(size);
}

// A copy the engine made to keep a local file out of the server's way:
// "name(who-yyyy년 M월 d일 h시 m분 s초).ext".
bool isConflictCopy(const QString& path)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\(.+-\\d{4}년 \\d{1,2}월 \\d{1,2}일 \\d{1,2}시 \\d{1,2}분 \\d{1,2}초\\)[^/]*$"));
    return pattern.match(path).hasMatch();
}

bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : entries) {
        const QString target = to + QLatin1Char('/') + info.fileName();
        if (info.isDir()) {
            if (!copyTree(info.filePath(), target))
                return false;
            continue;
        }
        // The engine compares modification times after a crash: keep them.
        if (!QFile::copy(info.filePath(), target))
            return false;
        QFile copy(target);
        if (!copy.open(QIODevice::ReadWrite)
            || !copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

QHash<QString, QString> byPath(const QList<TreeEntry>& tree, bool withConflictCopies)
{
    QHash<QString, QString> out;
    for (const TreeEntry& entry : tree) {
        if (withConflictCopies || !isConflictCopy(entry.path))
            out.insert(entry.path, entry.isDir ? QStringLiteral("<dir>") : entry.hash);
    }
    return out;
}

QStringList mapDifferences(const QHash<QString, QString>& got, const QHash<QString, QString>& want)
{
    QStringList out;
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        if (!got.contains(it.key()))
            out << "missing on the service: " + it.key();
        else if (got.value(it.key()) != it.value())
            out << "other content on the service: " + it.key();
    }
    for (auto it = got.cbegin(); it != got.cend(); ++it) {
        if (!want.contains(it.key()))
            out << "doubled or extra on the service: " + it.key();
    }
    out.sort();
    return out;
}

// One start of the engine process.
class EngineChild {
public:
    // The clean runs keep the full checks. The hundreds of kill points run
    // lighter: no leak check at exit (it would double the matrix's time),
    // a smaller quarantine and no fill of new blocks; every access is still
    // checked.
    EngineChild(const QString& logFile, bool fullChecks)
    {
        process.setStandardErrorFile(logFile, QIODevice::Append);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_MESSAGE_PATTERN", "%{time process} %{message}");
        if (!fullChecks)
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS")
                                                   + ":detect_leaks=0:max_malloc_fill_size=0:quarantine_size_mb=16");
        process.setProcessEnvironment(environment);
    }
    ~EngineChild()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(OutcomeWaitMs);
        }
    }
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    bool start(const QStringList& arguments)
    {
        process.start(QStringLiteral(NIMBREL_ENGINE_CHILD), arguments);
        return process.waitForStarted(childTimeoutMs);
    }
    // The next "pass ..." line; empty when the process ended first.
    QString nextPass()
    {
        for (;;) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("pass ")))
                    return line;
            }
            if (process.state() == QProcess::NotRunning || !process.waitForReadyRead(childTimeoutMs))
                return process.canReadLine() ? nextPass() : QString();
        }
    }
    void say(const QByteArray& line) { process.write(line + '\n'); }
    bool finish()
    {
        process.closeWriteChannel();
        return process.state() == QProcess::NotRunning || process.waitForFinished(childTimeoutMs);
    }
    bool killed() const
    {
        return process.exitStatus() == QProcess::CrashExit && process.state() == QProcess::NotRunning;
    }
    int exitCode() const { return process.exitCode(); }

    QProcess process;
};

int passValue(const QString& line, const QString& key)
{
    static const QRegularExpression pair(QStringLiteral("(\\w+)=(-?\\d+)"));
    for (auto it = pair.globalMatch(line); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1) == key)
            return m.captured(2).toInt();
    }
    return -1;
}

// What one kill point found; problems is empty when it held.
struct Outcome {
    QStringList problems;
    int conflictCopies = 0;
    int partialCopies = 0; // conflict copies whose content no fixture wrote whole
    QStringList copies;    // "path (size)" of each conflict copy
    bool reached = true;   // the child was killed (the pass made at least n writes)
    int writes = -1;       // the pass's writes, when it ran to its end
    QHash<QString, QString> serverTree;
    QString log; // with problems: where the engine's log was and how it ended
};

// Fails the row with its problems.
void verifyOutcome(const Outcome& out)
{
    QVERIFY2(out.problems.isEmpty(), qPrintable((out.problems + QStringList{out.log}).join("\n")));
}

// The last lines of an engine log, for a failure message.
QString logTail(const QString& file, int lines = 25)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QStringList all = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
}

} // namespace

class TestCrashMatrix : public QObject {
    Q_OBJECT

    using Account = CloudModel::Account;

    // One run from a fresh service and a folder of its own.
    struct Scene {
        std::unique_ptr<CloudService> service;
        Account me = 0;
        QString device;
        QString dir;
        QString root;
        QString db;
        QString log;
        QSet<QString> dropped; // contents the scenario drops on purpose
        QStringList hand;      // the user's hand in every engine start
        QStringList problems;
        CloudModel& drive() { return service->drive(); }
        QString diskId() { return drive().account(me).diskId; }
        void check(bool ok, const char* what)
        {
            if (!ok)
                problems << QString::fromLatin1(what);
        }
    };

    QString baseDir; // the state after the first sync down, copied by every later run
    QMutex knownMutex;
    QSet<QString> known; // every content a fixture wrote
    QHash<int, int> writeCounts;
    QHash<int, QHash<QString, QString>> expected; // the server tree a clean run ends with
    QHash<int, QMap<int, Outcome>> outcomes;      // by kind and kill point, filled as rows ask
    QElapsedTimer clock;
    std::atomic<int> runs{0};
    std::atomic<int> starts{0};

    QByteArray remember(const QByteArray& content)
    {
        QMutexLocker lock(&knownMutex);
        known.insert(sha1Hex(content));
        return content;
    }
    bool isKnown(const QString& hash)
    {
        QMutexLocker lock(&knownMutex);
        return known.contains(hash);
    }

    // Three folders of files on the service, always with the same ids.
    void seedServer(Scene& s)
    {
        CloudModel& d = s.drive();
        const QStringList folders = {"/Alpha", "/Beta", "/Beta/Gamma"};
        for (int f = 0; f < folders.size(); ++f) {
            const QString id = d.makePath(s.me, folders.at(f));
            for (int i = 0; i < 7 - (f == 1); ++i) {
                const QString name = QStringLiteral("file%1.%2").arg(i).arg(i % 2 ? "txt" : "bin");
                const QString path = folders.at(f) + QLatin1Char('/') + name;
                d.seedFile(s.me, id, name, remember(contentOf(path, 1, 700 + 997 * ((i + f) % 5))), seedTime);
            }
        }
        // Large enough to be written in several blocks and reported in
        // several steps, so that a transfer can be cut halfway.
        d.seedFile(s.me, d.idAt(s.me, "/Alpha"), largeName, remember(contentOf(largePath, 1, largeSize)), seedTime);
    }

    bool newScene(Scene& s, const QString& name)
    {
        s.service = std::make_unique<CloudService>();
        s.me = s.drive().addAccount("tester", "secret");
        s.drive().addAccount("friend", "secret");
        s.device = s.drive().addDevice(s.me, "Desk PC");
        seedServer(s);
        s.dir = testTempDir() + QLatin1Char('/') + name;
        QDir(s.dir).removeRecursively();
        s.root = s.dir + QStringLiteral("/root");
        s.db = s.dir + QStringLiteral("/nimbrel.sqlite");
        s.log = s.dir + QStringLiteral("/engine.log");
        return QDir().mkpath(s.dir) && s.service->start(0, true);
    }

    static QStringList childArguments(Scene& s)
    {
        return QStringList{"--host", s.service->host(), "--db", s.db, "--root", s.root, "--disk", s.diskId(),
                           "--device", s.device}
               + s.hand;
    }

    void writeLocal(Scene& s, const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(s.root + path).path());
        QFile file(s.root + path);
        s.check(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(), "local file not written");
    }

    // A batch of new and changed files in the sync folder.
    void localChanges(Scene& s)
    {
        for (int i = 0; i < 6; ++i)
            writeLocal(s, QStringLiteral("/Alpha/new%1.txt").arg(i),
                       remember(contentOf("up-a" + QString::number(i), 1, 900 + 311 * i)));
        for (int i = 0; i < 5; ++i)
            writeLocal(s, QStringLiteral("/Beta/Gamma/new%1.dat").arg(i),
                       remember(contentOf("up-g" + QString::number(i), 1, 1500 + 97 * i)));
        for (int i = 0; i < 6; ++i)
            writeLocal(s, QStringLiteral("/Delta/item%1.txt").arg(i),
                       remember(contentOf("up-d" + QString::number(i), 1, 600 + 413 * i)));
        // Edits of synced files: what the server held goes on purpose.
        for (const QString& path : QStringList{"/Alpha/file1.txt", "/Beta/file2.bin", "/Beta/Gamma/file3.txt", largePath}) {
            QFile old(s.root + path);
            s.check(old.open(QIODevice::ReadOnly), "synced file missing");
            s.dropped.insert(sha1Hex(old.readAll()));
            writeLocal(s, path, remember(contentOf(path, 2, path == largePath ? largeSize : 2600)));
        }
        // A copy of a synced file whose original another device edits before
        // the copy goes up: the copy must keep what was copied.
        const QString original = QStringLiteral("/Beta/file4.bin");
        s.check(QFile::copy(s.root + original, s.root + QStringLiteral("/Beta/file4 copy.bin")), "copy not made");
        CloudModel& d = s.drive();
        s.check(d.overwrite(s.me, d.idAt(s.me, original), remember(contentOf(original, 4, 2100))).ok(), "overwrite");
    }

    // Another device of the account changes the drive: every change is a
    // history entry for this PC to replay.
    void serverChanges(Scene& s)
    {
        CloudModel& d = s.drive();
        const QString alpha = d.idAt(s.me, "/Alpha"), beta = d.idAt(s.me, "/Beta");
        const QString gamma = d.idAt(s.me, "/Beta/Gamma");
        auto gone = [&](const QString& path) { s.dropped.insert(d.entry(s.me, d.idAt(s.me, path))->hash); };
        for (int i = 0; i < 5; ++i)
            s.check(d.upload(s.me, alpha, QStringLiteral("other%1.txt").arg(i),
                             remember(contentOf("hist-a" + QString::number(i), 1, 800 + 123 * i))).ok(),
                    "upload");
        for (const QString& path : QStringList{"/Alpha/file0.bin", "/Beta/file1.txt", "/Beta/Gamma/file4.bin", largePath}) {
            gone(path);
            s.check(d.overwrite(s.me, d.idAt(s.me, path), remember(contentOf(path, 3, path == largePath ? largeSize : 1900))).ok(),
                    "overwrite");
        }
        s.check(d.rename(s.me, d.idAt(s.me, "/Alpha/file2.bin"), "renamed2.bin").ok(), "rename");
        s.check(d.rename(s.me, d.idAt(s.me, "/Beta/file3.txt"), "renamed3.txt").ok(), "rename");
        s.check(d.rename(s.me, d.idAt(s.me, "/Beta/Gamma/file5.txt"), "moved5.txt").ok(), "rename");
        s.check(d.move(s.me, d.idAt(s.me, "/Alpha/renamed2.bin"), gamma).ok(), "move");
        s.check(d.move(s.me, d.idAt(s.me, "/Beta/Gamma/moved5.txt"), beta).ok(), "move");
        for (const QString path : {"/Alpha/file4.bin", "/Beta/file5.txt", "/Beta/Gamma/file6.bin"}) {
            gone(path);
            s.check(d.remove(s.me, d.idAt(s.me, path)).ok(), "remove");
        }
        s.check(d.upload(s.me, beta, arrivedName, remember(contentOf(arrivedPath, 1, largeSize))).ok(), "upload");
        const CloudResult epsilon = d.createFolder(s.me, beta, "Epsilon");
        s.check(epsilon.ok(), "folder");
        for (int i = 0; i < 3; ++i)
            s.check(d.upload(s.me, epsilon.id, QStringLiteral("deep%1.bin").arg(i),
                             remember(contentOf("hist-e" + QString::number(i), 1, 1200 + 77 * i))).ok(),
                    "upload");
    }

    // The starting state of a run of that kind.
    void arrange(Scene& s, Kind kind)
    {
        if (kind == Kind::DownUserWrite)
            s.hand = QStringList{"--write-between-blocks", largeName, "--user-record", userRecord(s)};
        if (kind == Kind::Down || kind == Kind::DownUserWrite) {
            s.check(QDir().mkpath(s.root), "no sync folder");
            return;
        }
        s.check(copyTree(baseDir + QStringLiteral("/root"), s.root), "sync folder not copied");
        s.check(QFile::copy(baseDir + QStringLiteral("/nimbrel.sqlite"), s.db), "database not copied");
        if (kind == Kind::Up)
            localChanges(s);
        else
            serverChanges(s);
    }

    static QString userRecord(const Scene& s) { return s.dir + QStringLiteral("/user-wrote"); }

    // What the user's write between blocks left in the file must survive,
    // as every content before the run must.
    void noteUserWrite(Scene& s, NothingLostOracle& oracle)
    {
        QFile record(userRecord(s));
        const QList<QByteArray> fields = record.open(QIODevice::ReadOnly) ? record.readAll().split(' ') : QList<QByteArray>();
        if (fields.size() != 2) {
            s.problems << "the user's write between blocks never happened";
            return;
        }
        const QString hash = QString::fromLatin1(fields.at(0));
        oracle.recordBefore({TreeEntry{largePath, false, hash, fields.at(1).toLongLong()}}, {});
        QMutexLocker lock(&knownMutex);
        known.insert(hash);
    }

    // Passes of one engine until one succeeds without asking the service
    // to change anything.
    void passUntilQuiet(Scene& s, EngineChild& child, const QString& what)
    {
        for (int pass = 1;; ++pass) {
            const QString line = child.nextPass();
            if (line.isEmpty()) {
                s.problems << QStringLiteral("%1 ended (exit %2) before pass %3")
                                  .arg(what).arg(child.process.exitCode()).arg(pass);
                return;
            }
            const bool quiet = !CloudService::anyMutating(s.service->requests());
            s.service->clearRequests();
            if (passValue(line, "ok") == 1 && quiet) {
                child.say("done");
                if (!child.finish() || child.process.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                    s.problems << QStringLiteral("%1 exit %2").arg(what).arg(child.exitCode());
                return;
            }
            if (pass == maxRecoveryPasses) {
                s.problems << QStringLiteral("%1: no quiet pass after %2 passes (last: %3)").arg(what).arg(pass).arg(line);
                return;
            }
            child.say("again");
        }
    }

    // A manager started as after a crash, passing until all is quiet.
    void recover(Scene& s, bool fullChecks)
    {
        EngineChild child(s.log, fullChecks);
        s.service->clearRequests();
        ++starts;
        if (!child.start(childArguments(s) << "--dirty" << "--repeat"))
            s.problems << "recovery engine did not start";
        else
            passUntilQuiet(s, child, "recovery engine");
    }

    // The checks every kill point must pass once the engine has recovered.
    void judge(Scene& s, const NothingLostOracle& oracle, Outcome& out)
    {
        const QList<TreeEntry> local = scanLocalTree(s.root);
        const QList<TreeEntry> server = s.drive().tree(s.me);
        for (const QString& line : oracle.lost({local, server}))
            s.problems << "lost: " + line;
        for (const QString& line : treeDifferences(local, server))
            s.problems << "not in step: " + line;
        // No download's temporary outlives it.
        for (const TreeEntry& entry : local) {
            if (!entry.isDir && entry.path.section(QLatin1Char('/'), -1).startsWith(QLatin1String(".~"))
                && entry.path.endsWith(QLatin1String(".download")))
                s.problems << "temporary left: " + entry.path;
        }

        // Every content the service ever stored for a file is one a fixture
        // wrote whole; cut content may only live in a conflict copy.
        for (const CloudVersion& version : s.drive().versions()) {
            if (isKnown(version.hash))
                continue;
            const auto entry = s.drive().entry(s.me, version.fileId);
            if (!entry || !isConflictCopy(entry->name))
                s.problems << QStringLiteral("server file %1 stored %2 bytes no fixture wrote")
                                  .arg(entry ? entry->path : version.fileId).arg(version.size);
        }
        for (const TreeEntry& entry : server) {
            if (entry.isDir || !isConflictCopy(entry.path))
                continue;
            ++out.conflictCopies;
            if (!isKnown(entry.hash))
                ++out.partialCopies;
            out.copies << QStringLiteral("%1 (%2 bytes)").arg(entry.path).arg(entry.size);

        }
        out.serverTree = byPath(server, false);
    }

    // One run: the pass killed where the child's kill arguments say (none:
    // a clean run with every check of the sanitizers), then the recovery;
    // the outcome says what held. With unstamp, the killed download's file
    // loses the time its last block left, as a kill between a block's write
    // and its stamp leaves it. Safe on any thread.
    Outcome run(Kind kind, const QStringList& kill, bool unstamp = false)
    {
        Outcome out;
        Scene s;
        if (!newScene(s, QStringLiteral("run%1").arg(++runs))) {
            out.problems << "scene not made";
            return out;
        }
        arrange(s, kind);
        NothingLostOracle oracle;
        oracle.recordBefore(scanLocalTree(s.root), s.drive().tree(s.me));
        for (const QString& hash : std::as_const(s.dropped))
            oracle.allowLoss(hash);

        const bool clean = kill.isEmpty();
        QString cutPath; // the file whose download the kill cuts
        if (kill.contains(QLatin1String("--kill-in-download"))) {
            const QString suffix = QLatin1Char('/') + kill.value(kill.indexOf(QLatin1String("--kill-in-download")) + 1);
            for (const TreeEntry& entry : s.drive().tree(s.me)) {
                if (!entry.isDir && entry.path.endsWith(suffix))
                    cutPath = entry.path;
            }
            ServiceFault stall;
            stall.method = "GET";
            // Only that file's: another large one would hold the pass first.
            stall.path = QStringLiteral("/file/d/*") + s.drive().idAt(s.me, cutPath) + QLatin1Char('*');
            stall.times = 0;
            stall.stallAfterBytes = largeSize / 2;
            s.service->addFault(stall);
        }
        if (s.problems.isEmpty()) {
            EngineChild child(s.log, clean);
            QStringList arguments = childArguments(s) << kill;
            if (kind == Kind::Down || kind == Kind::DownUserWrite)
                arguments << "--new-account";
            ++starts;
            if (!child.start(arguments)) {
                s.problems << "engine did not start";
            } else {
                const QString line = child.nextPass();
                if (!child.finish())
                    s.problems << "engine did not end";
                out.reached = child.killed();
                if (!out.reached) {
                    out.writes = passValue(line, "writes");
                    if (line.isEmpty() || child.exitCode() != 0)
                        s.problems << QStringLiteral("engine exit %1 without a pass").arg(child.exitCode());
                }
            }
        }
        s.service->clearFaults();
        if (unstamp && out.reached) {
            QFile cut(s.root + cutPath);
            s.check(cut.open(QIODevice::ReadWrite)
                        && cut.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                           QFileDevice::FileModificationTime),
                    "cut file's time not set");
        }
        if (s.problems.isEmpty())
            recover(s, clean);
        if (s.problems.isEmpty() && kind == Kind::DownUserWrite)
            noteUserWrite(s, oracle);
        if (s.problems.isEmpty())
            judge(s, oracle, out);
        // Nothing doubled or missing: the service holds what a run without
        // a crash ends with, conflict copies aside.
        if (s.problems.isEmpty() && !clean)
            s.problems << mapDifferences(out.serverTree, expected.value(int(kind)));
        out.problems = s.problems;
        if (!out.problems.isEmpty())
            out.log = "engine log " + s.log + ", last lines:\n" + logTail(s.log);
        else
            QDir(s.dir).removeRecursively();
        return out;
    }

    // The outcome of kill point n. Kill points run a batch at a time, one
    // for each worker, side by side: the row that runs a batch takes about
    // one run, however the machine is loaded, and stays well inside the test
    // function's time limit (a batch of three runs a worker took 85 s at a
    // load of four times the cores).
    const Outcome& outcomeOf(Kind kind, int n)
    {
        QMap<int, Outcome>& results = outcomes[int(kind)];
        if (!results.contains(n)) {
            const int workers = qBound(3, QThread::idealThreadCount() / 2, 6);
            const int last = qMin(writeCounts.value(int(kind)), n + workers - 1);
            QList<Outcome> batch(last - n + 1);
            std::atomic<int> next{0};
            runOnThreads(workers, [&](int) {
                for (int i = next++; i < batch.size(); i = next++)
                    batch[i] = run(kind, {"--kill-after", QString::number(n + i)});
            });
            for (int i = 0; i < batch.size(); ++i)
                results.insert(n + i, batch.at(i));
        }
        return results[n];
    }

    static QString kindName(Kind kind)
    {
        switch (kind) {
        case Kind::Down:
            return QStringLiteral("first sync down");
        case Kind::Up:
            return QStringLiteral("local uploads");
        case Kind::DownUserWrite:
            return QStringLiteral("first sync down, a user's write between blocks");
        case Kind::History:
            break;
        }
        return QStringLiteral("history replay");
    }

    // The first sync down, made once, that later runs copy.
    void makeBase()
    {
        Scene s;
        QVERIFY(newScene(s, "base"));
        QVERIFY(QDir().mkpath(s.root));
        EngineChild child(s.log, true);
        ++starts;
        QVERIFY(child.start(childArguments(s) << "--new-account" << "--repeat"));
        passUntilQuiet(s, child, "first sync");
        QVERIFY2(s.problems.isEmpty(), qPrintable(s.problems.join('\n') + '\n' + logTail(s.log)));
        QCOMPARE(treeDifferences(scanLocalTree(s.root), s.drive().tree(s.me)), QStringList());
        baseDir = s.dir;
    }

    // The rows of a kill at every write of the kind's pass.
    void killPoints(Kind kind)
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("n");
        for (int n = 1; n <= writeCounts.value(int(kind)); ++n)
            QTest::addRow("%s, write %d", qPrintable(kindName(kind)), n) << int(kind) << n;
    }
    void killAtWrite()
    {
        QFETCH(int, kind);
        QFETCH(int, n);
        const Outcome& out = outcomeOf(Kind(kind), n);
        if (!out.copies.isEmpty())
            qInfo("conflict copies: %s", qPrintable(out.copies.join(", ")));
        verifyOutcome(out);
    }

private slots:
    void initTestCase()
    {
        clock.start();
        makeBase();
        // The clean run of each kind: how many writes its pass makes and the
        // tree it ends with.
        for (Kind kind : {Kind::Down, Kind::Up, Kind::History, Kind::DownUserWrite}) {
            const Outcome clean = run(kind, {});
            QVERIFY2(clean.problems.isEmpty(),
                     qPrintable(kindName(kind) + ": " + (clean.problems + QStringList{clean.log}).join("\n")));
            // The user's bytes stay beside the service's file.
            QCOMPARE(clean.conflictCopies, kind == Kind::DownUserWrite ? 1 : 0);
            QVERIFY(clean.writes > 0);
            writeCounts.insert(int(kind), clean.writes);
            expected.insert(int(kind), clean.serverTree);
        }
    }

    void cleanupTestCase()
    {
        int total = 0;
        for (Kind kind : {Kind::Down, Kind::Up, Kind::History, Kind::DownUserWrite}) {
            const QMap<int, Outcome> all = outcomes.value(int(kind));
            if (all.isEmpty())
                continue; // the kind's kill points ran in another entry
            QStringList copies, odd, missed;
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                const QString n = QString::number(it.key());
                if (it->conflictCopies > 0)
                    copies << n;
                if (it->partialCopies > 0)
                    odd << n;
                if (!it->reached)
                    missed << n;
            }
            total += all.size();
            qInfo("crash matrix, %s: %d writes in the pass, %d kill points; a conflict copy after %d of them "
                  "(%d holding content no fixture wrote: empty or cut); not reached: %d",
                  qPrintable(kindName(kind)), writeCounts.value(int(kind)), int(all.size()), int(copies.size()),
                  int(odd.size()), int(missed.size()));
            if (!copies.isEmpty())
                qInfo("  conflict copies after writes %s; empty or cut ones after %s", qPrintable(copies.join(',')),
                      qPrintable(odd.isEmpty() ? QStringLiteral("none") : odd.join(',')));
        }
        // The engine's CPU time says what the matrix costs on a smaller machine.
        struct rusage engines = {};
        getrusage(RUSAGE_CHILDREN, &engines);
        const double cpu = engines.ru_utime.tv_sec + engines.ru_stime.tv_sec
                           + (engines.ru_utime.tv_usec + engines.ru_stime.tv_usec) / 1e6;
        qInfo("crash matrix: %d kill points, %d engine starts, %.1f s (the engines used %.0f s of CPU)", total,
              int(starts), clock.elapsed() / 1000.0, cpu);
        if (!baseDir.isEmpty())
            QDir(baseDir).removeRecursively();
    }

    // A function for each kind, so that each kind is a ctest entry of its
    // own (tests/sync/CMakeLists.txt) and the kinds run side by side.
    void killAtEveryWriteDown_data() { killPoints(Kind::Down); }
    void killAtEveryWriteDown() { killAtWrite(); }
    void killAtEveryWriteUp_data() { killPoints(Kind::Up); }
    void killAtEveryWriteUp() { killAtWrite(); }
    void killAtEveryWriteHistory_data() { killPoints(Kind::History); }
    void killAtEveryWriteHistory() { killAtWrite(); }
    void killAtEveryWriteDownUserWrite_data() { killPoints(Kind::DownUserWrite); }
    void killAtEveryWriteDownUserWrite() { killAtWrite(); }

    // No write falls inside a transfer: these kills land in the middle of
    // a download, the service holding back the rest of the file, when part
    // of it is on the disk (a new file in place, a new version beside the
    // old one). What the engine wrote is its own, its last block stamped or
    // not (a kill between a block's write and its stamp): it is continued
    // or replaced, never kept as a conflict copy, and the temporary of a
    // new version goes once it is of no more use.
    void killInDownload_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("unstamped");
        QTest::newRow("first sync down, a new file") << int(Kind::Down) << largeName << false;
        QTest::newRow("history replay, a new version") << int(Kind::History) << largeName << false;
        QTest::newRow("history replay, a new file") << int(Kind::History) << arrivedName << false;
        QTest::newRow("history replay, a new file, its last block unstamped")
            << int(Kind::History) << arrivedName << true;
        QTest::newRow("first sync down, a new file, its last block unstamped") << int(Kind::Down) << largeName << true;
        // The user's line, appended after the first block, goes aside with
        // what the engine wrote before it.
        QTest::newRow("first sync down, a new file, a user's line after its first block")
            << int(Kind::DownUserWrite) << largeName << false;
    }
    void killInDownload()
    {
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(bool, unstamped);
        const Outcome out = run(Kind(kind), {"--kill-in-download", name}, unstamped);
        verifyOutcome(out);
        QVERIFY2(out.reached, "the download was never seen under way");
        qInfo("%d conflict copies, %d of them empty or cut: %s", out.conflictCopies, out.partialCopies,
              qPrintable(out.copies.join(", ")));
        QCOMPARE(out.conflictCopies, Kind(kind) == Kind::DownUserWrite ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestCrashMatrix)
#include "tst_crashmatrix.moc"
