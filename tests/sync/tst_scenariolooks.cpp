#include "FailedLooks.h"
#include "StandInFixture.h"

#include "app/StatusAnswers.h"

#include "support/DbInspect.h"
#include "sync/SyncResultCode.h"

#include <QMutex>
#include <QtTest>
#include <cerrno>

using namespace localtree;

// What the engine cannot look at is left out with all it holds: nothing of
// it is deleted, moved or uploaded on the service while the rest of the
// sync goes on, it is told, and once it can be looked at again everything
// settles with the same ids and no copy, what changed there meanwhile
// carried by the usual rules.
class TestScenarioLooks : public QObject, ScenarioFixture {
    Q_OBJECT


    // The lines about a local entry (or what it holds) that the log file
    // keeps: debug lines are not written.
    QStringList writtenAbout(const QString& rel) const
    {
        QStringList written;
        for (const QtMsgType type : {QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            written << capture->lines(type).filter(local(rel));
        return written;
    }

    // The local scan takes the link for a file: what it leads to is
    // compared on its own.
    void settled()
    {
        checkSettled({QStringLiteral("/작업/linked")}, {scanLocalTree(target())});
        QList<TreeEntry> linked;
        for (const TreeEntry& e : drive().tree(me)) {
            if (e.path.startsWith(QStringLiteral("/작업/linked/")))
                linked << TreeEntry{e.path.mid(QStringLiteral("/작업/linked").size()), e.isDir, e.hash, e.size};
        }
        if (QFileInfo(target()).isDir())
            QCOMPARE(treeDifferences(scanLocalTree(target()), linked, {}), QStringList());
    }

    // A synced tree: a folder with a sub-folder, a folder linked in from
    // outside, and a folder elsewhere; each of the first three holds a file
    // that another device will change and one it will delete.
    void seedTree()
    {
        for (const char* folder : {"/작업", "/작업/sub", "/작업/sub/deeper"}) {
            const QString f = QString::fromUtf8(folder);
            seed(f + "/changed.txt", content(qPrintable("as first synced in " + f), 300));
            seed(f + "/gone.txt", content(qPrintable("to be deleted there, in " + f), 400));
        }
        seed("/작업/a1.txt", content("a1", 100));
        seed("/작업/sub/s1.txt", content("s1", 200));
        seed("/Other/o.txt", content("elsewhere", 150));
        QVERIFY(pass().ok);
        QVERIFY(QDir().mkpath(target() + "/ldeep"));
        QVERIFY(writeFile(target() + "/changed.txt", content("linked, as first synced", 500)));
        QVERIFY(writeFile(target() + "/gone.txt", content("linked, to be deleted there", 600)));
        QVERIFY(writeFile(target() + "/ldeep/l2.txt", content("linked, deeper", 700)));
        QVERIFY(QFile::link(target(), local("/작업/linked")));
        settled();
        QCOMPARE(serverContent("/작업/linked/ldeep/l2.txt"), content("linked, deeper", 700));
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    void folderLeftOut_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("fault"); // FailedLooks::Fault; -1: the link's target renamed
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("down"); // set and cleared while the program is down, else while it runs
        using F = FailedLooks::Fault;
        const struct {
            const char* name;
            const char* folder;
            int fault;
            int error;
        } rows[] = {
            {"cannot be entered", "/작업/sub", int(F::Enter), EACCES},
            {"subfolder cannot be entered", "/작업/sub/deeper", int(F::Enter), EACCES},
            {"cannot be listed", "/작업/sub", int(F::List), EACCES},
            {"listing fails (EMFILE)", "/작업/sub", int(F::List), EMFILE},
            {"listing cut short (EIO)", "/작업/sub", int(F::CutShort), EIO},
            {"its look fails (EIO)", "/작업/sub", int(F::Entry), EIO},
            {"a mount gone away (ENOTCONN)", "/작업/sub", int(F::Entry), ENOTCONN},
            {"a stale mount (ESTALE)", "/작업/sub/deeper", int(F::Entry), ESTALE},
            {"its look loops (ELOOP)", "/작업/sub", int(F::Entry), ELOOP},
            {"cannot be entered, below the sync folder", "/작업", int(F::Enter), EACCES},
            {"linked folder's target unreachable", "/작업/linked", int(F::Target), ENOTCONN},
            {"linked folder's target gone", "/작업/linked", -1, ENOENT},
        };
        for (const auto& row : rows) {
            for (const bool down : {false, true})
                QTest::addRow("%s, %s", row.name, down ? "while down" : "while running")
                    << QString::fromUtf8(row.folder) << row.fault << row.error << down;
        }
    }
    void folderLeftOut()
    {
        QFETCH(QString, folder);
        QFETCH(int, fault);
        QFETCH(int, error);
        QFETCH(bool, down);
        seedTree();
        const LeftOutFolder s = startLeftOut(folder);

        FailedLooks looks;
        if (down)
            engine.reset();
        if (fault < 0)
            QVERIFY(QDir().rename(target(), away()));
        else
            looks.fail(local(folder), FailedLooks::Fault(fault), error);
        changeWhileLeftOut(s);

        // The push's pass, then the tray's sync-now (a full pass).
        for (const bool full : {false, true}) {
            checkLeftOutPass(s, pass(full), !full);
            // Nothing came down into it or went from it here (where what it
            // holds can be looked at one by one, another device's changes
            // may come down to them).
            using F = FailedLooks::Fault;
            if (fault >= 0 && F(fault) != F::List && F(fault) != F::CutShort) {
                QCOMPARE(get(folder + "/changed.txt"), s.before);
                QVERIFY(exists(folder + "/gone.txt"));
                QVERIFY(!exists(folder + "/fresh.txt"));
            }
        }

        // It can be looked at again: everything settles, the same ids, no
        // copy, the other device's changes carried here.
        // Set while down, it is looked at again while down as well.
        if (down)
            engine.reset();
        looks.clear();
        if (fault < 0)
            QVERIFY(QDir().rename(away(), target()));
        settled();
        checkBack(s, folder == "/작업/linked");
    }

    // Two folders out, then one of them back: the first pass after is a full
    // one, which leaves only the other in the note, and the passes after it
    // are ordinary ones while the other stays out; once it is back too, one
    // more full pass, and the note is empty.
    void oneOfTwoBack_data()
    {
        QTest::addColumn<bool>("restarts"); // the program restarted before every pass
        QTest::newRow("while running") << false;
        QTest::newRow("restarted before each pass") << true;
    }
    void oneOfTwoBack()
    {
        QFETCH(bool, restarts);
        seed("/A/a.txt", content("in A", 100));
        seed("/B/b.txt", content("in B", 200));
        seed("/C/c.txt", content("in C", 300));
        QVERIFY(pass().ok);
        const auto passNow = [&](bool full = false) {
            if (restarts)
                engine.reset();
            return pass(full);
        };
        using F = FailedLooks::Fault;
        FailedLooks looks;
        looks.fail(local("/A"), F::Enter, EACCES);
        looks.fail(local("/B"), F::Enter, EACCES);
        PassRun run = passNow();
        QCOMPARE(run.code(), int(ResultAccessError));
        QCOMPARE(note(), QStringList({local("/A"), local("/B")}));
        // Changed there meanwhile: what the full pass is owed for.
        const QByteArray inA = content("added to A there", 400);
        const QByteArray inB = content("added to B there", 500);
        upload("/A/new.txt", inA);
        upload("/B/new.txt", inB);
        QCOMPARE(passNow().code(), int(ResultAccessError));

        looks.clear();
        looks.fail(local("/A"), F::Enter, EACCES);
        for (int i = 0; i < 4; ++i) {
            run = passNow();
            QVERIFY2(run.fullPass() == (i == 0), qPrintable(QStringLiteral("pass %1").arg(i + 1)));
            QCOMPARE(run.code(), int(ResultAccessError));
            QCOMPARE(run.result.path, local("/A"));
            QCOMPARE(note(), QStringList{local("/A")});
            QCOMPARE(get("/B/new.txt"), inB);
        }

        looks.clear();
        run = passNow();
        QVERIFY(run.fullPass());
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(note(), QStringList());
        QCOMPARE(get("/A/new.txt"), inA);
        QVERIFY(!passNow().fullPass());
    }

    // Another device deletes a folder this PC cannot look into (the user
    // having edited a file in it meanwhile, or not; out from the start of
    // the pass, or its mount dropping once the history has moved past the
    // deletion), and the pass is killed at each database write in turn.
    // Whatever the moment, once the history id has moved past the deletion
    // while the folder was out, or the letter no longer asks the next start
    // for a full pass, the note names the folder, and the settings hold no
    // note the database does not. Started again with the folder readable:
    // the deletion is carried here (the edited file kept and sent up), the
    // rest keeps its ids.
    void deletedThereWhileLeftOut_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("dropsMidPass");
        QTest::newRow("nothing in it changed here") << false << false;
        QTest::newRow("a file in it edited here") << true << false;
        QTest::newRow("its mount dropping after the history replay") << false << true;
    }
    void deletedThereWhileLeftOut()
    {
        QFETCH(bool, edited);
        QFETCH(bool, dropsMidPass);
        const QByteArray edit = content("edited here while it was left out", 900);
        for (int kill = 1;; ++kill) {
            if (kill > 1) {
                stopScenario();
                startScenario();
            }
            const QString where = QStringLiteral("killed at write %1").arg(kill);
            seed("/Docs/keep.txt", content("kept in Docs", 300));
            seed("/Docs/Sub/deep.txt", content("deep in Docs", 400));
            seed("/Other/o.txt", content("elsewhere", 150));
            QVERIFY(pass().ok);
            restartProgram();
            const QHash<QString, QString> ids = idsNow();
            const QString historyBefore = historyIdStored();
            const QString letterBefore = statusLetterStored();
            deletedOnPurpose(serverContent("/Docs/keep.txt"));
            deletedOnPurpose(serverContent("/Docs/Sub/deep.txt"));
            if (edited)
                QVERIFY(put("/Docs/keep.txt", edit));
            remember();

            FailedLooks looks;
            bool out = !dropsMidPass;
            if (out)
                looks.fail(local("/Docs"), FailedLooks::Fault::Enter, EACCES);
            QVERIFY(drive().remove(me, ids.value("/Docs")).ok());
            bool killed = false;
            passKilledAtWrite(kill, false, &killed, [&](const QString& sql) {
                if (!out && sql.startsWith(QLatin1String("UPDATE DISKUSER SET HISTID"))) {
                    looks.fail(local("/Docs"), FailedLooks::Fault::Entry, ENOTCONN);
                    out = true;
                }
            });
            const QString letter = statusLetterStored();
            if ((!dropsMidPass && historyIdStored() != historyBefore)
                || (letter != QLatin1String("S") && letter != letterBefore))
                QVERIFY2(note().contains(local("/Docs")),
                         qPrintable(QStringLiteral("%1: history %2, letter %3, note [%4]")
                                        .arg(where, historyIdStored(), letter, note().join(", "))));
            QVERIFY2(noteInMemory() == note(), qPrintable(where + ": the settings hold " + noteInMemory().join(", ")));

            restartProgram();
            looks.clear();
            // The pass that keeps the edit may leave its upload to the next.
            if (edited)
                pass();
            settled();
            if (edited) {
                QCOMPARE(get("/Docs/keep.txt"), edit);
                QCOMPARE(serverContent("/Docs/keep.txt"), edit);
                QVERIFY2(!exists("/Docs/Sub/deep.txt"), qPrintable(where));
            } else {
                QVERIFY2(!exists("/Docs"), qPrintable(where));
                QCOMPARE(idAt("/Docs"), QString());
            }
            QCOMPARE(idAt("/Other/o.txt"), ids.value("/Other/o.txt"));
            QCOMPARE(idAt("/Other"), ids.value("/Other"));
            if (!killed)
                break;
        }
    }

    // The note's write fails for a whole pass (a full disk), and the engine
    // is started again in the same process while it still fails, then a
    // pass, a quit and a start with the folder back: whatever another
    // device did there meanwhile is carried here.
    void noteNotWritten_data()
    {
        QTest::addColumn<bool>("deletedThere"); // else changed inside it
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("dropsMidPass"); // its mount drops once the history has moved
        QTest::addColumn<bool>("backAtRestart"); // else back only after the quit
        using F = FailedLooks::Fault;
        QTest::newRow("changed there, cannot be entered") << false << int(F::Enter) << false << false;
        QTest::newRow("deleted there, its look fails") << true << int(F::Entry) << false << false;
        QTest::newRow("deleted there, its mount dropping mid-pass, back at the restart")
            << true << int(F::Entry) << true << true;
    }
    void noteNotWritten()
    {
        QFETCH(bool, deletedThere);
        QFETCH(int, fault);
        QFETCH(bool, dropsMidPass);
        QFETCH(bool, backAtRestart);
        seed("/Docs/changed.txt", content("as first synced", 300));
        seed("/Docs/gone.txt", content("to be deleted there", 400));
        seed("/Other/o.txt", content("elsewhere", 150));
        QVERIFY(pass().ok);
        const QHash<QString, QString> ids = idsNow();
        const LeftOutFolder s = startLeftOut(QStringLiteral("/Docs"));

        using F = FailedLooks::Fault;
        FailedLooks looks;
        const auto goOut = [&] { looks.fail(local("/Docs"), F(fault), F(fault) == F::Enter ? EACCES : ENOTCONN); };
        bool out = !dropsMidPass;
        if (out)
            goOut();
        if (deletedThere)
            QVERIFY(drive().remove(me, ids.value("/Docs")).ok());
        else
            changeWhileLeftOut(s);

        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (step != LocalDatabase::Step::Execute)
                return false;
            if (!out && sql.startsWith(QLatin1String("UPDATE DISKUSER SET HISTID"))) {
                goOut();
                out = true;
            }
            return sql.startsWith(QLatin1String("INSERT INTO CONFIG"));
        });
        auto hookGone = qScopeGuard([] { LocalDatabase::setFailHook({}); });
        QVERIFY(!pass().ok);
        QVERIFY(out);
        QCOMPARE(noteInMemory(), note());
        engine.reset();
        LocalDatabase::setFailHook({});
        hookGone.dismiss();

