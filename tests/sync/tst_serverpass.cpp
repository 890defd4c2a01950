#include "StandInFixture.h"

#include "data/ConfigStore.h"
#include "net/TransferResult.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <functional>

using namespace engine;
using namespace localtree;

// Each private slot is one QtTest case. A slot ending in _data supplies the rows for the test of
// the same name, and QFETCH reads that row's columns.
class TestServerPass : public QObject, StandInAccount {
    Q_OBJECT

    // Runs one server pass over the whole tree on the engine's thread.
    bool pass(EngineThread& engine)
    {
        // ok is written inside the lambda and returned right after call(), so call() must have run
        // the lambda by the time it returns. stopLeavesWrittenPlaceholder uses post() instead and
        // has to wait on a flag.
        bool ok = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            pointEngine(m);
            // The root is given as a folder item with no parent id and the path "/". The boolean
            // only says whether the pass went through; tests read code, path and lists from
            // manager->result.
            ok = m->syncServerFolder(folderItem(root(), QString(), QStringLiteral("/")));
        });
        return ok;
    }
    QStringList conflictCopies(const QString& folder)
    {
        // Any local name containing "Desk PC-" counts as a conflict copy. QStringList::filter
        // matches case-sensitively by default.
        return localNames(folder).filter(QStringLiteral("Desk PC-"));
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init()
    {
        startStandInAccount();
    }
    void cleanup() { stopService(); }

    // Everything that may come down does, and what may not stays away
    // without a row.
    void firstSyncDown()
    {
        // makePath creates both levels and returns the deepest id, so deep.txt lands in /docs/sub
        // (see the check on deep.txt below). idAt fetches the id of /docs itself.
        const QString docs = drive().makePath(me, "/docs/sub");
        const QString docsTop = drive().idAt(me, "/docs");
        drive().seedFile(me, docs, "deep.txt", "deep content");
        drive().seedFile(me, docsTop, "empty.bin", QByteArray());
        const QString korean = drive().seedFolder(me, root(), QStringLiteral("문서"));
        drive().seedFile(me, korean, QStringLiteral("보고서.txt"), "report");
        const QString blocked = drive().seedFile(me, root(), "blocked.mp3", "music");
        // A file the service has disabled is expected as a row with status 5 and one entry in
        // BlockedFiles, with nothing downloaded.
        drive().setDisabled(blocked, true);
        // 250 letters plus ".txt" make a 254-character name. It gets a status-5 row and is counted
        // in LongFiles, but it does not come down.
        drive().seedFile(me, root(), QString(250, QLatin1Char('x')) + ".txt", "long");
        // A name with a colon is invalid on the desktop. It gets no row and no file.
        drive().seedFile(me, root(), "bad:name.txt", "invalid");
        // A.txt and a.txt differ only by case, so neither comes down. The log must mention "ignore
        // server duplicated file name".
        drive().seedFile(me, root(), "A.txt", "upper");
        drive().seedFile(me, root(), "a.txt", "lower");
        // A marker-named file: the exact listing of /docs below shows it never arrives, and the
        // row count shows it gets no row.
        drive().seedFile(me, docsTop, ".nbinfo", "F999");

        EngineThread engine;
        QVERIFY(pass(engine));
        const SyncResult result = engine.manager->result;
        QCOMPARE(result.code, 0);
        QCOMPARE(readFile(syncRoot + "/docs/sub/deep.txt"), QByteArray("deep content"));
        QCOMPARE(readFile(syncRoot + "/docs/empty.bin"), QByteArray());
        QCOMPARE(readFile(syncRoot + QStringLiteral("/문서/보고서.txt")), QByteArray("report"));
        // localNames is compared as a whole list, so the root must hold exactly these two folders
        // and none of the skipped names.
        QCOMPARE(localNames(syncRoot), (QStringList{"docs", QStringLiteral("문서")}));
        QCOMPARE(localNames(syncRoot + "/docs"), (QStringList{"empty.bin", "sub"}));

        // Rows: synced for what came down, blocked for the two left out on
        // purpose, none for invalid, clashing or marker names.
        const QStringList rows = sqlRows(dbFile, "SELECT FULLPATH, STATUS FROM DISKFILE ORDER BY 1");
        // The five rows are deep.txt, empty.bin, 보고서.txt, blocked.mp3 and the long name. Only the
        // Korean file's row goes unchecked by name, and the count of five still covers it.
        QCOMPARE(rows.size(), 5);
        QVERIFY(rows.contains("/docs/sub/deep.txt|0"));
        QVERIFY(rows.contains("/docs/empty.bin|0"));
        QVERIFY(rows.contains("/blocked.mp3|5"));
        QVERIFY(rows.contains("/" + QString(250, QLatin1Char('x')) + ".txt|5"));
        // Every folder row that was written must have status 0.
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM FOLDER WHERE STATUS<>0"), QStringList{"0"});
        QCOMPARE(result.lists[SyncResult::BlockedFiles].count, 1);
        QCOMPARE(result.lists[SyncResult::LongFiles].count, 1);
        // The three files added are deep.txt, empty.bin and 보고서.txt. The three folders added are
        // docs, docs/sub and 문서.
        QCOMPARE(result.lists[SyncResult::FilesAdded].count, 3);
        QCOMPARE(result.lists[SyncResult::FoldersAdded].count, 3);
        QVERIFY(capture->mentions("ignore server duplicated file name"));

        // A second pass finds nothing to do.
        service->clearRequests();
        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(callsTo("download"), 0);
        QVERIFY(!CloudService::anyMutating(service->requests()));
    }

    // The rows of whole downloads go in a few at a time. A batch that
    // cannot be written leaves its files complete beside rows that still
    // say "transferring": the pass says so, and the next one keeps the
    // files as they are, with nothing fetched again and nothing set aside.
    void batchedRowsThatFailToCommit()
    {
        // Six more files than the deferred row limit, so the downloaded rows need more than one
        // batch.
        const int files = SyncManager::deferredRowLimit + 6;
        const QString many = drive().seedFolder(me, root(), "many");
        const QString sub = drive().seedFolder(me, many, "sub");
        for (int i = 0; i < files; ++i)
            drive().seedFile(me, many, QStringLiteral("f%1.txt").arg(i), QByteArray::number(i).repeated(10));
        drive().seedFile(me, sub, "deep.txt", "deep");

        // Placeholder rows come first; the first batch of downloaded rows
        // fails halfway through.
        int inserts = 0;
        // The hook counts INSERT INTO DISKFILE executions and fails the one numbered files +
        // deferredRowLimit/2. With one placeholder insert per file coming first, that falls in the
        // middle of the first batch of downloaded rows.
        LocalDatabase::setFailHook([&inserts, files](LocalDatabase::Step step, const QString& sql) {
            return step == LocalDatabase::Step::Execute && sql.startsWith("INSERT INTO DISKFILE")
                   && ++inserts == files + SyncManager::deferredRowLimit / 2;
        });
        EngineThread engine;
        const bool firstOk = pass(engine);
        LocalDatabase::setFailHook({});
        // The return value is not asserted; the result code below carries the database error.
        Q_UNUSED(firstOk);
        QCOMPARE(engine.manager->result.code, int(ResultDatabaseError));
        // Status 1 marks the rows still left as transferring. Exactly one batch's worth stays that
        // way.
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS=1"),
                 QStringList{QString::number(SyncManager::deferredRowLimit)});
        // Every file in many plus deep.txt was downloaded exactly once, and every file in many is
        // complete on disk.
        QCOMPARE(callsTo("download"), files + 1);
        for (int i = 0; i < files; ++i)
            QCOMPARE(readFile(syncRoot + QStringLiteral("/many/f%1.txt").arg(i)), QByteArray::number(i).repeated(10));

        service->clearRequests();
        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // The second pass keeps the complete files without fetching anything. All files+1 rows end
        // synced, and no conflict copy appears.
        QCOMPARE(callsTo("download"), 0);
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS<>0"), QStringList{"0"});
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE"), QStringList{QString::number(files + 1)});
        // many holds the files plus the sub folder, which is files+1 names.
        QCOMPARE(localNames(syncRoot + "/many").size(), files + 1);
        QVERIFY(conflictCopies(syncRoot + "/many").isEmpty());
        QCOMPARE(readFile(syncRoot + "/many/sub/deep.txt"), QByteArray("deep"));
        QVERIFY(!CloudService::anyMutating(service->requests()));
    }

    // A large folder comes in pages of a thousand; identical local copies
    // are taken as they are. A page short of an entry fails the folder.
    // Most names are ones no desktop may use, which keeps the test quick.
    void pagedListing()
    {
        const QString big = drive().seedFolder(me, root(), "big");
        QVERIFY(QDir().mkpath(syncRoot + "/big"));
        // 2500 entries, of which only multiples of 100 are valid. That gives 25 valid names,
        // f0000, f0100, …, f2400. Every other name gets a '?', e.g. i=7 gives "f0007?".
        for (int i = 0; i < 2500; ++i) {
            const bool valid = i % 100 == 0;
            const QString name = QString::fromLatin1(valid ? "f%1" : "f%1?").arg(i, 4, 10, QLatin1Char('0'));
            drive().seedFile(me, big, name, QByteArray());
            // Each valid name gets an identical empty local copy, so nothing needs downloading.
            if (valid)
                QVERIFY(writeFile(syncRoot + "/big/" + name, QByteArray()));
        }

        EngineThread engine;
        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QStringList pages;
        for (const ServiceRequest& r : service->requests())
            if (r.path.contains(big.toUtf8()))
                pages << r.query.value("to");
        // 2500 entries in pages of a thousand take three listing requests, whose "to" values are
        // 1, 2 and 3.
        QCOMPARE(pages, (QStringList{"1", "2", "3"}));
        QCOMPARE(callsTo("download"), 0);
        // One synced row per valid name, and no rows for the invalid ones.
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE STATUS=0"), QStringList{"25"});
        QCOMPARE(localNames(syncRoot + "/big").size(), 25);

        // This fault is set on the big folder's listing path for the second matching request and
        // drops one listing entry, so a page comes back short. The pass must fail with
        // ResultProtocolError naming the local big folder.
        ServiceFault lost;
        lost.path = "/disk/api/0/metadata/" + big + "*";
        lost.nth = 2;
        lost.dropListingId = 5;
        service->addFault(lost);
        QVERIFY(!pass(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        QCOMPARE(engine.manager->result.path, syncRoot + "/big");
    }

    // A file deleted here is deleted on the service only when the service
    // still holds what this PC last saw.
    void localFileDelete_data()
    {
        // A null QByteArray means the other device writes nothing; the test checks it with isNull,
        // not isEmpty.
        QTest::addColumn<QByteArray>("otherDeviceWrites"); // null: nothing
        QTest::addColumn<bool>("deletedOnServer");
        QTest::newRow("no change elsewhere") << QByteArray() << true;
        // The service gets a new revision with identical bytes, and the delete still goes through.
        // The check is by content, not by revision.
        QTest::newRow("new revision, same content") << QByteArray("version one") << true;
        // Different content: the service file survives, its new content comes back down, and the
        // row takes the new hash with status synced.
        QTest::newRow("edited elsewhere") << QByteArray("version two, longer") << false;
    }
    void localFileDelete()
    {
        QFETCH(QByteArray, otherDeviceWrites);
        QFETCH(bool, deletedOnServer);
        const QString id = drive().seedFile(me, root(), "notes.txt", "version one");
        EngineThread engine;
        QVERIFY(pass(engine));
        QVERIFY(QFile::remove(syncRoot + "/notes.txt"));
        if (!otherDeviceWrites.isNull())
            QVERIFY(drive().overwrite(me, id, otherDeviceWrites).ok());

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(liveOnServer(id), !deletedOnServer);
        if (deletedOnServer) {
            QVERIFY(!QFileInfo::exists(syncRoot + "/notes.txt"));
            // A deleted file leaves no row, so fileRow returns an empty id.
            QCOMPARE(fileRow(id).id, QString());
        } else {
            QCOMPARE(readFile(syncRoot + "/notes.txt"), otherDeviceWrites);
            QCOMPARE(fileRow(id).hash, sha1Hex(otherDeviceWrites));
            QCOMPARE(fileRow(id).status, int(StatusSynced));
        }
    }

    // A folder deleted here goes from the service whole when nothing in it
    // changed elsewhere; otherwise what this PC knew goes and the folder
    // comes back holding only what it had not seen.
    void localFolderDelete_data()
    {
        QTest::addColumn<bool>("otherDeviceAdds");
        QTest::newRow("unchanged") << false;
        QTest::newRow("file added elsewhere") << true;
    }
    void localFolderDelete()
    {
        QFETCH(bool, otherDeviceAdds);
        const QString folder = drive().makePath(me, "/F/inner");
        const QString top = drive().idAt(me, "/F");
        // a.txt sits directly in /F; b.txt sits in /F/inner.
        const QString a = drive().seedFile(me, top, "a.txt", "aaa");
        const QString b = drive().seedFile(me, folder, "b.txt", "bbb");
        EngineThread engine;
        QVERIFY(pass(engine));
        QVERIFY(QDir(syncRoot + "/F").removeRecursively());
        QString added;
        if (otherDeviceAdds) {
            // The other device adds new.txt under /F/inner after this PC has already deleted the
            // local /F.
            const CloudResult r = drive().upload(me, folder, "new.txt", "fresh");
            QVERIFY(r.ok());
            added = r.id;
        }

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // Both files this PC had seen go from the service in either case.
        QVERIFY(!liveOnServer(a));
        QVERIFY(!liveOnServer(b));
        if (!otherDeviceAdds) {
            QVERIFY(!liveOnServer(top));
            QVERIFY(!QFileInfo::exists(syncRoot + "/F"));
            QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM FOLDER WHERE FULLPATH LIKE '/F%'"), QStringList{"0"});
            return;
        }
        // With an unseen file inside, /F and /F/inner stay on the service and come back locally
        // holding only new.txt.
        QVERIFY(liveOnServer(top));
        QVERIFY(liveOnServer(added));
        QCOMPARE(localNames(syncRoot + "/F"), QStringList{"inner"});
        QCOMPARE(localNames(syncRoot + "/F/inner"), QStringList{"new.txt"});
        QCOMPARE(readFile(syncRoot + "/F/inner/new.txt"), QByteArray("fresh"));
        QCOMPARE(fileRow(added).status, int(StatusSynced));
        // a.txt's row is gone, while the added file's row is synced.
        QCOMPARE(fileRow(a).id, QString());

        // The next pass agrees with the service.
        service->clearRequests();
        QVERIFY(pass(engine));
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(callsTo("download"), 0);
    }

    // A shared folder deleted here ends its share first; a folder holding
    // one has that share dropped before it goes.
    void localSharedFolderDelete_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shareCall");
        // Each row pairs a kind of shared folder with the share endpoint that must be called
        // before it goes.
        QTest::newRow("shared by this account") << "owner" << "drop";
        QTest::newRow("joined by this account") << "member" << "withdraw";
        QTest::newRow("holds a shared folder") << "holder" << "shareinfo";
    }
    void localSharedFolderDelete()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shareCall);
        QString folder;
        if (kind == "member") {
            // The friend owns Team, shares it, and this account joins it under its own root.
            const QString theirs = drive().seedFolder(friendAccount, drive().account(friendAccount).rootId, "Team");
            drive().seedFile(friendAccount, theirs, "plan.txt", "plan");
            QVERIFY(drive().share(friendAccount, theirs).ok());
            QVERIFY(drive().join(me, theirs, root()).ok());
            folder = theirs;
        } else {
            folder = drive().seedFolder(me, root(), "Team");
            drive().seedFile(me, folder, "plan.txt", "plan");
            // The owner row shares Team itself; the holder row shares a subfolder Inner inside
            // Team.
            const QString shared = kind == "owner" ? folder : drive().seedFolder(me, folder, "Inner");
            QVERIFY(drive().share(me, shared).ok());
        }
        EngineThread engine;
        QVERIFY(pass(engine));
        QCOMPARE(readFile(syncRoot + "/Team/plan.txt"), QByteArray("plan"));
        QVERIFY(QDir(syncRoot + "/Team").removeRecursively());
        service->clearRequests();

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // At least one request to the expected share endpoint is enough; the exact count is not
        // fixed.
        QVERIFY(callsTo(shareCall) >= 1);
        QCOMPARE(drive().idAt(me, "/Team"), QString());
        QVERIFY(!QFileInfo::exists(syncRoot + "/Team"));
        // Leaving a joined folder removes it from this account only. The friend's copy must still
        // exist and not be deleted.
        if (kind == "member")
            QVERIFY(drive().entry(friendAccount, folder).has_value() && !drive().entry(friendAccount, folder)->deleted);
    }

    // A pass stopped while a download waits: placeholders of files whose
    // download never started go, unless something was written into them.
    void stopLeavesWrittenPlaceholder_data()
    {
        QTest::addColumn<bool>("userWrites");
        QTest::newRow("untouched") << false;
        QTest::newRow("written meanwhile") << true;
    }
    void stopLeavesWrittenPlaceholder()
    {
        QFETCH(bool, userWrites);
        const QString one = drive().seedFile(me, root(), "one.txt", "1111");
        const QString two = drive().seedFile(me, root(), "two.txt", "2222");
        ServiceFault slow;
        slow.path = "/file/d/*";
        // Downloads are held back 1500 ms so that the test can act while one is still waiting.
        slow.delayMs = 1500;
        slow.times = 0;
        service->addFault(slow);

        EngineThread engine;
        std::atomic<bool> done{false};
        bool ok = true;
        const QString rootId = root();
        const QString disk = diskId();
        // post() returns at once, so the test thread can watch requests and stop the pass. done is
        // atomic because the test thread reads it while the engine thread writes it. The captured
        // locals stay alive until done is seen.
        engine.post([&] {
            SyncManager* m = engine.manager;
            m->diskId = disk;
            m->rootPath = syncRoot;
            ok = m->syncServerFolder(folderItem(rootId, QString(), "/"));
            done = true;
        });
        // Waits until exactly one download has been issued; its file is the one in progress.
        QTRY_VERIFY_WITH_TIMEOUT(callsTo("download") == 1, OutcomeWaitMs);
        const QList<ServiceRequest> requests = service->requests();
        const auto first = std::find_if(requests.cbegin(), requests.cend(),
                                        [](const ServiceRequest& r) { return r.endpoint == "download"; });
        // The two files may download in either order. The other file is the waiting one, and its
        // placeholder must already exist.
        const bool oneFirst = first->path.contains(one.toUtf8());
        const QString waiting = syncRoot + (oneFirst ? "/two.txt" : "/one.txt");
        const QString waitingId = oneFirst ? two : one;
        QVERIFY(QFileInfo::exists(waiting));
        if (userWrites)
            QVERIFY(writeFile(waiting, "mine"));
        // stop() is called from the test thread while the engine is still inside the pass.
        engine.manager->stop();
        QTRY_VERIFY_WITH_TIMEOUT(done, OutcomeWaitMs);
        QVERIFY(!ok);
        // After the stop, no second download starts.
        QCOMPARE(callsTo("download"), 1);
        if (userWrites) {
            QCOMPARE(readFile(waiting), QByteArray("mine"));
            // A placeholder the user wrote into is kept, with its row still transferring. An
            // untouched one is removed along with its row.
            QCOMPARE(fileRow(waitingId).status, int(StatusTransferring));
        } else {
            QVERIFY(!QFileInfo::exists(waiting));
            QCOMPARE(fileRow(waitingId).id, QString());
        }
    }

    // Renames and moves made on the service are made locally; nothing comes
    // down again and the rows follow.
    void serverRenames()
    {
        const QString folder = drive().makePath(me, "/Old/sub");
        const QString top = drive().idAt(me, "/Old");
        const QString file = drive().seedFile(me, folder, "inner.txt", "inner");
        const QString moved = drive().seedFile(me, root(), "move me.txt", "moving");
        EngineThread engine;
        QVERIFY(pass(engine));
        // /Old becomes /New, and "move me.txt" moves from the root into /Old/sub, which is now
        // /New/sub.
        QVERIFY(drive().rename(me, top, "New").ok());
        QVERIFY(drive().move(me, moved, folder).ok());
        service->clearRequests();

        QVERIFY(pass(engine));
        const SyncResult result = engine.manager->result;
        QCOMPARE(result.code, 0);
        QCOMPARE(callsTo("download"), 0);
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(localNames(syncRoot), QStringList{"New"});
        QCOMPARE(localNames(syncRoot + "/New/sub"), (QStringList{"inner.txt", "move me.txt"}));
        QCOMPARE(fileRow(file).fullPath, QString("/New/sub/inner.txt"));
        QCOMPARE(fileRow(moved).fullPath, QString("/New/sub/move me.txt"));
        QCOMPARE(fileRow(moved).status, int(StatusSynced));
        // Each rename list holds the old absolute path followed by the new one.
        QCOMPARE(result.lists[SyncResult::FolderRenames].paths, (QStringList{syncRoot + "/Old", syncRoot + "/New"}));
        QCOMPARE(result.lists[SyncResult::FileRenames].paths, (QStringList{syncRoot + "/move me.txt", syncRoot + "/New/sub/move me.txt"}));
    }

    // Many entries moved on the service in one folder log the folder's
    // listing once, cut short, as a debug line.
    void serverMovesLogListingOnce()
    {
        const QString folder = drive().seedFolder(me, root(), "many");
        QStringList ids;
        // 40 files, of which 30 are renamed below, give many moves within one folder.
        for (int i = 0; i < 40; ++i)
            ids << drive().seedFile(me, folder, QStringLiteral("file number %1.txt").arg(i), "x");
        EngineThread engine;
        QVERIFY(pass(engine));
        for (int i = 0; i < 30; ++i)
            QVERIFY(drive().rename(me, ids.at(i), QStringLiteral("renamed %1.txt").arg(i)).ok());
        // The capture is cleared so that only the second pass's log lines count.
        capture->clear();

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(readFile(syncRoot + "/many/renamed 29.txt"), QByteArray("x"));
        auto listings = [&](QtMsgType type) { return capture->lines(type).filter(QStringLiteral("metadata : ")); };
        QCOMPARE(listings(QtWarningMsg), QStringList());
        const QStringList logged = listings(QtDebugMsg);
        QCOMPARE(logged.size(), 1);
        // The single debug line holds the whole listing's entry count, and its length stays under
        // 4300 characters even with 40 entries.
        QVERIFY(logged.first().contains(QStringLiteral("\n40 entries\n")));
        QVERIFY2(logged.first().size() < 4300, qPrintable(QString::number(logged.first().size())));
    }

    // A file moved across folders on the service, its old folder walked
    // first: the local file follows it, nothing comes down and nothing goes
    // back up as a copy.
    void serverMoveOldFolderFirst()
    {
        const QString alpha = drive().makePath(me, "/Alpha");
        const QString gamma = drive().makePath(me, "/Beta/Gamma");
        const QString file = drive().seedFile(me, alpha, "file.bin", pattern(3000, 'm'));
        EngineThread engine;
        QVERIFY(pass(engine));
        QVERIFY(drive().move(me, file, gamma).ok());
        service->clearRequests();

        // Only the Alpha folder is walked first. The file has left Alpha, so its row turns
        // StatusDeleted before the new folder is seen.
        bool ok = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            pointEngine(m);
            ok = m->syncServerFolder(row(alpha, true));
        });
        QVERIFY(ok);
        QCOMPARE(fileRow(file).status, int(StatusDeleted));
        // A full pass followed by a local walk from the root must then reconnect the file at
        // /Beta/Gamma. There is no download, no upload of a copy, and the row ends synced at the
        // new path.
        QVERIFY(pass(engine));
        engine.call([&] {
            SyncItem top = folderItem(root(), QString(), QStringLiteral("/"));
            ok = engine.manager->syncLocalFolder(top);
        });
        QVERIFY(ok);
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(callsTo("download"), 0);
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(localNames(syncRoot + "/Alpha"), QStringList());
        QCOMPARE(readFile(syncRoot + "/Beta/Gamma/file.bin"), pattern(3000, 'm'));
        QCOMPARE(fileRow(file).fullPath, QString("/Beta/Gamma/file.bin"));
        QCOMPARE(fileRow(file).status, int(StatusSynced));
    }

    // A rename on the service that changes only letter case is no deletion.
    void serverCaseOnlyRename()
    {
        const QString id = drive().seedFile(me, root(), "Doc.txt", "text");
        EngineThread engine;
        QVERIFY(pass(engine));
        // A case-only rename on the service. The local name stays "Doc.txt", the content is
        // untouched, and no mutating request is sent.
        QVERIFY(drive().rename(me, id, "doc.txt").ok());
        service->clearRequests();
        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QVERIFY(liveOnServer(id));
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QCOMPARE(localNames(syncRoot), QStringList{"Doc.txt"});
        QCOMPARE(readFile(syncRoot + "/Doc.txt"), QByteArray("text"));
        QCOMPARE(fileRow(id).status, int(StatusSynced));
    }

    // A download broken off part-way leaves a failed row for the partial
    // file; the next pass continues it to the whole file.
    void brokenDownloadContinues()
    {
        const QByteArray content = pattern(200000, 'a');
        const QString id = drive().seedFile(me, root(), "movie.bin", content);
        ServiceFault cut;
        cut.path = "/file/d/*";
        // The connection closes after 60000 of the 200000 bytes, leaving a partial local file.
        cut.closeAfterBytes = 60000;
        service->addFault(cut);

        EngineThread engine;
        pass(engine);
        QVERIFY(engine.manager->result.code != 0);
        const SyncItem failed = fileRow(id);
        QCOMPARE(failed.status, int(StatusFailed));
        // The failed row describes the partial file exactly: its size and its SHA-1 match what is
        // on disk.
        QVERIFY(failed.size > 0 && failed.size < content.size());
        QCOMPARE(failed.size, QFileInfo(syncRoot + "/movie.bin").size());
        QCOMPARE(failed.hash, sha1Hex(readFile(syncRoot + "/movie.bin")));

        service->clearRequests();
        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(readFile(syncRoot + "/movie.bin"), content);
        const QList<ServiceRequest> requests = service->requests();
        const auto resumed = std::find_if(requests.cbegin(), requests.cend(),
                                          [](const ServiceRequest& r) { return r.endpoint == "download"; });
        QVERIFY(resumed != requests.cend());
        // Header names are compared case-insensitively. The resumed request must seek to the
        // partial size, so the transfer continues rather than restarting.
        QByteArray seek;
        for (const auto& h : resumed->headers)
            if (h.first.compare("X-FILE-SEEK-POS", Qt::CaseInsensitive) == 0)
                seek = h.second;
        QCOMPARE(seek.toLongLong(), failed.size);
        QCOMPARE(fileRow(id).status, int(StatusSynced));
        QCOMPARE(fileRow(id).hash, sha1Hex(content));
    }

    // A refused download keeps the row describing the untouched local file,
    // so the next pass replaces it without a conflict copy.
    void refusedDownloadKeepsRow()
    {
        const QByteArray first = pattern(3000, 'a');
        const QByteArray second = pattern(4000, 'k');
        const QString id = drive().seedFile(me, root(), "sheet.dat", first);
        EngineThread engine;
        QVERIFY(pass(engine));
        QVERIFY(drive().overwrite(me, id, second).ok());
        ServiceFault refused;
        refused.path = "/file/d/*";
        // The download is refused with code 500. The pass still returns true, but the result code
        // is ResultProtocolError.
        refused.xCode = 500;
        service->addFault(refused);

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        // The local file and its row still describe the first content, so the next pass sees an
        // untouched file and replaces it instead of making a conflict copy.
        QCOMPARE(readFile(syncRoot + "/sheet.dat"), first);
        QCOMPARE(fileRow(id).hash, sha1Hex(first));
        QCOMPARE(fileRow(id).size, qint64(first.size()));

        QVERIFY(pass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(readFile(syncRoot + "/sheet.dat"), second);
        QCOMPARE(localNames(syncRoot), QStringList{"sheet.dat"});
        QCOMPARE(fileRow(id).hash, sha1Hex(second));
    }

    // A listing that names an ancestor again is not followed.
    void listingLoopEnds()
    {
        const QString sub = drive().makePath(me, "/a/b");
        // The replaced listing of /a/b names the root id as a child folder "again", which is a
        // loop back to an ancestor.
        const QByteArray loop = "{\"id\":\"" + sub.toUtf8() + "\",\"isDir\":true,\"name\":\"b\",\"countContents\":1,"
                                "\"contents\":[{\"id\":\"" + root().toUtf8() + "\",\"isDir\":true,\"name\":\"again\","
                                "\"parentId\":\"" + sub.toUtf8() + "\",\"status\":\"N\"}]}";
        ServiceFault fault;
        fault.path = "/disk/api/0/metadata/" + sub + "*";
        fault.status = 200;
        fault.body = loop;
        fault.times = 0;
        service->addFault(fault);
        EngineThread engine;
        QVERIFY(pass(engine));
        // The pass still succeeds, nothing named "again" is created, and the log mentions the
        // skipped loop.
        QVERIFY(!QFileInfo::exists(syncRoot + "/a/b/again"));
        QVERIFY(capture->mentions("ignore server folder loop"));
    }

    // A folder the history reports comes down with its contents, or is
    // recorded as gone, or is left alone, as its state says.
    void folderFromHistory_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("created"); // the folder stands with its contents
        QTest::addColumn<QString>("rowStatus"); // the folder's row; empty: none
        // Row status "0" means the folder stands synced, "3" means it is recorded as gone, and an
        // empty status means no row at all.
        QTest::newRow("new folder") << "new" << true << 0 << true << "0";
        QTest::newRow("already there") << "exists" << true << 0 << true << "0";
        QTest::newRow("file in the way") << "file" << true << 0 << true << "0";
        QTest::newRow("gone from the service") << "purged" << true << 0 << false << "3";
        QTest::newRow("deleted on the service") << "deleted" << true << 0 << false << "3";
        QTest::newRow("parent unknown") << "no parent row" << false << int(ResultHistoryError) << false << "";
        QTest::newRow("parent deleted") << "parent deleted" << true << 0 << false << "";
        QTest::newRow("invalid name") << "invalid" << true << 0 << false << "";
    }
    void folderFromHistory()
    {
        QFETCH(QString, scene);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(bool, created);
        QFETCH(QString, rowStatus);
        const QString parent = drive().seedFolder(me, root(), "P");
        const QString folder = drive().seedFolder(me, parent, "Q");
        drive().seedFile(me, folder, "inside.txt", "inside");
        LocalDatabase* db = LocalDatabase::instance();
        // The root row is saved in every scene except "no parent row", so only that scene leaves
        // the parent unknown.
        if (scene != "no parent row")
            QVERIFY(db->saveItem(diskId(), folderItem(root(), QString(), "/")));
        SyncItem parentRow = folderItem(parent, root(), "/P");
        if (scene == "parent deleted")
            parentRow.status = StatusDeleted;
        if (scene != "no parent row")
            QVERIFY(db->saveItem(diskId(), parentRow));
        // The local P exists only when its parent row is live.
        if (scene != "parent deleted" && scene != "no parent row")
            QVERIFY(QDir().mkpath(syncRoot + "/P"));
        if (scene == "exists")
            QVERIFY(QDir().mkpath(syncRoot + "/P/Q"));
        if (scene == "file")
            QVERIFY(writeFile(syncRoot + "/P/Q", "a file"));
        if (scene == "deleted" || scene == "purged")
            QVERIFY(drive().remove(me, folder).ok());
        // "deleted" removes the folder on the service; "purged" then drops it from the service
        // entirely.
        if (scene == "purged")
            drive().purge(folder);
        // A '?' makes the name invalid on the desktop, so that scene creates nothing and writes no
        // row.
        const QString name = scene == "invalid" ? QStringLiteral("Q?") : QStringLiteral("Q");

        EngineThread engine;
        bool result = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            m->diskId = diskId();
            m->rootPath = syncRoot;
            m->deviceName = QStringLiteral("Desk PC");
            result = m->createFolderFromHistory(folder, name);
        });
        QCOMPARE(result, ok);
        QCOMPARE(engine.manager->result.code, code);
        QCOMPARE(readFile(syncRoot + "/P/Q/inside.txt") == "inside", created);
        // Counts names in P containing "Q". In the "file" scene the folder takes P/Q and the file
        // in the way stays under another name containing Q, giving 2.
        QCOMPARE(localNames(syncRoot + "/P").filter("Q").size(), int(created) + int(scene == "file"));
        QStringList expectedRows;
        if (!rowStatus.isEmpty())
            expectedRows << rowStatus;
        // The folder id is pasted straight into the SQL. An empty status expects no row at all.
        QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM FOLDER WHERE FOLDERID='" + folder + "'"), expectedRows);
    }

    // The service's block on a file is asked for once and remembered.
    void blockedFileCheck()
    {
        const QString open = drive().seedFile(me, root(), "open.txt", "fine");
        const QString blocked = drive().seedFile(me, root(), "held.mp3", "held");
        drive().setDisabled(blocked, true);
        EngineThread engine;
        QList<bool> answers;
        SyncItem openItem = fileItem(open, root(), "/open.txt");
        SyncItem heldItem = fileItem(blocked, root(), "/held.mp3");
        engine.call([&] {
            SyncManager* m = engine.manager;
            m->diskId = diskId();
            m->rootPath = syncRoot;
            // The open file is not blocked. The held file is asked about twice and both answers
            // are true.
            answers << m->isCopyrightedFile(openItem, DiskEntry(syncRoot + "/open.txt"));
            answers << m->isCopyrightedFile(heldItem, DiskEntry(syncRoot + "/held.mp3"));
            answers << m->isCopyrightedFile(heldItem, DiskEntry(syncRoot + "/held.mp3"));
        });
        QCOMPARE(answers, (QList<bool>{false, true, true}));
        // The second query of the held file must not add a second report.
        QCOMPARE(engine.manager->result.lists[SyncResult::BlockedFiles].count, 1); // reported once
        QCOMPARE(fileRow(blocked).status, int(StatusBlocked));
        // The open file gets no row from this check.
        QCOMPARE(fileRow(open).id, QString());
    }

    // Transfer result to pass result, for each way a download runs.
    void downloadResultMapping_data()
    {
        using namespace TransferResult;
        QTest::addColumn<int>("transfer");
        QTest::addColumn<int>("mode"); // 0 new, 1 replacement, 2 continued
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("withPath");
        QTest::addColumn<bool>("fatal");
        QTest::addColumn<int>("status");
        struct Row {
            int transfer;
            // One expected result code per mode: new, replacement and continued.
            int code[3]; // -1: handled
        };
        const Row rows[] = {
            {Success, {-1, -1, -1}},
            {LocalFileUnusable, {4, 4, 4}},
            {ServerCode401, {11, 3, 11}},
            {ServerCode403, {3, 3, 3}},
            {NoFreeSpace, {8, 8, 8}},
            {ConnectionError, {1, 1, 3}},
            {ServerCode420, {3, 3, 3}},
            {ServerCode508, {-1, -1, -1}},
            {UnmappedServerCode, {3, 3, 4}},
            // Made, written or put in place here: this PC's trouble in every mode.
            {OutputOpenFailed, {4, 4, 4}},
            {WriteFailed, {4, 4, 4}},
            {ReplaceFailed, {4, 4, 4}},
            {Interrupted, {3, 3, 4}},
            {HashMismatch, {3, 3, 4}},
        };
        const char* modes[] = {"new", "replacement", "continued"};
        // Columns are derived from the row. handled means code < 0, and the expected code is
        // max(code, 0). withPath means any code other than 0 or 11, fatal is set only for 403, and
        // status turns blocked only for 508. For example, ConnectionError in "continued" expects
        // code 3, withPath true, fatal false and status transferring.
        for (const Row& row : rows)
            for (int mode = 0; mode < 3; ++mode) {
                const int code = row.code[mode];
                // Row names use the transfer's integer value, so "%d" prints a number rather than
                // the enum name.
                QTest::addRow("%d %s", row.transfer, modes[mode])
                    << row.transfer << mode << (code < 0) << qMax(code, 0)
                    << (code > 0 && code != 11) << (row.transfer == ServerCode403)
                    << (row.transfer == ServerCode508 ? int(StatusBlocked) : int(StatusTransferring));
            }
    }
    void downloadResultMapping()
    {
        QFETCH(int, transfer);
        QFETCH(int, mode);
        QFETCH(bool, handled);
        QFETCH(int, code);
        QFETCH(bool, withPath);
        QFETCH(bool, fatal);
        QFETCH(int, status);
        // A bare SyncManager on the test thread, with no engine thread and no pass;
        // mapDownloadResult is called directly.
        SyncManager m;
        // A sentinel path: it survives only when the transfer is handled and leaves the result
        // code at 0.
        m.result.path = "before";
        // The item starts transferring. In these rows only ServerCode508 changes it, to blocked.
        SyncItem item = fileItem("f1", "p1", "/f.txt", StatusTransferring);
        QCOMPARE(m.mapDownloadResult(transfer, SyncManager::DownloadMode(mode), "/abs/f.txt", item), handled);
        QCOMPARE(m.result.code, code);
        // A refused sign-in names no path; a handled file leaves the result alone.
        QCOMPARE(m.result.path, withPath ? QString("/abs/f.txt") : code ? QString() : QString("before"));
        QCOMPARE(m.passState().lastDownloadFatal, fatal);
        QCOMPARE(item.status, status);
    }
};

QTEST_GUILESS_MAIN(TestServerPass)
#include "tst_serverpass.moc"
