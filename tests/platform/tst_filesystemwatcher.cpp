#include "platform/FileSystemWatcher.h"
#include "support/LogCapture.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <functional>
#include <sys/inotify.h>

namespace {

// root/a/b/f.txt, and beside root a folder "ext" (the target of root/link)
// and a folder "out/m/n" to move in.
struct Tree {
    QString base, root;
    explicit Tree(const QString& name) : base(freshDir(name)), root(base + "/root")
    {
        QDir().mkpath(root + "/a/b");
        QDir().mkpath(base + "/ext");
        QDir().mkpath(base + "/out/m/n");
        writeFile(root + "/a/b/f.txt", "old");
        QFile::link(base + "/ext", root + "/link");
    }
    bool move(const QString& from, const QString& to) const { return QDir().rename(from, to); }
};

// Lets the events of the last steps arrive (until a quarter second passes
// without one, however long that takes on a loaded machine), then forgets
// the reports.
void settle(QSignalSpy& spy)
{
    QDeadlineTimer patience(OutcomeWaitMs);
    while (spy.wait(250) && !patience.hasExpired()) {
    }
    spy.clear();
}

// A watcher whose kernel calls a test steers.
class SeamedWatcher : public FileSystemWatcher {
public:
    int allowed = -1; // watches granted before the limit; -1 no limit
    int asked = 0;
    QStringList unreadable; // folders this user may not read: no watch
    void inject(quint32 mask)
    {
        inotify_event event{};
        event.wd = -1;
        event.mask = mask;
        takeEvents(reinterpret_cast<const char*>(&event), sizeof event);
    }

protected:
    int addWatch(const QByteArray& path, quint32 mask) override
    {
        ++asked;
        if (allowed >= 0 && asked > allowed) {
            errno = ENOSPC;
            return -1;
        }
        if (unreadable.contains(QFile::decodeName(path))) {
            errno = EACCES;
            return -1;
        }
        return FileSystemWatcher::addWatch(path, mask);
    }
};

// A tree, a watcher and what it reported.
template <typename Watcher = FileSystemWatcher> struct Watching {
    Tree tree;
    Watcher watcher;
    QSignalSpy spy{&watcher, &FileSystemWatcher::directoryChanged};
    explicit Watching(const QString& name) : tree(name) {}
};

} // namespace

class TestFileSystemWatcher : public QObject {
    Q_OBJECT
    std::unique_ptr<LogCapture> capture;

private slots:
    void initTestCase() { capture = std::make_unique<LogCapture>(); }

