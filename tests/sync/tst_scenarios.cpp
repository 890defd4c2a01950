#include "FailedLooks.h"
#include "StandInFixture.h"

#include "data/PathUtils.h"
#include "support/DbInspect.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace localtree;

class TestScenarios;
using Scene = std::function<void(TestScenarios&)>;
using Check = std::function<void(TestScenarios&, const PassRun&)>;
Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(Check)

// What follows a database write that fails in a pass.
enum class AfterMark { Nothing, WritesFail, Killed };

// The two trees kept in step from end to end: a first sync either way, local
// changes going up, renames and moves made as such, and changes made on both
// sides at once.
class TestScenarios : public QObject, ScenarioFixture {
    Q_OBJECT

    bool downloaded(const QList<PassRun>& runs, const QString& id)
    {
        for (const PassRun& run : runs)
            for (const ServiceRequest& r : run.requests)
                if (r.endpoint == "download" && r.path.contains(id.toUtf8()))
                    return true;
        return false;
    }
    // The first write of a folder's rows going, of a tree.
    static constexpr const char* rowsDeletion = "DELETE FROM DISKFILE WHERE DISKID=? AND FOLDERID=?";
    // A pass whose first database write starting with sql fails, the rest
    // going through; failed tells whether the pass made one.
    PassRun passFailingFirst(const char* sql, bool* failed)
    {
        *failed = false;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& text) {
            if (*failed || step != LocalDatabase::Step::Execute || !text.startsWith(QLatin1String(sql)))
                return false;
            *failed = true;
            return true;
        });
        const PassRun run = pass();
        LocalDatabase::setFailHook({});
        return run;
    }

    // A file outside the sync folder, one per test.
    QString outsideFile() const { return syncRoot + " outside.txt"; }
    int uploads(const QList<PassRun>& runs)
    {
        int n = 0;
        for (const PassRun& run : runs)
            n += run.calls("upload");
        return n;
    }

    // Every folder here dated an hour back, as folders the user last
    // touched long ago are: the pass may then read a folder once and share
    // that listing between its steps, and what the pass itself changes must
    // still be seen.
    void ageFolders()
    {
        QDirIterator it(syncRoot, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        QStringList folders{syncRoot};
        while (it.hasNext())
            folders << it.next();
        const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
        for (const QString& folder : folders)
            QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // How the pass that carries a scene is cut: not at all, killed at one
    // database write, or with that one write failing and the rest going
    // through.
    enum class Cut { None, Killed, WriteFails };
    static void remadeRows(std::initializer_list<Cut> cuts, std::initializer_list<bool> kinds)
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("edited");
        QTest::addColumn<bool>("full");
        QTest::addColumn<int>("cut");
        for (const Cut cut : cuts) {
            for (const bool folder : kinds) {
                for (const bool full : {false, true}) {
                    // A full pass meets a file put back at its path as it
                    // meets any file; killed, it leaves a replay after it.
                    if (!folder && full && cut != Cut::Killed)
                        continue;
                    for (const bool edited : {false, true}) {
                        const char* how = cut == Cut::Killed       ? ", killed at each write"
                                          : cut == Cut::WriteFails ? ", each write failing in turn"
                                                                   : "";
                        const QString name = QStringLiteral("%1 remade%2, %3 pass%4")
                                                 .arg(folder ? "folder" : "file", edited ? ", edited here" : "",
                                                      full ? "full" : "ordinary", how);
                        QTest::newRow(qPrintable(name)) << folder << edited << full << int(cut);
                    }
                }
            }
        }
    }
    void remade()
    {
        QFETCH(bool, folder);
        QFETCH(bool, edited);
        QFETCH(bool, full);
        QFETCH(int, cut);
        const bool kill = Cut(cut) == Cut::Killed;
        const QByteArray plain("put back there with the same bytes");
        const QByteArray original("the original, maybe edited here");
        const QByteArray edit("edited here while it was remade there");
        const QByteArray gone("deleted there for good");
        const QByteArray theirs("added there to the remade folder");
        const QByteArray deep("put back a folder deeper");
        const QByteArray stale("deleted there for good, a folder deeper");
        for (int n = 1;; ++n) {
            if (n > 1) {
                stopScenario();
                startScenario();
            }
            const QString where = Cut(cut) == Cut::None ? QString()
                                  : QStringLiteral("%1 at write %2").arg(kill ? "killed" : "failing").arg(n);
            if (Cut(cut) != Cut::None)
                qInfo("%s", qPrintable(where));
            seed("/Docs/plain.txt", plain);
            seed("/Docs/keep.txt", original);
            seed("/Docs/other.txt", gone);
            seed("/Docs/Sub/deep.txt", deep);
            seed("/Docs/Sub/stale.txt", stale);
            seed("/Other/o.txt", "elsewhere");
            QVERIFY2(pass().ok, "first pass");
            const QHash<QString, QString> before = idsNow();
            if (edited)
                QVERIFY(put(folder ? "/Docs/keep.txt" : "/Docs/plain.txt", edit));
            QString docs = before.value("/Docs");
            QString theirsId;
            QString sub = before.value("/Docs/Sub");
            QString deepId = before.value("/Docs/Sub/deep.txt");
            if (folder) {
                QVERIFY(drive().remove(me, docs).ok());
                docs = drive().createFolder(me, root(), "Docs").id;
                QVERIFY(!docs.isEmpty());
                sub = drive().createFolder(me, docs, "Sub").id;
                deepId = upload("/Docs/Sub/deep.txt", deep);
                theirsId = upload("/Docs/theirs.txt", theirs);
                deletedOnPurpose(original);
                deletedOnPurpose(gone);
                deletedOnPurpose(stale);
            } else {
                QVERIFY(drive().remove(me, before.value("/Docs/plain.txt")).ok());
            }
            const QString plainId = upload("/Docs/plain.txt", plain);
            QVERIFY(!plainId.isEmpty() && plainId != before.value("/Docs/plain.txt"));
            remember();

            bool cutThere = false;
            const PassRun run = Cut(cut) == Cut::None ? pass(full)
                                : kill                 ? passKilledAtWrite(n, full, &cutThere)
                                                       : passFailingWrite(n, full, &cutThere);
            if (!cutThere)
                QVERIFY2(run.ok, qPrintable(describe(run)));
            checkSettled();
            QVERIFY2(get("/Docs/plain.txt") == plain, qPrintable(where));
            QVERIFY2(idAt("/Docs/plain.txt") == plainId, qPrintable(where));
            QVERIFY2(idAt("/Docs") == docs, qPrintable(where));
            QVERIFY2(idAt("/Other/o.txt") == before.value("/Other/o.txt"), qPrintable(where));
            QVERIFY2(idAt("/Docs/Sub") == sub, qPrintable(where));
            QVERIFY2(idAt("/Docs/Sub/deep.txt") == deepId, qPrintable(where));
            QVERIFY2(get("/Docs/Sub/deep.txt") == deep, qPrintable(where));
            QVERIFY2(namesIn("/Docs/Sub") == (folder ? QStringList{"deep.txt"} : QStringList{"deep.txt", "stale.txt"}),
                     qPrintable(where));
            QStringList names{"Sub", "plain.txt"};
            if (folder) {
                QVERIFY2(get("/Docs/theirs.txt") == theirs, qPrintable(where));
                QVERIFY2(idAt("/Docs/theirs.txt") == theirsId, qPrintable(where));
                names << "theirs.txt";
                if (edited) {
                    QVERIFY2(get("/Docs/keep.txt") == edit, qPrintable(where));
                    QVERIFY2(serverContent("/Docs/keep.txt") == edit, qPrintable(where));
                    names << "keep.txt";
                }
                QVERIFY2(conflictCopiesIn("/Docs").isEmpty(), qPrintable(where));
            } else {
                names << "keep.txt" << "other.txt";
                QVERIFY2(idAt("/Docs/keep.txt") == before.value("/Docs/keep.txt"), qPrintable(where));
                QVERIFY2(idAt("/Docs/other.txt") == before.value("/Docs/other.txt"), qPrintable(where));
                // The edit waits beside the file put back, and went up.
                const QStringList copies = conflictCopiesIn("/Docs");
                QVERIFY2(copies.size() == (edited ? 1 : 0), qPrintable(where));
                if (edited) {
                    QVERIFY2(get("/Docs/" + copies.first()) == edit, qPrintable(where));
                    QVERIFY2(serverContent("/Docs/" + copies.first()) == edit, qPrintable(where));
                    names << copies.first();
                }
            }
            names.sort();
            QStringList here = namesIn("/Docs");
            here.sort();
            QVERIFY2(here == names, qPrintable(where + ": " + here.join(", ")));
            if (!cutThere)
                break;
        }
    }


    // How the pass that meets a scene runs: as the history replay runs it,
    // comparing every folder, or as the watcher asks for it (times decide).
    enum class Meet { Ordinary, Full, Dirty };
    static QString meetName(Meet meet)
    {
        return meet == Meet::Full ? QStringLiteral("full pass")
               : meet == Meet::Dirty ? QStringLiteral("dirty pass")
                                     : QStringLiteral("ordinary pass");
    }
    // That pass, or with sweep a new engine's killed at database write n.
    PassRun meetPass(Meet meet, bool sweep, int n, bool* cut)
    {
        *cut = false;
        if (!sweep)
            return pass(meet == Meet::Full, meet == Meet::Dirty);
        return passKilledAtWrite(n, meet == Meet::Full, cut, {}, meet == Meet::Dirty);
    }

    // The user's own file where a sub-folder of a folder deleted there was.
    static void userEntryRows()
    {
        QTest::addColumn<int>("meet");
        for (const Meet meet : {Meet::Ordinary, Meet::Full, Meet::Dirty})
            QTest::newRow(qPrintable(meetName(meet))) << int(meet);
    }
    void userEntryAtDeletedChild(bool sweep)
    {
        QFETCH(int, meet);
        const QByteArray mine("the user's file where a sub-folder was");
        eachKillPoint(sweep, [&](int n, bool& cut) {
            seed("/A/C/f3.txt", "in the sub-folder, deleted there");
            seed("/A/f.txt", "beside it, deleted there");
            seed("/Other/o.txt", "elsewhere");
            QVERIFY2(pass().ok, "first pass");
            const QString other = idAt("/Other/o.txt");
            QVERIFY(drive().remove(me, idAt("/A")).ok());
            deletedOnPurpose("in the sub-folder, deleted there");
            deletedOnPurpose("beside it, deleted there");
            QVERIFY(removeLocal("/A/C"));
            QVERIFY(put("/A/C", mine));
            remember();

            const PassRun run = meetPass(Meet(meet), sweep, n, &cut);
            const QString where = sweep ? QStringLiteral("killed at write %1").arg(n) : QString();
            if (!cut) {
                // Kept, and up in the same pass.
                QVERIFY2(run.ok, qPrintable(describe(run)));
                QVERIFY2(serverContent("/A/C") == mine, qPrintable(where));
            }
            checkSettled();
            QVERIFY2(get("/A/C") == mine, qPrintable(where));
            QVERIFY2(serverContent("/A/C") == mine, qPrintable(where));
            QVERIFY2(!drive().entry(me, idAt("/A/C"))->isDir, qPrintable(where));
            QVERIFY2(namesIn("/A") == QStringList{"C"}, qPrintable(where + ": " + namesIn("/A").join(", ")));
            QVERIFY2(conflictCopiesIn("/A").isEmpty() && conflictCopiesIn("/").isEmpty(), qPrintable(where));
            QVERIFY2(idAt("/Other/o.txt") == other, qPrintable(where));
        });
    }

    // Which pass of a scene that cannot be looked at first is killed at
    // each of its writes: none, the one that meets it, the one once it can
    // be looked at.
    enum class Killed { None, Meeting, Readable };
    static void unlookableRows(std::initializer_list<Killed> kills)
    {
        QTest::addColumn<bool>("becameFile");
        QTest::addColumn<int>("killed");
        for (const Killed killed : kills) {
            for (const bool becameFile : {false, true}) {
                const char* how = killed == Killed::Meeting    ? ", the pass meeting it killed at each write"
                                  : killed == Killed::Readable ? ", the pass once readable killed at each write"
                                                               : "";
                const QString name =
                    QStringLiteral("%1%2").arg(becameFile
                                                   ? "folder made a file there, a file in it unreadable"
                                                   : "folder remade there without its sub-folder, which cannot be entered",
                                               how);
                QTest::newRow(qPrintable(name)) << becameFile << int(killed);
            }
        }
    }
    void remadeWhileUnlookable()
    {
        QFETCH(bool, becameFile);
        QFETCH(int, killed);
        const QByteArray plain("put back there with the same bytes");
        const QByteArray old("deleted there while it could not be looked at here");
        const QByteArray theirs("a file there where the folder was");
        // The entry that cannot be looked at, and the file in it.
        const QString out = becameFile ? QStringLiteral("/Docs/f.txt") : QStringLiteral("/Docs/Sub");
        const QString file = becameFile ? out : out + "/deep.txt";
        eachKillPoint(Killed(killed) != Killed::None, [&](int n, bool& cut) {
            seed(file, old);
            seed("/Docs/plain.txt", plain);
            seed("/Other/o.txt", "elsewhere");
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(drive().remove(me, idAt("/Docs")).ok());
            QString plainId;
            QString docs;
            if (becameFile) {
                docs = upload("/Docs", theirs);
                deletedOnPurpose(plain);
            } else {
                docs = drive().createFolder(me, root(), "Docs").id;
                plainId = upload("/Docs/plain.txt", plain);
            }
            deletedOnPurpose(old);
            remember();

            FailedLooks looks;
            looks.fail(local(out), becameFile ? FailedLooks::Fault::Read : FailedLooks::Fault::Enter, EACCES);
            const QString where =
                Killed(killed) != Killed::None ? QStringLiteral("killed at write %1").arg(n) : QString();
            for (int round = 0; round < 2; ++round) {
                bool roundCut = false;
                const PassRun run = meetPass(Meet::Ordinary, Killed(killed) == Killed::Meeting && round == 0, n,
                                             &roundCut);
                cut = cut || roundCut;
                if (roundCut)
                    continue;
                // Nothing of it goes while it cannot be looked at, and the
                // passes say so.
                QVERIFY2(!run.ok && run.code() == int(ResultAccessError), qPrintable(where + ": " + describe(run)));
                QVERIFY2(get(file) == old, qPrintable(where));
                QVERIFY2(idAt("/Docs") == docs && idAt("/Docs/Sub").isEmpty(), qPrintable(where));
            }
            looks.clear();
            bool readCut = false;
            const PassRun run = meetPass(Meet::Ordinary, Killed(killed) == Killed::Readable, n, &readCut);
            cut = cut || readCut;
            if (!readCut)
                QVERIFY2(run.ok, qPrintable(where + ": " + describe(run)));
            checkSettled();
            // Gone here as there, and nothing set aside.
            QVERIFY2(idAt("/Docs") == docs, qPrintable(where));
            QVERIFY2(conflictCopiesIn("/").isEmpty() && conflictCopiesIn("/Docs").isEmpty(), qPrintable(where));
            if (becameFile) {
                QVERIFY2(get("/Docs") == theirs, qPrintable(where));
            } else {
                QVERIFY2(idAt("/Docs/plain.txt") == plainId, qPrintable(where));
                QVERIFY2(namesIn("/Docs") == QStringList{"plain.txt"},
                         qPrintable(where + ": " + namesIn("/Docs").join(", ")));
            }
        });
    }

    // What the other device left under its own id in a folder it deleted
    // and made again: a joined share, a sub-folder moved out and back in;
    // and a file of the folder made a folder there.
    enum class Kept { Share, MovedIn, FileToFolder };
    static void liveIdRows(bool sweep)
    {
        QTest::addColumn<int>("kept");
        QTest::addColumn<bool>("full");
        for (const Kept kept : {Kept::Share, Kept::MovedIn, Kept::FileToFolder}) {
            for (const bool full : {false, true}) {
                // The replay of an ordinary pass that is not cut carries
                // what keeps its id as it always did. A folder moved there
                // whose replay is cut between its local move and its row
                // is no matter of the remade folder.
                if (!full && kept != Kept::FileToFolder && (!sweep || kept == Kept::MovedIn))
                    continue;
                const char* what = kept == Kept::Share     ? "a joined share joined again"
                                   : kept == Kept::MovedIn ? "a sub-folder moved back in"
                                                           : "a file made a folder";
                const QString name = QStringLiteral("%1 in a folder remade there, %2 pass%3")
                                         .arg(what, full ? "full" : "ordinary", sweep ? ", killed at each write" : "");
                QTest::newRow(qPrintable(name)) << int(kept) << full;
            }
        }
    }
    void liveIdInRemadeFolder(bool sweep)
    {
        QFETCH(int, kept);
        QFETCH(bool, full);
        const QByteArray plain("put back there with the same bytes");
        const QByteArray inside("in what keeps its id");
        const QByteArray before("a file, then a folder there");
        eachKillPoint(sweep, [&](int n, bool& cut) {
            seed("/Docs/plain.txt", plain);
            seed("/Other/o.txt", "elsewhere");
            QString keptId;
            if (Kept(kept) == Kept::Share) {
                keptId = drive().seedFolder(friendAccount, drive().account(friendAccount).rootId, "Team");
                drive().seedFile(friendAccount, keptId, "in.txt", inside);
                QVERIFY(drive().share(friendAccount, keptId).ok());
                QVERIFY(drive().join(me, keptId, idAt("/Docs")).ok());
            } else if (Kept(kept) == Kept::MovedIn) {
                seed("/Docs/Team/in.txt", inside);
                keptId = idAt("/Docs/Team");
            } else {
                seed("/Docs/Team", before);
            }
            QVERIFY2(pass().ok, "first pass");
            const QString docsBefore = idAt("/Docs");
            if (Kept(kept) == Kept::Share)
                QVERIFY(drive().drop(me, keptId, false).ok());
            if (Kept(kept) == Kept::MovedIn)
                QVERIFY(drive().move(me, keptId, root()).ok());
            QVERIFY(drive().remove(me, docsBefore).ok());
            const QString docs = drive().createFolder(me, root(), "Docs").id;
            const QString plainId = upload("/Docs/plain.txt", plain);
            if (Kept(kept) == Kept::Share)
                QVERIFY(drive().join(me, keptId, docs).ok());
            if (Kept(kept) == Kept::MovedIn)
                QVERIFY(drive().move(me, keptId, docs).ok());
            if (Kept(kept) == Kept::FileToFolder) {
                keptId = drive().createFolder(me, docs, "Team").id;
                upload("/Docs/Team/in.txt", inside);
                deletedOnPurpose(before);
            }
            remember();

            const PassRun run = meetPass(full ? Meet::Full : Meet::Ordinary, sweep, n, &cut);
            const QString where = sweep ? QStringLiteral("killed at write %1").arg(n) : QString();
            if (!cut)
                QVERIFY2(run.ok, qPrintable(describe(run)));
            checkSettled();
            QVERIFY2(idAt("/Docs") == docs && idAt("/Docs/plain.txt") == plainId, qPrintable(where));
            QVERIFY2(idAt("/Docs/Team") == keptId, qPrintable(where));
            QVERIFY2(get("/Docs/Team/in.txt") == inside, qPrintable(where));
            QVERIFY2(namesIn("/Docs") == (QStringList{"Team", "plain.txt"}),
                     qPrintable(where + ": " + namesIn("/Docs").join(", ")));
            QVERIFY2(namesIn("/Docs/Team") == QStringList{"in.txt"}, qPrintable(where));
            QVERIFY2(namesIn("/") == (QStringList{"Docs", "Other"}), qPrintable(where + ": " + namesIn("/").join(", ")));
        });
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // A local file or folder of too long a path is told of, in the lists
    // the tray turns into its long-name notices and in the log, once until
    // it changes or is renamed; the rest of its folder goes up.
    void longLocalPathsToldOnce()
    {
        QVERIFY2(pass().ok, "first pass");
        const QString longFile = "/Docs/" + QString(260 - int(syncRoot.size()) - 6, QLatin1Char('f'));
        const QString longFolder = "/" + QString(248 - int(syncRoot.size()), QLatin1Char('d'));
        const QString renamed = "/" + QString(248 - int(syncRoot.size()), QLatin1Char('e'));
        QVERIFY(put(longFile, "a file whose path is too long"));
        QVERIFY(put(longFolder + "/inside.txt", "inside a folder whose path is too long"));
        QVERIFY(put("/Docs/short.txt", "goes up beside it"));
        remember();

        struct Round {
            const char* what;
            QStringList files;
            QStringList folders;
        };
        const QList<Round> rounds{
            {"first met", {local(longFile)}, {local(longFolder)}},
            {"met again", {}, {}},
            {"file saved", {local(longFile)}, {}},
            {"folder renamed", {}, {local(renamed)}},
        };
        for (const Round& round : rounds) {
            if (QByteArray(round.what) == "file saved") {
                QVERIFY(put(longFile, "a file whose path is too long, saved again"));
                deletedOnPurpose("a file whose path is too long"); // saved over by the user
            }
            if (QByteArray(round.what) == "folder renamed")
                QVERIFY(moveLocal(longFolder, renamed));
            capture->clear();
            const PassRun run = pass();
            QVERIFY2(run.ok, qPrintable(describe(run)));
            QCOMPARE(run.result.lists[SyncResult::LongFiles].paths, round.files);
            QCOMPARE(run.result.lists[SyncResult::LongFolders].paths, round.folders);
            QCOMPARE(capture->lines(QtWarningMsg).filter("skip local (path too long)").size(),
                     round.files.size() + round.folders.size());
        }
        checkSettled({longFile, renamed});
        QCOMPARE(serverContent("/Docs/short.txt"), QByteArray("goes up beside it"));
    }

    // What the naming rules or the size limit leave out is told with its
    // reason, in the result's list for it, once until it changes or is
    // renamed: a file renamed to a refused name (its old name's copy goes
    // from the service, and that is told too), a new file and a folder of
    // refused names, a file of 4 GiB.
    void leftOutLocalEntriesToldOnce()
    {
        QVERIFY(put("/Docs/old.txt", "renamed to a name the service refuses"));
        QVERIFY(put("/Docs/kept.txt", "stays as it is"));
        QVERIFY(put("/Docs/twin.txt", "same size, other bytes"));
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(!idAt("/Docs/old.txt").isEmpty());
        remember();
        QVERIFY(moveLocal("/Docs/old.txt", "/Docs/new?.txt"));
        QVERIFY(put("/bad*name.txt", "new under a refused name"));
        QVERIFY(put("/Odd|Folder/inside.txt", "inside a folder of a refused name"));
        // Deleted, with a refused file of its size but not its bytes beside
        // it: no rename.
        QVERIFY(removeLocal("/Docs/twin.txt"));
        deletedOnPurpose("same size, other bytes");
        QVERIFY(put("/Docs/twin?.txt", "same size, fresh bytes"));
        const auto makeHuge = [this](const QString& rel) {
            QFile huge(local(rel));
            return huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1) << 32); // sparse
        };
        QVERIFY(makeHuge("/huge.bin"));

        struct Round {
            const char* what;
            QStringList refusedFiles;
            QStringList refusedFolders;
            QStringList large;
            QStringList renamedAway;
        };
        const QList<Round> rounds{
            {"first met",
             {"/Docs/new?.txt", "/bad*name.txt", "/Docs/twin?.txt"},
             {"/Odd|Folder"},
             {"/huge.bin"},
             {"/Docs/old.txt"}},
            {"met again", {}, {}, {}, {}},
            {"file saved", {"/bad*name.txt"}, {}, {}, {}},
            {"renamed", {"/Docs/new?2.txt"}, {}, {"/huge2.bin"}, {}},
        };
        for (const Round& round : rounds) {
            if (QByteArray(round.what) == "file saved")
                QVERIFY(put("/bad*name.txt", "new under a refused name, saved again"));
            if (QByteArray(round.what) == "renamed") {
                QVERIFY(moveLocal("/huge.bin", "/huge2.bin"));
                QVERIFY(moveLocal("/Docs/new?.txt", "/Docs/new?2.txt"));
            }
            capture->clear();
            const PassRun run = pass();
            QVERIFY2(run.ok, qPrintable(describe(run)));
            const auto told = [&](SyncResult::List list, const QStringList& relative) {
                QStringList paths = run.result.lists[list].paths;
                QStringList expected;
                for (const QString& rel : relative)
                    expected << local(rel);
                paths.sort();
                expected.sort();
                if (paths == expected)
                    return true;
                qWarning("%s, list %d: %s", round.what, int(list), qPrintable(paths.join(", ")));
                return false;
            };
            QVERIFY(told(SyncResult::RefusedFiles, round.refusedFiles));
            QVERIFY(told(SyncResult::RefusedFolders, round.refusedFolders));
            QVERIFY(told(SyncResult::LargeFiles, round.large));
            QVERIFY(told(SyncResult::RefusedRenames, round.renamedAway));
            // Nothing of it is called too long.
            QCOMPARE(run.result.lists[SyncResult::LongFiles].count, 0);
            QCOMPARE(run.result.lists[SyncResult::LongFolders].count, 0);
            const QStringList lines = capture->lines(QtWarningMsg);
            QCOMPARE(lines.filter("skip local (name not allowed)").size(),
                     round.refusedFiles.size() + round.refusedFolders.size());
            QCOMPARE(lines.filter("skip local (4 GiB or more)").size(), round.large.size());
        }
        // The service's copy went with the old name, as for any deletion.
        QCOMPARE(idAt("/Docs/old.txt"), QString());
        QCOMPARE(serverContent("/Docs/kept.txt"), QByteArray("stays as it is"));
        QVERIFY(removeLocal("/huge2.bin")); // not read whole by the closing check
        checkSettled({"/Docs/new?2.txt", "/bad*name.txt", "/Odd|Folder", "/Docs/twin?.txt"});
    }

    // Everything the service holds comes down into an empty folder;
    // what may not come down stays away.
    void firstSyncDown()
    {
        const QByteArray photo = patternData(300000);
        seed("/Docs/report.txt", "quarterly report");
        seed("/Docs/Deep/er/notes.md", "deep notes");
        seed("/Docs/empty.dat", QByteArray());
        seed(QStringLiteral("/사진/여름.jpg"), photo);
        folderAt("/Empty Folder");
        drive().setDisabled(seed("/blocked.mp3", "held by the service"), true);
        const QString longName = "/" + QString(250, QLatin1Char('x')) + ".txt";
        seed(longName, "a name too long for this disk");
        remember();

        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));
        QCOMPARE(first.code(), 0);
        QVERIFY(first.fullPass());
        QVERIFY2(!first.mutating(), qPrintable(mutatingCalls(first).join(", ")));
        QCOMPARE(get("/Docs/Deep/er/notes.md"), QByteArray("deep notes"));
        QCOMPARE(get(QStringLiteral("/사진/여름.jpg")), photo);
        QCOMPARE(get("/Docs/empty.dat"), QByteArray());
        QVERIFY(QFileInfo(local("/Empty Folder")).isDir());
        QVERIFY(!exists("/blocked.mp3"));
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS NOT IN (0, 5)"), QStringList{"0"});
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM FOLDER WHERE STATUS<>0"), QStringList{"0"});
        QCOMPARE(first.result.lists[SyncResult::BlockedFiles].count, 1); // the blocked file
        QCOMPARE(first.result.lists[SyncResult::LongFiles].count, 1); // the long name

        checkSettled({"/blocked.mp3", longName});
        // The next pass replays an empty history and touches nothing.
        const PassRun again = pass();
        QVERIFY2(again.ok, qPrintable(describe(again)));
        QVERIFY(!again.fullPass());
        QCOMPARE(again.calls("download"), 0);
    }

    // A first sync onto a folder that already holds files: identical
    // ones are taken as they are, different ones are kept beside the
    // service's as conflict copies, local-only ones go up.
    void firstSyncOntoFullFolder()
    {
        const QString same = seed("/same.txt", "identical on both sides");
        const QString inner = seed("/Both/inner.txt", "identical inside a folder");
        const QString diff = seed("/diff.txt", "the service's version");
        seed("/serveronly.txt", "only on the service");
        QVERIFY(put("/same.txt", "identical on both sides"));
        QVERIFY(put("/Both/inner.txt", "identical inside a folder"));
        QVERIFY(put("/diff.txt", "this PC's own version of it"));
        QVERIFY(put("/localonly.txt", "only on this PC"));
        QVERIFY(put("/LocalDir/file.txt", "in a folder only this PC has"));
        remember();

        QList<PassRun> runs{pass()};
        QVERIFY2(runs.first().ok, qPrintable(describe(runs.first())));
        QCOMPARE(runs.first().code(), 0);
        QCOMPARE(get("/diff.txt"), QByteArray("the service's version"));
        const QStringList copies = conflictCopiesIn("/");
        QCOMPARE(copies.size(), 1);
        QVERIFY(copies.first().startsWith("diff(") && copies.first().endsWith(").txt"));
        QCOMPARE(get("/" + copies.first()), QByteArray("this PC's own version of it"));
        QCOMPARE(get("/serveronly.txt"), QByteArray("only on the service"));
        QCOMPARE(serverContent("/localonly.txt"), QByteArray("only on this PC"));
        QCOMPARE(serverContent("/LocalDir/file.txt"), QByteArray("in a folder only this PC has"));
        QCOMPARE(idAt("/same.txt"), same);

        checkSettled();
        QCOMPARE(serverContent("/" + copies.first()), QByteArray("this PC's own version of it"));
        QVERIFY(!downloaded(runs, same));
        QVERIFY(!downloaded(runs, inner));
        QVERIFY(downloaded(runs, diff));
    }

    // More files moved in at once than the pass's own changes can be
    // replayed one by one (a photo folder copied in): every one goes up,
    // the pass ends as one a full pass follows, never as the service's
    // failure, and that full pass settles it.
    void manyFilesMovedIn()
    {
        seed("/plain.txt", "an untouched file");
        QVERIFY2(pass().ok, "first pass");
        const QString batch = syncRoot + " batch";
        QVERIFY(QDir().mkpath(batch));
        const int files = 1100;
        for (int i = 0; i < files; ++i)
            QVERIFY(writeFile(batch + QStringLiteral("/p%1.txt").arg(i, 4, 10, QLatin1Char('0')),
                              "photo " + QByteArray::number(i)));
        QVERIFY(QDir().rename(batch, local("/P")));
        remember();

        const PassRun many = pass();
        QVERIFY(!many.ok);
        QCOMPARE(many.code(), int(ResultFullPassNext));
        QCOMPARE(int(drive().children(me, idAt("/P")).size()), files);
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QVERIFY(next.fullPass());
        QVERIFY2(!next.mutating(), qPrintable(describe(next)));
        checkSettled();
    }

    // Another device uploads while this PC reads back its own changes: the
    // history grows between the count and the list. The pass ends as one a
    // full pass follows, never as the service's failure, and that full pass
    // carries both sides' changes.
    void historyGrowsUnderOwnReplay()
    {
        seed("/plain.txt", "an untouched file");
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/mine.txt", "made here"));
        constexpr int files = 12;
        service->afterAnswer(QStringLiteral("history/cnt"), [this] {
            const QString folder = drive().createFolder(me, root(), "Theirs").id;
            for (int i = 0; i < files; ++i)
                drive().upload(me, folder, QStringLiteral("t%1.txt").arg(i), "from the laptop " + QByteArray::number(i));
        });
        remember();

        const PassRun grown = pass();
        QVERIFY(!grown.ok);
        QCOMPARE(grown.code(), int(ResultFullPassNext));
        QCOMPARE(grown.calls("history/cnt"), 1);
        QCOMPARE(serverContent("/mine.txt"), QByteArray("made here"));
        // What the scheduler runs next.
        const PassRun next = pass(true);
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QVERIFY(next.fullPass());
        for (int i = 0; i < files; ++i)
            QCOMPARE(get(QStringLiteral("/Theirs/t%1.txt").arg(i)), "from the laptop " + QByteArray::number(i));
        checkSettled();
    }

    // What the user adds, edits and deletes here reaches the service.
    void localChangesGoUp()
    {
        const QString edit = seed("/edit.txt", "version 1");
        const QString sameSize = seed("/same size.txt", "AAAA-1111");
        seed("/keep.txt", "left alone");
        const QString gone = seed("/gone.txt", "to be deleted");
        const QString goneDir = folderAt("/GoneDir");
        seed("/GoneDir/x.txt", "x inside the folder");
        seed("/GoneDir/Sub/y.txt", "y deeper inside");
        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));

        QVERIFY(put("/new.txt", "brand new here"));
        QVERIFY(put("/NewDir/Sub/n.txt", "new and nested"));
        QVERIFY(QDir().mkpath(local("/NewDir/Empty")));
        QVERIFY(put("/edit.txt", "version 2, longer than before"));
        QVERIFY(put("/same size.txt", "BBBB-2222"));
        QVERIFY(removeLocal("/gone.txt"));
        QVERIFY(removeLocal("/GoneDir"));
        remember();
        for (const char* purpose : {"version 1", "AAAA-1111", "to be deleted", "x inside the folder", "y deeper inside"})
            deletedOnPurpose(purpose);

        // The watcher saw the changes, so times are compared.
        const PassRun up = pass(false, true);
        QVERIFY2(up.ok, qPrintable(describe(up)));
        QCOMPARE(up.code(), 0);
        QCOMPARE(serverContent("/new.txt"), QByteArray("brand new here"));
        QCOMPARE(serverContent("/NewDir/Sub/n.txt"), QByteArray("new and nested"));
        QVERIFY(!idAt("/NewDir/Empty").isEmpty());
        QCOMPARE(idAt("/edit.txt"), edit); // changed in place, not replaced
        QCOMPARE(drive().content(edit), QByteArray("version 2, longer than before"));
        QCOMPARE(idAt("/same size.txt"), sameSize);
        QCOMPARE(drive().content(sameSize), QByteArray("BBBB-2222"));
        QVERIFY(!liveOnServer(gone));
        QVERIFY(!liveOnServer(goneDir));
        // Only what changed went up.
        QCOMPARE(up.calls("upload"), 4);
        QCOMPARE(up.calls("download"), 0);

        checkSettled();
    }

    // Renames, moves and copies made here become the same operations on
    // the service, nothing uploaded again; a folder renamed here while
    // another device adds a file to it keeps both.
    void renamesMovesCopies()
    {
        const QString a = seed("/Docs/a.txt", "alpha");
        const QString b = seed("/Docs/b.txt", "bravo bravo");
        const QString mr = seed("/Docs/mr.txt", "moved and renamed");
        const QString p1 = seed("/Pics/p1.jpg", "picture one, its bytes");
        const QString o1 = seed("/Old/o1.txt", "old folder, first file");
        const QString o2 = seed("/Old/o2.txt", "old folder, the second file");
        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));

        QVERIFY(moveLocal("/Docs/a.txt", "/Docs/a2.txt"));
        QVERIFY(moveLocal("/Docs/b.txt", "/Pics/b.txt"));
        QVERIFY(moveLocal("/Docs/mr.txt", "/Pics/moved.txt"));
        QVERIFY(copyLocal("/Pics/p1.jpg", "/Docs/p1 copy.jpg"));
        QVERIFY(moveLocal("/Old", "/New"));
        QVERIFY(!upload("/Old/remote.txt", "added elsewhere meanwhile").isEmpty());
        remember();

        QList<PassRun> runs{pass()};
        QVERIFY2(runs.first().ok, qPrintable(describe(runs.first())));
        QCOMPARE(idAt("/Docs/a2.txt"), a);
        QCOMPARE(idAt("/Pics/b.txt"), b);
        QCOMPARE(idAt("/Pics/moved.txt"), mr);
        QCOMPARE(idAt("/Pics/p1.jpg"), p1);
        const QString copy = idAt("/Docs/p1 copy.jpg");
        QVERIFY(!copy.isEmpty() && copy != p1);
        QCOMPARE(drive().content(copy), QByteArray("picture one, its bytes"));
        QVERIFY(runs.first().calls("file/copy") + runs.first().calls("fileops/copy") >= 1);
        QCOMPARE(idAt("/New/o1.txt"), o1);
        QCOMPARE(idAt("/New/o2.txt"), o2);

        checkSettled();
        // The file added elsewhere stays in the old folder, which is back.
        QCOMPARE(get("/Old/remote.txt"), QByteArray("added elsewhere meanwhile"));
        QCOMPARE(namesIn("/Old"), QStringList{"remote.txt"});
        QCOMPARE(namesIn("/New"), (QStringList{"o1.txt", "o2.txt"}));
        QCOMPARE(namesIn("/Docs"), (QStringList{"a2.txt", "p1 copy.jpg"}));
        QCOMPARE(namesIn("/Pics"), (QStringList{"b.txt", "moved.txt", "p1.jpg"}));
        runs << runUntilQuiet();
        QCOMPARE(uploads(runs), 0);
    }

    // The same item changed here and elsewhere between two passes.
    // Whatever either side wrote survives; a conflict keeps the local
    // version beside the service's.
    void bothSidesChanged_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("localEdit");    // null: deleted here
        QTest::addColumn<QString>("remoteTarget");    // what the other device changes
        QTest::addColumn<QByteArray>("remoteEdit");   // null: deleted there
        QTest::addColumn<QByteArray>("expected");     // at path afterwards, both sides
        QTest::addColumn<QByteArray>("conflictCopy"); // empty: none
        const QByteArray none;
        QTest::newRow("edit and edit, same size")
            << "/both.txt" << QByteArray("local-22") << "/both.txt" << QByteArray("remote-2") << QByteArray("remote-2")
            << QByteArray("local-22");
        QTest::newRow("edit and edit, other sizes")
            << "/both.txt" << QByteArray("a much longer local edit") << "/both.txt" << QByteArray("short")
            << QByteArray("short") << QByteArray("a much longer local edit");
        QTest::newRow("edit here, deleted there") << "/both.txt" << QByteArray("edited here before it went")
                                                  << "/both.txt" << none << QByteArray("edited here before it went")
                                                  << QByteArray();
        QTest::newRow("deleted here, edited there")
            << "/both.txt" << none << "/both.txt" << QByteArray("edited there, must come back")
            << QByteArray("edited there, must come back") << QByteArray();
        QTest::newRow("folder deleted there, file edited inside here")
            << "/Dir/keep.txt" << QByteArray("edited inside the folder, kept") << "/Dir" << none
            << QByteArray("edited inside the folder, kept") << QByteArray();
        QTest::newRow("folder deleted there, file edited a folder deeper here")
            << "/Dir/Sub/keep.txt" << QByteArray("edited below the folder, kept") << "/Dir" << none
            << QByteArray("edited below the folder, kept") << QByteArray();
    }
    void bothSidesChanged()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, localEdit);
        QFETCH(QString, remoteTarget);
        QFETCH(QByteArray, remoteEdit);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, conflictCopy);
        seed(path, "original");
        seed("/Dir/plain.txt", "an untouched sibling");
        QVERIFY2(pass().ok, "first pass");

        if (localEdit.isNull())
            QVERIFY(removeLocal(path));
        else
            QVERIFY(put(path, localEdit));
        const QString target = idAt(remoteTarget);
        if (remoteEdit.isNull())
            QVERIFY(drive().remove(me, target).ok());
        else
            QVERIFY(drive().overwrite(me, target, remoteEdit).ok());
        remember();
        deletedOnPurpose("original");
        if (remoteTarget == "/Dir")
            deletedOnPurpose("an untouched sibling");

        const PassRun both = pass();
        QVERIFY2(both.ok, qPrintable(describe(both)));
        // A pass that says synced holds nothing of the user's only here.
        QCOMPARE(serverContent(path), expected);
        checkSettled();
        QCOMPARE(get(path), expected);
        QCOMPARE(serverContent(path), expected);
        const QString folder = QFileInfo(path).path();
        const QStringList copies = conflictCopiesIn(folder);
        QCOMPARE(copies.size(), conflictCopy.isEmpty() ? 0 : 1);
        if (!conflictCopy.isEmpty()) {
            QCOMPARE(get(joinPath(folder, copies.first())), conflictCopy);
            QCOMPARE(serverContent(joinPath(folder, copies.first())), conflictCopy);
        }
        if (remoteTarget == "/Dir") {
            QCOMPARE(namesIn(folder), QStringList{"keep.txt"});
            QVERIFY(!exists("/Dir/plain.txt"));
        }
    }

    // The pass that keeps the user's edit in a folder deleted there, killed
    // at each database write (on a scene of its own each time), or with the
    // write that lets the folder's rows go failing: whatever the moment, the
    // passes after it carry the edit up and settle, and nothing of the
    // user's is lost.
    void keptEditCut_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("killed at each write") << true;
        QTest::newRow("the rows' deletion fails") << false;
    }
    void keptEditCut()
    {
        QFETCH(bool, kill);
        const QByteArray edit("edited inside the folder, kept");
        for (int n = 1;; ++n) {
            if (n > 1) {
                stopScenario();
                startScenario();
            }
            qInfo("cut at write %d", n);
            seed("/Dir/keep.txt", "original");
            seed("/Dir/plain.txt", "an untouched sibling");
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(put("/Dir/keep.txt", edit));
            QVERIFY(drive().remove(me, idAt("/Dir")).ok());
            remember();
            deletedOnPurpose("original");
            deletedOnPurpose("an untouched sibling");

            bool cut = false;
            const PassRun run = kill ? passKilledAtWrite(n, false, &cut) : passFailingFirst(rowsDeletion, &cut);
            if (!kill) {
                QVERIFY(cut);
                QCOMPARE(run.code(), int(ResultDatabaseError));
            } else if (!cut) {
                // Not cut: synced, and the edit up in that same pass.
                QVERIFY2(run.ok, qPrintable(describe(run)));
                QCOMPARE(serverContent("/Dir/keep.txt"), edit);
            }
            checkSettled();
            QCOMPARE(serverContent("/Dir/keep.txt"), edit);
            QCOMPARE(get("/Dir/keep.txt"), edit);
            QVERIFY(!exists("/Dir/plain.txt"));
            if (!kill || !cut)
                break;
        }
    }

    // Another device (or a tool there that regenerates a folder) deletes a
    // folder and makes it again under the same name, putting files back
    // with the same bytes (new ids, one in a sub-folder made again too) and
    // adding one; or deletes a file and
    // puts it back at its path. The user may have edited a file of it here;
    // the pass that carries it may be an ordinary or a full one, and may be
    // killed at each of its database writes, or have each write fail in
    // turn (on a scene of its own each time). Settled, each side holds what the other device left, under its
    // ids, the user's edit up as well, and nothing it deleted comes back.
    void remadeThere_data() { remadeRows({Cut::None}, {true, false}); }
    void remadeThere() { remade(); }
    void remadeFolderKilled_data() { remadeRows({Cut::Killed}, {true}); }
    void remadeFolderKilled() { remade(); }
    void remadeFolderWriteFails_data() { remadeRows({Cut::WriteFails}, {true}); }
    void remadeFolderWriteFails() { remade(); }
    void remadeFileCut_data() { remadeRows({Cut::Killed, Cut::WriteFails}, {false}); }
    void remadeFileCut() { remade(); }

    // The other device deletes a folder; before this PC's next pass the
    // user puts a file of their own where a sub-folder of it was. The pass
    // carrying the deletion, of any kind, and with the sweep killed at
    // each of its writes (on a scene of its own each time), keeps the
    // user's file and sends it up in the same pass: what the disk holds
    // there now decides, not the rows.
    void userEntryAtDeletedChild_data() { userEntryRows(); }
    void userEntryAtDeletedChild() { userEntryAtDeletedChild(false); }
    void userEntryAtDeletedChildKilled_data() { userEntryRows(); }
    void userEntryAtDeletedChildKilled() { userEntryAtDeletedChild(true); }

    // The other device deletes a folder and makes it again without a
    // sub-folder of it, or makes a file of it, while that sub-folder (or a
    // file in the folder) cannot be looked at here. Every pass until it
    // can fails naming it and deletes nothing; the first that can carries
    // the deletion as any other: unchanged here, it goes, and nothing of it
    // comes back or is set aside. Killed at each write of the pass that
    // meets it, or of the one once it can be looked at (a scene of its own
    // each time).
    void remadeUnlookable_data() { unlookableRows({Killed::None}); }
    void remadeUnlookable() { remadeWhileUnlookable(); }
    void remadeUnlookableKilled_data() { unlookableRows({Killed::Meeting, Killed::Readable}); }
    void remadeUnlookableKilled() { remadeWhileUnlookable(); }

    // A folder the other device deletes and makes again, with what it
    // held coming back under its own id (a joined share joined again, a
    // sub-folder moved out and back in), or a file of it made a folder:
    // what keeps its id follows it and is never deleted here for its old
    // folder's deletion; one copy of everything, the passes settle.
    void liveIdInRemadeFolder_data() { liveIdRows(false); }
    void liveIdInRemadeFolder() { liveIdInRemadeFolder(false); }
    void liveIdInRemadeFolderKilled_data() { liveIdRows(true); }
    void liveIdInRemadeFolderKilled() { liveIdInRemadeFolder(true); }

    // Another device deletes a folder (the user having edited a file in it
    // here, or not), and the replay's write that marks its row deleted
    // fails: alone, with every write after it in that pass, or with the
    // pass killed at each write after it in turn (on a scene of its own
    // each time). The history never moves past the deletion on a mark that
    // is not written: the passes after carry it (the edit kept and sent up
    // anew) and settle, never sending into the deleted folder pass after
    // pass.
    void deletionMarkNotWritten_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<int>("after");
        QTest::newRow("a file in it edited here") << true << int(AfterMark::Nothing);
        QTest::newRow("nothing in it changed here") << false << int(AfterMark::Nothing);
        QTest::newRow("nothing in it changed here, the pass's later writes failing too")
            << false << int(AfterMark::WritesFail);
        QTest::newRow("a file in it edited here, killed at each later write") << true << int(AfterMark::Killed);
        QTest::newRow("nothing in it changed here, killed at each later write") << false << int(AfterMark::Killed);
    }
    void deletionMarkNotWritten()
    {
        QFETCH(bool, edited);
        QFETCH(int, after);
        const QByteArray edit("edited inside the folder deleted there");
        for (int kill = 1;; ++kill) {
            if (kill > 1) {
                stopScenario();
                startScenario();
            }
            const QString where =
                AfterMark(after) == AfterMark::Killed ? QStringLiteral("killed at write %1 after the mark").arg(kill)
                                                      : QString();
            seed("/Dir/keep.txt", "original");
            seed("/Dir/plain.txt", "an untouched sibling");
            seed("/Other/o.txt", "elsewhere");
            QVERIFY2(pass().ok, "first pass");
            const QHash<QString, QString> ids = idsNow();
            if (edited)
                QVERIFY(put("/Dir/keep.txt", edit));
            QVERIFY(drive().remove(me, idAt("/Dir")).ok());
            remember();
            deletedOnPurpose("original");
            deletedOnPurpose("an untouched sibling");

            QVERIFY(startEngine());
            SyncManager* manager = engine->manager;
            bool marked = false;
            bool killed = false;
            int writes = 0;
            // The first folder row the pass writes is that mark.
            LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
                if (killed)
                    return true;
                if (step != LocalDatabase::Step::Execute || sql.startsWith(QLatin1String("SELECT")))
                    return false;
                if (!marked) {
                    marked = sql.startsWith(QLatin1String("INSERT INTO FOLDER"));
                    return marked;
                }
                if (AfterMark(after) != AfterMark::Killed)
                    return AfterMark(after) == AfterMark::WritesFail;
                if (++writes < kill)
                    return false;
                killed = true;
                manager->stop();
                return true;
            });
            pass();
            if (killed)
                engine.reset();
            LocalDatabase::setFailHook({});
            QVERIFY(marked);

            checkSettled();
            if (edited) {
                QVERIFY2(get("/Dir/keep.txt") == edit, qPrintable(where));
                QVERIFY2(serverContent("/Dir/keep.txt") == edit, qPrintable(where));
                QVERIFY2(!exists("/Dir/plain.txt"), qPrintable(where));
            } else {
                QVERIFY2(!exists("/Dir"), qPrintable(where));
                QCOMPARE(idAt("/Dir"), QString());
            }
            QCOMPARE(idAt("/Other/o.txt"), ids.value("/Other/o.txt"));
            if (!killed)
                break;
        }
    }

    // States the disk and the service can reach that once made every pass
    // fail the same way. The pass that meets them succeeds, the next ones
    // are quiet, and nothing is lost.
    void everyPassSettles_data()
    {
        QTest::addColumn<Scene>("before"); // before the first pass
        QTest::addColumn<Scene>("act");    // after it, here and elsewhere
        QTest::addColumn<bool>("full");    // the pass after act compares every folder
        QTest::addColumn<Check>("check");  // given that pass
        QTest::addColumn<QStringList>("skips");
        const Scene xWithFile = [](TestScenarios& t) { t.seed("/X/x.txt", "goes with the folder deleted here"); };
        const Scene xDeleted = [](TestScenarios& t) {
            QVERIFY(t.removeLocal("/X"));
            t.deletedOnPurpose("goes with the folder deleted here");
        };
        auto moveThere = [](TestScenarios& t, const QString& from, const QString& toFolder) {
            QVERIFY(t.drive().move(t.me, t.idAt(from), toFolder == "/" ? t.root() : t.idAt(toFolder)).ok());
        };
        // 100 Hangul syllables: 300 bytes on disk, 104 characters of path.
        const QString longName = QString(100, QChar(0xD55C));
        for (const bool full : {false, true}) {
            auto row = [full](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(QString::fromLatin1(name) + (full ? ", full pass" : "")));
            };
            row("file moved out of a folder deleted here")
                << Scene([=](TestScenarios& t) {
                       xWithFile(t);
                       t.seed("/X/out.txt", "moved out elsewhere");
                   })
                << Scene([=](TestScenarios& t) {
                       xDeleted(t);
                       moveThere(t, "/X/out.txt", "/");
                   })
                << full << Check([](TestScenarios& t, const PassRun&) {
                       QCOMPARE(t.get("/out.txt"), QByteArray("moved out elsewhere"));
                       QVERIFY(!t.exists("/X"));
                   })
                << QStringList();
            row("file moved into a folder deleted here")
                << Scene([=](TestScenarios& t) {
                       xWithFile(t);
                       t.seed("/a.txt", "moved in elsewhere");
                   })
                << Scene([=](TestScenarios& t) {
                       xDeleted(t);
                       moveThere(t, "/a.txt", "/X");
                   })
                << full << Check([](TestScenarios& t, const PassRun&) {
                       QCOMPARE(t.namesIn("/X"), QStringList{"a.txt"});
                       QCOMPARE(t.get("/X/a.txt"), QByteArray("moved in elsewhere"));
                   })
                << QStringList();
            row("folder moved into a folder deleted here")
                << Scene([=](TestScenarios& t) {
                       xWithFile(t);
                       t.seed("/F/g.txt", "in a folder moved in elsewhere");
                   })
                << Scene([=](TestScenarios& t) {
                       xDeleted(t);
                       moveThere(t, "/F", "/X");
                   })
                << full << Check([](TestScenarios& t, const PassRun&) {
                       QCOMPARE(t.namesIn("/X"), QStringList{"F"});
                       QCOMPARE(t.get("/X/F/g.txt"), QByteArray("in a folder moved in elsewhere"));
                   })
                << QStringList();
            // The history replays these moves one by one; the full pass
            // meets one of them at its old parent first, whatever its order.
            if (full) {
                row("folders moved across each other elsewhere")
                    << Scene([](TestScenarios& t) {
                           t.seed("/A/X/x.txt", "in a folder moved into B");
                           t.seed("/B/Y/y.txt", "in a folder moved into A");
                       })
                    << Scene([=](TestScenarios& t) {
                           moveThere(t, "/A/X", "/B");
                           moveThere(t, "/B/Y", "/A");
                       })
                    << full << Check([](TestScenarios& t, const PassRun& run) {
                           QVERIFY2(!run.mutating(), qPrintable(describe(run)));
                           QCOMPARE(t.namesIn("/A"), QStringList{"Y"});
                           QCOMPARE(t.namesIn("/B"), QStringList{"X"});
                           QCOMPARE(t.get("/B/X/x.txt"), QByteArray("in a folder moved into B"));
                           QCOMPARE(t.get("/A/Y/y.txt"), QByteArray("in a folder moved into A"));
                       })
                    << QStringList();
                row("folder a killed pass left mid-compare, moved elsewhere")
                    << Scene([](TestScenarios& t) {
                           t.seed("/A/X/x.txt", "in a folder moved into Sub");
                           t.seed("/A/Sub/s.txt", "in the folder it moves into");
                       })
                    << Scene([=](TestScenarios& t) {
                           const QString x = t.idAt("/A/X");
                           QVERIFY(sqlExec(t.dbFile, "UPDATE FOLDER SET STATUS=1 WHERE FOLDERID='" + x + "'"));
                           moveThere(t, "/A/X", "/A/Sub");
                       })
                    << full << Check([](TestScenarios& t, const PassRun& run) {
                           QVERIFY2(!run.mutating(), qPrintable(describe(run)));
                           QCOMPARE(t.namesIn("/A"), QStringList{"Sub"});
                           QCOMPARE(t.namesIn("/A/Sub"), (QStringList{"X", "s.txt"}));
                           QCOMPARE(t.get("/A/Sub/X/x.txt"), QByteArray("in a folder moved into Sub"));
                       })
                    << QStringList();
            }
            // The full pass swaps kinds itself; the local pass alone must too.
            if (!full) {
                row("file replaced by a folder here")
                    << Scene([](TestScenarios& t) { t.seed("/swap", "a file, then a folder"); })
                    << Scene([](TestScenarios& t) {
                           QVERIFY(t.removeLocal("/swap"));
                           QVERIFY(t.put("/swap/inside.txt", "in the folder that took its place"));
                           t.deletedOnPurpose("a file, then a folder");
                       })
                    << full << Check([](TestScenarios& t, const PassRun&) {
                           QVERIFY(t.drive().entry(t.me, t.idAt("/swap"))->isDir);
                           QCOMPARE(t.serverContent("/swap/inside.txt"),
                                    QByteArray("in the folder that took its place"));
                       })
                    << QStringList();
                row("folder replaced by a file here")
                    << Scene([](TestScenarios& t) { t.seed("/swap/old.txt", "in the folder a file replaced"); })
                    << Scene([](TestScenarios& t) {
                           QVERIFY(t.removeLocal("/swap"));
                           QVERIFY(t.put("/swap", "a file where a folder was"));
                           t.deletedOnPurpose("in the folder a file replaced");
                       })
                    << full << Check([](TestScenarios& t, const PassRun&) {
                           QCOMPARE(t.serverContent("/swap"), QByteArray("a file where a folder was"));
                       })
                    << QStringList();
            }
            row("names too long for the disk arrive")
                << Scene() << Scene([=](TestScenarios& t) {
                       t.upload("/" + longName + ".txt", "a file of a long name");
                       const QString folder = t.drive().createFolder(t.me, t.root(), longName).id;
                       QVERIFY(t.drive().upload(t.me, folder, "in.txt", "inside a folder of a long name").ok());
                       t.upload("/zz after.txt", "listed after them");
                   })
                << full << Check([=](TestScenarios& t, const PassRun& run) {
                       QCOMPARE(run.result.lists[SyncResult::LongFiles].count, 1);
                       QCOMPARE(run.result.lists[SyncResult::LongFolders].count, 1);
                       QCOMPARE(t.get("/zz after.txt"), QByteArray("listed after them"));
                       QCOMPARE(t.namesIn("/"), (QStringList{"plain.txt", "zz after.txt"}));
                   })
                << QStringList{"/" + longName + ".txt", "/" + longName};
            row("file link whose file changed elsewhere")
                << Scene([](TestScenarios& t) {
                       QVERIFY(writeFile(t.outsideFile(), "the link's target"));
                       QVERIFY(QFile::link(t.outsideFile(), t.local("/link.txt")));
                   })
                << Scene([](TestScenarios& t) {
                       QVERIFY(t.drive().overwrite(t.me, t.idAt("/link.txt"), "edited elsewhere, comes down").ok());
                   })
                << full << Check([](TestScenarios& t, const PassRun&) {
                       QCOMPARE(t.get("/link.txt"), QByteArray("edited elsewhere, comes down"));
                       QVERIFY(!QFileInfo(t.local("/link.txt")).isSymLink());
                       const QStringList aside = t.conflictCopiesIn("/");
                       QCOMPARE(aside.size(), 1);
                       QVERIFY(QFileInfo(t.local("/" + aside.first())).isSymLink());
                       QCOMPARE(readFile(t.outsideFile()), QByteArray("the link's target"));
                   })
                << QStringList();
            row("folder listed under a wrong parent")
                << Scene([](TestScenarios& t) {
                       t.seed("/A/B/b.txt", "below a folder listed as its own parent");
                       t.drive().misstateParent(t.idAt("/A/B"), t.idAt("/A/B"));
                   })
                << Scene([](TestScenarios& t) { QVERIFY(t.drive().rename(t.me, t.idAt("/A"), "A2").ok()); })
                << full << Check([](TestScenarios& t, const PassRun&) {
                       QCOMPARE(t.get("/A2/B/b.txt"), QByteArray("below a folder listed as its own parent"));
                       QCOMPARE(t.rowAt("/A2/B", true).parentId, t.idAt("/A2"));
                   })
                << QStringList();
        }
    }
    void everyPassSettles()
    {
        QFETCH(Scene, before);
        QFETCH(Scene, act);
        QFETCH(bool, full);
        QFETCH(Check, check);
        QFETCH(QStringList, skips);
        // The full passes run over folders dated back, so that they share
        // listings between their steps.
        const bool aged = full;
        seed("/plain.txt", "an untouched file");
        if (before)
            before(*this);
        const PassRun first = pass();
        QVERIFY2(first.ok, qPrintable(describe(first)));
        act(*this);
        remember();

        if (aged)
            ageFolders();
        const PassRun run = pass(full);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        checkSettled(skips);
        check(*this, run);
    }
};

QTEST_GUILESS_MAIN(TestScenarios)
#include "tst_scenarios.moc"
