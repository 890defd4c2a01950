#include "StandInFixture.h"

#include "data/PathUtils.h"
#include "support/DbInspect.h"

#include "platform/FileSystem.h"

#include <QMutex>
#include <QRegularExpression>
#include <QtTest>

using namespace localtree;

// The bare conflict name of one file, taken the moment the engine first
// looks at it: another copy under that name appears just before, as another
// conflict of the same name in the same second would leave it.
class ConflictNamesTaken : public FileSystem {
public:
    ConflictNamesTaken(const QString& base, const QString& suffix, const QString& who)
        : bare(QStringLiteral("^%1\\(%2-\\d{4}년 \\d{1,2}월 \\d{1,2}일 \\d{1,2}시 \\d{1,2}분 \\d{1,2}초\\)\\.%3$")
                   .arg(QRegularExpression::escape(base), QRegularExpression::escape(who),
                        QRegularExpression::escape(suffix)))
    {
        setInstance(this);
    }
    ~ConflictNamesTaken() override { setInstance(nullptr); }
    ConflictNamesTaken(const ConflictNamesTaken&) = delete;
    ConflictNamesTaken& operator=(const ConflictNamesTaken&) = delete;

    Attributes attributes(const QString& path) override
    {
        const QString name = QFileInfo(path).fileName();
        if (bare.match(name).hasMatch()) {
            QMutexLocker lock(&mutex);
            if (!taken.contains(name) && !FileSystem::attributes(path).exists) {
                taken << name;
                localtree::writeFile(path, contentOf(name));
            }
        }
        return FileSystem::attributes(path);
    }
    QStringList made() const
    {
        QMutexLocker lock(&mutex);
        return taken;
    }
    static QByteArray contentOf(const QString& name) { return "a copy made a moment before: " + name.toUtf8(); }

private:
    const QRegularExpression bare;
    mutable QMutex mutex;
    QStringList taken;
};

// Conflict copies only where the user's bytes and another's meet: never for
// what this PC itself sent or moved, and never one over another.
class TestScenarioConflicts : public QObject, ScenarioFixture {
    Q_OBJECT

    // Every write of a file's row fails while it lives.
    struct RowWritesFail {
        RowWritesFail()
        {
            LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
                return step == LocalDatabase::Step::Execute
                       && (sql.startsWith(QLatin1String("INSERT INTO DISKFILE"))
                           || sql.startsWith(QLatin1String("UPDATE DISKFILE"))
                           || sql.startsWith(QLatin1String("DELETE FROM DISKFILE")));
            });
        }
        ~RowWritesFail() { LocalDatabase::setFailHook({}); }
        RowWritesFail(const RowWritesFail&) = delete;
        RowWritesFail& operator=(const RowWritesFail&) = delete;
    };

    // Calls of some runs that would give a service item a conflict name.
    static int conflictNamesSent(const QList<PassRun>& runs)
    {
        int n = 0;
        for (const PassRun& run : runs)
            for (const ServiceRequest& r : run.requests) {
                const QStringList values = r.query.values() + r.form.values();
                if (r.mutating && !values.filter(QStringLiteral("(") + deviceName + "-").isEmpty())
                    ++n;
            }
        return n;
    }

    // A file synced here (in /F when its folder moves), then moved or
    // renamed by another device to `to`; its id.
    QString moveThere(const QString& to, const QByteArray& bytes)
    {
        const bool folderMoved = to.startsWith("/B/F/");
        const QString id = seed(folderMoved ? "/F/keep.txt" : "/keep.txt", bytes);
        seed("/B/other.txt", "keeps the folder");
        if (!pass().ok)
            return QString();
        const QString folder = to.section('/', 0, -2);
        if (folderMoved) {
            if (!drive().move(me, idAt("/F"), idAt("/B")).ok())
                return QString();
        } else if (!folder.isEmpty() && !drive().move(me, id, idAt(folder)).ok()) {
            return QString();
        }
        if (to.section('/', -1) != "keep.txt" && !drive().rename(me, id, to.section('/', -1)).ok())
            return QString();
        remember();
        return id;
    }
    // Settled: the file where the other device put it, its id and bytes
    // kept, no conflict copy anywhere.
    void checkMovedThere(const QString& to, const QString& id, const QByteArray& bytes)
    {
        checkSettled();
        QCOMPARE(idAt(to), id);
        QCOMPARE(get(to), bytes);
        for (const QString& folder : foldersAbove(to))
            QCOMPARE(conflictCopiesIn(folder), QStringList());
        QVERIFY(!exists("/keep.txt"));
    }
