#include "StandInFixture.h"

#include "data/PathUtils.h"
#include "support/DbInspect.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>
#include <functional>

using namespace localtree;

class TestScenarioHistory;
using Arrange = std::function<void(TestScenarioHistory&)>;
Q_DECLARE_METATYPE(Arrange)

// What other devices and the service change: shared folders, the history
// replay with its fall-backs to the full server pass, and a new root.
class TestScenarioHistory : public QObject, ScenarioFixture {
    Q_OBJECT

    QString marker(const QString& folder) const
    {
        const QString path = local(folder + "/.nbinfo");
        return QFileInfo::exists(path) ? QString::fromUtf8(readFile(path)) : QString();
    }
    bool downloaded(const PassRun& run, const QString& id) const
    {
        for (const ServiceRequest& r : run.requests)
            if (r.endpoint == "download" && r.path.contains(id.toUtf8()))
                return true;
        return false;
    }
    // A friend's folder with one file, shared and joined into this root.
    QString joinedShare(const QString& name, const QByteArray& content)
    {
        const QString folder = drive().seedFolder(friendAccount, drive().account(friendAccount).rootId, name);
        drive().seedFile(friendAccount, folder, "in " + name + ".txt", content);
        if (!drive().share(friendAccount, folder).ok() || !drive().join(me, folder, root()).ok())
            return QString();
        return folder;
    }
    // The next history page the engine asks for, as given; entries oldest
    // first, each stored under the service's current history id so the
    // real history goes on from there.
    void scriptHistory(const QList<QVariantMap>& entries)
    {
        const QString current = drive().currentHistoryId(me);
        QJsonArray list;
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            QVariantMap fields = *it;
            fields.insert("histid", current);
            if (!fields.contains("taskyn"))
                fields.insert("taskyn", "N");
            if (!fields.contains("diskid"))
                fields.insert("diskid", diskId());
            list.append(QJsonObject::fromVariantMap(fields));
        }
        ServiceFault page;
        page.path = "/disk/api/1/history*";
        page.status = 200;
        page.body = QJsonDocument(QJsonObject{{"totalCnt", int(entries.size())}, {"list", list}, {"histid", current}})
                        .toJson(QJsonDocument::Compact);
        service->addFault(page);
    }


    // What another device did to two synced files before this PC's next
    // pass: edited them, then deleted them, their folder, or their folder
    // and made that again with the first file's edit put back; or left a
    // joined share, keeping it as a folder of its own, and deleted them
    // from it. The user edited the second one here meanwhile.
    enum class Gone { Files, Folder, FolderRemade, ShareLeft };
    static void goneThereRows(Gone gone, bool kill)
    {
        QTest::addColumn<int>("gone");
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("kill");
        const char* what = gone == Gone::Files    ? "files edited, then deleted there"
                           : gone == Gone::Folder ? "files edited, then their folder deleted there"
                           : gone == Gone::FolderRemade
                               ? "files edited, their folder deleted and made again there, one put back"
                               : "joined share left there, files of it deleted after";
        // A write that fails sends the pass after it the full way.
        const QList<bool> passes = kill ? QList<bool>{false, true} : QList<bool>{false};
        for (const bool full : passes)
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 pass, %3")
                                         .arg(what, full ? "full" : "ordinary",
                                              kill ? "killed at each write" : "each write failing in turn")))
                << int(gone) << full << kill;
    }
    void goneThere()
    {
        QFETCH(int, gone);
        QFETCH(bool, full);
        QFETCH(bool, kill);
        const Gone kind = Gone(gone);
        const QByteArray original("as both sides last agreed");
        const QByteArray theirs("edited there before it went, longer than it was");
        const QByteArray original2("as both sides last agreed, the second");
        const QByteArray theirs2("the second edited there before it went, longer");
        const QByteArray edit("the second edited here while it went there");
        const QByteArray kept("left where it was there");
        const QString folder = kind == Gone::Files ? "/" : kind == Gone::ShareLeft ? "/Team" : "/D";
        const QString untouched = joinPath(folder, "f1.txt");
        const QString edited = joinPath(folder, "f2.txt");
        eachKillPoint(kill, [&](int n, bool& cut) {
            const QString where = QStringLiteral("%1 at write %2").arg(kill ? "killed" : "failing").arg(n);
            seed("/plain.txt", "an untouched file");
            QString team;
            if (kind == Gone::ShareLeft) {
                team = drive().seedFolder(friendAccount, drive().account(friendAccount).rootId, "Team");
                drive().seedFile(friendAccount, team, "f1.txt", original);
                drive().seedFile(friendAccount, team, "f2.txt", original2);
                drive().seedFile(friendAccount, team, "kept.txt", kept);
                QVERIFY(drive().share(friendAccount, team).ok());
                QVERIFY(drive().join(me, team, root()).ok());
            } else {
                seed(untouched, original);
                seed(edited, original2);
                if (kind != Gone::Files)
                    seed(joinPath(folder, "kept.txt"), kept);
            }
            QVERIFY2(pass().ok, "first pass");
            firstIds = idsNow();
            QVERIFY(put(edited, edit));
            QString putBack;
            if (kind == Gone::ShareLeft) {
                QVERIFY(drive().withdraw(me, team).ok());
            } else {
                QVERIFY(drive().overwrite(me, idAt(untouched), theirs).ok());
                QVERIFY(drive().overwrite(me, idAt(edited), theirs2).ok());
            }
            if (kind == Gone::Files || kind == Gone::ShareLeft) {
                QVERIFY(drive().remove(me, idAt(untouched)).ok());
                QVERIFY(drive().remove(me, idAt(edited)).ok());
            } else {
                QVERIFY(drive().remove(me, idAt(folder)).ok());
            }
            if (kind == Gone::FolderRemade) {
                QVERIFY(drive().createFolder(me, root(), "D").ok());
                putBack = upload(untouched, theirs);
            }
            const QHash<QString, QString> there = idsNow();
            remember();
            for (const QByteArray& purpose : {original, original2, theirs2})
                deletedOnPurpose(purpose);
            if (kind != Gone::FolderRemade)
                deletedOnPurpose(theirs);
            if (kind == Gone::Folder || kind == Gone::FolderRemade)
                deletedOnPurpose(kept);

            const PassRun run = kill ? passKilledAtWrite(n, full, &cut) : passFailingWrite(n, full, &cut);
            if (!cut)
                QVERIFY2(run.ok, qPrintable(describe(run)));
            checkSettled({}, {drive().tree(friendAccount)});
            QVERIFY2(idAt("/plain.txt") == firstIds.value("/plain.txt"), qPrintable(where));
            // The user's edit is kept and goes up; nothing is set aside.
            QVERIFY2(get(edited) == edit, qPrintable(where));
            QVERIFY2(serverContent(edited) == edit, qPrintable(where));
            QStringList names{"f2.txt"};
            if (kind == Gone::FolderRemade) {
                QVERIFY2(get(untouched) == theirs, qPrintable(where));
                QVERIFY2(idAt(untouched) == putBack, qPrintable(where));
                names << "f1.txt";
            } else {
                QVERIFY2(!exists(untouched), qPrintable(where));
            }
            if (kind == Gone::Files) {
                names << "plain.txt";
            } else if (kind == Gone::ShareLeft) {
                QVERIFY2(idAt("/Team/kept.txt") == there.value("/Team/kept.txt"), qPrintable(where));
                QVERIFY2(marker("/Team").isEmpty(), qPrintable(where));
                names << "kept.txt";
            }
            names.sort();
            QVERIFY2(namesIn(folder) == names, qPrintable(where + ": " + namesIn(folder).join(", ")));
        });
    }

