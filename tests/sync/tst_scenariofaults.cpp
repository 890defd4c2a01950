#include "StandInFixture.h"

#include "support/DbInspect.h"
#include "sync/SyncRules.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <cstdio>
#include <functional>
#include <memory>

using namespace localtree;

// A volume that keeps no modification time set on an open file, or one
// that numbers its files afresh at each mount (FAT, exFAT).
class OddVolume : public FileSystem {
public:
    enum Oddity { NoTimesSet, Renumbering };
    explicit OddVolume(Oddity oddity) : oddity(oddity) { setInstance(this); }
    ~OddVolume() override { setInstance(nullptr); }
    OddVolume(const OddVolume&) = delete;
    OddVolume& operator=(const OddVolume&) = delete;

    bool setOpenFileModified(int fd, qint64 msecs) override
    {
        return oddity != NoTimesSet && FileSystem::setOpenFileModified(fd, msecs);
    }
    bool keepsFileIds(const QString& path) override { return oddity != Renumbering && FileSystem::keepsFileIds(path); }

private:
    const Oddity oddity;
};

class TestScenarioFaults;
using Arrange = std::function<void(TestScenarioFaults&)>;
Q_DECLARE_METATYPE(Arrange)

// The service in trouble: quota and limits, transfers broken off, stalled
// or stopped, maintenance, a refused sign-in, an unregistered PC and calls
// that never answer. Afterwards the passes settle and nothing is lost.
class TestScenarioFaults : public QObject, ScenarioFixture {
    Q_OBJECT

    static constexpr int bigSize = 200000;