    void operations_data()
    {
        using Step = std::function<void(const Tree&)>;
        QTest::addColumn<Step>("before");
        QTest::addColumn<Step>("act");
        QTest::addColumn<bool>("addLink");
        QTest::addColumn<bool>("emits");
        const Step none = [](const Tree&) {};
        QTest::newRow("create") << none << Step([](const Tree& t) { writeFile(t.root + "/a/b/new.txt"); }) << false
                                << true;
        QTest::newRow("in-place write") << none << Step([](const Tree& t) {
            QFile f(t.root + "/a/b/f.txt");
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.write("new");
        }) << false << true;
        QTest::newRow("chmod") << none << Step([](const Tree& t) {
            QFile::setPermissions(t.root + "/a/b/f.txt", QFile::ReadOwner);
        }) << false << true;
        QTest::newRow("delete") << none << Step([](const Tree& t) { QFile::remove(t.root + "/a/b/f.txt"); })
                                << false << true;
        QTest::newRow("rename") << none << Step([](const Tree& t) {
            QVERIFY(t.move(t.root + "/a/b/f.txt", t.root + "/a/b/g.txt"));
        }) << false << true;
        QTest::newRow("move in") << none << Step([](const Tree& t) { QVERIFY(t.move(t.base + "/out/m", t.root + "/a/m")); })
                                 << false << true;
        QTest::newRow("change inside a folder moved in")
            << Step([](const Tree& t) { QVERIFY(t.move(t.base + "/out/m", t.root + "/a/m")); })
            << Step([](const Tree& t) { writeFile(t.root + "/a/m/n/x"); }) << false << true;
        QTest::newRow("change inside a folder moved out")
            << Step([](const Tree& t) { QVERIFY(t.move(t.root + "/a", t.base + "/out/a")); })
            << Step([](const Tree& t) { writeFile(t.base + "/out/a/b/x"); }) << false << false;
        QTest::newRow("mkdir then a file at once") << none << Step([](const Tree& t) {
            QDir().mkpath(t.root + "/a/new");
            writeFile(t.root + "/a/new/x");
        }) << false << true;
        QTest::newRow("a file in a folder made just before")
            << Step([](const Tree& t) { QDir().mkpath(t.root + "/a/new/deep"); })
            << Step([](const Tree& t) { writeFile(t.root + "/a/new/deep/x"); }) << false << true;
        QTest::newRow("behind a link, not added") << none
                                                  << Step([](const Tree& t) { writeFile(t.base + "/ext/x"); })
                                                  << false << false;
        QTest::newRow("behind an added link") << none << Step([](const Tree& t) { writeFile(t.base + "/ext/x"); })
                                              << true << true;
        QTest::newRow("outside") << none << Step([](const Tree& t) { writeFile(t.base + "/out/x"); }) << false
                                 << false;
    }
    void operations()
    {
        using Step = std::function<void(const Tree&)>;
        QFETCH(Step, before);
        QFETCH(Step, act);
        QFETCH(bool, addLink);
        QFETCH(bool, emits);
        Watching<> w(QStringLiteral("watch-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        auto& [tree, watcher, spy] = w;
        QVERIFY(watcher.addPath(tree.root));
        if (addLink)
            QVERIFY(watcher.addPath(tree.root + "/link"));
        before(tree);
        settle(spy);
        act(tree);
        if (emits)
            QVERIFY(spy.wait(OutcomeWaitMs));
        else
            QVERIFY(!spy.wait(400));
    }

    void addedPathsOnlyAndRemoval()
    {
        Watching<> w("watch-remove");
        auto& [tree, watcher, spy] = w;
        QVERIFY(watcher.addPath(tree.root));
        QVERIFY(watcher.addPath(tree.root + "/link"));
        QCOMPARE(watcher.directories(), QStringList({tree.root, tree.root + "/link"}));
        QVERIFY(watcher.removePath(tree.root));
        QCOMPARE(watcher.directories(), QStringList{tree.root + "/link"});
        writeFile(tree.root + "/a/b/x");
        QVERIFY(!spy.wait(400));
        writeFile(tree.base + "/ext/x");
        QVERIFY(spy.wait(OutcomeWaitMs));
    }

    // A burst is reported at its start and then at most once per 100 ms,
    // and its last change is never lost.
    void burstCoalesces()
    {
        Watching<> w("watch-burst");
        auto& [tree, watcher, spy] = w;
        QVERIFY(watcher.addPath(tree.root));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 2000; ++i) {
            writeFile(tree.root + QStringLiteral("/a/b/%1").arg(i));
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        // Until the burst's last report is in.
        while (spy.wait(400) && clock.elapsed() < OutcomeWaitMs) {
        }
        const qint64 took = clock.elapsed();
        QVERIFY(spy.count() >= 1);
        QVERIFY2(spy.count() <= took / 100 + 2, qPrintable(QString::number(spy.count())));
        spy.clear();
        QVERIFY(!spy.wait(300));
    }

    void overflowEmits()
    {
        Watching<SeamedWatcher> w("watch-overflow");
        auto& [tree, watcher, spy] = w;
        QVERIFY(watcher.addPath(tree.root));
        settle(spy);
        watcher.inject(IN_Q_OVERFLOW);
        QCOMPARE(spy.count(), 1);
    }

    // A folder this user could not read had no watch, one it could not
    // enter none below it; its mode changed (a change of its own,
    // reported), it is watched from then on, with what it holds. Where no
    // event can tell (a volume gone bad and back), it is once the watcher
    // is asked to look again.
    void aFolderMadeReadableIsWatched_data()
    {
        QTest::addColumn<QString>("refused"); // below root, until it can be watched
        QTest::addColumn<bool>("asked");      // watchMissing, not a change of mode
        QTest::newRow("not readable: no watch of its own") << "/a" << false;
        QTest::newRow("not to be entered: no watch below it") << "/a/b" << false;
        QTest::newRow("gone bad and back: asked to look again") << "/a" << true;
    }
    void aFolderMadeReadableIsWatched()
    {
        QFETCH(QString, refused);
        QFETCH(bool, asked);
        Watching<SeamedWatcher> w(QStringLiteral("watch-readable-%1-%2").arg(refused.count('/')).arg(asked));
        auto& [tree, watcher, spy] = w;
        watcher.unreadable << tree.root + refused;
        QVERIFY(watcher.addPath(tree.root));
        writeFile(tree.root + "/a/b/x");
        QVERIFY(!spy.wait(400));
        watcher.unreadable.clear();
        if (asked) {
            watcher.watchMissing();
        } else {
            QVERIFY(QFile::setPermissions(tree.root + "/a", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(spy.wait(OutcomeWaitMs));
            settle(spy);
        }
        writeFile(tree.root + "/a/b/y");
        QVERIFY(spy.wait(OutcomeWaitMs));
        settle(spy);
        writeFile(tree.root + "/a/z");
        QVERIFY(spy.wait(OutcomeWaitMs));
    }

    // At the limit the watcher logs once, reports a change and keeps the
    // watches it has.
    void watchLimit()
    {
        capture->clear();
        Watching<SeamedWatcher> w("watch-limit");
        auto& [tree, watcher, spy] = w;
        watcher.allowed = 1;
        QVERIFY(watcher.addPath(tree.root));
        QCOMPARE(spy.count(), 1);
        QDir().mkpath(tree.root + "/c");
        QVERIFY(spy.wait(OutcomeWaitMs));
        int limitLines = 0;
        for (const QString& line : capture->lines())
            limitLines += line.startsWith("file system watcher: watch limit reached");
        QCOMPARE(limitLines, 1);
        settle(spy);
        writeFile(tree.root + "/x");
        QVERIFY(spy.wait(OutcomeWaitMs));
    }
};

QTEST_GUILESS_MAIN(TestFileSystemWatcher)
#include "tst_filesystemwatcher.moc"
