#include "StandInFixture.h"

#include <QtTest>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace localtree;

// The user's hand at the moment the engine makes a placeholder of that
// name: just before its open, or just after it. Runs on the engine's thread.
class PlaceholderMoment : public FileSystem {
public:
    explicit PlaceholderMoment(const QString& name) : name(name) { setInstance(this); }
    ~PlaceholderMoment() override { setInstance(nullptr); }
    PlaceholderMoment(const PlaceholderMoment&) = delete;
    PlaceholderMoment& operator=(const PlaceholderMoment&) = delete;

    bool createFileIfMissing(const QString& path, Stamp* made) override
    {
        const bool here = QFileInfo(path).fileName() == name;
        if (here && before)
            std::exchange(before, nullptr)();
        const bool ok = FileSystem::createFileIfMissing(path, made);
        if (here && after)
            std::exchange(after, nullptr)();
        return ok;
    }
    // The download's own open, after the engine's last look at the file.
    int openOwnFile(const QString& path, const Stamp& made, bool readToo) override
    {
        const bool here = QFileInfo(path).fileName() == name;
        if (here && beforeOpen)
            std::exchange(beforeOpen, nullptr)();
        const int fd = FileSystem::openOwnFile(path, made, readToo);
        if (here && fd >= 0 && afterOpen)
            std::exchange(afterOpen, nullptr)();
        return fd;
    }

    const QString name;
    std::function<void()> before; // each runs once
    std::function<void()> after;
    std::function<void()> beforeOpen;
    std::function<void()> afterOpen; // while the data come
};

// The user's hand between two blocks of a download: right after the
// engine has written a block of the named file (and stamped it, where the
// volume keeps times); after the last block, before the final stamp. Runs
// on the engine's thread.
class BetweenBlocks : public FileSystem {
public:
    BetweenBlocks(const QString& name, bool keepsTimes) : name(name), keepsTimes(keepsTimes) { setInstance(this); }
    ~BetweenBlocks() override { setInstance(nullptr); }
    BetweenBlocks(const BetweenBlocks&) = delete;
    BetweenBlocks& operator=(const BetweenBlocks&) = delete;

    bool setOpenFileModified(int fd, qint64 msecs) override
    {
        const bool stamped = keepsTimes && FileSystem::setOpenFileModified(fd, msecs);
        const QString open = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        struct stat st;
        if (action && QFileInfo(open).fileName() == name && ::fstat(fd, &st) == 0 && st.st_size >= atSize
            && (!handled || st.st_ino == handled)) {
            handled = st.st_ino;
            (everyBlock ? action : std::exchange(action, nullptr))();
        }
        return stamped;
    }

    const QString name;
    const bool keepsTimes;
    std::function<void()> action; // runs once
    qint64 atSize = 0;            // once the file has that much
    bool everyBlock = false;      // or after every block of that same file
    ino_t handled = 0;
};

// The user saves a file while the engine carries it: whatever the moment,
// the save is neither overwritten nor recorded as something it is not.
class TestRacingSaves : public QObject, ScenarioFixture {
    Q_OBJECT