    QByteArray header(const ServiceRequest& r, const QByteArray& name) const
    {
        for (const auto& h : r.headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }
    bool requestedPath(const QString& part) const
    {
        const QList<ServiceRequest> requests = service->requests();
        return std::any_of(requests.cbegin(), requests.cend(),
                           [&](const ServiceRequest& r) { return r.path.contains(part.toUtf8()); });
    }
    // The next call on the path is never answered; the engine waits only
    // briefly.
    void silence(const QString& path)
    {
        ServiceFault silent;
        silent.path = path;
        silent.status = 200;
        silent.delayMs = -1;
        service->addFault(silent);
        setApiTimeout(1500);
    }
    void setApiTimeout(int ms)
    {
        engine->call([&] { engine->manager->protocol.timeoutMs = ms; });
    }
    // The engine's download temporaries in a local folder.
    QStringList temporariesIn(const QString& rel) const
    {
        QStringList names = QDir(local(rel)).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeIf([](const QString& name) { return !isDownloadTempName(name); });
        return names;
    }
    void raiseLimits()
    {
        drive().setLimits(CloudModel::Limits());
        CloudModel::AccountInfo info = drive().account(me);
        info.quota = qint64(10) << 30;
        drive().setAccount(me, info);
    }
    // A pass whose download of the file stalls half-way, killed once the
    // watched file has data: its row is left "transferring".
    void killMidDownload(const QString& id, int size, const QString& watched, bool full,
                         const QString& folderId = QString())
    {
        ServiceFault held;
        held.path = "/file/d/" + (folderId.isEmpty() ? root() : folderId) + "/" + id + "*";
        held.stallAfterBytes = size / 2;
        service->addFault(held);
        startPass(full);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(watched).size() > 0, OutcomeWaitMs);
        {
            const DbWriteFault killed(1, 1 << 30);
            engine->manager->stop();
            QVERIFY(!finishPass().ok);
            engine.reset();
        }
        service->clearFaults();
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM DISKFILE WHERE FILEID='" + id + "'"), QStringList{"1"});
    }

public:
    // Rows of the quota table reach these.
    void quotaLeft(qint64 bytes)
    {
        CloudModel::AccountInfo info = drive().account(me);
        info.quota = drive().usedBytes(me) + bytes;
        drive().setAccount(me, info);
    }
    void limits(qint64 maxFileSize, int maxChildren)
    {
        CloudModel::Limits rules;
        if (maxFileSize)
            rules.maxFileSize = maxFileSize;
        rules.maxChildren = maxChildren;
        drive().setLimits(rules);
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    // The service refuses for its quota or limits; once they are
    // raised, what waited goes up.
    void quotaAndLimits_data()
    {
        QTest::addColumn<Arrange>("arrange");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("path"); // on both sides in the end
        QTest::newRow("quota, new file") << Arrange([](TestScenarioFaults& t) {
            t.quotaLeft(100);
            t.put("/big.bin", patternData(5000));
        }) << int(ResultQuotaExceeded) << "/big.bin";
        QTest::newRow("quota, copy made here") << Arrange([](TestScenarioFaults& t) {
            t.quotaLeft(100);
            t.copyLocal("/Src/source.bin", "/copy.bin");
        }) << int(ResultQuotaExceeded) << "/copy.bin";
        QTest::newRow("file size limit") << Arrange([](TestScenarioFaults& t) {
            t.limits(1000, 0);
            t.put("/huge.bin", patternData(3000));
        }) << int(ResultLimitExceeded) << "/huge.bin";
        QTest::newRow("folder limit, move made here") << Arrange([](TestScenarioFaults& t) {
            t.limits(0, 2);
            t.moveLocal("/m.txt", "/Full/m.txt");
        }) << int(ResultLimitExceeded) << "/Full/m.txt";
    }
    void quotaAndLimits()
    {
        QFETCH(Arrange, arrange);
        QFETCH(int, code);
        QFETCH(QString, path);
        seed("/Src/source.bin", patternData(4000));
        seed("/Full/x1.txt", "first of two");
        seed("/Full/x2.txt", "second of two");
        seed("/m.txt", "to be moved");
        QVERIFY2(pass().ok, "first pass");
        arrange(*this);
        remember();

        const PassRun refused = pass();
        QVERIFY(!refused.ok);
        QCOMPARE(refused.code(), code);
        QVERIFY(exists(path));

        raiseLimits();
        checkSettled();
        QCOMPARE(serverContent(path), get(path));
    }

    // A download broken off, stalled, stopped or answered with a wrong
    // hash leaves no wrong content behind, and a later pass completes it;
    // a part downloaded before the service's revision changed is not
    // continued.
    void interruptedDownload_data()
    {
        QTest::addColumn<QString>("how");
        for (const char* how : {"cut", "stall, then stop", "stop while waiting", "wrong ETAG", "revision changed"})
            QTest::newRow(how) << QString::fromLatin1(how);
    }
    void interruptedDownload()
    {
        QFETCH(QString, how);
        const QByteArray movie = patternData(bigSize);
        const QString id = seed("/movie.bin", movie);
        seed("/small.txt", "comes down as well");
        remember();
        ServiceFault fault;
        fault.path = "/file/d/" + root() + "/" + id + "*";
        if (how == "cut" || how == "revision changed")
            fault.closeAfterBytes = 60000;
        else if (how == "stall, then stop")
            fault.stallAfterBytes = 60000;
        else if (how == "stop while waiting")
            fault.delayMs = 30000;
        else
            fault.headers = {{"ETAG", QByteArray(40, 'e')}};
        service->addFault(fault);

        if (how.contains("stop")) {
            // Stopped only once the service holds the request (and, for the
            // stall, data arrived), so the scripted fault has struck.
            startPass();
            QTRY_VERIFY_WITH_TIMEOUT(requestedPath(id), OutcomeWaitMs);
            if (how.contains("stall"))
                QTRY_VERIFY_WITH_TIMEOUT(!controller->progress().filter(QRegularExpression("^0\\|.*movie")).isEmpty(),
                                         OutcomeWaitMs);
            engine->manager->stop();
            const PassRun stopped = finishPass();
            QVERIFY(!stopped.ok);
            QVERIFY(startEngine()); // a stopped engine stays stopped
        } else {
            const PassRun broken = pass();
            QVERIFY(!broken.ok);
            QVERIFY(broken.code() != 0);
        }
        if (how != "wrong ETAG") // then every byte came, only its check failed
            QVERIFY(get("/movie.bin") != movie);
        QByteArray expected = movie;
        if (how == "revision changed") {
            expected = patternData(bigSize / 2) + "a second revision";
            QVERIFY(drive().overwrite(me, id, expected).ok());
            deletedOnPurpose(movie);
        }

        QList<PassRun> runs = runUntilQuiet();
        QCOMPARE(get("/movie.bin"), expected);
        QCOMPARE(get("/small.txt"), QByteArray("comes down as well"));
        if (how == "cut") {
            qint64 seek = -1;
            for (const PassRun& run : runs)
                for (const ServiceRequest& r : run.requests)
                    if (r.endpoint == "download" && r.path.contains(id.toUtf8()))
                        seek = header(r, "X-FILE-SEEK-POS").toLongLong();
            QVERIFY2(seek > 0, "the broken download was not continued");
        }
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
    }

    // A service that sends one transfer answer twice, the second held back
    // until the next request on the kept connection (as Nagle's algorithm
    // holds a small write): that request, for another file of the same name
    // and size, meets an answer meant for the first. No file takes the
    // other's content, here or on the service, and the passes settle with
    // each file's own.
    void strayAnswer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("download") << false;
        QTest::newRow("upload") << true;
    }
    void strayAnswer()
    {
        QFETCH(bool, upload);
        const QByteArray alpha = "alpha content";
        const QByteArray bravo = "bravo content";
        if (upload) {
            folderAt("/a");
            folderAt("/b");
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(put("/a/notes.txt", alpha));
            QVERIFY(put("/b/notes.txt", bravo));
        } else {
            seed("/a/notes.txt", alpha);
            seed("/b/notes.txt", bravo);
        }
        remember();
        ServiceFault fault;
        fault.path = upload ? "/file/u/" : "/file/d/*";
        fault.strayAnswer = true;
        service->addFault(fault);

        const PassRun met = pass();
        service->clearFaults();
        QVERIFY2(!met.ok, "the request that met the stray answer failed");
        const auto ownOrNone = [](const QByteArray& content, const QByteArray& own) {
            return content.isEmpty() || content == "<missing>" || content == own;
        };
        QVERIFY(ownOrNone(get("/a/notes.txt"), alpha));
        QVERIFY(ownOrNone(get("/b/notes.txt"), bravo));
        QVERIFY(ownOrNone(serverContent("/a/notes.txt"), alpha));
        QVERIFY(ownOrNone(serverContent("/b/notes.txt"), bravo));

        runUntilQuiet();
        QCOMPARE(get("/a/notes.txt"), alpha);
        QCOMPARE(get("/b/notes.txt"), bravo);
        QCOMPARE(serverContent("/a/notes.txt"), alpha);
        QCOMPARE(serverContent("/b/notes.txt"), bravo);
        QCOMPARE(conflictCopiesIn("/a"), QStringList());
        QCOMPARE(conflictCopiesIn("/b"), QStringList());
        checkSettled();
    }

