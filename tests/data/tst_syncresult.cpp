/*
 * Tests BoundedPathList and SyncResult. A BoundedPathList keeps only its newest paths up to a
 * capacity, counts every add, and notes when the added paths span more than one folder. A
 * SyncResult bundles a code, a path, a flag and an array of such lists. The tests cover eviction,
 * folder tracking, defaults and clearing, and the add methods that skip repeats. They also cover
 * value copies and passing a result from a worker thread to the test thread through a queued
 * signal, where only the receiver's copy is read afterwards.
 */
#include "data/SyncResult.h"

#include <QThread>
#include <QtTest>

namespace {

// Stands in for the scheduler thread that hands a pass's result to the GUI.
class Reporter : public QObject {
    Q_OBJECT
public:
    // The test fills this before the object moves to the worker thread; report() reads it and then
    // changes it there.
    SyncResult result;
signals:
    void synced(SyncResult result);
public slots:
    // Runs on the worker thread through a queued invoke. It emits first, so the signal carries the
    // filled-in state and not the cleared one with code 9.
    void report()
    {
        emit synced(result);
        // The receiver has its own copy: later changes here must not reach it.
        result.clear();
        result.lists[1].add("late/file.txt");
        result.setCode(9);
    }
};

} // namespace

class TestSyncResult : public QObject {
    Q_OBJECT
private slots:
    // Each row adds the paths in order to a list of the given capacity. kept is what paths must
    // hold afterwards, and severalFolders says whether the folders of the added paths differed.
    void boundedPathList_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<bool>("severalFolders");

