/*
 * Runs SyncHashChecker over scratch sync folders whose database rows record what the service
 * holds, and checks what it marks changed, what it skips and which links it reports. Synced builds
 * a folder with its database and rows. TestFs is installed as the FileSystem instance so a test
 * can make a path look in use or unreadable, or act just before a hash. check() runs one checker
 * to its end and gathers its flags and every symLink signal. Each test sets up through Synced,
 * runs the checker, then reads rows back with Synced::stored and searches the captured log.
 * initTestCase installs TestFs before any checker runs, and init empties its lists and hook
 * between rows.
 */
#include "app/SyncHashChecker.h"
#include "data/LocalDatabase.h"
#include "platform/FileSystem.h"
#include "support/EngineDatabase.h"
#include "support/LogCapture.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <functional>
#include <sys/stat.h>

namespace {

// Hex SHA-1 in lower case, as toHex gives it; the upper-case row compares against this form with
// no change expected.
QString sha1(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Files in use, or that this user may not read, as a test says;
// onExclusiveCheck runs just before a hash.
class TestFs : public FileSystem {
public:
    QStringList inUse;
    QStringList unreadable;
    std::function<void(const QString&)> onExclusiveCheck;
    // The hook runs first, so a test can act between the checker's choice of a file and its hash.
    // An unreadable path fails with errno EACCES, an in-use path fails with -1 without setting
    // errno, and any other path goes to the real openUnused. The in-use and unreadable rows expect
    // different outcomes, and errno is the only thing that differs between them.
    int openUnused(const QString& path, qint64* size) override
    {
        if (onExclusiveCheck)
            onExclusiveCheck(path);
        if (unreadable.contains(path)) {
            errno = EACCES;
            return -1;
        }
        return inUse.contains(path) ? -1 : FileSystem::openUnused(path, size);
    }
};

// A sync folder with its database: rows as a pass would have left them.
struct Synced {
    QString root;
    // Each instance gets a new directory and a new database whose root folder row has id R and
    // path "/"; every row made below names R as its parent.
    explicit Synced(const QString& name) : root(freshDir(name))
    {
        engine::freshDatabase(root);
        LocalDatabase::instance()->saveItem(engine::disk, engine::folderItem("R", "", "/"));
    }
    // The file with its content; the row records what the service holds.
    void file(const QString& path, const QByteArray& onDisk, const QByteArray& synced, int status = StatusSynced) const
    {
        // onDisk goes to the file while the row gets synced's size and hash. Bytes of equal length
        // but different content ("new" against "old", 3 bytes each) are a change that only a hash
        // can reveal.
        QVERIFY(writeFile(root + path, onDisk));
        row(path, synced.size(), sha1(synced), status);
    }
    void row(const QString& path, qint64 size, const QString& hash, int status = StatusSynced) const
    {
        // Ids are "F" or "D" plus the path, so rows for different paths never share an id.
        SyncItem item = engine::fileItem("F" + path, "R", path, status);
        item.size = size;
        item.hash = hash;
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, item));
    }
    void folder(const QString& path, int status = StatusSynced) const
    {
        QDir().mkpath(root + path);
        SyncItem item = engine::folderItem("D" + path, "R", path);
        item.status = status;
        QVERIFY(LocalDatabase::instance()->saveItem(engine::disk, item));
    }
    static SyncItem stored(const QString& path)
    {
        // The lookup's result is ignored, so a path with no row yields a default-constructed item.
        SyncItem item;
        LocalDatabase::instance()->getItemByPath(engine::disk, path, false, item);
        return item;
    }
};

// What one run left: the checker's two flags, and the path carried by each symLink signal, in
// emission order.
struct Run {
    bool found = false;
    bool skipped = false;
    QStringList links;
};

Run check(const QString& root)
{
    // The checker is a thread. wait() lets it finish before foundChanges and skipped are read, and
    // the spy exists before start() so it catches every symLink.
    SyncHashChecker checker;
    checker.diskId = engine::disk;
    checker.rootPath = root;
    QSignalSpy spy(&checker, &SyncHashChecker::symLink);
    checker.start();
    checker.wait();
    Run run{checker.foundChanges, checker.skipped, {}};
    for (const QList<QVariant>& args : spy)
        run.links << args.at(0).toString();
    return run;
}

} // namespace

class TestSyncHashChecker : public QObject {
    Q_OBJECT
    std::unique_ptr<LogCapture> capture;
    // Lives as long as the test object; it is the FileSystem instance from initTestCase until
    // cleanupTestCase.
    TestFs fs;

private slots:
    void initTestCase()
    {
        capture = std::make_unique<LogCapture>();
        FileSystem::setInstance(&fs);
    }
    void cleanupTestCase() { FileSystem::setInstance(nullptr); }
    void init()
    {
        // Clears the log and every TestFs setting, so an earlier row's in-use or unreadable path,
        // or its hook, cannot reach this row.
        capture->clear();
        fs.inUse.clear();
        fs.unreadable.clear();
        fs.onExclusiveCheck = nullptr;
    }