    // Another device changes the file the moment the service stored our
    // upload, before anything more of ours reaches it: the answer is still
    // ours, whatever the file is now. The passes settle with one file and no
    // copy, the other device's edit or rename kept.
    void otherDeviceRightAfterUpload_data()
    {
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("rename");
        QTest::newRow("known file edited there") << true << false;
        QTest::newRow("new file renamed there") << false << true;
        QTest::newRow("new file edited there") << false << false;
    }
    void otherDeviceRightAfterUpload()
    {
        QFETCH(bool, known);
        QFETCH(bool, rename);
        const QByteArray before = content("before", 3000);
        const QByteArray mine = content("mine", 4000);
        const QByteArray theirs = content("theirs", 5000);
        if (known) {
            seed("/doc.txt", before);
            deletedOnPurpose(before);
        }
        QVERIFY2(pass().ok, "first pass");
        // Something comes down first: the upload goes out on a kept
        // connection.
        upload("/incoming.txt", content("incoming", 2000));
        QVERIFY(put("/doc.txt", mine));
        remember();
        if (!rename)
            deletedOnPurpose(mine); // the other device's edit replaces it
        std::atomic<bool> acted{false};
        service->afterUpload(QStringLiteral("doc.txt"), [&] {
            const QString id = idAt("/doc.txt");
            acted = rename ? drive().rename(me, id, QStringLiteral("renamed.txt")).ok()
                           : drive().overwrite(me, id, theirs).ok();
            service->announceHistory();
        });

        const PassRun run = pass();
        QVERIFY(acted);
        QCOMPARE(run.calls("upload"), 1);
        if (!run.ok) {
            // The pass's replay of its own changes meets the rename: it asks
            // for the full pass the scheduler then runs, never a copy.
            QVERIFY2(rename && run.code() == ResultHistoryError, qPrintable(describe(run)));
            const PassRun full = pass(true);
            QVERIFY2(full.ok, qPrintable(describe(full)));
        }
        checkSettled();
        const QStringList names =
            rename ? QStringList{"incoming.txt", "renamed.txt"} : QStringList{"doc.txt", "incoming.txt"};
        QCOMPARE(namesIn("/"), names);
        QCOMPARE(get(rename ? "/renamed.txt" : "/doc.txt"), rename ? mine : theirs);
        QCOMPARE(drive().tree(me).size(), qsizetype(2));
        QCOMPARE(conflictCopiesIn("/"), QStringList());
    }