private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // Another device moves or renames a file (or its folder) while every
    // write of a file's row fails here: the replay moves the file, its row
    // keeps the old path, and the move search of each pass finds the file
    // by its bytes. It is the row's own file, never another's in its way:
    // nothing is set aside, nothing is renamed, moved or deleted on the
    // service, and once the writes work the passes settle with the file
    // where the other device put it, its id kept; also with the first pass
    // that can write killed at each of its writes (a scene of its own each
    // time).
    void movedThereWhileRowWritesFail_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("kill");
        QTest::newRow("moved, replayed") << "/B/keep.txt" << false << false;
        QTest::newRow("renamed, replayed") << "/kept.txt" << false << false;
        QTest::newRow("moved and renamed, replayed") << "/B/kept.txt" << false << false;
        QTest::newRow("its folder moved, replayed") << "/B/F/keep.txt" << false << false;
        QTest::newRow("moved, full pass") << "/B/keep.txt" << true << false;
        QTest::newRow("renamed, full pass") << "/kept.txt" << true << false;
        QTest::newRow("moved, replayed, then killed at each write") << "/B/keep.txt" << false << true;
        QTest::newRow("renamed, full pass, then killed at each write") << "/kept.txt" << true << true;
        QTest::newRow("its folder moved, replayed, then killed at each write") << "/B/F/keep.txt" << false << true;
    }
    void movedThereWhileRowWritesFail()
    {
        QFETCH(QString, to);
        QFETCH(bool, full);
        QFETCH(bool, kill);
        const QByteArray bytes = content("moved by another device", 4321);
        eachKillPoint(kill, [&](int n, bool& cut) {
            const QString id = moveThere(to, bytes);
            QVERIFY(!id.isEmpty());

            const QHash<QString, QString> there = idsNow();
            QList<PassRun> failing;
            {
                const RowWritesFail fail;
                for (int i = 0; i < 3; ++i) {
                    failing << pass(full);
                    QCOMPARE(idsNow(), there);
                }
            }
            for (const PassRun& run : failing)
                QVERIFY(!run.ok);
            QCOMPARE(conflictNamesSent(failing), 0);
            for (const QString& folder : QStringList{"/", "/B", "/B/F"})
                QCOMPARE(conflictCopiesIn(folder), QStringList());
            if (kill)
                passKilledAtWrite(n, full, &cut);
            checkMovedThere(to, id, bytes);
        });
    }

    // Two conflicts of one name within one second: the bare conflict name of
    // a.txt is taken the moment the engine first looks at it (another
    // conflict copy made there a moment before, in the same second), every
    // second anew. The user's edit is kept under the name with a number
    // added, the copy that took the name stays as it is, the other side's
    // version takes a.txt, and the pass is not failed for it; also with the
    // pass killed at each of its writes (a scene of its own each time).
    void conflictNameTaken_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("full");
        QTest::addColumn<bool>("kill");
        QTest::newRow("edited on both sides, replayed") << "edited" << false << false;
        QTest::newRow("edited on both sides, full pass") << "edited" << true << false;
        QTest::newRow("made on both sides") << "made" << false << false;
        QTest::newRow("edited on both sides, replayed, killed at each write") << "edited" << false << true;
        QTest::newRow("made on both sides, killed at each write") << "made" << false << true;
    }
    void conflictNameTaken()
    {
        QFETCH(QString, how);
        QFETCH(bool, full);
        QFETCH(bool, kill);
        const QByteArray mine = content("the user's own version", 3001);
        const QByteArray theirs = content("another device's version", 3002);
        eachKillPoint(kill, [&](int n, bool& cut) {
            seed("/keep.txt", "keeps the folder in use");
            if (how == "edited")
                seed("/a.txt", "the version both had");
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(put("/a.txt", mine));
            if (how == "edited")
                QVERIFY(drive().overwrite(me, idAt("/a.txt"), theirs).ok());
            else
                upload("/a.txt", theirs);
            remember();
            deletedOnPurpose("the version both had");

            ConflictNamesTaken taken(QStringLiteral("a"), QStringLiteral("txt"), QLatin1String(deviceName));
            if (kill) {
                passKilledAtWrite(n, full, &cut);
            } else {
                const PassRun run = pass(full);
                QVERIFY2(run.ok, qPrintable(describe(run)));
                QCOMPARE(taken.made().size(), 1);
            }
            checkSettled();
            // The copies that took the name, made along the way, are kept too.
            const QStringList made = taken.made();
            for (const QString& name : made)
                mustSurvive("/" + name, ConflictNamesTaken::contentOf(name));
            QCOMPARE(lost(), QStringList());
            QCOMPARE(get("/a.txt"), theirs);
            QCOMPARE(serverContent("/a.txt"), theirs);
            QStringList copies = conflictCopiesIn("/");
            for (const QString& name : made) {
                QVERIFY2(copies.removeOne(name), qPrintable(name));
                QCOMPARE(get("/" + name), ConflictNamesTaken::contentOf(name));
            }
            QCOMPARE(copies.size(), 1);
            QCOMPARE(get("/" + copies.first()), mine);
            QVERIFY2(copies.first().endsWith(")(2).txt"), qPrintable(copies.first()));
        });
    }

    // An edit goes up and the service stores it, then the program ends
    // before the row says so: killed at each write of that pass in turn (a
    // scene of its own each time), or with the row's write failing, or
    // with the service closing the connection unanswered. The user edits
    // the file again before the next pass (a new start, which compares
    // every folder or replays the history). The service's content is this
    // PC's own, as the upload's record proves: the second edit goes up as
    // an edit of the same file, and no copy is made.
    void ownUploadThenEdit_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("replay");
        QTest::addColumn<int>("size");
        QTest::newRow("killed at each write, full pass after") << "killed" << false << 5000;
        QTest::newRow("killed at each write, a small file") << "killed" << false << 700;
        QTest::newRow("killed at each write, a large file") << "killed" << false << 3 * 1024 * 1024;
        QTest::newRow("its row not written, replayed after") << "row fails" << true << 5000;
        QTest::newRow("stored unanswered, edited again in the same run") << "unanswered" << false << 5000;
        QTest::newRow("stored unanswered, edited again after a new start") << "unanswered restart" << true << 5000;
        // The pass after: the write that takes the service's content as
        // this PC's own fails; the record stays for the pass after that.
        QTest::newRow("its row not written, then not written again") << "row fails, twice" << true << 5000;
        QTest::newRow("stored unanswered, its row not written after") << "unanswered, row fails" << false << 5000;
    }
    void ownUploadThenEdit()
    {
        QFETCH(QString, how);
        QFETCH(bool, replay);
        QFETCH(int, size);
        const QByteArray original = content("the version both had", size);
        const QByteArray first = content("the user's first edit", size + 11);
        const QByteArray second = content("the user's second edit", size + 23);
        bool landedCut = false; // a kill after the service took the edit, before its row
        eachKillPoint(how == "killed", [&](int n, bool& cut) {
            const QString id = seed("/f2.txt", original);
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(put("/f2.txt", first));
            deletedOnPurpose(original);
            if (how == "killed") {
                passKilledAtWrite(n, false, &cut);
                landedCut = landedCut
                            || (cut && serverContent("/f2.txt") == first
                                && sqlRows(dbFile, "SELECT STATUS FROM DISKFILE WHERE FILEID='" + id + "'")
                                       == QStringList{"1"});
            } else if (how.startsWith("row fails")) {
                // The write that would say what the service took.
                QVERIFY(startEngine());
                bool failed = false;
                LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
                    if (failed || step != LocalDatabase::Step::Execute || sql.startsWith(QLatin1String("SELECT")))
                        return false;
                    failed = drive().content(id) == first;
                    return failed;
                });
                const PassRun run = pass();
                LocalDatabase::setFailHook({});
                QVERIFY(failed);
                QCOMPARE(run.code(), int(ResultDatabaseError));
                restartProgram();
            } else {
                ServiceFault fault;
                fault.path = "/file/u/";
                fault.applied = true;
                fault.closeBeforeHeaders = true;
                fault.times = 2; // the network stack sends it once more by itself
                service->addFault(fault);
                const PassRun run = pass();
                service->clearFaults();
                QVERIFY(!run.ok);
                if (replay)
                    restartProgram();
            }
            if (how != "killed")
                QCOMPARE(serverContent("/f2.txt"), first);
            QVERIFY(put("/f2.txt", second));
            remember();
            deletedOnPurpose(first);

            if (how == "row fails, twice" || how == "unanswered, row fails") {
                bool failed = false;
                LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
                    const bool fail =
                        !failed && step == LocalDatabase::Step::Execute && sql.startsWith(QLatin1String("INSERT INTO DISKFILE"));
                    failed = failed || fail;
                    return fail;
                });
                const PassRun notWritten = pass();
                LocalDatabase::setFailHook({});
                QVERIFY(failed);
                QCOMPARE(notWritten.calls("download"), 0);
                QCOMPARE(conflictCopiesIn("/"), QStringList());
                QCOMPARE(get("/f2.txt"), second);
            }
            const PassRun next = pass();
            QVERIFY2(next.ok, qPrintable(describe(next)));
            if (how == "row fails" || how.startsWith("unanswered"))
                QCOMPARE(next.fullPass(), !replay);
            QCOMPARE(next.calls("download"), 0);
            QCOMPARE(conflictCopiesIn("/"), QStringList());
            checkSettled();
            QCOMPARE(conflictCopiesIn("/"), QStringList());
            QCOMPARE(idAt("/f2.txt"), id);
            QCOMPARE(serverContent("/f2.txt"), second);
            QCOMPARE(get("/f2.txt"), second);
            QCOMPARE(drive().children(me, root()).size(), 1);
        });
        if (how == "killed")
            QVERIFY(landedCut);
    }

    // The write that names an upload's content, before the service can
    // hold all of it, fails: the upload ends there, its end never sent, the
    // service keeps what it had, and the pass says why. The next pass
    // sends the edit.
    void uploadContentNotRecorded_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("sent with its head") << 5000;
        QTest::newRow("sent in pieces") << 3 * 1024 * 1024;
    }
    void uploadContentNotRecorded()
    {
        QFETCH(int, size);
        const QByteArray original = content("the version both had", size);
        const QByteArray edit = content("the user's edit", size + 11);
        const QString id = seed("/f2.txt", original);
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/f2.txt", edit));
        remember();
        deletedOnPurpose(original);
        bool failed = false;
        LocalDatabase::setFailHook([&](LocalDatabase::Step step, const QString& sql) {
            const bool fail = !failed && step == LocalDatabase::Step::Execute
                              && sql.startsWith(QLatin1String("UPDATE UPLOADSENT SET SENTHASH"));
            failed = failed || fail;
            return fail;
        });
        const PassRun run = pass();
        LocalDatabase::setFailHook({});
        QVERIFY(failed);
        QVERIFY(!run.ok);
        QCOMPARE(run.code(), int(ResultDatabaseError));
        QCOMPARE(serverContent("/f2.txt"), original);
        QCOMPARE(drive().versions(id).size(), 1);
        checkSettled();
        QCOMPARE(idAt("/f2.txt"), id);
        QCOMPARE(serverContent("/f2.txt"), edit);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
    }
};
QTEST_GUILESS_MAIN(TestScenarioConflicts)
#include "tst_scenarioconflicts.moc"