    // A save in place, as an editor that keeps the file writes one: the same
    // size, new bytes, no moment at which the file is empty.
    bool saveInPlace(const QString& rel, const QByteArray& data)
    {
        QFile file(local(rel));
        return file.open(QIODevice::ReadWrite) && file.write(data) == data.size();
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // Another device changed the file; while its new version comes down the
    // user saves the old one. The save stays where it is and goes up, the
    // other device's version is kept beside it.
    void downloadNeverOverwritesSaveMadeDuringIt_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("history replay") << false;
        QTest::newRow("full pass") << true;
    }
    void downloadNeverOverwritesSaveMadeDuringIt()
    {
        QFETCH(bool, full);
        const QByteArray first = content("plan, first version", 200000);
        const QString id = seed("/Docs/plan.txt", first);
        QVERIFY(pass().ok);
        QCOMPARE(get("/Docs/plan.txt"), first);

        const QByteArray theirs = content("plan, the laptop's version", 600000);
        QVERIFY(drive().overwrite(me, id, theirs).ok());
        remember();
        deletedOnPurpose(first); // the user saves over it
        const QByteArray mine = content("plan, my own edit", 300000);
        mustSurvive("/Docs/plan.txt", mine);
        std::atomic<bool> saved{false};
        service->atBodyBytes("GET", 64 * 1024, [&] { saved = put("/Docs/plan.txt", mine); });

        const PassRun run = pass(full);
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(saved);
        QCOMPARE(get("/Docs/plan.txt"), mine);
        const QStringList copies = conflictCopiesIn("/Docs");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(get("/Docs/" + copies.first()), theirs);
        QCOMPARE(namesIn("/Docs").size(), 2); // no temporary file left behind

        checkSettled();
        QCOMPARE(serverContent("/Docs/plan.txt"), mine);
        QCOMPARE(serverContent("/Docs/" + copies.first()), theirs);
        const PassRun again = pass(true);
        QVERIFY2(again.ok && !again.mutating(), qPrintable(describe(again)));
        QCOMPARE(get("/Docs/plan.txt"), mine);
    }

    // The user saves a file under the name of a new server file just as
    // the engine makes its placeholder there, or writes into the fresh
    // placeholder before its download starts. The save is the user's: it
    // survives (the service's file takes the name, the save goes aside and
    // up), and the service's file comes down whole.
    void placeholderNeverOverwritesUsersFile_data()
    {
        QTest::addColumn<bool>("intoPlaceholder");
        QTest::newRow("saved just before the placeholder's open") << false;
        QTest::newRow("written into the fresh placeholder") << true;
    }
    void placeholderNeverOverwritesUsersFile()
    {
        QFETCH(bool, intoPlaceholder);
        const QByteArray theirs = content("notes, the laptop's", 5000);
        const QByteArray other = content("agenda, the laptop's", 2000);
        const QByteArray mine = content("notes, my own", 300);
        seed("/Docs/notes.txt", theirs);
        seed("/Docs/agenda.txt", other);
        remember();
        mustSurvive("/Docs/notes.txt", mine);
        PlaceholderMoment moment(QStringLiteral("notes.txt"));
        std::atomic<bool> saved{false};
        (intoPlaceholder ? moment.after : moment.before) = [&] { saved = put("/Docs/notes.txt", mine); };

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(saved);
        const QStringList copies = conflictCopiesIn("/Docs");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(get("/Docs/notes.txt"), theirs);
        QCOMPARE(get("/Docs/" + copies.first()), mine);
        QCOMPARE(get("/Docs/agenda.txt"), other);

        checkSettled();
        QCOMPARE(serverContent("/Docs/notes.txt"), theirs);
        QCOMPARE(serverContent("/Docs/" + copies.first()), mine);
    }