public:
    // Rows of the fall-back table reach these.
    void manyChanges()
    {
        const QString many = drive().createFolder(me, root(), "Many").id;
        for (int i = 0; i < 101; ++i)
            drive().upload(me, many, QStringLiteral("n%1.txt").arg(i), QByteArray::number(i * 7919));
    }
    void staleEntry()
    {
        const QString id = idAt("/stale.txt");
        drive().overwrite(me, id, "changed, then renamed");
        drive().rename(me, id, "renamed.txt");
    }
    void unknownKind()
    {
        upload("/hidden.txt", "behind an unknown entry");
        scriptHistory({{{"acttype", "ef1"}, {"fileid", idAt("/hidden.txt")}, {"filename", "hidden"},
                        {"extension", "txt"}}});
    }
    // The service's ids after the first pass of a scenario.
    QHash<QString, QString> firstIds;
    void restartWithHistory(const QString& historyId, const QString& status)
    {
        upload("/while away.txt", "written while this PC was off");
        engine.reset();
        if (!historyId.isNull())
            sqlExec(dbFile, "UPDATE DISKUSER SET HISTID='" + historyId + "'");
        if (!status.isNull())
            sqlExec(dbFile, "UPDATE DISKUSER SET STATUS='" + status + "'");
        startEngine();
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // Shared folders carry their marker; a joined share renamed here is
    // renamed on the service; a marker that names no share of the database,
    // or a copy of a share's marker, makes an ordinary folder; a share the
    // owner ends leaves this PC.
    void sharedFolders()
    {
        const QString team = joinedShare("Team", "the team's plan");
        QVERIFY(!team.isEmpty());
        const QString mine = folderAt("/Mine");
        seed("/Mine/mine.txt", "mine, shared with others");
        QVERIFY(drive().share(me, mine).ok());
        const QString docs = folderAt("/Docs");
        seed("/Docs/d.txt", "an ordinary file");
        QVERIFY2(pass().ok, "first pass");
        QCOMPARE(marker("/Team"), team);
        QCOMPARE(marker("/Mine"), mine);
        QCOMPARE(marker("/Docs"), QString());
        QCOMPARE(get("/Team/in Team.txt"), QByteArray("the team's plan"));

        QVERIFY(moveLocal("/Team", "/Team Renamed"));
        QVERIFY(put("/Evil/evil.txt", "next to a forged marker"));
        QVERIFY(put("/Evil/.nbinfo", "../../../outside' OR '1'='1"));
        QVERIFY(put("/Fake/fake.txt", "beside a marker naming a folder that is no share"));
        QVERIFY(put("/Fake/.nbinfo", docs.toUtf8()));
        QVERIFY(QDir().mkpath(local("/Mine copy")));
        QVERIFY(copyLocal("/Mine/mine.txt", "/Mine copy/mine.txt"));
        QVERIFY(copyLocal("/Mine/.nbinfo", "/Mine copy/.nbinfo"));
        remember();

        const PassRun moved = pass();
        QVERIFY2(moved.ok, qPrintable(describe(moved)));
        QCOMPARE(idAt("/Team Renamed"), team);
        QCOMPARE(drive().entry(friendAccount, team)->name, QString("Team"));
        QCOMPARE(idAt("/Mine"), mine);
        QCOMPARE(drive().entry(me, mine)->shareType, 1);
        QCOMPARE(marker("/Team Renamed"), team);
        QCOMPARE(marker("/Mine"), mine);
        QCOMPARE(marker("/Mine copy"), QString());
        QCOMPARE(marker("/Evil"), QString());
        QCOMPARE(serverContent("/Evil/evil.txt"), QByteArray("next to a forged marker"));
        QCOMPARE(serverContent("/Mine copy/mine.txt"), QByteArray("mine, shared with others"));
        QVERIFY(idAt("/Mine copy") != mine);
        QCOMPARE(idAt("/Docs"), docs);
        QCOMPARE(marker("/Fake"), QString());
        QCOMPARE(serverContent("/Fake/fake.txt"), QByteArray("beside a marker naming a folder that is no share"));
        QCOMPARE(setAside(), QStringList());
        checkSettled({}, {drive().tree(friendAccount)});

        // The owner ends the share: it leaves this PC, the owner keeps it.
        QVERIFY(drive().drop(friendAccount, team, false).ok());
        const PassRun revoked = pass();
        QVERIFY2(revoked.ok, qPrintable(describe(revoked)));
        QVERIFY(!exists("/Team Renamed"));
        QCOMPARE(drive().content(drive().idAt(friendAccount, "/Team/in Team.txt")), QByteArray("the team's plan"));
        checkSettled({}, {drive().tree(friendAccount)});
        QCOMPARE(setAside(), QStringList());
    }

    // Every kind of entry another device's changes make is replayed
    // without a full server pass; renames and moves come without a
    // download.
    void historyReplaysEveryKind()
    {
        seed("/F1.txt", "file one");
        const QString ren = seed("/Ren.txt", "rename me");
        const QString mov = seed("/Mov.txt", "move me somewhere");
        const QString del = seed("/Del.txt", "delete me");
        const QString src = seed("/Src.txt", "copy my content");
        const QString dirA = folderAt("/Dirs/A");
        seed("/Dirs/A/a.txt", "a in folder A");
        const QString dirB = folderAt("/Dirs/B");
        const QString b = seed("/Dirs/B/b.txt", "b in folder B");
        const QString dirC = folderAt("/Dirs/C");
        const QString c = seed("/Dirs/C/c.txt", "c in folder C");
        const QString toDel = folderAt("/Dirs/ToDel");
        seed("/Dirs/ToDel/t.txt", "t, deleted with its folder");
        const QString target = folderAt("/Dirs/Target");
        const QString toShare = folderAt("/ToShare");
        seed("/ToShare/s.txt", "soon shared");
        const QString wasShared = folderAt("/WasShared");
        seed("/WasShared/w.txt", "shared until now");
        QVERIFY(drive().share(me, wasShared).ok());
        const QString leaving = joinedShare("Leaving", "kept when leaving");
        const QString dropped = joinedShare("Dropped", "gone when dropped");
        QVERIFY(!leaving.isEmpty() && !dropped.isEmpty());
        QVERIFY2(pass().ok, "first pass");
        QCOMPARE(marker("/WasShared"), wasShared);

        QVERIFY(!upload("/new.txt", "new elsewhere").isEmpty());                       // EF0
        QVERIFY(drive().overwrite(me, idAt("/F1.txt"), "file one, second version").ok()); // EF1
        QVERIFY(drive().copy(me, src, target, "Src copy.txt").ok());                    // EF2
        QVERIFY(drive().move(me, mov, target).ok());                                    // EF3
        QVERIFY(drive().remove(me, del).ok());                                          // EF4
        QVERIFY(drive().rename(me, ren, "Renamed.txt").ok());                           // EF6
        QVERIFY(drive().createFolder(me, idAt("/Dirs"), "NewFolder").ok());             // ED0
        QVERIFY(drive().copy(me, dirA, target).ok());                                   // ED2
        QVERIFY(drive().move(me, dirB, target).ok());                                   // ED3
        QVERIFY(drive().remove(me, toDel).ok());                                        // ED4
        QVERIFY(drive().rename(me, dirC, "C2").ok());                                   // ED6
        QVERIFY(drive().share(me, toShare).ok());                                       // S0
        QVERIFY(!joinedShare("Joined", "joined just now").isEmpty());                  // S1
        QVERIFY(drive().drop(me, wasShared, false).ok());                               // S2
        QVERIFY(drive().withdraw(me, leaving).ok());                                    // S3
        QVERIFY(drive().drop(friendAccount, dropped, false).ok());                      // S5
        remember();
        for (const char* purpose : {"file one", "delete me", "t, deleted with its folder"})
            deletedOnPurpose(purpose);

        const PassRun replay = pass();
        QVERIFY2(replay.ok, qPrintable(describe(replay)));
        QVERIFY(!replay.fullPass());
        QCOMPARE(get("/new.txt"), QByteArray("new elsewhere"));
        QCOMPARE(get("/F1.txt"), QByteArray("file one, second version"));
        QCOMPARE(get("/Dirs/Target/Src copy.txt"), QByteArray("copy my content"));
        QCOMPARE(get("/Dirs/Target/Mov.txt"), QByteArray("move me somewhere"));
        QVERIFY(!exists("/Mov.txt"));
        QVERIFY(!exists("/Del.txt"));
        QCOMPARE(get("/Renamed.txt"), QByteArray("rename me"));
        QVERIFY(!exists("/Ren.txt"));
        QVERIFY(QFileInfo(local("/Dirs/NewFolder")).isDir());
        QCOMPARE(get("/Dirs/Target/A/a.txt"), QByteArray("a in folder A"));
        QCOMPARE(get("/Dirs/A/a.txt"), QByteArray("a in folder A"));
        QCOMPARE(get("/Dirs/Target/B/b.txt"), QByteArray("b in folder B"));
        QVERIFY(!exists("/Dirs/B"));
        QVERIFY(!exists("/Dirs/ToDel"));
        QCOMPARE(get("/Dirs/C2/c.txt"), QByteArray("c in folder C"));
        QVERIFY(!exists("/Dirs/C"));
        QCOMPARE(marker("/ToShare"), toShare);
        QCOMPARE(marker("/WasShared"), QString());
        QCOMPARE(get("/Joined/in Joined.txt"), QByteArray("joined just now"));
        QCOMPARE(marker("/Joined"), idAt("/Joined"));
        QCOMPARE(get("/Leaving/in Leaving.txt"), QByteArray("kept when leaving"));
        QCOMPARE(marker("/Leaving"), QString());
        QVERIFY(!exists("/Dropped"));
        for (const QString& id : {ren, mov, b, c})
            QVERIFY2(!downloaded(replay, id), qPrintable(id));
        checkSettled({}, {drive().tree(friendAccount)});
    }

    // Entries only other parts of the service write: the changed-file
    // and created-folder kinds not made above, recycle-bin and share kinds
    // that are ignored, entries to skip, and another disk's entries.
    void historyRareKinds()
    {
        const QString other = folderAt("/Other");
        seed("/Other/o.txt", "left alone");
        QVERIFY2(pass().ok, "first pass");
        const QString r5 = upload("/r5.txt", "came as EF5");
        const QString d5 = drive().createFolder(me, root(), "D5").id;
        auto entry = [](const char* kind, QVariantMap fields) {
            fields.insert("acttype", kind);
            return fields;
        };
        const QVariantMap file{{"fileid", r5}, {"filename", "r5"}, {"extension", "txt"}, {"folderid", root()}};
        scriptHistory({
            entry("EF5", file),
            entry("ED5", {{"folderid", d5}, {"foldername", "D5"}}),
            entry("E7", {{"folderid", other}, {"foldername", "Other"}}),
            entry("EF7", file),
            entry("ED7", {{"folderid", other}, {"foldername", "Other"}}),
            entry("ED9", {{"folderid", other}, {"foldername", "Hijacked"}, {"diskid", "DK-SOMEONE-ELSE"}}),
            entry("S1", {{"folderid", other}, {"foldername", "Hijacked"}, {"diskid", "DK-SOMEONE-ELSE"}}),
            entry("S4", {{"folderid", other}, {"foldername", "Other"}}),
            entry("S6", {{"folderid", other}}),
            entry("S7", {{"folderid", other}}),
            entry("S8", {{"folderid", other}}),
            entry("S9", {{"folderid", other}}),
            entry("ED6", {{"folderid", other}, {"foldername", "Skipped"}, {"taskyn", "Y"}}),
        });
        remember();

        const PassRun replay = pass();
        QVERIFY2(replay.ok, qPrintable(describe(replay)));
        QVERIFY(!replay.fullPass());
        QCOMPARE(get("/r5.txt"), QByteArray("came as EF5"));
        QVERIFY(QFileInfo(local("/D5")).isDir());
        QCOMPARE(namesIn("/Other"), QStringList{"o.txt"});
        QVERIFY(!exists("/Hijacked"));
        QVERIFY(!exists("/Skipped"));
        checkSettled();
    }

    // When the history cannot be relied on, the same pass compares
    // every server folder instead, and nothing is missed.
    void historyFallsBackToFullPass_data()
    {
        QTest::addColumn<Arrange>("arrange");
        QTest::addColumn<QString>("expectPath");
        QTest::addColumn<QByteArray>("expectContent");
        QTest::newRow("more than 100 changes")
            << Arrange([](TestScenarioHistory& t) { t.manyChanges(); }) << "/Many/n100.txt"
            << QByteArray::number(100 * 7919);
        QTest::newRow("stale entry") << Arrange([](TestScenarioHistory& t) { t.staleEntry(); }) << "/renamed.txt"
                                     << QByteArray("changed, then renamed");
        QTest::newRow("unknown kind") << Arrange([](TestScenarioHistory& t) { t.unknownKind(); }) << "/hidden.txt"
                                      << QByteArray("behind an unknown entry");
        QTest::newRow("history forgotten by the service")
            << Arrange([](TestScenarioHistory& t) {
                   t.upload("/after.txt", "after the history was cut");
                   t.drive().forgetHistory(t.me);
               })
            << "/after.txt" << QByteArray("after the history was cut");
        QTest::newRow("short history id")
            << Arrange([](TestScenarioHistory& t) { t.restartWithHistory("12345", QString()); })
            << "/while away.txt" << QByteArray("written while this PC was off");
        QTest::newRow("previous run died during a pass")
            << Arrange([](TestScenarioHistory& t) { t.restartWithHistory(QString(), "S"); })
            << "/while away.txt" << QByteArray("written while this PC was off");
    }
    void historyFallsBackToFullPass()
    {
        QFETCH(Arrange, arrange);
        QFETCH(QString, expectPath);
        QFETCH(QByteArray, expectContent);
        seed("/stale.txt", "before it went stale");
        seed("/Kept/k.txt", "kept as it is");
        QVERIFY2(pass().ok, "first pass");
        arrange(*this);
        remember();
        deletedOnPurpose("before it went stale");

        const PassRun fallback = pass();
        QVERIFY2(fallback.ok, qPrintable(describe(fallback)));
        QVERIFY(fallback.fullPass());
        QCOMPARE(fallback.code(), 0);
        QCOMPARE(get(expectPath), expectContent);
        checkSettled();
    }

    // A file moved or renamed elsewhere while this PC deleted or moved it:
    // the move there is a change there and is carried, never dropped. A
    // file deleted here comes down under its new name with its id, as an
    // edit there would; one moved on both sides ends in one place on both,
    // with its id. The pass that carries it is killed at each database
    // write in turn (on a scene of its own each time): whatever the moment,
    // the passes after settle the same way.
    void movedThereChangedHere_data()
    {
        QTest::addColumn<Arrange>("before");
        QTest::addColumn<Arrange>("here");
        QTest::addColumn<Arrange>("there");
        QTest::addColumn<bool>("full");
        QTest::addColumn<Arrange>("check");
        using T = TestScenarioHistory;
        const QByteArray f5("renamed there, deleted here");
        const Arrange seedF5 = [f5](T& t) { t.seed("/f5.txt", f5); };
        const Arrange deleteF5 = [](T& t) { QVERIFY(t.removeLocal("/f5.txt")); };
        const Arrange renameF5 = [](T& t) { QVERIFY(t.drive().rename(t.me, t.idAt("/f5.txt"), "f4.txt").ok()); };
        // Where it is on both sides, with the id it had.
        auto at = [](const QString& path, const QString& was, const QByteArray& content) {
            return [=](T& t) {
                QCOMPARE(t.get(path), content);
                QCOMPARE(t.idAt(path), t.firstIds.value(was));
            };
        };
        for (const bool full : {false, true}) {
            auto row = [full](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(QString::fromLatin1(name) + (full ? ", full pass" : "")));
            };
            row("deleted here, renamed there")
                << seedF5 << deleteF5 << renameF5 << full << Arrange([=](T& t) {
                       at("/f4.txt", "/f5.txt", f5)(t);
                       QCOMPARE(t.namesIn("/"), (QStringList{"f4.txt", "plain.txt"}));
                   });
            row("deleted here, renamed there, the new name made here")
                << seedF5 << Arrange([=](T& t) {
                       deleteF5(t);
                       QVERIFY(t.put("/f4.txt", "made here under the name it took there"));
                   })
                << renameF5 << full << Arrange([=](T& t) {
                       at("/f4.txt", "/f5.txt", f5)(t);
                       const QStringList copies = t.conflictCopiesIn("/");
                       QCOMPARE(copies.size(), 1);
                       QCOMPARE(t.get("/" + copies.first()), QByteArray("made here under the name it took there"));
                       QCOMPARE(t.namesIn("/").size(), 3);
                   });
            row("deleted here, renamed twice there")
                << seedF5 << deleteF5 << Arrange([](T& t) {
                       QVERIFY(t.drive().rename(t.me, t.idAt("/f5.txt"), "f4.txt").ok());
                       QVERIFY(t.drive().rename(t.me, t.idAt("/f4.txt"), "f6.txt").ok());
                   })
                << full << Arrange([=](T& t) {
                       at("/f6.txt", "/f5.txt", f5)(t);
                       QCOMPARE(t.namesIn("/"), (QStringList{"f6.txt", "plain.txt"}));
                   });
            row("deleted here, moved there")
                << Arrange([](T& t) {
                       t.seed("/A/m.txt", "moved there, deleted here");
                       t.folderAt("/B");
                   })
                << Arrange([](T& t) { QVERIFY(t.removeLocal("/A/m.txt")); })
                << Arrange([](T& t) { QVERIFY(t.drive().move(t.me, t.idAt("/A/m.txt"), t.idAt("/B")).ok()); })
                << full << Arrange([=](T& t) {
                       at("/B/m.txt", "/A/m.txt", "moved there, deleted here")(t);
                       QCOMPARE(t.namesIn("/A"), QStringList());
                   });
            row("deleted here, moved out of a folder there, that folder deleted there")
                << Arrange([](T& t) { t.seed("/D/f.txt", "moved out, its folder deleted there"); })
                << Arrange([](T& t) { QVERIFY(t.removeLocal("/D/f.txt")); })
                << Arrange([](T& t) {
                       const QString folder = t.idAt("/D");
                       QVERIFY(t.drive().move(t.me, t.idAt("/D/f.txt"), t.root()).ok());
                       QVERIFY(t.drive().remove(t.me, folder).ok());
                   })
                << full << Arrange([=](T& t) {
                       at("/f.txt", "/D/f.txt", "moved out, its folder deleted there")(t);
                       QVERIFY(!t.exists("/D"));
                       QCOMPARE(t.idAt("/D"), QString());
                   });
        }
        // A full pass finds this PC's moves before it compares the service's
        // folders; the replay comes before both.
        QTest::newRow("moved here, renamed there")
            << Arrange([](T& t) { t.seed("/A/f3.txt", "moved here, renamed there"); })
            << Arrange([](T& t) { QVERIFY(t.moveLocal("/A/f3.txt", "/f3.txt")); })
            << Arrange([](T& t) { QVERIFY(t.drive().rename(t.me, t.idAt("/A/f3.txt"), "f1.txt").ok()); })
            << false << Arrange([=](T& t) {
                   at("/f1.txt", "/A/f3.txt", "moved here, renamed there")(t);
                   QCOMPARE(t.namesIn("/A"), QStringList());
                   QVERIFY(!t.exists("/f3.txt"));
               });
        QTest::newRow("renamed here, moved there")
            << Arrange([](T& t) {
                   t.seed("/A/r.txt", "renamed here, moved there");
                   t.folderAt("/B");
               })
            << Arrange([](T& t) { QVERIFY(t.moveLocal("/A/r.txt", "/A/r2.txt")); })
            << Arrange([](T& t) { QVERIFY(t.drive().move(t.me, t.idAt("/A/r.txt"), t.idAt("/B")).ok()); })
            << false << Arrange([=](T& t) {
                   at("/B/r2.txt", "/A/r.txt", "renamed here, moved there")(t);
                   QCOMPARE(t.namesIn("/A"), QStringList());
               });
    }
    void movedThereChangedHere()
    {
        QFETCH(Arrange, before);
        QFETCH(Arrange, here);
        QFETCH(Arrange, there);
        QFETCH(bool, full);
        QFETCH(Arrange, check);
        // Killed at each write in turn; then, on a scene of its own, with
        // the write that lets the file's old row go failing.
        bool sweeping = true;
        for (int kill = 1; !QTest::currentTestFailed(); ++kill) {
            if (kill > 1) {
                stopScenario();
                startScenario();
            }
            if (sweeping)
                qInfo("killed at write %d", kill);
            else
                qInfo("the old row's deletion fails");
            seed("/plain.txt", "an untouched file");
            before(*this);
            QVERIFY2(pass().ok, "first pass");
            firstIds = idsNow();
            here(*this);
            there(*this);
            remember();

            bool cut = false;
            PassRun carried;
            if (sweeping) {
                carried = passKilledAtWrite(kill, full, &cut);
            } else {
                LocalDatabase::setFailHook([&cut](LocalDatabase::Step step, const QString& sql) {
                    if (cut || step != LocalDatabase::Step::Execute
                        || !sql.startsWith(QLatin1String("DELETE FROM DISKFILE WHERE DISKID=? AND FILEID=?")))
                        return false;
                    return cut = true;
                });
                carried = pass(full);
                LocalDatabase::setFailHook({});
            }
            if (!cut) {
                QVERIFY2(carried.ok, qPrintable(describe(carried)));
                QCOMPARE(carried.code(), 0);
            }
            checkSettled();
            check(*this);
            QCOMPARE(idAt("/plain.txt"), firstIds.value("/plain.txt"));
            if (!sweeping)
                break;
            sweeping = cut;
        }
    }

    // The row says what the two sides last agreed on until the newer bytes
    // are here: what another device edited and then deleted (the files,
    // their folder, or their folder made again with an edit put back), or
    // deleted from a joined share it left, goes here too unless the user
    // changed it here; a changed one is kept and goes up. The carrying pass
    // is ordinary or full, killed at each of its database writes in turn,
    // or has each write fail in turn (on a scene of its own each time),
    // and is cut at none once.
    void editedThenDeletedThere_data() { goneThereRows(Gone::Files, true); }
    void editedThenDeletedThere() { goneThere(); }
    void editedThenDeletedThereWriteFails_data() { goneThereRows(Gone::Files, false); }
    void editedThenDeletedThereWriteFails() { goneThere(); }
    void editedThenFolderDeletedThere_data() { goneThereRows(Gone::Folder, true); }
    void editedThenFolderDeletedThere() { goneThere(); }
    void editedThenFolderDeletedThereWriteFails_data() { goneThereRows(Gone::Folder, false); }
    void editedThenFolderDeletedThereWriteFails() { goneThere(); }
    void editedThenRemadeThere_data() { goneThereRows(Gone::FolderRemade, true); }
    void editedThenRemadeThere() { goneThere(); }
    void editedThenRemadeThereWriteFails_data() { goneThereRows(Gone::FolderRemade, false); }
    void editedThenRemadeThereWriteFails() { goneThere(); }
    void deletedAfterShareLeft_data() { goneThereRows(Gone::ShareLeft, true); }
    void deletedAfterShareLeft() { goneThere(); }
    void deletedAfterShareLeftWriteFails_data() { goneThereRows(Gone::ShareLeft, false); }
    void deletedAfterShareLeftWriteFails() { goneThere(); }

    // Files that came down whole while their batch of rows failed to
    // commit, then a normal end and a new start: the history is replayed
    // over rows that still say "transferring" (size 0). Each file already
    // holds the service's content and is kept as it is: nothing set aside,
    // nothing fetched again. When another device changed them meanwhile,
    // the files are still the engine's own: replaced, never set aside.
    void failedRowBatchThenRestart_data()
    {
        QTest::addColumn<bool>("changedThere");
        QTest::newRow("unchanged") << false;
        QTest::newRow("changed there meanwhile") << true;
    }
    void failedRowBatchThenRestart()
    {
        QFETCH(bool, changedThere);
        const QString many = folderAt("/Many");
        seed("/Many/before.txt", "synced before");
        QVERIFY2(pass().ok, "first pass");
        const int files = SyncManager::deferredRowLimit + 6;
        for (int i = 0; i < files; ++i)
            drive().upload(me, many, QStringLiteral("f%1.txt").arg(i), QByteArray::number(i * 7919).repeated(3));
        remember();

        // The placeholders' rows go in first; then the first batch of
        // downloaded rows fails halfway through its transaction. The
        // tray's "sync now" asks for the full pass, which batches them.
        int inserts = 0;
        LocalDatabase::setFailHook([&inserts, files](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.startsWith("INSERT INTO DISKFILE")
                   && ++inserts == files + SyncManager::deferredRowLimit / 2;
        });
        const PassRun failed = pass(true);
        LocalDatabase::setFailHook({});
        QVERIFY(!failed.ok);
        QCOMPARE(failed.code(), int(ResultDatabaseError));
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS=1 AND FILESIZE=0"),
                 QStringList{QString::number(SyncManager::deferredRowLimit)});
        for (int i = 0; i < files; ++i)
            QCOMPARE(get(QStringLiteral("/Many/f%1.txt").arg(i)), QByteArray::number(i * 7919).repeated(3));
        // A few of the files whose rows failed; few enough for a replay.
        const QStringList changed =
            changedThere ? sqlRows(dbFile, "SELECT FULLPATH FROM DISKFILE WHERE STATUS=1 ORDER BY FULLPATH LIMIT 5")
                         : QStringList();
        for (const QString& path : changed) {
            deletedOnPurpose(get(path));
            QVERIFY(drive().overwrite(me, idAt(path), get(path) + " changed there").ok());
        }
        remember();

        QVERIFY(startEngine());
        const PassRun replayed = pass();
        QVERIFY2(replayed.ok, qPrintable(describe(replayed)));
        QVERIFY2(!replayed.fullPass(), "the new start replayed no history");
        QCOMPARE(replayed.calls("download"), int(changed.size()));
        QVERIFY(!replayed.mutating());
        QCOMPARE(conflictCopiesIn("/Many"), QStringList());
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS<>0"), QStringList{"0"});
        checkSettled();
        QCOMPARE(drive().children(me, many).size(), files + 1);
        for (const QString& path : changed)
            QCOMPARE(get(path), serverContent(path));
    }

    // The service gives the account a new root while this PC holds
    // edits it has not sent: the sync folder comes to mirror the new root,
    // the old contents with the edits wait in a folder beside it, and none
    // of them goes up.
    void rootChanged()
    {
        seed("/a.txt", "in the old root");
        seed("/Dir/b.txt", "b in the old root");
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/draft.txt", "an unsynced draft"));
        QVERIFY(put("/a.txt", "edited here, not yet sent"));
        remember();
        deletedOnPurpose("in the old root"); // only the old root held it

        // The service's history starts again with the new root, so the
        // next pass cannot replay it and reads the account.
        const QString newRoot = drive().replaceRoot(me);
        QVERIFY(drive().createFolder(me, newRoot, "Fresh").ok());
        drive().forgetHistory(me);
        seed("/Fresh/new.txt", "in the new root");
        seed("/top.txt", "top of the new root");
        remember();

        QSignalSpy reset(engine->manager, &SyncManager::reset);
        const PassRun noticed = pass();
        QVERIFY(!noticed.ok);
        QCOMPARE(noticed.code(), int(ResultProtocolError));
        QCOMPARE(noticed.calls("upload"), 0);
        QCOMPARE(get("/draft.txt"), QByteArray("an unsynced draft"));

        const PassRun mirrored = pass();
        QVERIFY2(mirrored.ok, qPrintable(describe(mirrored)));
        QCOMPARE(reset.count(), 1);
        QCOMPARE(mirrored.calls("upload"), 0);
        QCOMPARE(namesIn("/"), (QStringList{"Fresh", "top.txt"}));
        const QStringList aside = setAside();
        QCOMPARE(aside.size(), 1);
        const QString asideName = QFileInfo(aside.first()).fileName();
        QVERIFY2(asideName.startsWith(folderName() + QLatin1Char(' ')) && asideName.size() > folderName().size() + 1,
                 qPrintable(asideName));
        QCOMPARE(readFile(aside.first() + "/draft.txt"), QByteArray("an unsynced draft"));
        QCOMPARE(readFile(aside.first() + "/a.txt"), QByteArray("edited here, not yet sent"));
        QCOMPARE(readFile(aside.first() + "/Dir/b.txt"), QByteArray("b in the old root"));

        checkSettled();
        QCOMPARE(idAt("/draft.txt"), QString());
        QCOMPARE(idAt("/a.txt"), QString());
        QCOMPARE(reset.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestScenarioHistory)
#include "tst_scenariohistory.moc"