        QStringList twelve;
        for (int i = 1; i <= 12; ++i)
            twelve << QString("docs/%1.txt").arg(i);
        // Twelve adds into capacity 10 drop docs/1 and docs/2, so mid(2) leaves docs/3 through
        // docs/12 while count still reaches 12.
        QTest::newRow("capacity drops the oldest") << 10 << twelve << twelve.mid(2) << false;
        QTest::newRow("one path alone") << 10 << QStringList{"pics/c.jpg"} << QStringList{"pics/c.jpg"} << false;
        QTest::newRow("one folder") << 10 << QStringList{"docs/a.txt", "docs/b.txt"}
                                    << QStringList{"docs/a.txt", "docs/b.txt"} << false;
        // pics/c.jpg is the first path outside docs, and returning to docs with d.txt does not
        // reset the flag.
        QTest::newRow("second folder sets, later paths keep it")
            << 10 << QStringList{"docs/a.txt", "docs/b.txt", "pics/c.jpg", "docs/d.txt"}
            << QStringList{"docs/a.txt", "docs/b.txt", "pics/c.jpg", "docs/d.txt"} << true;
        // A name without a slash counts as being in folder ".", which differs from "x".
        QTest::newRow("bare name is folder dot") << 10 << QStringList{"a.txt", "x/b.txt"}
                                                 << QStringList{"a.txt", "x/b.txt"} << true;
        QTest::newRow("folder compared as exact text") << 10 << QStringList{"/Docs/a.txt", "/docs/b.txt"}
                                                       << QStringList{"/Docs/a.txt", "/docs/b.txt"} << true;
        QTest::newRow("nested folder differs") << 10 << QStringList{"/a/x.txt", "/a/b/y.txt"}
                                               << QStringList{"/a/x.txt", "/a/b/y.txt"} << true;
        // Six adds into capacity 4 drop the two oldest, /d/1 and /d/1n, so the list still starts
        // with an old name followed directly by its new one.
        QTest::newRow("rename pairs keep aligned")
            << 4 << QStringList{"/d/1", "/d/1n", "/d/2", "/d/2n", "/d/3", "/d/3n"}
            << QStringList{"/d/2", "/d/2n", "/d/3", "/d/3n"} << false;
    }
    void boundedPathList()
    {
        QFETCH(int, capacity);
        QFETCH(QStringList, added);
        QFETCH(QStringList, kept);
        QFETCH(bool, severalFolders);

        BoundedPathList list(capacity);
        for (const QString& path : added)
            list.add(path);
        QCOMPARE(list.paths, kept);
        // count is the number of adds, not the number of paths kept.
        QCOMPARE(list.count, int(added.size()));
        QCOMPARE(list.severalFolders, severalFolders);

        // clear empties paths, zeroes count and resets the flag, but keeps the capacity the list
        // was built with.
        list.clear();
        QVERIFY(list.paths.isEmpty());
        QCOMPARE(list.count, 0);
        QVERIFY(!list.severalFolders);
        QCOMPARE(list.capacity, capacity);
    }

    void defaultsAndClear()
    {
        SyncResult r;
        QCOMPARE(r.code, 0);
        QVERIFY(r.path.isEmpty());
        QVERIFY(!r.flag);
        // Lists 2 and 3 start with a capacity of 20 and every other list with 10.
        const int capacities[SyncResult::ListCount] = {10, 10, 20, 20, 10, 10, 10, 10, 10,
                                                       10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
        for (int i = 0; i < SyncResult::ListCount; ++i) {
            QCOMPARE(r.lists[i].capacity, capacities[i]);
            QCOMPARE(r.lists[i].count, 0);
            QVERIFY(r.lists[i].paths.isEmpty());
        }

        // Code, path, flag and several lists are all filled so the checks below show which parts
        // clear() resets.
        r.setError(4, "/docs/a.txt", true);
        r.lists[0].add("/x");
        r.lists[3].add("a/1");
        r.lists[3].add("b/1");
        r.addBlockedFile("/b.txt");
        // clear sets code to 0 and empties every list, but path and flag keep their values; only
        // setCode below drops them.
        r.clear();
        QCOMPARE(r.code, 0);
        QCOMPARE(r.path, QString("/docs/a.txt"));
        QVERIFY(r.flag);
        // List 3 got paths in two folders, so this also checks that clear resets severalFolders.
        for (const BoundedPathList& list : r.lists) {
            QCOMPARE(list.count, 0);
            QVERIFY(list.paths.isEmpty());
            QVERIFY(!list.severalFolders);
        }
        QCOMPARE(r.lists[3].capacity, 20);

        // setCode replaces the code and also empties path and resets flag.
        r.setCode(8);
        QCOMPARE(r.code, 8);
        QVERIFY(r.path.isEmpty());
        QVERIFY(!r.flag);
    }

    void skippedPathsAreNotRepeated()
    {
        SyncResult r;
        // addBlockedFile writes to list 9 and skips a path that list already keeps, compared as
        // exact text.
        r.addBlockedFile("/A.txt");
        r.addBlockedFile("/A.txt");
        r.addBlockedFile("/a.txt"); // letter case counts
        QCOMPARE(r.lists[9].paths, QStringList({"/A.txt", "/a.txt"}));
        QCOMPARE(r.lists[9].count, 2);

        // Long-name folders go to list 7 and long-name files to list 8. Each list skips its own
        // repeats, so the same path may sit once in each.
        r.addLongNameFolder("/deep");
        r.addLongNameFolder("/deep");
        r.addLongNameFile("/deep");
        QCOMPARE(r.lists[7].count, 1);
        QCOMPARE(r.lists[8].count, 1);

        // Each reason an entry stays out has its own list, each told once.
        const std::pair<int, void (SyncResult::*)(const QString&)> leftOut[] = {
            {SyncResult::RefusedFolders, &SyncResult::addRefusedNameFolder},
            {SyncResult::RefusedFiles, &SyncResult::addRefusedNameFile},
            {SyncResult::LargeFiles, &SyncResult::addLargeFile},
            {SyncResult::RefusedRenames, &SyncResult::addRefusedRename},
            {SyncResult::UnwritableFiles, &SyncResult::addUnwritableFile}};
        for (const auto& [list, add] : leftOut) {
            (r.*add)("/odd?");
            (r.*add)("/odd?");
            QCOMPARE(r.lists[list].paths, QStringList{"/odd?"});
            QCOMPARE(r.lists[list].count, 1);
        }
        // An unreadable file is named by every pass, told only when asked.
        r.addUnreadableFile("/secret", false);
        // /secret first went in with false, so only UnreadableFiles held it. This true adds it to
        // UnreadableToTell, and the next true adds nothing to either list.
        r.addUnreadableFile("/secret", true);
        r.addUnreadableFile("/secret", true);
        r.addUnreadableFile("/other", false);
        QCOMPARE(r.lists[SyncResult::UnreadableFiles].paths, QStringList({"/secret", "/other"}));
        QCOMPARE(r.lists[SyncResult::UnreadableToTell].paths, QStringList{"/secret"});
        QCOMPARE(r.lists[SyncResult::UnreadableToTell].count, 1);
        QCOMPARE(r.lists[7].count, 1); // the long-name lists keep only long paths
        QCOMPARE(r.lists[8].count, 1);

        // Only paths still kept are checked: once dropped, a path counts again.
        for (int i = 0; i < 10; ++i)
            r.addLongNameFile(QString("/f%1").arg(i));
        // List 8 held /deep plus ten new paths, which is eleven adds into capacity 10, so /deep
        // was dropped as the oldest.
        QVERIFY(!r.lists[8].paths.contains("/deep"));
        r.addLongNameFile("/deep");
        // 1 + 10 + 1 adds give count 12, because count rises for each accepted add even after
        // paths are dropped.
        QCOMPARE(r.lists[8].count, 12);
        QCOMPARE(r.lists[8].paths.last(), QString("/deep"));

        // The other lists take repeats as they come.
        r.lists[1].add("/same");
        r.lists[1].add("/same");
        // Plain add has no repeat check, so both adds of /same count.
        QCOMPARE(r.lists[1].count, 2);
    }

    void copiesAreIndependent()
    {
        SyncResult original;
        original.setError(3, "/shared", true);
        original.lists[2].add("/old");
        // /old lies in "/" and /new/place in "/new", so list 2's severalFolders is set and must
        // carry into the copy.
        original.lists[2].add("/new/place");
        original.addBlockedFile("/x.bin");

        SyncResult copy = original;
        QCOMPARE(copy.code, 3);
        QCOMPARE(copy.path, QString("/shared"));
        QVERIFY(copy.flag);
        QCOMPARE(copy.lists[2].paths, original.lists[2].paths);
        QCOMPARE(copy.lists[2].count, 2);
        QVERIFY(copy.lists[2].severalFolders);
        QCOMPARE(copy.lists[2].capacity, 20);

        // Changing the copy, including clearing a list and resetting code, must leave the
        // original's lists and fields as they were.
        copy.lists[2].add("/third");
        copy.lists[9].clear();
        copy.setCode(0);
        QCOMPARE(original.lists[2].paths, QStringList({"/old", "/new/place"}));
        QCOMPARE(original.lists[2].count, 2);
        QCOMPARE(original.lists[9].count, 1);
        QCOMPARE(original.code, 3);
        QCOMPARE(original.path, QString("/shared"));

        SyncResult assigned;
        // Assignment copies as well: clearing the original afterwards leaves assigned with the
        // blocked file and both list-2 paths.
        assigned = original;
        original.clear();
        QCOMPARE(assigned.lists[9].paths, QStringList({"/x.bin"}));
        QCOMPARE(assigned.lists[2].count, 2);
    }

    void crossesThreadsByQueuedSignal()
    {
        // A queued connection copies the argument through the meta-type system, so the type is
        // registered before the signal crosses threads.
        qRegisterMetaType<SyncResult>("SyncResult");

        QThread worker;
        Reporter reporter;
        reporter.result.setError(4, "/docs/a.txt", false);
        for (int i = 0; i < 12; ++i)
            reporter.result.lists[1].add(QString("/docs/%1.txt").arg(i));
        reporter.result.lists[6].add("/pics/gone.jpg");
        // After the move the reporter's slots run on the worker thread once it starts, which is
        // why result is filled before this line.
        reporter.moveToThread(&worker);

        SyncResult received;
        QThread* receivedOn = nullptr;
        bool arrived = false;
        // The context object is the test, which lives on the test thread, so the queued call runs
        // the lambda there. It captures the locals by reference.
        connect(&reporter, &Reporter::synced, this, [&](SyncResult r) {
            received = r;
            receivedOn = QThread::currentThread();
            arrived = true;
        }, Qt::QueuedConnection);

        worker.start();
        QMetaObject::invokeMethod(&reporter, "report", Qt::QueuedConnection);
        // Processes the test thread's events while it waits, which is what lets the queued lambda
        // run; OutcomeWaitMs bounds the wait.
        QTRY_VERIFY_WITH_TIMEOUT(arrived, OutcomeWaitMs);
        // The worker is stopped and joined before the checks, so it is no longer running while
        // they read.
        worker.quit();
        QVERIFY(worker.wait(OutcomeWaitMs));

        // The slot ran on the test thread even though the emit happened on the worker.
        QCOMPARE(receivedOn, QThread::currentThread());
        // Code 4 shows the copy was taken at emit time; report() set code 9 and cleared the lists
        // only afterwards.
        QCOMPARE(received.code, 4);
        QCOMPARE(received.path, QString("/docs/a.txt"));
        QCOMPARE(received.lists[1].count, 12);
        // Twelve adds of docs/0 to docs/11 into capacity 10 drop docs/0 and docs/1, so docs/2
        // comes first.
        QCOMPARE(received.lists[1].paths.size(), 10);
        QCOMPARE(received.lists[1].paths.first(), QString("/docs/2.txt"));
        QCOMPARE(received.lists[6].paths, QStringList({"/pics/gone.jpg"}));
        QCOMPARE(received.lists[0].capacity, 10);
        QCOMPARE(received.lists[3].capacity, 20);

        // The string-based connection the scheduler uses needs the name.
        QVERIFY(QMetaType::fromName("SyncResult").isValid());
    }
};

QTEST_GUILESS_MAIN(TestSyncResult)
#include "tst_syncresult.moc"