    // The user writes into the placeholder of a new server file, saves over
    // it by rename, or puts a hard link to a file outside the sync folder at
    // its name, just before the engine's last look at it or just after (or,
    // where the history brings the file and no placeholder is made, saves a
    // file at the name just before the download opens it). The user's bytes
    // stay as they are, aside and up; the outside file is unchanged; the
    // service's file comes down whole under its name.
    void downloadWritesOnlyIntoItsOwnFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("replay");
        for (const char* how : {"write in place", "rename over", "hard link to an outside file"}) {
            QTest::addRow("%s, before the check", how) << QString::fromLatin1(how) << "before the check" << false;
            QTest::addRow("%s, after the check", how) << QString::fromLatin1(how) << "after the check" << false;
        }
        // A write in place into the open file cannot be told from the data;
        // a new file at the name can.
        QTest::newRow("rename over, while the data come") << "rename over" << "after the open" << false;
        QTest::newRow("hard link to an outside file, while the data come")
            << "hard link to an outside file" << "after the open" << false;
        QTest::newRow("history replay, saved at the name before the open") << "rename over" << "after the check" << true;
    }
    void downloadWritesOnlyIntoItsOwnFile()
    {
        QFETCH(QString, how);
        QFETCH(QString, when);
        QFETCH(bool, replay);
        const QByteArray theirs = content("notes, the laptop's", 5000);
        const QByteArray mine = content("notes, my own", 300);
        const QByteArray kept = content("outside the sync folder", 700);
        const QString outside = syncRoot + QStringLiteral(" outside.txt");
        const QString staged = syncRoot + QStringLiteral(" staged.txt"); // the same disk
        const bool linked = how.startsWith(QLatin1String("hard link"));
        const struct timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
        QVERIFY(writeFile(outside, kept));
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(outside).constData(), old, 0), 0);
        if (replay) {
            seed("/Docs/agenda.txt", "makes the folder known");
            QVERIFY(pass().ok);
        }
        if (replay)
            upload("/Docs/notes.txt", theirs);
        else
            seed("/Docs/notes.txt", theirs);
        remember();
        const QByteArray users = linked ? kept : mine;
        if (!linked)
            mustSurvive("/Docs/notes.txt", mine);
        const QString at = local("/Docs/notes.txt");
        const auto act = [&] {
            if (how == QLatin1String("write in place"))
                return saveInPlace("/Docs/notes.txt", mine);
            if (linked) {
                if (::link(QFile::encodeName(outside).constData(), QFile::encodeName(staged).constData()) != 0)
                    return false;
            } else if (!writeFile(staged, mine)) {
                return false;
            }
            return ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(at).constData()) == 0;
        };
        PlaceholderMoment moment(QStringLiteral("notes.txt"));
        std::atomic<bool> done{false};
        (when == QLatin1String("before the check")  ? moment.after
         : when == QLatin1String("after the check") ? moment.beforeOpen
                                                    : moment.afterOpen) = [&] { done = act(); };

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(done);
        QCOMPARE(readFile(outside), kept);
        QCOMPARE(QFileInfo(outside).lastModified().toMSecsSinceEpoch(), 1200000000000LL);
        QCOMPARE(get("/Docs/notes.txt"), theirs);
        const QStringList copies = conflictCopiesIn("/Docs");
        QCOMPARE(copies.size(), 1);
        QCOMPARE(get("/Docs/" + copies.first()), users);

        checkSettled();
        QCOMPARE(readFile(outside), kept);
        QCOMPARE(serverContent("/Docs/notes.txt"), theirs);
        QCOMPARE(serverContent("/Docs/" + copies.first()), users);
    }

    // A link planted under a new server file's name as its placeholder is
    // made: nothing is created or written where it leads, the link is kept
    // aside as an entry in the way, and the service's file comes down whole
    // as a file of its own.
    void placeholderNeverWritesThroughLink_data()
    {
        QTest::addColumn<bool>("targetThere");
        QTest::newRow("link to a missing outside file") << false;
        QTest::newRow("link to an existing outside file") << true;
    }
    void placeholderNeverWritesThroughLink()
    {
        QFETCH(bool, targetThere);
        const QString outside = syncRoot + QStringLiteral(" outside.txt");
        const QByteArray kept = content("outside the sync folder", 700);
        const struct timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
        if (targetThere) {
            QVERIFY(writeFile(outside, kept));
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(outside).constData(), old, 0), 0);
        }
        const QByteArray theirs = content("planted, the laptop's", 4000);
        seed("/planted.txt", theirs);
        remember();
        PlaceholderMoment moment(QStringLiteral("planted.txt"));
        std::atomic<bool> planted{false};
        moment.before = [&] { planted = QFile::link(outside, local("/planted.txt")); };

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(planted);
        const auto outsideAsItWas = [&] {
            const QFileInfo now(outside);
            if (!targetThere)
                return !now.exists() && !now.isSymLink();
            return readFile(outside) == kept && now.lastModified().toMSecsSinceEpoch() == 1200000000000LL;
        };
        QVERIFY2(outsideAsItWas(), "written outside the sync folder");
        QVERIFY(!QFileInfo(local("/planted.txt")).isSymLink());
        QCOMPARE(get("/planted.txt"), theirs);
        // Listed with the system entries: a link leading nowhere is one.
        const QStringList copies = QDir(syncRoot)
                                       .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                       .filter(QStringLiteral("(") + QLatin1String(deviceName) + QLatin1Char('-'));
        QCOMPARE(copies.size(), 1);
        const QString aside = "/" + copies.first();
        QVERIFY(QFileInfo(local(aside)).isSymLink());

        // A link leading nowhere stays out of the sync; one to a file is
        // the user's file link, synced as such links are.
        checkSettled(targetThere ? QStringList() : QStringList{aside});
        QVERIFY2(outsideAsItWas(), "written outside the sync folder");
        QCOMPARE(serverContent("/planted.txt"), theirs);
        QCOMPARE(serverContent(aside), targetThere ? kept : QByteArray("<missing>"));
        for (const TreeEntry& entry : drive().tree(me))
            QVERIFY2(entry.isDir || entry.size > 0, qPrintable("empty on the service: " + entry.path));
    }

    // A download broken off midway is continued from its temporary file,
    // which no pass carries to the service.
    void downloadBesideContinuesItsTemporaryFile()
    {
        const QByteArray first = content("movie, first cut", 200000);
        const QString id = seed("/movie.bin", first);
        QVERIFY(pass().ok);
        const QByteArray second = patternData(900000);
        QVERIFY(drive().overwrite(me, id, second).ok());
        deletedOnPurpose(first);
        remember();
        ServiceFault cut;
        cut.path = "/file/d/*";
        cut.closeAfterBytes = 300000;
        service->addFault(cut);
        QVERIFY(!pass().ok);
        QCOMPARE(get("/movie.bin"), first); // untouched until the whole file is there
        const QStringList hidden = localNames(syncRoot).filter(QStringLiteral(".~"));
        QCOMPARE(hidden.size(), 1);

        const PassRun resumed = pass();
        QVERIFY2(resumed.ok, qPrintable(describe(resumed)));
        QCOMPARE(get("/movie.bin"), second);
        qint64 seek = -1;
        for (const ServiceRequest& r : resumed.requests)
            if (r.endpoint == "download")
                seek = header(r, "X-FILE-SEEK-POS").toLongLong();
        QVERIFY2(seek > 0, "the broken download was not continued");
        QCOMPARE(localNames(syncRoot).filter(QStringLiteral(".~")), QStringList());
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
    }

    // A new file comes down in place, block by block; between two blocks
    // the user writes into it: a line appended, a stretch of the written
    // part overwritten, or, where the volume keeps no times, a line
    // appended (the size alone tells); or, after the last block and before
    // the final stamp, the written part overwritten. The download stops there: nothing of
    // the user's is written over, the file goes aside with the user's bytes
    // and up, the service's file comes down whole under its name, and no
    // row calls the user's bytes the service's. A hand that sets only the
    // file's time (a touch, a backup or an indexing tool) leaves the
    // engine's bytes: the download goes on, nothing goes aside or up, and
    // the file ends with the service's time. A hand that sets it after every
    // block is not proven again and again: past a few times, a moved time
    // counts as a write (the file goes aside, nothing lost).
    void downloadStopsAtUsersWriteBetweenBlocks_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("keepsTimes");
        QTest::addColumn<bool>("continued");
        QTest::addColumn<bool>("last");
        QTest::newRow("a line appended") << "append" << true << false << false;
        QTest::newRow("the written part overwritten") << "overwrite" << true << false << false;
        QTest::newRow("a line appended, a volume without times") << "append" << false << false << false;
        QTest::newRow("continued download, the written part overwritten") << "overwrite" << true << true << false;
        QTest::newRow("after the last block, the written part overwritten") << "overwrite" << true << false << true;
        QTest::newRow("time alone set after the first block") << "time" << true << false << false;
        QTest::newRow("continued download, time alone set") << "time" << true << true << false;
        QTest::newRow("after the last block, time alone set") << "time" << true << false << true;
        QTest::newRow("time alone set after every block") << "time, every block" << true << false << false;
    }
    void downloadStopsAtUsersWriteBetweenBlocks()
    {
        QFETCH(QString, how);
        QFETCH(bool, keepsTimes);
        QFETCH(bool, continued);
        QFETCH(bool, last);
        const QByteArray theirs = patternData(1200 * 1024);
        const QString id = seed("/Docs/movie.bin", theirs);
        seed("/Docs/agenda.txt", "makes the folder known");
        remember();
        if (continued) {
            // Broken off once: the next pass continues the file in place.
            ServiceFault cut;
            cut.path = "/file/d/*" + id + "*";
            cut.closeAfterBytes = 400 * 1024;
            service->addFault(cut);
            QVERIFY(!pass().ok);
            service->clearFaults();
            QVERIFY(QFileInfo(local("/Docs/movie.bin")).size() > 0);
        }
        BetweenBlocks hand(QStringLiteral("movie.bin"), keepsTimes);
        hand.atSize = last ? theirs.size() : 0;
        hand.everyBlock = how == QLatin1String("time, every block");
        QByteArray mine; // the file as the user left it
        hand.action = [&] {
            QFile file(local("/Docs/movie.bin"));
            if (!file.open(QIODevice::ReadWrite))
                return;
            if (how.startsWith(QLatin1String("time"))) {
                file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
                mine = file.readAll();
                return;
            }
            if (how == QLatin1String("append"))
                file.seek(file.size());
            else
                file.seek(1000);
            file.write(QByteArray("a line of the user's\n"));
            file.seek(0);
            mine = file.readAll();
        };

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY2(!mine.isEmpty(), "the user's write never happened");
        QCOMPARE(get("/Docs/movie.bin"), theirs);
        QCOMPARE(rowAt("/Docs/movie.bin").hash, sha1Hex(theirs));
        const QStringList copies = conflictCopiesIn("/Docs");
        if (how == QLatin1String("time")) {
            QCOMPARE(copies, QStringList());
            QCOMPARE(run.calls("upload"), 0);
            QCOMPARE(QFileInfo(local("/Docs/movie.bin")).lastModified().toSecsSinceEpoch(),
                     drive().entry(me, id)->modified.toSecsSinceEpoch());
            checkSettled();
        } else {
            mustSurvive("/Docs/movie.bin", mine);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(get("/Docs/" + copies.first()), mine);
            checkSettled();
            QCOMPARE(serverContent("/Docs/" + copies.first()), mine);
        }
        QCOMPARE(serverContent("/Docs/movie.bin"), theirs);
        const PassRun full = pass(true);
        QVERIFY2(full.ok && !full.mutating(), qPrintable(describe(full)));
        QCOMPARE(get("/Docs/movie.bin"), theirs);
    }

    // While the file goes up the user saves it again, at the same size. The
    // row must not take the save for what the service holds: the save goes
    // up on the next pass and no full pass brings the older copy down.
    void uploadRecordsWhatItSent_data()
    {
        QTest::addColumn<bool>("known");
        QTest::newRow("new file") << false;
        QTest::newRow("known file, replaced") << true;
    }
    void uploadRecordsWhatItSent()
    {
        QFETCH(bool, known);
        const int size = 3 * 1024 * 1024;
        const QByteArray first = pattern(size / 2, 'a');
        const QByteArray sent = pattern(size, 'k');
        const QByteArray mine = pattern(size, 'q');
        if (known) {
            seed("/report.bin", first);
            QVERIFY(pass().ok);
            deletedOnPurpose(first);
        }
        QVERIFY(put("/report.bin", sent));
        remember();
        deletedOnPurpose(sent); // the user saves over it
        mustSurvive("/report.bin", mine);
        std::atomic<bool> saved{false};
        service->atBodyBytes("POST", size / 4, [&] { saved = saveInPlace("/report.bin", mine); });

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QVERIFY(saved);
        QCOMPARE(run.calls("upload"), 1);
        const SyncItem after = rowAt("/report.bin");
        QCOMPARE(after.hash, sha1Hex(drive().content(idAt("/report.bin"))));
        QCOMPARE(after.status, int(StatusUploadPending));

        checkSettled();
        QCOMPARE(serverContent("/report.bin"), mine);
        const PassRun full = pass(true);
        QVERIFY2(full.ok && !full.mutating(), qPrintable(describe(full)));
        QCOMPARE(get("/report.bin"), mine);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRacingSaves)
#include "tst_racingsaves.moc"