    // An upload broken off or stopped goes up once later, never twice.
    void interruptedUpload_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cut") << "cut";
        QTest::newRow("stopped while the service answers") << "stop";
        QTest::newRow("refused as busy") << "busy";
    }
    void interruptedUpload()
    {
        QFETCH(QString, how);
        QVERIFY2(pass().ok, "first pass");
        const QByteArray data = patternData(bigSize);
        QVERIFY(put("/upload.bin", data));
        remember();
        ServiceFault fault;
        fault.path = "/file/u/";
        if (how == "cut") {
            fault.closeBeforeHeaders = true;
            fault.times = 2; // the network stack sends it once more by itself
        }
        else if (how == "stop")
            fault.delayMs = 30000;
        else
            fault.xCode = 503;
        service->addFault(fault);

        if (how == "stop") {
            startPass();
            QTRY_VERIFY_WITH_TIMEOUT(callsTo("upload") >= 1, OutcomeWaitMs);
            engine->manager->stop();
            const PassRun stopped = finishPass();
            QVERIFY(!stopped.ok);
            QVERIFY(startEngine());
        } else {
            const PassRun broken = pass();
            QVERIFY(!broken.ok);
            QVERIFY(broken.code() != 0);
        }
        QCOMPARE(get("/upload.bin"), data);

        checkSettled();
        QCOMPARE(serverContent("/upload.bin"), data);
        QCOMPARE(drive().children(me, root()).size(), 1);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
    }

    // The service stores an edit's upload and closes the connection
    // without answering. The row stays pending with the hash it had; the
    // next pass (full in the same run, a history replay after a new
    // start) finds the file holding what the service holds: synced as it
    // is, no copy, no transfer.
    void uploadStoredUnanswered_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("same run") << false;
        QTest::newRow("after a new start") << true;
    }
    void uploadStoredUnanswered()
    {
        QFETCH(bool, restart);
        const QByteArray original = patternData(5000);
        seed("/report.txt", original);
        QVERIFY2(pass().ok, "first pass");
        const QByteArray edit = original + "an edit that the service keeps";
        QVERIFY(put("/report.txt", edit));
        remember();
        deletedOnPurpose(original);
        ServiceFault fault;
        fault.path = "/file/u/";
        fault.applied = true;
        fault.closeBeforeHeaders = true;
        fault.times = 2; // the network stack sends it once more by itself
        service->addFault(fault);

        const PassRun broken = pass();
        service->clearFaults();
        QVERIFY(!broken.ok);
        QCOMPARE(serverContent("/report.txt"), edit);
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM DISKFILE WHERE FULLPATH='/report.txt'"), QStringList{"4"});

        if (restart)
            QVERIFY(startEngine());
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QCOMPARE(next.fullPass(), !restart);
        QCOMPARE(next.calls("upload"), 0);
        QCOMPARE(next.calls("download"), 0);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
        QCOMPARE(drive().children(me, root()).size(), 1);
        QCOMPARE(serverContent("/report.txt"), edit);
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM DISKFILE WHERE FULLPATH='/report.txt'"), QStringList{"0"});
    }

    // An edit's upload cut off by the end of the program: from the moment
    // the service holds the request no write reaches the database, as when
    // the program is killed, and the service stores nothing. The user then
    // edits the file again, or empties it (no download's leftover: the
    // upload's record says whose it is). The row says "transferring" over
    // the revision the service still holds, so the edit goes up once;
    // nothing is set aside and nothing comes down.
    void killedUploadThenEdit_data()
    {
        QTest::addColumn<QByteArray>("edit");
        QTest::newRow("edited again") << QByteArray("a second edit, made while the program was down");
        QTest::newRow("emptied") << QByteArray();
    }
    void killedUploadThenEdit()
    {
        QFETCH(QByteArray, edit);
        const QByteArray original = patternData(5000);
        seed("/report.txt", original);
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/report.txt", original + "a first edit"));
        ServiceFault held;
        held.path = "/file/u/";
        held.xCode = 503;
        held.delayMs = 30000;
        service->addFault(held);

        startPass();
        QTRY_VERIFY_WITH_TIMEOUT(callsTo("upload") >= 1, OutcomeWaitMs);
        {
            const DbWriteFault killed(1, 1 << 30);
            engine->manager->stop();
            QVERIFY(!finishPass().ok);
            engine.reset();
        }
        service->clearFaults();
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM DISKFILE WHERE FULLPATH='/report.txt'"), QStringList{"1"});
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM DISKUSER"), QStringList{"S"});
        QCOMPARE(serverContent("/report.txt"), original);

        if (!edit.isEmpty())
            edit.prepend(original);
        QVERIFY(put("/report.txt", edit));
        remember();
        deletedOnPurpose(original);
        QVERIFY(startEngine());
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QCOMPARE(next.calls("upload"), 1);
        QCOMPARE(next.calls("download"), 0);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
        QCOMPARE(drive().children(me, root()).size(), 1);
        QCOMPARE(serverContent("/report.txt"), edit);
    }

    // A download cut off by the end of the program: its row says
    // "transferring" with the service's revision and hash over part of the
    // file, the last block stamped, or not (a kill between a block's write
    // and its stamp, or a volume that takes no times), with a line the user
    // added before the next start, or with a file of the user's renamed
    // over it bearing the very time the engine stamps. The engine's own
    // part is continued or replaced, never set aside, never sent up; what
    // the user wrote survives in a copy; the service's file comes down
    // whole. So too when another device saves a newer version meanwhile
    // (larger or smaller than the part), when the volume comes back under
    // another device number or numbers its files afresh, and when the kill
    // came before the first write and left an empty file with no record.
    void killedDownloadNeverGoesUp_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("there"); // what the service holds at the next start
        // The route the kill came on; "replayed": the pass that left the row
        // ended (its last row write failed), so the next start replays the
        // history instead of comparing every folder.
        const char* routes[] = {"history, a new file", "deleted here, changed there", "full pass, a new file",
                                "history, a new file, replayed"};
        for (const char* route : routes) {
            for (const char* after :
                 {"stamped", "unstamped", "no times on the volume", "a line added", "renamed over at its time",
                  "stamped, recorded on another device", "stamped, renumbered by its volume"})
                QTest::addRow("%s, %s", route, after)
                    << QString::fromLatin1(route) << QString::fromLatin1(after) << QString("the same");
            for (const char* after : {"a line added", "a block overwritten", "truncated and written"})
                QTest::addRow("%s, %s, newer there", route, after)
                    << QString::fromLatin1(route) << QString::fromLatin1(after) << QString("newer");
            QTest::addRow("%s, stamped, smaller newer there", route)
                << QString::fromLatin1(route) << QString("stamped") << QString("smaller");
        }
        // The full pass's placeholder row already says the empty file is
        // nothing of anyone's.
        for (const char* route : {routes[0], routes[1], routes[3]})
            QTest::addRow("%s, emptied before its first write", route)
                << QString::fromLatin1(route) << QString("empty, no record") << QString("the same");
    }
    void killedDownloadNeverGoesUp()
    {
        QFETCH(QString, route);
        QFETCH(QString, after);
        QFETCH(QString, there);
        const int size = 3 * 1024 * 1024;
        const QByteArray movie = patternData(size);
        // A volume that keeps no times the engine sets, from the first
        // block on.
        std::unique_ptr<OddVolume> oddVolume;
        if (after == "no times on the volume")
            oddVolume = std::make_unique<OddVolume>(OddVolume::NoTimesSet);
        QString id;
        if (route.startsWith("deleted here")) {
            const QByteArray first = content("the first version", 7000);
            id = seed("/movie.bin", first);
            seed("/notes.txt", "keeps the folder from looking emptied");
            QVERIFY2(pass().ok, "first pass");
            QVERIFY(removeLocal("/movie.bin"));
            QVERIFY(drive().overwrite(me, id, movie).ok());
            deletedOnPurpose(first);
        } else {
            QVERIFY2(pass().ok, "first pass");
            id = upload("/movie.bin", movie);
        }
        remember();
        killMidDownload(id, size, local("/movie.bin"), route.startsWith("full pass"));
        if (QTest::currentTestFailed())
            return;
        const bool replayed = route.endsWith("replayed");
        if (replayed)
            QVERIFY(sqlExec(dbFile, "UPDATE DISKUSER SET STATUS='F'"));
        const QByteArray partial = get("/movie.bin");
        QVERIFY(partial.size() > 0 && partial.size() < size);
        const QString record = "SELECT DEVICE FROM DOWNLOADMADE WHERE FILEID='" + id + "'";
        QCOMPARE(sqlRows(dbFile, record).size(), 1);
        QByteArray users;
        if (after == "unstamped") {
            QFile file(local("/movie.bin"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                     QFileDevice::FileModificationTime));
        } else if (after == "a line added" || after == "truncated and written") {
            users = after == "a line added" ? partial + "a line the user added\n"
                                            : content("the user's own text, written over the part", 20000);
            QVERIFY(put("/movie.bin", users));
        } else if (after == "a block overwritten") {
            // In place, inside a block the engine wrote.
            const QByteArray block(4096, 'U');
            users = QByteArray(partial).replace(partial.size() / 2, block.size(), block);
            QFile file(local("/movie.bin"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(partial.size() / 2));
            QCOMPARE(file.write(block), qint64(block.size()));
        } else if (after == "renamed over at its time") {
            const QDateTime stamp = QFileInfo(local("/movie.bin")).lastModified();
            users = content("a save of the user's, renamed into place", 9000);
            const QString saved = syncRoot + ".save";
            QVERIFY(writeFile(saved, users));
            QFile file(saved);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
            file.close();
            QVERIFY(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(local("/movie.bin")).constData())
                    == 0);
        } else if (after == "stamped, recorded on another device") {
            QVERIFY(sqlExec(dbFile, "UPDATE DOWNLOADMADE SET DEVICE=DEVICE+1 WHERE FILEID='" + id + "'"));
        } else if (after == "stamped, renumbered by its volume") {
            QVERIFY(sqlExec(dbFile, "UPDATE DOWNLOADMADE SET INODE=INODE+1 WHERE FILEID='" + id + "'"));
            oddVolume = std::make_unique<OddVolume>(OddVolume::Renumbering);
        } else if (after == "empty, no record") {
            // As a download of one block leaves it, killed before its write.
            QFile file(local("/movie.bin"));
            QVERIFY(file.resize(0));
            QVERIFY(sqlExec(dbFile, "DELETE FROM DOWNLOADMADE WHERE FILEID='" + id + "'"));
        }
        if (!users.isEmpty())
            mustSurvive("/movie.bin", users);
        QByteArray wanted = movie;
        if (there != "the same") {
            wanted = there == "newer" ? content("another device's newer version", size + 5000)
                                      : content("another device's smaller version", partial.size() / 2);
            QVERIFY(drive().overwrite(me, id, wanted).ok());
            deletedOnPurpose(movie);
        }

        QVERIFY(startEngine());
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QCOMPARE(next.fullPass(), !replayed);
        checkSettled();
        QCOMPARE(serverContent("/movie.bin"), wanted);
        QCOMPARE(get("/movie.bin"), wanted);
        const QStringList copies = conflictCopiesIn("/");
        if (users.isEmpty()) {
            QCOMPARE(copies, QStringList());
            QCOMPARE(next.calls("upload"), 0);
            QCOMPARE(drive().children(me, root()).size(), route.startsWith("deleted here") ? 2 : 1);
        } else {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(get("/" + copies.first()), users);
        }
        QCOMPARE(temporariesIn("/"), QStringList());
    }

    // A record an unanswered upload left, then another device's version
    // comes down: the record goes before any byte, even when reading it
    // fails (a failed read is no proof that there is none).
    void downloadDropsAnUploadRecordItCannotRead()
    {
        const QString id = seed("/a.txt", content("this PC's version", 5000));
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(LocalDatabase::instance()->setUploadSent(diskId(), id, QString(40, '0'), fileRow(id).revision));
        const QByteArray newer = content("another device's version", 6000);
        QVERIFY(drive().overwrite(me, id, newer).ok());
        LocalDatabase::setFailHook([](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.startsWith("SELECT HASHADDR, REVISIONID FROM UPLOADSENT");
        });
        const PassRun run = pass(true);
        LocalDatabase::setFailHook({});
        QVERIFY2(run.ok, qPrintable(describe(run)));
        QCOMPARE(get("/a.txt"), newer);
        QString hash;
        QString revision;
        QVERIFY(!LocalDatabase::instance()->getUploadSent(diskId(), id, hash, revision));
    }

    // A kill while a new version of a synced file comes down beside it,
    // the new size other than the old: the file is still the version the
    // row names and is replaced, never set aside and sent up as a copy.
    void killedReplacingDownload_data()
    {
        QTest::addColumn<bool>("full");
        QTest::newRow("history replay") << false;
        QTest::newRow("full pass") << true;
    }
    void killedReplacingDownload()
    {
        QFETCH(bool, full);
        const QByteArray old = content("the version this PC has", 300000);
        const QString id = seed("/movie.bin", old);
        QVERIFY2(pass().ok, "first pass");
        const int size = 3 * 1024 * 1024;
        const QByteArray movie = patternData(size);
        QVERIFY(drive().overwrite(me, id, movie).ok());
        deletedOnPurpose(old);
        remember();
        killMidDownload(id, size, local("/" + downloadTempName(id)), full);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(get("/movie.bin"), old);

        QVERIFY(startEngine());
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QCOMPARE(next.calls("upload"), 0);
        QCOMPARE(conflictCopiesIn("/"), QStringList());
        checkSettled();
        QCOMPARE(get("/movie.bin"), movie);
        QCOMPARE(serverContent("/movie.bin"), movie);
        QCOMPARE(drive().children(me, root()).size(), 1);
        QCOMPARE(temporariesIn("/"), QStringList());
    }

    // A kill while a newer version, 4 KiB longer, comes down beside a synced
    // file; then, while the program is down, another device moves or renames
    // the file, or the user renames its folder here. No temporary stays
    // behind, wherever the row went. A move made elsewhere is carried, also
    // when a pass had moved the file before it ended: the file moves with
    // its row and the newer version comes down over it there, the old
    // version never going up again, nor set aside.
    void killedReplacingDownloadThenMoved_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("now"); // the file's path afterwards, when moved elsewhere
        // Moved to the top, it is met before its old folder is walked.
        QTest::newRow("moved there") << "moved there" << "/movie.bin";
        QTest::newRow("renamed there") << "renamed there" << "/Docs/film.bin";
        // As a pass leaves it that ends between the file's move and its row's.
        QTest::newRow("moved there, then here before its row") << "moved here too" << "/movie.bin";
        QTest::newRow("its folder renamed here") << "folder renamed here" << QString();
    }
    void killedReplacingDownloadThenMoved()
    {
        QFETCH(QString, how);
        QFETCH(QString, now);
        const int size = 3 * 1024 * 1024;
        const QByteArray old = patternData(size);
        const QString id = seed("/Docs/movie.bin", old);
        seed("/Docs/notes.txt", "keeps the folder from looking emptied");
        QVERIFY2(pass().ok, "first pass");
        const QByteArray movie = content("another device's newer version", size + 4096);
        QVERIFY(drive().overwrite(me, id, movie).ok());
        deletedOnPurpose(old);
        remember();
        killMidDownload(id, movie.size(), local("/Docs/" + downloadTempName(id)), true, idAt("/Docs"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(get("/Docs/movie.bin"), old);
        if (how.startsWith("moved"))
            QVERIFY(drive().move(me, id, root()).ok());
        if (how == "moved here too")
            QVERIFY(moveLocal("/Docs/movie.bin", "/movie.bin"));
        else if (how == "renamed there")
            QVERIFY(drive().rename(me, id, "film.bin").ok());
        else if (how == "folder renamed here")
            QVERIFY(moveLocal("/Docs", "/Papers"));

        QVERIFY(startEngine());
        const PassRun next = pass();
        QVERIFY2(next.ok, qPrintable(describe(next)));
        checkSettled();
        for (const char* folder : {"/", "/Docs", "/Papers"}) {
            QCOMPARE(temporariesIn(folder), QStringList());
            QCOMPARE(conflictCopiesIn(folder), QStringList());
        }
        if (now.isEmpty())
            return;
        QCOMPARE(next.calls("upload"), 0);
        QCOMPARE(get(now), movie);
        QCOMPARE(serverContent(now), movie);
        QStringList files;
        for (const TreeEntry& entry : drive().tree(me))
            if (!entry.isDir)
                files << entry.path;
        QStringList expected{now, "/Docs/notes.txt"};
        files.sort();
        expected.sort();
        QCOMPARE(files, expected);
    }

    // Two downloads written in place, cut off by the end of the program:
    // each file half there, stamped, its row "transferring" with the
    // download's record. Another device then moves each into the other's
    // folder, so that the full pass meets one of them after its old folder
    // whatever its order, also when a pass had moved that one here before
    // it ended. Each moves with its row and is completed there; no half
    // file is set aside or sent up.
    void killedDownloadsMovedAcross_data()
    {
        QTest::addColumn<bool>("movedHere");
        QTest::newRow("moved there") << false;
        QTest::newRow("moved there, and here before its row") << true;
    }
    void killedDownloadsMovedAcross()
    {
        QFETCH(bool, movedHere);
        const int size = 3 * 1024 * 1024;
        const QByteArray a = patternData(size);
        const QByteArray b = content("the other file", size + 1000);
        const QString aId = seed("/A/a.bin", a);
        const QString bId = seed("/B/b.bin", b);
        QVERIFY2(pass().ok, "first pass");
        remember();
        for (const QString& path : {QStringLiteral("/A/a.bin"), QStringLiteral("/B/b.bin")}) {
            const SyncItem row = rowAt(path);
            QFile file(local(path));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(file.size() / 2));
            QVERIFY(file.setFileTime(row.modified, QFileDevice::FileModificationTime));
            FileSystem::Identity made;
            QVERIFY(FileSystem::instance()->identity(local(path), &made));
            QVERIFY(LocalDatabase::instance()->setDownloadMade(diskId(), row.id, made.device, made.inode));
            QVERIFY(sqlExec(dbFile, "UPDATE DISKFILE SET STATUS=1 WHERE FILEID='" + row.id + "'"));
        }
        QVERIFY(drive().move(me, aId, idAt("/B")).ok());
        QVERIFY(drive().move(me, bId, idAt("/A")).ok());
        if (movedHere) {
            // Its old folder's visit marked its row, then the file moved.
            QVERIFY(sqlExec(dbFile, "UPDATE DISKFILE SET STATUS=3 WHERE FILEID='" + aId + "'"));
            QVERIFY(moveLocal("/A/a.bin", "/B/a.bin"));
        }

        // The pass a kill leaves asks for a full pass.
        QVERIFY(startEngine());
        const PassRun next = pass(true);
        QVERIFY2(next.ok, qPrintable(describe(next)));
        QCOMPARE(next.calls("upload"), 0);
        checkSettled();
        QCOMPARE(namesIn("/A"), QStringList{"b.bin"});
        QCOMPARE(namesIn("/B"), QStringList{"a.bin"});
        QCOMPARE(get("/A/b.bin"), b);
        QCOMPARE(get("/B/a.bin"), a);
    }

    // A replacing download killed just before its swap: the new version
    // whole beside the file, the row still "transferring". Then, while the
    // program is down, the row's state ends another way: the user saves the
    // old version, deletes the file, or another device deletes it. The
    // temporary goes with that state; nothing else is lost.
    void temporaryGoesWithItsRow_data()
    {
        QTest::addColumn<QString>("then");
        for (const char* then : {"the old version saved here", "the file deleted here", "the file deleted there"})
            QTest::newRow(then) << QString::fromLatin1(then);
    }
    void temporaryGoesWithItsRow()
    {
        QFETCH(QString, then);
        const QByteArray old = content("the version this PC has", 300000);
        const QString id = seed("/movie.bin", old);
        seed("/notes.txt", "keeps the folder from looking emptied");
        QVERIFY2(pass().ok, "first pass");
        const int size = 3 * 1024 * 1024;
        const QByteArray movie = patternData(size);
        QVERIFY(drive().overwrite(me, id, movie).ok());
        deletedOnPurpose(old);
        const QString temp = local("/" + downloadTempName(id));
        killMidDownload(id, size, temp, false);
        if (QTest::currentTestFailed())
            return;
        // As the transfer would have left it a moment later.
        const QDateTime stamp = QFileInfo(temp).lastModified();
        QVERIFY(writeFile(temp, movie));
        {
            QFile whole(temp);
            QVERIFY(whole.open(QIODevice::ReadWrite));
            QVERIFY(whole.setFileTime(stamp, QFileDevice::FileModificationTime));
        }
        QByteArray saved;
        if (then == "the old version saved here") {
            saved = old + "an edit made while the program was down";
            QVERIFY(put("/movie.bin", saved));
        } else if (then == "the file deleted here") {
            QVERIFY(removeLocal("/movie.bin"));
        } else {
            QVERIFY(drive().remove(me, id).ok());
            deletedOnPurpose(movie);
        }
        remember();

        QVERIFY(startEngine());
        checkSettled();
        QCOMPARE(temporariesIn("/"), QStringList());
        if (then == "the file deleted there") {
            QVERIFY(!exists("/movie.bin"));
            QCOMPARE(idAt("/movie.bin"), QString());
        } else {
            QCOMPARE(get("/movie.bin"), movie);
            QCOMPARE(serverContent("/movie.bin"), movie);
        }
        const QStringList copies = conflictCopiesIn("/");
        QCOMPARE(copies.size(), saved.isEmpty() ? 0 : 1);
        if (!saved.isEmpty())
            QCOMPARE(get("/" + copies.first()), saved);
    }

    // Maintenance met in the middle of the server pass ends the pass
    // and says when the service is back; the next pass finishes.
    void maintenanceMidPass()
    {
        seed("/A/a.txt", "a");
        const QString b = folderAt("/B");
        seed("/B/b.txt", "b, behind the maintenance");
        seed("/C/c.txt", "c");
        remember();
        ServiceFault down;
        down.path = "/disk/api/0/metadata/" + b + "*";
        down.maintenance = true;
        service->addFault(down);
        QVERIFY(startEngine());
        QSignalSpy unavailable(engine->manager, &SyncManager::serviceUnavailable);

        const PassRun interrupted = pass();
        QVERIFY(!interrupted.ok);
        QVERIFY(interrupted.code() != 0);
        QCOMPARE(unavailable.count(), 1);
        QVERIFY(unavailable.first().at(0).toDateTime().isValid());
        QVERIFY(!exists("/B/b.txt"));
        QVERIFY(!interrupted.mutating());

        checkSettled();
        QCOMPARE(get("/B/b.txt"), QByteArray("b, behind the maintenance"));
    }

    // The history answers that the sign-in is no longer valid: the pass
    // ends with that code having touched nothing; after a new sign-in and
    // start the change comes down.
    void unauthorizedHistory()
    {
        seed("/before.txt", "synced before");
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/local.txt", "waiting to go up"));
        upload("/remote.txt", "waiting to come down");
        remember();
        service->refuseSessions(me, 401);

        const PassRun refused = pass();
        QVERIFY(!refused.ok);
        QCOMPARE(refused.code(), int(ResultUnauthorized));
        QVERIFY(!refused.mutating());
        QVERIFY(!exists("/remote.txt"));

        QVERIFY(signIn());
        QVERIFY(startEngine());
        checkSettled();
        QCOMPARE(get("/remote.txt"), QByteArray("waiting to come down"));
        QCOMPARE(serverContent("/local.txt"), QByteArray("waiting to go up"));
    }

    // This PC was unregistered elsewhere: the engine refuses to start
    // and touches nothing; registered again, it carries on.
    void unregisteredDevice()
    {
        seed("/before.txt", "synced before");
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(put("/local.txt", "written meanwhile"));
        QVERIFY(removeLocal("/before.txt"));
        remember();
        CloudModel::Device device = *drive().device(me, deviceId);
        device.status = "N";
        QVERIFY(drive().updateDevice(me, device));

        service->clearRequests();
        QVERIFY(!startEngine());
        QCOMPARE(engine->manager->result.code, int(ResultDeviceUnregistered));
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(serverContent("/before.txt"), QByteArray("synced before"));
        QCOMPARE(get("/local.txt"), QByteArray("written meanwhile"));

        device.status = "Y";
        QVERIFY(drive().updateDevice(me, device));
        QVERIFY(startEngine());
        deletedOnPurpose("synced before");
        checkSettled();
        QCOMPARE(idAt("/before.txt"), QString());
    }

    // A deletion whose answer never comes, after a call of the same
    // folder visit was answered 404, is not taken as a file already gone:
    // the row stays and a later pass deletes the file for real.
    void timeoutAfter404()
    {
        const QString doomed = seed("/doomed.txt", "to be deleted here");
        seed("/keep.txt", "stays");
        QVERIFY2(pass().ok, "first pass");
        QVERIFY(removeLocal("/doomed.txt"));
        QVERIFY(put("/fresh.txt", "new here"));
        remember();
        deletedOnPurpose("to be deleted here");
        ServiceFault notFound;
        notFound.path = "/disk/api/0/noti/call";
        notFound.status = 404;
        service->addFault(notFound);
        silence("/disk/api/0/fileops/delete");

        const PassRun timedOut = pass();
        QVERIFY(!timedOut.ok);
        QVERIFY(timedOut.code() != 0);
        QCOMPARE(timedOut.calls("noti/call"), 1);
        QCOMPARE(timedOut.calls("fileops/delete"), 1);
        QStringList order;
        for (const ServiceRequest& r : timedOut.requests)
            order << r.endpoint;
        QVERIFY2(order.indexOf("noti/call") < order.indexOf("fileops/delete"), qPrintable(order.join(", ")));
        QVERIFY(liveOnServer(doomed));
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE FILEID='" + doomed + "'"), QStringList{"1"});

        setApiTimeout(30000);
        checkSettled();
        QVERIFY(!liveOnServer(doomed));
        QVERIFY(!exists("/doomed.txt"));
        QCOMPARE(serverContent("/fresh.txt"), QByteArray("new here"));
    }

    // A history call that never answers ends the pass as a network
    // failure, touching nothing; the next pass carries the change.
    void historyNeverAnswers()
    {
        QVERIFY2(pass().ok, "first pass");
        upload("/late.txt", "arrives after the silence");
        remember();
        silence("/disk/api/1/history*");

        const PassRun timedOut = pass();
        QVERIFY(!timedOut.ok);
        QCOMPARE(timedOut.code(), int(ResultNetworkError));
        QVERIFY(!timedOut.mutating());

        setApiTimeout(30000);
        checkSettled();
        QCOMPARE(get("/late.txt"), QByteArray("arrives after the silence"));
    }
};

QTEST_GUILESS_MAIN(TestScenarioFaults)
#include "tst_scenariofaults.moc"
