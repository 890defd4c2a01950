#include "StandInFixture.h"

#include "support/DbInspect.h"
#include "sync/SyncResultCode.h"

#include <QMutex>
#include <QtTest>
#include <cerrno>

using namespace localtree;

// Looks at the disk that fail for another reason than "not there", as the
// platform reports them: a folder this user may not enter or list, a volume
// gone away or failing under a folder (a dropped network mount), a listing
// cut short, a linked folder whose target cannot be reached, a file whose
// look or open fails. The tests run as root, whom no mode refuses.
class FailedLooks : public FileSystem {
public:
    enum class Fault {
        Entry,    // its own look and everything under it fail
        Enter,    // looks inside and its listing fail; its own look works
        List,     // its listing fails; what is in it can be looked at
        CutShort, // its listing ends early with the error
        Target,   // a link: the link is there, following it fails
        Read,     // a file: opening its content fails
    };
    FailedLooks() { setInstance(this); }
    ~FailedLooks() override { setInstance(nullptr); }
    FailedLooks(const FailedLooks&) = delete;
    FailedLooks& operator=(const FailedLooks&) = delete;

    void fail(const QString& path, Fault fault, int error)
    {
        QMutexLocker lock(&mutex);
        faults.append({QDir::cleanPath(path), fault, error});
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        faults.clear();
    }

    int listFolder(const QString& folder, QList<Listed>* out) override
    {
        const int refused = errorFor(folder, Use::List);
        if (refused != 0) {
            out->clear();
            return refused;
        }
        const int error = FileSystem::listFolder(folder, out);
        const int cut = errorFor(folder, Use::ListEnd);
        if (error != 0 || cut == 0)
            return error;
        // Half the names came before the error.
        out->resize(out->size() / 2);
        return cut;
    }
    int openUnused(const QString& path, qint64* size) override
    {
        return refused(path, Use::Open) ? -1 : FileSystem::openUnused(path, size);
    }
    int openForReading(const QString& path, qint64* size) override
    {
        return refused(path, Use::Open) ? -1 : FileSystem::openForReading(path, size);
    }
    int openOwnFile(const QString& path, const Stamp& made, bool readToo) override
    {
        return refused(path, Use::Write) ? -1 : FileSystem::openOwnFile(path, made, readToo);
    }
    bool createFileIfMissing(const QString& path, Stamp* made) override
    {
        return !refused(path, Use::Write) && FileSystem::createFileIfMissing(path, made);
    }
    bool makeDirectory(const QString& path) override
    {
        return !refused(path, Use::Write) && FileSystem::makeDirectory(path);
    }
    bool removeFile(const QString& path) override { return !refused(path, Use::Write) && FileSystem::removeFile(path); }
    bool removeDirectory(const QString& path) override
    {
        return !refused(path, Use::Write) && FileSystem::removeDirectory(path);
    }
    MoveResult move(const QString& source, const QString& target) override
    {
        return refused(source, Use::Write) || refused(target, Use::Write) ? MoveResult::Failed
                                                                           : FileSystem::move(source, target);
    }
    bool replaceWithOwnFile(const QString& ownFile, const QString& target) override
    {
        return !refused(ownFile, Use::Write) && !refused(target, Use::Write)
               && FileSystem::replaceWithOwnFile(ownFile, target);
    }

protected:
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        const int error = errorFor(QFile::decodeName(path), follow ? Use::Follow : Use::Look);
        return error != 0 ? error : FileSystem::lookAt(path, st, follow);
    }

private:
    enum class Use { Look, Follow, List, ListEnd, Open, Write };
    struct Failure {
        QString path;
        Fault fault;
        int error;
    };
    bool refused(const QString& path, Use use)
    {
        const int error = errorFor(path, use);
        if (error == 0)
            return false;
        errno = error;
        return true;
    }
    int errorFor(const QString& raw, Use use) const
    {
        const QString path = QDir::cleanPath(raw);
        QMutexLocker lock(&mutex);
        for (const Failure& f : faults) {
            const bool at = path == f.path;
            const bool under = path.startsWith(f.path + QLatin1Char('/'));
            bool fails = false;
            switch (f.fault) {
            case Fault::Entry:
                fails = (at || under) && use != Use::ListEnd;
                break;
            case Fault::Enter:
                fails = under || (at && (use == Use::List || use == Use::Write));
                break;
            case Fault::List:
                fails = at && use == Use::List;
                break;
            case Fault::CutShort:
                fails = at && use == Use::ListEnd;
                break;
            case Fault::Target:
                fails = under || (at && use != Use::Look && use != Use::ListEnd);
                break;
            case Fault::Read:
                fails = at && use == Use::Open;
                break;
            }
            if (fails)
                return f.error;
        }
        return 0;
    }

    mutable QMutex mutex;
    QList<Failure> faults;
};

// What the engine cannot look at is left out with all it holds: nothing of
// it is deleted, moved or uploaded on the service while the rest of the
// sync goes on, it is told, and once it can be looked at again everything
// settles with the same ids and no copy, what changed there meanwhile
// carried by the usual rules.
class TestScenarioLooks : public QObject, ScenarioFixture {
    Q_OBJECT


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