        if (backAtRestart)
            looks.clear();
        pass();
        restartProgram();
        looks.clear();
        settled();
        if (deletedThere) {
            QVERIFY(!exists("/Docs"));
            QCOMPARE(idAt("/Docs"), QString());
        } else {
            checkBack(s, false);
        }
        QCOMPARE(idAt("/Other/o.txt"), ids.value("/Other/o.txt"));
        QCOMPARE(note(), QStringList());
    }

    // Many folders that cannot be entered, side by side: a pass costs in
    // proportion to them. Their folder is listed once, not once for each,
    // and the note is written once by the pass that first leaves them out,
    // the one setting alone, and not at all by the passes after.
    void manyLeftOut_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("200") << 200;
        QTest::newRow("2,000") << 2000;
    }
    void manyLeftOut()
    {
        QFETCH(int, count);
        for (int i = 0; i < count; ++i)
            folderAt(QStringLiteral("/many/f%1").arg(i, 4, 10, QLatin1Char('0')));
        seed("/many/beside.txt", content("beside them", 100));
        QVERIFY(pass().ok);

        FailedLooks looks;
        looks.fail(local("/many"), FailedLooks::Fault::Inside, EACCES);
        int settingsWritten = 0;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            if (step == LocalDatabase::Step::Execute && sql.startsWith(QLatin1String("INSERT INTO CONFIG")))
                ++settingsWritten;
            return false;
        });
        const auto hookGone = qScopeGuard([] { LocalDatabase::setFailHook({}); });
        for (const char* which : {"first", "next", "the minute's retry"}) {
            settingsWritten = 0;
            looks.takeLooks();
            looks.takeListings();
            const PassRun run = pass();
            QCOMPARE(run.code(), int(ResultAccessError));
            QCOMPARE(run.result.lists[SyncResult::UnreadableFolders].count, count);
            const QHash<QString, int> listings = looks.takeListings();
            const QHash<QString, int> lookedAt = looks.takeLooks();
            QVERIFY2(listings.value(local("/many")) <= 6,
                     qPrintable(QStringLiteral("%1 pass: /many listed %2 times").arg(which).arg(listings.value(local("/many")))));
            int listed = 0;
            for (const int n : listings)
                listed += n;
            int looked = 0;
            for (const int n : lookedAt)
                looked += n;
            // A few of each for every folder left out (each walk of the pass
            // meets it), whatever their number.
            QVERIFY2(listed <= 5 * count && looked <= 16 * count,
                     qPrintable(QStringLiteral("%1 pass: %2 listings, %3 looks for %4 folders")
                                    .arg(which).arg(listed).arg(looked).arg(count)));
            QCOMPARE(settingsWritten, which == QLatin1String("first") ? 1 : 0);
            QCOMPARE(note().size(), count);
        }
    }

    // An entry that stays out is logged once, not once a pass: ten passes
    // (full ones among them) say it once, and again only once it came back
    // and went out again.
    void leftOutLoggedOnce_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("error");
        using F = FailedLooks::Fault;
        QTest::newRow("a folder that cannot be entered") << QStringLiteral("/out/shut") << int(F::Enter) << EACCES;
        QTest::newRow("a file whose look fails") << QStringLiteral("/out/f.txt") << int(F::Entry) << EIO;
    }
    void leftOutLoggedOnce()
    {
        QFETCH(QString, path);
        QFETCH(int, fault);
        QFETCH(int, error);
        seed("/out/shut/in.txt", content("inside", 100));
        seed("/out/f.txt", content("a file", 200));
        seed("/out/beside.txt", content("beside", 300));
        QVERIFY(pass().ok);

        FailedLooks looks;
        for (const char* round : {"first out", "out again"}) {
            looks.fail(local(path), FailedLooks::Fault(fault), error);
            capture->clear();
            for (int i = 0; i < 10; ++i) {
                const PassRun run = pass(i % 4 == 3);
                QCOMPARE(run.code(), int(ResultAccessError));
                QVERIFY(run.result.path == local(path) || run.result.path.startsWith(local(path) + '/'));
            }
            const QStringList lines = writtenAbout(path);
            QVERIFY2(lines.size() == 1, qPrintable(QStringLiteral("%1: %2 lines of it over ten passes:\n%3")
                                                       .arg(round)
                                                       .arg(lines.size())
                                                       .arg(lines.join('\n'))));
            looks.clear();
            QVERIFY(pass().ok);
        }
    }

    // Two links that lead to each other lead nowhere, as a link to nothing
    // does: refused links, said so once a pass each as a loop (every walk of
    // the pass meets them), and the pass is a good one.
    void linkLoop()
    {
        seed("/in.txt", content("a file", 100));
        QVERIFY(QFile::link(QStringLiteral("pingB"), local("/pingA")));
        QVERIFY(QFile::link(QStringLiteral("pingA"), local("/pingB")));
        for (const bool full : {false, true}) {
            capture->clear();
            const PassRun run = pass(full);
            QVERIFY2(run.ok, qPrintable(describe(run)));
            QCOMPARE(run.result.lists[SyncResult::UnreadableFiles].count, 0);
            QCOMPARE(run.result.lists[SyncResult::UnreadableFolders].count, 0);
            QCOMPARE(idAt("/pingA"), QString());
            QCOMPARE(idAt("/pingB"), QString());
            for (const char* link : {"/pingA", "/pingB"})
                QCOMPARE(writtenAbout(link), QStringList{"invalid symbolic link(loop) " + local(link)});
            QVERIFY(!capture->mentions("cannot look"));
        }
        QCOMPARE(letter("/", true), 'G');
        QCOMPARE(note(), QStringList());
    }

    // A synced link to a file of the sync folder, whose file then goes (its
    // target deleted, moved, or its folder replaced by a file), leads
    // nowhere: the passes leave it out and say so once each, and are good
    // ones; the service keeps what it holds under the link's name, its row
    // stays, and nothing is written through the link or over it, another
    // device's edit there included. A file made again where it led: the
    // link is synced as before (another device's edit meanwhile comes down
    // as any edit meeting one here: the link set aside).
    void linkWhoseTargetWent_data()
    {
        QTest::addColumn<int>("how"); // 0 deleted, 1 moved, 2 its folder replaced by a file
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("changedThere");
        const char* hows[] = {"deleted", "moved", "its folder replaced by a file"};
        for (int how = 0; how < 3; ++how)
            for (const bool full : {false, true})
                for (const bool changed : {false, true})
                    QTest::addRow("target %s, %s pass%s", hows[how], full ? "full" : "ordinary",
                                  changed ? ", edited there meanwhile" : "")
                        << how << full << changed;
    }
    void linkWhoseTargetWent()
    {
        QFETCH(int, how);
        QFETCH(bool, full);
        QFETCH(bool, changedThere);
        const QByteArray first = content("the linked file, as synced", 2000);
        const QByteArray theirs = content("the link's file, edited there", 2100);
        const QByteArray again = content("made again where the link leads", 2200);
        QVERIFY(put("/d/f4.txt", first));
        QVERIFY(QFile::link(QStringLiteral("d/f4.txt"), local("/L2")));
        PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        const QString id = idAt("/L2");
        QVERIFY(!id.isEmpty());
        QCOMPARE(serverContent("/L2"), first);
        const QString leadsTo = QFile::symLinkTarget(local("/L2"));
        // The file the link led to the user deletes; its content stays on
        // the service under the link's name until the file made again there
        // replaces it.
        remember();
        deletedOnPurpose(first);

        switch (how) {
        case 0:
            QVERIFY(removeLocal("/d/f4.txt"));
            break;
        case 1:
            QVERIFY(moveLocal("/d/f4.txt", "/d/f5.txt"));
            break;
        default:
            QVERIFY(removeLocal("/d"));
            QVERIFY(put("/d", content("a file where the folder was", 50)));
            break;
        }
        if (changedThere)
            QVERIFY(drive().overwrite(me, id, theirs).ok());
        const QByteArray held = changedThere ? theirs : first;
        const QByteArray dBefore = how == 2 ? get("/d") : QByteArray();

        for (int round = 0; round < 2; ++round) {
            capture->clear();
            run = pass(full && round == 0);
            QVERIFY2(run.ok, qPrintable(describe(run)));
            QCOMPARE(run.result.lists[SyncResult::UnreadableFiles].count, 0);
            QCOMPARE(writtenAbout("/L2"), QStringList{"invalid symbolic link(target file) " + local("/L2")});
            QVERIFY(!capture->mentions("cannot look"));
            if (round == 1)
                QVERIFY2(!run.mutating(), qPrintable(describe(run)));
            // Nothing went on the service under its name, nor was anything
            // written through it or over it.
            QCOMPARE(idAt("/L2"), id);
            QCOMPARE(serverContent("/L2"), held);
            QCOMPARE(rowAt("/L2").id, id);
            QVERIFY(QFileInfo(local("/L2")).isSymLink());
            QCOMPARE(QFile::symLinkTarget(local("/L2")), leadsTo);
            if (how == 2)
                QCOMPARE(get("/d"), dBefore);
            else
                QVERIFY(!QFileInfo::exists(local("/d/f4.txt")));
            QCOMPARE(letter("/", true), 'G');
        }
        // The edit passed over is owed a full pass once the link leads
        // somewhere again.
        QCOMPARE(note(), changedThere ? QStringList{local("/L2")} : QStringList());

        if (how == 2)
            QVERIFY(removeLocal("/d"));
        QVERIFY(put("/d/f4.txt", again));
        run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(run.fullPass(), changedThere);
        checkSettled();
        QCOMPARE(idAt("/L2"), id);
        QCOMPARE(serverContent("/d/f4.txt"), again);
        QCOMPARE(note(), QStringList());
        const QStringList aside = conflictCopiesIn("/");
        if (changedThere) {
            QCOMPARE(get("/L2"), theirs);
            QVERIFY(!QFileInfo(local("/L2")).isSymLink());
            QCOMPARE(aside.size(), 1);
            QVERIFY(QFileInfo(local("/" + aside.first())).isSymLink());
            QCOMPARE(serverContent("/" + aside.first()), again);
        } else {
            QVERIFY(QFileInfo(local("/L2")).isSymLink());
            QCOMPARE(serverContent("/L2"), again);
            QCOMPARE(aside, QStringList());
        }
    }

    // What a pass leaves out shows so to the file manager, asked as the
    // extension asks, from the pass that left it out: a folder never synced
    // that cannot be looked at failed (F) up to the sync folder, a link the
    // pass refuses left out (I) in a folder that stays synced.
    void leftOutAsShown_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("fault"); // FailedLooks::Fault; -1 a link loop, -2 a link to nothing
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("letter");
        QTest::addColumn<QString>("above"); // the letter of each folder above it
        using F = FailedLooks::Fault;
        QTest::newRow("a new folder that cannot be entered") << "/작업/new" << int(F::Enter) << EACCES << "F" << "F";
        QTest::newRow("a new folder that cannot be listed") << "/작업/new" << int(F::List) << EACCES << "F" << "F";
        QTest::newRow("a new folder on a mount gone away") << "/작업/new" << int(F::Entry) << ENOTCONN << "F" << "F";
        QTest::newRow("a new subfolder that cannot be entered") << "/작업/new/deeper" << int(F::Enter) << EACCES << "F" << "F";
        QTest::newRow("two links at each other") << "/작업/pingA" << -1 << 0 << "I" << "G";
        QTest::newRow("a link to nothing") << "/작업/gone" << -2 << 0 << "I" << "G";
    }
    void leftOutAsShown()
    {
        QFETCH(QString, entry);
        QFETCH(int, fault);
        QFETCH(int, error);
        QFETCH(QString, letter);
        QFETCH(QString, above);
        seed("/작업/a1.txt", content("a1", 100));
        QVERIFY(pass().ok);
        FailedLooks looks;
        if (fault == -1) {
            QVERIFY(QFile::link(QStringLiteral("pingB"), local("/작업/pingA")));
            QVERIFY(QFile::link(QStringLiteral("pingA"), local("/작업/pingB")));
        } else if (fault == -2) {
            QVERIFY(QFile::link(QStringLiteral("nowhere"), local(entry)));
        } else {
            QVERIFY(put("/작업/new/deeper/n.txt", content("never synced", 200)));
            looks.fail(local(entry), FailedLooks::Fault(fault), error);
        }
        StatusAnswers answers(diskId(), syncRoot);
        const auto shown = [&](const QString& path) { return QString(QChar::fromLatin1(answers.fileState(local(path)))); };
        for (const bool full : {false, true}) {
            const PassRun run = pass(full);
            QCOMPARE(run.ok, fault < 0);
            QCOMPARE(shown(entry), letter);
            for (const QString& folder : foldersAbove(entry)) {
                // A folder above it that the pass made on the service.
                if (folder.startsWith(QStringLiteral("/작업/new")))
                    QVERIFY2(shown(folder) == "F", qPrintable(folder));
                else
                    QVERIFY2(shown(folder == "/" ? QString() : folder) == above, qPrintable(folder));
            }
            QCOMPARE(shown("/작업/a1.txt"), QStringLiteral("G"));
        }
    }

    // A pass that finds nothing changed looks at each file once, the full
    // pass too: its server walk and its local walk share the one look. So
    // does the hourly full pass while a folder beside them stays out (one
    // this user cannot enter), which stays out and told.
    void onceEachInAnUnchangedPass_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("outBeside");
        QTest::newRow("ordinary") << false << false;
        QTest::newRow("full") << true << false;
        QTest::newRow("full, a folder out beside") << true << true;
    }
    void onceEachInAnUnchangedPass()
    {
        QFETCH(bool, full);
        QFETCH(bool, outBeside);
        QStringList files;
        for (const char* folder : {"", "/d1", "/d1/d2", "/d3"}) {
            for (int i = 0; i < 5; ++i) {
                const QString path = QStringLiteral("%1/f%2.txt").arg(QString::fromUtf8(folder)).arg(i);
                seed(path, content(qPrintable(path), 100 + i));
                files << path;
            }
        }
        seed("/d1/out/kept.txt", content("out of reach", 90));
        QVERIFY(pass().ok);

        FailedLooks looks;
        if (outBeside) {
            // Out since an earlier pass, as it stays for hours.
            looks.fail(local("/d1/out"), FailedLooks::Fault::Enter, EACCES);
            QCOMPARE(pass().code(), int(ResultAccessError));
            looks.takeLooks();
        }
        const PassRun run = pass(full, true);
        QCOMPARE(run.fullPass(), full);
        QVERIFY2(!run.mutating(), qPrintable(describe(run)));
        if (outBeside) {
            QCOMPARE(run.code(), int(ResultAccessError));
            QCOMPARE(run.result.path, local("/d1/out"));
        } else {
            QVERIFY2(run.ok, qPrintable(describe(run)));
        }
        const QHash<QString, int> lookedAt = looks.takeLooks();
        for (const QString& file : std::as_const(files))
            QVERIFY2(lookedAt.value(local(file)) == 1,
                     qPrintable(QStringLiteral("%1 looked at %2 times").arg(file).arg(lookedAt.value(local(file)))));
    }

    // A file whose look or open fails: neither deleted nor uploaded, the
    // service's change or deletion waiting until it can be looked at, then
    // carried with no copy.
    void fileLeftOut_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("deletedThere");
        QTest::addColumn<bool>("down");
        using F = FailedLooks::Fault;
        const struct {
            const char* name;
            int fault;
            int error;
        } rows[] = {
            {"its look fails (EIO)", int(F::Entry), EIO},
            {"unreadable (EACCES)", int(F::Read), EACCES},
            {"its reads fail (EIO)", int(F::Read), EIO},
        };
        for (const auto& row : rows)
            for (const bool deleted : {false, true})
                for (const bool down : {false, true})
                    QTest::addRow("%s, %s there, %s", row.name, deleted ? "deleted" : "changed",
                                  down ? "while down" : "while running")
                        << row.fault << row.error << deleted << down;
    }
    void fileLeftOut()
    {
        QFETCH(int, fault);
        QFETCH(int, error);
        QFETCH(bool, deletedThere);
        QFETCH(bool, down);
        const QString file = QStringLiteral("/작업/sub/s1.txt");
        const QByteArray first = content("as first synced", 2000);
        seed(file, first);
        seed("/작업/sub/beside.txt", content("beside it", 100));
        QVERIFY(pass().ok);
        const QString id = idAt(file);
        const QByteArray theirs = content("changed there while out of reach", 2100);
        const QByteArray mine = content("the user's, elsewhere", 300);
        deletedOnPurpose(first);
        remember();

        FailedLooks looks;
        if (down)
            engine.reset();
        looks.fail(local(file), FailedLooks::Fault(fault), error);
        if (deletedThere)
            QVERIFY(drive().remove(me, id).ok());
        else
            QVERIFY(drive().overwrite(me, id, theirs).ok());
        QVERIFY(put("/작업/mine.txt", mine));

        for (const bool full : {false, true}) {
            const PassRun run = pass(full);
            QVERIFY2(!run.ok, qPrintable(describe(run)));
            QCOMPARE(run.code(), int(ResultAccessError));
            QCOMPARE(run.result.path, local(file));
            QVERIFY(run.result.lists[SyncResult::UnreadableFiles].paths.contains(local(file)));
            QCOMPARE(CloudService::uploadBytes(run.requests), full ? 0 : mine.size());
            QCOMPARE(serverContent("/작업/mine.txt"), mine);
            QCOMPARE(get(file), first);
            if (deletedThere)
                QCOMPARE(idAt(file), QString());
            else
                QCOMPARE(serverContent(file), theirs);
            for (const QString& above : foldersAbove(file))
                QVERIFY2(letter(above, true) == 'F', qPrintable(above));
        }

        if (down)
            engine.reset();
        looks.clear();
        settled();
        if (deletedThere) {
            QVERIFY(!exists(file));
            QCOMPARE(idAt(file), QString());
        } else {
            QCOMPARE(get(file), theirs);
            QCOMPARE(idAt(file), id);
        }
        QCOMPARE(conflictCopiesIn("/작업/sub"), QStringList());
        QCOMPARE(letter("/작업/sub", true), 'G');
    }
};

QTEST_GUILESS_MAIN(TestScenarioLooks)
#include "tst_scenariolooks.moc"