    // Each row gives a setup on a fresh folder, the status expected of the "/f.txt" row
    // afterwards, and the expected foundChanges and skipped.
    void files_data()
    {
        using Setup = std::function<void(Synced&)>;
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("same size, other content")
            << Setup([](Synced& s) { s.file("/f.txt", "new", "old"); }) << 4 << true << false;
        QTest::newRow("same content") << Setup([](Synced& s) { s.file("/f.txt", "same", "same"); }) << 0 << false
                                      << false;
        QTest::newRow("hash in upper case") << Setup([](Synced& s) {
            s.file("/f.txt", "same", "same");
            s.row("/f.txt", 4, sha1("same").toUpper());
        }) << 0 << false << false;
        // Six bytes on disk against three recorded: a size change, which the checker leaves
        // unmarked and which counts as no change found.
        QTest::newRow("other size: left to the pass")
            << Setup([](Synced& s) { s.file("/f.txt", "longer", "old"); }) << 0 << false << false;
        QTest::newRow("not synced") << Setup([](Synced& s) { s.file("/f.txt", "new", "old", StatusFailed); })
                                    << int(StatusFailed) << false << false;
        QTest::newRow("in use") << Setup([this](Synced& s) {
            s.file("/f.txt", "new", "old");
            fs.inUse << s.root + "/f.txt";
        }) << 0 << false << true;
        // No later round reads it either: nothing to come back for.
        QTest::newRow("not readable by this user") << Setup([this](Synced& s) {
            s.file("/f.txt", "new", "old");
            fs.unreadable << s.root + "/f.txt";
        }) << 0 << false << false;
        // The "/f.txt" row here is a bystander whose status must stay as written. The changed file
        // lies below a folder row marked StatusDeleted, and nothing is expected to be found.
        QTest::newRow("below a folder deleted on the server") << Setup([](Synced& s) {
            s.folder("/gone", StatusDeleted);
            s.file("/gone/f.txt", "new", "old");
            s.row("/f.txt", 0, QString(), StatusUnknown);
        }) << int(StatusUnknown) << false << false;
        // The same file below a synced folder is found. The files() test then checks that
        // "/sub/f.txt" itself was marked.
        QTest::newRow("below a synced folder") << Setup([](Synced& s) {
            s.folder("/sub");
            s.file("/sub/f.txt", "new", "old");
            s.row("/f.txt", 0, QString(), StatusUnknown);
        }) << int(StatusUnknown) << true << false;
        QTest::newRow("a FIFO where a synced empty file was") << Setup([](Synced& s) {
            // A FIFO stands where the row records an empty synced file; it is expected to be
            // neither found nor skipped.
            QCOMPARE(::mkfifo(QFile::encodeName(s.root + "/f.txt").constData(), 0600), 0);
            s.row("/f.txt", 0, sha1(""));
        }) << 0 << false << false;
        QTest::newRow("over 4 GiB, sparse, never hashed") << Setup([](Synced& s) {
            QFile big(s.root + "/f.txt");
            QVERIFY(big.open(QIODevice::WriteOnly));
            // A 5 GiB sparse file whose size matches the row and whose hash does not. The
            // expectations show it is not marked.
            QVERIFY(big.resize(5LL << 30));
            s.row("/f.txt", 5LL << 30, sha1("not its content"));
        }) << 0 << false << false;
    }
    void files()
    {
        using Setup = std::function<void(Synced&)>;
        QFETCH(Setup, setup);
        QFETCH(int, status);
        QFETCH(bool, found);
        QFETCH(bool, skipped);
        // The directory name comes from the data tag with spaces replaced, so each row starts in a
        // folder of its own.
        Synced s(QStringLiteral("files-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        setup(s);
        const Run run = check(s.root);
        QCOMPARE(run.found, found);
        QCOMPARE(run.skipped, skipped);
        QCOMPARE(Synced::stored("/f.txt").status, status);
        // The change is logged exactly when the "/f.txt" row ends as StatusUploadPending.
        QCOMPARE(capture->contains("check found changed file: /f.txt"), status == StatusUploadPending);
        // Rows that found a change in another file are expected to have marked the file below
        // "/sub".
        if (found && status != StatusUploadPending)
            QCOMPARE(Synced::stored("/sub/f.txt").status, int(StatusUploadPending));
    }

    // A link to a folder outside holds "/x/f.txt" changed behind it.
    void links_data()
    {
        using Setup = std::function<void(Synced&, const QString& outside)>;
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("logged");
        // Each row's setup adds to the base layout, and its logged text, with %1 standing for the
        // root, is what the checker must write. An empty string expects no log line.
        QTest::newRow("to a folder outside") << Setup([](Synced&, const QString&) {}) << QString();
        QTest::newRow("inside the linked folder") << Setup([](Synced& s, const QString& outside) {
            QDir().mkpath(outside + "/deeper");
            QVERIFY(QFile::link(outside + "/deeper", outside + "/inner"));
            s.folder("/x/inner");
        }) << "invalid symbolic link(depth) %1/x/inner";
        QTest::newRow("to its own parent") << Setup([](Synced& s, const QString&) {
            QVERIFY(QFile::link(s.root, s.root + "/up"));
            s.folder("/up");
        }) << "invalid symbolic link(recur) %1/up";
        QTest::newRow("dangling") << Setup([](Synced& s, const QString&) {
            QVERIFY(QFile::link(s.root + "/nothing", s.root + "/dangling"));
            s.row("/dangling", 1, sha1("x"));
        }) << "invalid symbolic link(target file) %1/dangling";
        QTest::newRow("to a FIFO") << Setup([](Synced& s, const QString& outside) {
            QCOMPARE(::mkfifo(QFile::encodeName(outside + "/../fifo").constData(), 0600), 0);
            QVERIFY(QFile::link(outside + "/../fifo", s.root + "/pipe"));
            s.row("/pipe", 0, sha1(""));
        }) << "invalid symbolic link(target file) %1/pipe";
    }
    void links()
    {
        using Setup = std::function<void(Synced&, const QString& outside)>;
        QFETCH(Setup, setup);
        QFETCH(QString, logged);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        Synced s("links-" + tag);
        // The link target lies in a separate scratch directory and is reached through the link
        // "/x" inside the root.
        const QString outside = freshDir("outside-" + tag) + "/target";
        QDir().mkpath(outside);
        QVERIFY(QFile::link(outside, s.root + "/x"));
        s.folder("/x");
        QVERIFY(writeFile(outside + "/f.txt", "new"));
        s.row("/x/f.txt", 3, sha1("old"));
        setup(s, outside);
        const Run run = check(s.root);
        // In every row, "/x" is the only link reported. The links added by the setups are
        // rejected, as their logged lines show.
        QCOMPARE(run.links, QStringList{s.root + "/x"});
        // The changed file behind the valid link is still checked and marked.
        QCOMPARE(Synced::stored("/x/f.txt").status, int(StatusUploadPending));
        QCOMPARE(run.skipped, false);
        if (!logged.isEmpty())
            QVERIFY2(capture->contains(logged.arg(s.root)), qPrintable(capture->lines().join('\n')));
    }

    // A pass that rewrote the row while the file was being hashed keeps
    // what it wrote.
    void rowRewrittenDuringTheHash_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("hash");
        QTest::newRow("download failed") << int(StatusFailed) << sha1("old");
        QTest::newRow("new revision") << int(StatusSynced) << sha1("newer");
    }
    void rowRewrittenDuringTheHash()
    {
        QFETCH(int, status);
        QFETCH(QString, hash);
        Synced s(QStringLiteral("rewrite-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        s.file("/f.txt", "new", "old");
        // The hook runs as the file is opened for hashing and rewrites the row the way a pass
        // would, including revision "r2". The test then expects no change found and the rewritten
        // row intact.
        fs.onExclusiveCheck = [&](const QString&) {
            SyncItem row = Synced::stored("/f.txt");
            row.status = status;
            row.hash = hash;
            row.revision = "r2";
            LocalDatabase::instance()->saveItem(engine::disk, row);
        };
        const Run run = check(s.root);
        QVERIFY(!run.found);
        const SyncItem row = Synced::stored("/f.txt");
        QCOMPARE(row.status, status);
        QCOMPARE(row.hash, hash);
        QCOMPARE(row.revision, QStringLiteral("r2"));
    }

    void stopDuringALargeHash()
    {
        Synced s("stop");
        QFile big(s.root + "/big");
        QVERIFY(big.open(QIODevice::WriteOnly));
        // A 512 MiB sparse file keeps the hash running long enough to stop. The semaphore signals
        // that the hash has begun, and the 100 ms wait lets it get under way.
        QVERIFY(big.resize(512LL << 20));
        big.close();
        s.row("/big", 512LL << 20, sha1("not its content"));
        QSemaphore hashing;
        fs.onExclusiveCheck = [&](const QString&) { hashing.release(); };
        SyncHashChecker checker;
        checker.diskId = engine::disk;
        checker.rootPath = s.root;
        checker.start();
        QVERIFY(hashing.tryAcquire(1, OutcomeWaitMs));
        QTest::qWait(100);
        // stop() is expected to return with the thread already finished, stopRequested set and the
        // stopped hash logged.
        checker.stop();
        QVERIFY(checker.isFinished());
        QVERIFY(checker.stopRequested);
        QVERIFY(!checker.foundChanges);
        QVERIFY(capture->contains("check hash failed: stop hash"));
        // Status 0, the same as in the unchanged rows of files(): a stopped hash leaves the row as
        // row() wrote it.
        QCOMPARE(Synced::stored("/big").status, 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncHashChecker)
#include "tst_synchashchecker.moc"
