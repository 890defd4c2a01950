#include "StandInFixture.h"

#include "data/PathUtils.h"
#include "sync/SyncRules.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace engine;
using namespace localtree;

// The local pass carries what changed in the sync folder to the service.
class TestLocalPass : public QObject, StandInAccount {
    Q_OBJECT

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startStandInAccount(QStringLiteral("lp")); }
    void cleanup() { stopService(); }

    // Additions, changes and deletions made here, one scene a row.
    void localChanges_data()
    {
        // Picks the setup and check branches below. "same size" serves two rows that differ only
        // in dirty.
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("dirty");
        // The expected counts of "upload" and "fileops/delete" calls in the first pass.
        QTest::addColumn<int>("uploads");
        QTest::addColumn<int>("deletes");
        QTest::newRow("new file") << "new file" << false << 1 << 0;
        QTest::newRow("new empty file") << "new empty file" << false << 1 << 0;
        QTest::newRow("new folder holding a file") << "new folder" << false << 1 << 0;
        QTest::newRow("file grown") << "grown" << false << 1 << 0;
        // The same scene gives 0 uploads in a plain pass and 1 in a dirty pass.
        QTest::newRow("same size, plain pass") << "same size" << false << 0 << 0;
        QTest::newRow("same size, dirty pass") << "same size" << true << 1 << 0;
        // "untouched" has no setup branch: an unchanged file is not sent up even by a dirty pass.
        QTest::newRow("same size and time, dirty pass") << "untouched" << true << 0 << 0;
        QTest::newRow("file deleted") << "deleted file" << false << 0 << 1;
        QTest::newRow("folder deleted") << "deleted folder" << false << 0 << 1;
        QTest::newRow("deleted elsewhere, unchanged here") << "gone elsewhere" << false << 0 << 0;
        QTest::newRow("deleted elsewhere, edited here") << "gone elsewhere, edited" << false << 1 << 0;
        QTest::newRow("folder name the service refuses") << "blocked folder" << false << 0 << 0;
        QTest::newRow("names never synced") << "ignored names" << false << 0 << 0;
        // Only the name that just fits goes up. The 4 GiB file and the 260-character name are
        // reported instead.
        QTest::newRow("4 GiB file, 260-character path") << "limits" << false << 1 << 0;
        QTest::newRow("folder reached through a link") << "linked folder" << false << 1 << 0;
        QTest::newRow("file links, one dangling") << "linked files" << false << 1 << 0;
        // Two uploads, one on each side of the FIFO and socket in the listing. The special files
        // themselves never go up.
        QTest::newRow("FIFO and socket beside files") << "other kinds" << false << 2 << 0;
        QTest::newRow("link into a folder that is not there") << "unmounted link" << false << 1 << 0;
    }
    void localChanges()
    {
        QFETCH(QString, scene);
        QFETCH(bool, dirty);
        QFETCH(int, uploads);
        QFETCH(int, deletes);
        EngineThread engine;
        // notes.txt holds "version one", 11 bytes, synced both ways before any scene changes it.
        const QString known = syncedFile(engine, root(), "notes.txt", "version one");
        const QString oldFolder = drive().seedFolder(me, root(), "Old");
        drive().seedFile(me, oldFolder, "inside.txt", "inside");
        QVERIFY(serverPass(engine));
        const QString notes = syncRoot + "/notes.txt";
        if (scene == "new file")
            QVERIFY(writeFile(syncRoot + "/fresh.txt", "hello"));
        if (scene == "new empty file")
            QVERIFY(writeFile(syncRoot + "/empty.txt", QByteArray()));
        if (scene == "new folder")
            QVERIFY(writeFile(syncRoot + "/Pics/a.jpg", "jpeg"));
        if (scene == "grown" || scene == "gone elsewhere, edited")
            QVERIFY(writeFile(notes, "version one, longer"));
        if (scene == "same size") {
            // "VERSION ONE" is also 11 bytes. With the modified time set an hour back, only a
            // dirty pass uploads it.
            QVERIFY(writeFile(notes, "VERSION ONE"));
            QVERIFY(setFileModifiedTime(notes, QDateTime::currentDateTime().addSecs(-3600)));
        }
        if (scene == "deleted file")
            QVERIFY(QFile::remove(notes));
        if (scene == "deleted folder")
            QVERIFY(QDir(syncRoot + "/Old").removeRecursively());
        // Removed on the service and synced down, so the row is StatusDeleted before the local
        // pass runs.
        if (scene.startsWith("gone elsewhere")) {
            QVERIFY(drive().remove(me, known).ok());
            QVERIFY(serverPass(engine));
            QCOMPARE(fileRow(known).status, int(StatusDeleted));
        }
        if (scene == "blocked folder") {
            drive().blockName("Private*");
            QVERIFY(writeFile(syncRoot + "/Private/diary.txt", "secret"));
        }
        if (scene == "ignored names") {
            QVERIFY(writeFile(syncRoot + "/Thumbs.db", "thumbs"));
            QVERIFY(writeFile(syncRoot + "/~$draft.doc", "lock"));
        }
        if (scene == "limits") {
            QFile huge(syncRoot + "/huge.bin");
            // Resized to 1 << 32 bytes, 4 GiB.
            QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1) << 32));
            huge.close();
            // room makes syncRoot + "/" + room characters exactly 259. E.g. with a 40-character
            // syncRoot, room = 259 - 40 - 1 = 218 and the path is 40 + 1 + 218 = 259. The 'b' name
            // is one longer, 260.
            const int room = 259 - int(syncRoot.size()) - 1;
            // Keeps room in a range where both names can be made.
            QVERIFY(room > 10 && room < 250);
            QVERIFY(writeFile(syncRoot + "/" + QString(room, QLatin1Char('a')), "fits"));
            QVERIFY(writeFile(syncRoot + "/" + QString(room + 1, QLatin1Char('b')), "too long"));
        }
        if (scene == "linked folder") {
            // One level of links is followed, a link inside it is not.
            const QString outside = testTempDir() + "/outside" + QString::number(QRandomGenerator::global()->generate());
            QVERIFY(writeFile(outside + "/shot.png", "png"));
            QVERIFY(writeFile(outside + "-deeper/deep.txt", "deep"));
            // outside/deeper is a link inside the linked folder. Its content must not reach the
            // service.
            QVERIFY(QFile::link(outside + "-deeper", outside + "/deeper"));
            QVERIFY(QFile::link(outside, syncRoot + "/Linked"));
        }
        if (scene == "linked files") {
            // The walk learns of links from the listing: a link to a file
            // goes up with the file's content, one to nothing stays here.
            const QString outside = testTempDir() + "/target" + QString::number(QRandomGenerator::global()->generate());
            QVERIFY(writeFile(outside, "target content"));
            QVERIFY(QFile::link(outside, syncRoot + "/toFile.txt"));
            // The "-none" target is never written, so this link points at nothing.
            QVERIFY(QFile::link(outside + "-none", syncRoot + "/dangling.txt"));
        }
        if (scene == "other kinds") {
            // Files on either side of them in the listing still go up.
            QVERIFY(writeFile(syncRoot + "/0 first.txt", "first"));
            // mknod makes a FIFO for "/pipe" (name[1] is 'p') and a socket node for "/socket".
            for (const char* name : {"/pipe", "/socket"})
                QVERIFY(::mknod(QFile::encodeName(syncRoot + name).constData(),
                                (name[1] == 'p' ? S_IFIFO : S_IFSOCK) | 0644, 0) == 0);
            // "0 first.txt" and "zz last.txt" sort before and after the special files.
            QVERIFY(writeFile(syncRoot + "/zz last.txt", "last"));
        }
        if (scene == "unmounted link") {
            const QString away = testTempDir() + "/unmounted" + QString::number(QRandomGenerator::global()->generate());
            // The target's parent folder does not exist, so the link leads nowhere.
            QVERIFY(QFile::link(away + "/disk/file.txt", syncRoot + "/away.txt"));
            QVERIFY(writeFile(syncRoot + "/here.txt", "here"));
        }
        // Cleared so the counts below measure only this pass.
        service->clearRequests();

        QVERIFY(localPass(engine, dirty));
        const SyncResult result = engine.manager->result;
        QCOMPARE(result.code, 0);
        QCOMPARE(callsTo("upload"), uploads);
        QCOMPARE(callsTo("fileops/delete"), deletes);

        // A new file gets a row with the service's id, a synced status, the SHA-1 of its disk
        // content and the service's revision.
        if (scene == "new file" || scene == "new empty file") {
            const QString name = scene == "new file" ? "/fresh.txt" : "/empty.txt";
            const QString id = drive().idAt(me, name);
            QVERIFY(!id.isEmpty());
            QCOMPARE(drive().content(id), readFile(syncRoot + name));
            const SyncItem row = rowAt(name);
            QCOMPARE(row.id, id);
            QCOMPARE(row.status, int(StatusSynced));
            QCOMPARE(row.hash, sha1Hex(readFile(syncRoot + name)));
            QCOMPARE(row.revision, drive().entry(me, id)->revision);
        } else if (scene == "new folder") {
            const QString folder = drive().idAt(me, "/Pics");
            QVERIFY(!folder.isEmpty());
            QCOMPARE(drive().content(drive().idAt(me, "/Pics/a.jpg")), QByteArray("jpeg"));
            QCOMPARE(rowAt("/Pics", true).id, folder);
            QCOMPARE(rowAt("/Pics", true).status, int(StatusSynced));
            // The file's row hangs under the new folder's id.
            QCOMPARE(rowAt("/Pics/a.jpg").parentId, folder);
        } else if (scene == "grown" || (scene == "same size" && dirty)) {
            // Replaced in place: the service's file keeps its id.
            QCOMPARE(drive().idAt(me, "/notes.txt"), known);
            // The service's id is unchanged, and its content, row size and revision match the
            // disk.
            QCOMPARE(drive().content(known), readFile(notes));
            QCOMPARE(fileRow(known).status, int(StatusSynced));
            QCOMPARE(fileRow(known).size, QFileInfo(notes).size());
            QCOMPARE(fileRow(known).revision, drive().entry(me, known)->revision);
        } else if (scene == "same size" || scene == "untouched") {
            QCOMPARE(drive().content(known), QByteArray("version one"));
        } else if (scene == "deleted file") {
            QVERIFY(!liveOnServer(known));
            // The row is gone: fileRow gives an empty id.
            QCOMPARE(fileRow(known).id, QString());
        } else if (scene == "deleted folder") {
            QVERIFY(!liveOnServer(oldFolder));
            // Direct SQL shows no folder or file row left anywhere under /Old.
            QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM FOLDER WHERE FULLPATH LIKE '/Old%'"), QStringList{"0"});
            QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE FULLPATH LIKE '/Old%'"), QStringList{"0"});
        } else if (scene == "gone elsewhere") {
            QVERIFY(!QFileInfo::exists(notes));
            // The deletion on the service reaches the disk, and the pass lists the removed path in
            // FilesDeleted.
            QCOMPARE(result.lists[SyncResult::FilesDeleted].paths, QStringList{notes});
            QCOMPARE(fileRow(known).id, QString());
        } else if (scene == "gone elsewhere, edited") {
            // Goes up again as a file of its own.
            const QString id = drive().idAt(me, "/notes.txt");
            // The edited file goes up under a new id, different from known, at the same path.
            QVERIFY(!id.isEmpty() && id != known);
            QCOMPARE(drive().content(id), QByteArray("version one, longer"));
            QCOMPARE(fileRow(id).fullPath, QString("/notes.txt"));
            QCOMPARE(fileRow(id).status, int(StatusSynced));
            QCOMPARE(fileRow(known).status, int(StatusDeleted)); // until the pass's purge
        } else if (scene == "limits") {
            // Besides notes.txt and /Old, the only DISKFILE row is the 259-character 'a' name.
            // huge.bin, the 'b' name and the service's files get no row.
            QCOMPARE(sqlRows(dbFile, "SELECT FILENAME FROM DISKFILE WHERE FULLPATH<>'/notes.txt' AND "
                                     "FULLPATH NOT LIKE '/Old/%'"),
                     QStringList{QString(259 - int(syncRoot.size()) - 1, QLatin1Char('a'))});
            // The one a character too long is told of as too long, the 4 GiB
            // one as too large.
            QCOMPARE(result.lists[SyncResult::LongFiles].paths,
                     QStringList{syncRoot + "/" + QString(259 - int(syncRoot.size()), QLatin1Char('b'))});
            // The 4 GiB file is listed as large. The list of long names holds only the
            // 260-character path.
            QCOMPARE(result.lists[SyncResult::LargeFiles].paths, QStringList{syncRoot + "/huge.bin"});
        } else if (scene == "linked folder") {
            QCOMPARE(drive().content(drive().idAt(me, "/Linked/shot.png")), QByteArray("png"));
            QCOMPARE(drive().idAt(me, "/Linked/deeper"), QString());
            // The pass leaves no link state set when it ends.
            QVERIFY(!engine.manager->passState().insideSymbolicLink);
        } else if (scene == "linked files") {
            QCOMPARE(drive().content(drive().idAt(me, "/toFile.txt")), QByteArray("target content"));
            // The row's size is 14, the length of "target content": the target's size, not the
            // link's.
            QCOMPARE(rowAt("/toFile.txt").size, qint64(14));
            QCOMPARE(drive().idAt(me, "/dangling.txt"), QString());
        } else if (scene == "other kinds") {
            QCOMPARE(drive().content(drive().idAt(me, "/0 first.txt")), QByteArray("first"));
            QCOMPARE(drive().content(drive().idAt(me, "/zz last.txt")), QByteArray("last"));
            QCOMPARE(drive().idAt(me, "/pipe"), QString());
            QCOMPARE(drive().idAt(me, "/socket"), QString());
        } else if (scene == "unmounted link") {
            QCOMPARE(drive().content(drive().idAt(me, "/here.txt")), QByteArray("here"));
            QCOMPARE(drive().idAt(me, "/away.txt"), QString());
            // The dangling link is left on disk as it was.
            QVERIFY(QFileInfo(syncRoot + "/away.txt").isSymLink());
        } else if (scene == "blocked folder") {
            QCOMPARE(drive().idAt(me, "/Private"), QString());
            // Direct SQL reads the refused folder's row status as "5". The local folder and its
            // file stay.
            QCOMPARE(sqlRows(dbFile, "SELECT STATUS FROM FOLDER WHERE FULLPATH='/Private'"), QStringList{"5"});
            QVERIFY(QFileInfo::exists(syncRoot + "/Private/diary.txt"));
        }

        // A second pass, after the purge that ends every pass, finds
        // nothing more to do.
        QVERIFY(LocalDatabase::instance()->deleteByStatus(diskId(), StatusDeleted));
        // Cleared after the purge so the second pass is measured on its own.
        service->clearRequests();
        QVERIFY(localPass(engine, dirty));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(callsTo("upload"), 0);
        QCOMPARE(callsTo("fileops/delete"), 0);
        // A refused folder has no id to be found by, so it is asked for again.
        if (scene != "blocked folder")
            QVERIFY(!CloudService::anyMutating(service->requests()));
    }

    // Files the walk passes over for their name or size are named in the
    // log once until they change, a name the file name encoding cannot hold
    // once each pass; names left out by design are not.
    void skippedFilesAreLogged()
    {
        EngineThread engine;
        QVERIFY(serverPass(engine));
        // Passed over for the colon in its name. Thumbs.db is left out by design and must never be
        // logged.
        const QString colon = syncRoot + "/10:30 notes.txt";
        const QString huge = syncRoot + "/huge.bin";
        QVERIFY(writeFile(colon, "notes"));
        QVERIFY(writeFile(syncRoot + "/Thumbs.db", "thumbs"));
        {
            QFile f(huge);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(1) << 32));
        }
        // Bytes that are no UTF-8: the listing never shows this one.
        const QByteArray undecodable = QFile::encodeName(syncRoot) + "/bad\xff name.txt";
        // Made with POSIX open from raw bytes, since the name is not valid UTF-8. O_EXCL makes the
        // test fail if the file already exists.
        const int fd = ::open(undecodable.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        // Two passes in a row: the name and size warnings appear only in the first, the
        // undecodable name in both.
        for (int round = 0; round < 2; ++round) {
            capture->clear();
            QVERIFY(localPass(engine));
            QCOMPARE(engine.manager->result.code, 0);
            const QStringList warnings = capture->lines(QtWarningMsg);
            QCOMPARE(warnings.filter(colon).size(), round == 0 ? 1 : 0);
            QCOMPARE(warnings.filter(huge).size(), round == 0 ? 1 : 0);
            // The warning shows the 0xff byte escaped as the text \xff, which is what this filter
            // matches.
            QCOMPARE(warnings.filter(syncRoot + "/bad\\xff name.txt").size(), 1);
            QCOMPARE(warnings.filter("Thumbs.db").size(), 0);
        }
        // None of the four files went up in either pass.
        QCOMPARE(callsTo("upload"), 0);
    }

    // A file whose download never finished is not this PC's content: it is
    // never sent up, and the full pass after it brings the service's file.
    void unfinishedDownloadNotUploaded_data()
    {
        QTest::addColumn<int>("status");
        // Bytes of the service's file present on disk: 0, 1000 of 3000, or 1000.
        QTest::addColumn<int>("localSize");
        // When true, the row holds the service's size and hash. Otherwise it holds the size and
        // hash of the bytes on disk.
        QTest::addColumn<bool>("rowHoldsServerSize");
        QTest::newRow("empty placeholder") << int(StatusTransferring) << 0 << false;
        QTest::newRow("partly downloaded, row of the service's size") << int(StatusTransferring) << 1000 << true;
        QTest::newRow("failed download") << int(StatusFailed) << 1000 << false;
    }
    void unfinishedDownloadNotUploaded()
    {
        QFETCH(int, status);
        QFETCH(int, localSize);
        QFETCH(bool, rowHoldsServerSize);
        const QByteArray content = pattern(3000, 'c');
        const QString id = drive().seedFile(me, root(), "movie.bin", content);
        const CloudEntry server = *drive().entry(me, id);
        const QByteArray local = content.left(localSize);
        const QString path = syncRoot + "/movie.bin";
        QVERIFY(writeFile(path, local));
        const qint64 rowSize = rowHoldsServerSize ? content.size() : local.size();
        const QString rowHash = rowHoldsServerSize ? server.hash : sha1Hex(local);
        // The row carries the test status, the service's revision and the disk file's modified
        // time, so only the status sets it apart.
        QVERIFY(LocalDatabase::instance()->saveItem(
            diskId(), SyncItem("movie.bin", false, rowHash, id, root(), rowSize, 0, QString(), status,
                               QFileInfo(path).lastModified(), server.revision, "/movie.bin")));
        QVERIFY(writeFile(syncRoot + "/other.txt", "other"));
        // The version count before the pass. It must be unchanged afterwards, proving nothing was
        // uploaded over the service's file.
        const int versions = drive().versions(id).size();

        EngineThread engine;
        // Even a dirty pass, which compares content, does not send the partial file up.
        QVERIFY(localPass(engine, true));
        // The pass gives ResultHistoryError on the partial file, yet localPass still returns true.
        QCOMPARE(engine.manager->result.code, int(ResultHistoryError));
        QCOMPARE(engine.manager->result.path, path);
        // The rest of the folder still goes up.
        QCOMPARE(callsTo("upload"), 1);
        // other.txt, written beside it, was uploaded: the pass went on after the partial file.
        QVERIFY(!drive().idAt(me, "/other.txt").isEmpty());
        QCOMPARE(drive().versions(id).size(), versions);
        QCOMPARE(fileRow(id).status, status);

        // A server pass then brings the full 3000 bytes down and marks the row synced with the
        // service's hash.
        QVERIFY(serverPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(readFile(path), content);
        QCOMPARE(fileRow(id).status, int(StatusSynced));
        QCOMPARE(fileRow(id).hash, server.hash);
        QCOMPARE(drive().content(id), content);
    }

    // Its placeholder gone, such a file is no deletion by the user: the
    // local pass brings it down whole, or drops its row when the service
    // lost it too.
    void unfinishedDownloadGone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("serverKeeps");
        QTest::newRow("download begun") << int(StatusTransferring) << true;
        QTest::newRow("failed download") << int(StatusFailed) << true;
        QTest::newRow("failed download, deleted on the service") << int(StatusFailed) << false;
    }
    void unfinishedDownloadGone()
    {
        QFETCH(int, status);
        QFETCH(bool, serverKeeps);
        const QByteArray content = pattern(3000, 'd');
        const QString id = drive().seedFile(me, root(), "movie.bin", content);
        const CloudEntry server = *drive().entry(me, id);
        const QString path = syncRoot + "/movie.bin";
        // The row of what the download left, which the user then removed.
        const QByteArray partial = content.left(1000);
        // The row describes a 1000-byte partial file, yet no file is written to disk, as if the
        // user had removed it.
        QVERIFY(LocalDatabase::instance()->saveItem(
            diskId(), SyncItem("movie.bin", false, sha1Hex(partial), id, root(), partial.size(), 0, QString(), status,
                               QDateTime::currentDateTimeUtc(), server.revision, "/movie.bin")));
        // Only in the third row is the file also removed on the service.
        if (!serverKeeps)
            QVERIFY(drive().remove(me, id).ok());

        EngineThread engine;
        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // A missing placeholder is never sent as a deletion.
        QCOMPARE(callsTo("fileops/delete"), 0);
        if (serverKeeps) {
            QCOMPARE(readFile(path), content);
            QCOMPARE(fileRow(id).status, int(StatusSynced));
            QCOMPARE(drive().content(id), content);
        } else {
            QVERIFY(!QFileInfo::exists(path));
            // The row is dropped, and no file comes back.
            QCOMPARE(fileRow(id).id, QString());
        }
    }

    // Files named as the engine names a download's temporary: only the
    // one that is the temporary of a row of the folder is the engine's and
    // goes once it is of no more use; any other of that shape is a user's,
    // never on the service (such names are ignored), and stays as it is.
    void downloadTemporaryNameOfAUsersFile_data()
    {
        QTest::addColumn<QString>("name"); // empty: the engine's, of the synced file's row
        QTest::addColumn<bool>("removed");
        QTest::newRow("a user's .~notes.download") << ".~notes.download" << false;
        QTest::newRow("a user's .~20240101.download") << ".~20240101.download" << false;
        QTest::newRow("the engine's, of a synced file") << QString() << true;
    }
    void downloadTemporaryNameOfAUsersFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        EngineThread engine;
        const QString id = syncedFile(engine, root(), "movie.bin", "the synced version");
        QVERIFY(!id.isEmpty());
        // downloadTempName(id) is the engine's temporary name for this row. The other two names
        // only share the ".~...download" shape.
        const QString path = syncRoot + "/" + (name.isEmpty() ? downloadTempName(id) : name);
        const QByteArray content = "a file of that name, never on the service";
        QVERIFY(writeFile(path, content));

        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(QFileInfo::exists(path), !removed);
        if (!removed)
            QCOMPARE(readFile(path), content);
        // The synced file itself is never touched, whichever temporary was present.
        QCOMPARE(readFile(syncRoot + "/movie.bin"), QByteArray("the synced version"));
        // None of these files goes up: the user's names are ignored, and the engine's temporary is
        // simply removed.
        QCOMPARE(callsTo("upload"), 0);
    }

    // A file gone from the disk is deleted on the service only when the
    // service still holds what this PC last saw.
    void vanishedFile_data()
    {
        QTest::addColumn<QString>("elsewhere");
        QTest::addColumn<bool>("deleteCall");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("rowKept");
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<int>("code");
        QTest::newRow("nothing") << "nothing" << true << false << false << false << 0;
        QTest::newRow("same content, new revision") << "rewritten" << true << false << false << false << 0;
        QTest::newRow("edited") << "edited" << false << true << true << true << 0;
        QTest::newRow("deleted") << "deleted" << false << false << false << false << 0;
        QTest::newRow("purged") << "purged" << false << false << false << false << 0;
        QTest::newRow("check fails") << "check fails" << false << true << true << false << int(ResultProtocolError);
        QTest::newRow("edited and moved") << "edited and moved" << false << true << true << false
                                          << int(ResultHistoryError);
    }
    void vanishedFile()
    {
        QFETCH(QString, elsewhere);
        QFETCH(bool, deleteCall);
        QFETCH(bool, live);
        QFETCH(bool, rowKept);
        QFETCH(bool, comesBack);
        QFETCH(int, code);
        EngineThread engine;
        const QString id = syncedFile(engine, root(), "plan.txt", "first plan");
        const QString path = syncRoot + "/plan.txt";
        QVERIFY(QFile::remove(path));
        // Same bytes with a new revision still counts as what this PC saw, so the delete goes
        // ahead.
        if (elsewhere == "rewritten")
            QVERIFY(drive().overwrite(me, id, "first plan").ok());
        // Matches both "edited" rows. The longer content makes the service's file differ from what
        // was last synced.
        if (elsewhere.startsWith("edited"))
            QVERIFY(drive().overwrite(me, id, "second plan, longer").ok());
        if (elsewhere == "edited and moved")
            QVERIFY(drive().move(me, id, drive().seedFolder(me, root(), "Elsewhere")).ok());
        if (elsewhere == "deleted" || elsewhere == "purged")
            QVERIFY(drive().remove(me, id).ok());
        // Purged after removal, so the service no longer knows the id at all.
        if (elsewhere == "purged")
            drive().purge(id);
        if (elsewhere == "check fails") {
            ServiceFault fault;
            // The fault covers this file's metadata requests, so the pass cannot learn the
            // service's state and must not delete.
            fault.path = "/disk/api/0/metadata/" + id + "*";
            fault.status = 500;
            service->addFault(fault);
        }

        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, code);
        // The bool becomes 0 or 1, the expected number of delete calls.
        QCOMPARE(callsTo("fileops/delete"), int(deleteCall));
        QCOMPARE(liveOnServer(id), live);
        QCOMPARE(!fileRow(id).id.isEmpty(), rowKept);
        QCOMPARE(QFileInfo::exists(path), comesBack);
        // Only the plain "edited" row brings the file back, with the service's newer content and
        // hash and a synced row.
        if (comesBack) {
            QCOMPARE(readFile(path), QByteArray("second plan, longer"));
            QCOMPARE(fileRow(id).status, int(StatusSynced));
            QCOMPARE(fileRow(id).hash, sha1Hex("second plan, longer"));
        } else if (rowKept) {
            QCOMPARE(fileRow(id).status, int(StatusSynced));
        }
    }

    // A folder renamed here: created anew under its new name, its files
    // follow, and the old folder goes from the service unless another
    // device put something there, which comes back here.
    void renamedFolder_data()
    {
        QTest::addColumn<bool>("addedElsewhere");
        QTest::newRow("nothing added elsewhere") << false;
        QTest::newRow("file added elsewhere") << true;
    }
    void renamedFolder()
    {
        QFETCH(bool, addedElsewhere);
        EngineThread engine;
        const QString old = drive().seedFolder(me, root(), "Old");
        drive().seedFile(me, old, "a.txt", "aaa");
        drive().seedFile(me, old, "b.txt", "bbbb");
        QVERIFY(serverPass(engine));
        // Renamed on disk only. The service still holds Old with a.txt and b.txt.
        QVERIFY(QDir(syncRoot).rename("Old", "New"));
        QString theirs;
        if (addedElsewhere) {
            // Another device adds a file to Old after the local rename, before the pass.
            const CloudResult r = drive().upload(me, old, "theirs.txt", "theirs");
            QVERIFY(r.ok());
            theirs = r.id;
        }
        service->clearRequests();

        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(drive().content(drive().idAt(me, "/New/a.txt")), QByteArray("aaa"));
        QCOMPARE(drive().content(drive().idAt(me, "/New/b.txt")), QByteArray("bbbb"));
        QCOMPARE(localNames(syncRoot + "/New"), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(drive().idAt(me, "/Old/a.txt"), QString());
        QCOMPARE(drive().idAt(me, "/Old/b.txt"), QString());
        // The old folder is deleted on the service only when nothing was added to it.
        QCOMPARE(liveOnServer(old), addedElsewhere);
        if (!addedElsewhere) {
            QVERIFY(!QFileInfo::exists(syncRoot + "/Old"));
            QCOMPARE(rowAt("/Old", true).id, QString());
            return;
        }
        QVERIFY(liveOnServer(theirs));
        // The other device's file comes back down under Old, with a synced row.
        QCOMPARE(localNames(syncRoot + "/Old"), QStringList{"theirs.txt"});
        QCOMPARE(readFile(syncRoot + "/Old/theirs.txt"), QByteArray("theirs"));
        QCOMPARE(fileRow(theirs).status, int(StatusSynced));
    }

    // A file another program holds open ends the local pass with code 4
    // and its path; nothing after it is carried to the service.
    void heldFileEndsPass_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<bool>("dirty");
        QTest::newRow("new file of a known size") << "new" << false;
        QTest::newRow("file grown") << "grown" << false;
        QTest::newRow("same size, dirty pass") << "same size" << true;
    }
    void heldFileEndsPass()
    {
        QFETCH(QString, scene);
        QFETCH(bool, dirty);
        EngineThread engine;
        const QString known = syncedFile(engine, root(), "doc.txt", "0123456789");
        // gone.txt is removed locally, a deletion the pass would send unless it ends before
        // reaching it.
        const QString gone = syncedFile(engine, root(), "gone.txt", "gone");
        QVERIFY(QFile::remove(syncRoot + "/gone.txt"));
        QString held = syncRoot + "/doc.txt";
        if (scene == "new") {
            // copy.txt is 10 bytes, the same size as the known doc.txt.
            held = syncRoot + "/copy.txt";
            QVERIFY(writeFile(held, "abcdefghij"));
        } else if (scene == "grown") {
            QVERIFY(writeFile(held, "0123456789 and more"));
        } else {
            // Same 10 bytes reversed, modified time an hour back, so only a dirty pass would read
            // it.
            QVERIFY(writeFile(held, "9876543210"));
            QVERIFY(setFileModifiedTime(held, QDateTime::currentDateTime().addSecs(-3600)));
        }
        HeldFiles files;
        // The path in files.held is the one reported as held by another program.
        files.held.insert(held);

        // localPass returns false, with the held path and a false flag in the result.
        QVERIFY(!localPass(engine, dirty));
        QCOMPARE(engine.manager->result.code, int(ResultAccessError));
        QCOMPARE(engine.manager->result.path, held);
        QVERIFY(!engine.manager->result.flag);
        // Not even the deletion of gone.txt reached the service.
        QVERIFY(!CloudService::anyMutating(service->requests()));
        QVERIFY(liveOnServer(gone));
        QCOMPARE(drive().content(known), QByteArray("0123456789"));
    }

    // Quota and size limit end the pass before anything is deleted, here
    // or on the service.
    void quotaAndLimits_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("code");
        QTest::newRow("quota (421)") << "quota" << int(ResultQuotaExceeded);
        QTest::newRow("file size limit (426)") << "size" << int(ResultLimitExceeded);
    }
    void quotaAndLimits()
    {
        QFETCH(QString, limit);
        QFETCH(int, code);
        EngineThread engine;
        const QString gone = syncedFile(engine, root(), "gone.txt", "gone");
        QVERIFY(QFile::remove(syncRoot + "/gone.txt"));
        const QString big = syncRoot + "/big.bin";
        // 5000 bytes, more than the 1000 that either limit below leaves.
        QVERIFY(writeFile(big, pattern(5000, 'b')));
        if (limit == "quota") {
            CloudModel::AccountInfo info = drive().account(me);
            // Quota is set 1000 bytes above current use, too little for the 5000-byte file.
            info.quota = drive().usedBytes(me) + 1000;
            drive().setAccount(me, info);
        } else {
            CloudModel::Limits limits = drive().limits();
            // Any file over 1000 bytes is refused.
            limits.maxFileSize = 1000;
            drive().setLimits(limits);
        }

        QVERIFY(!localPass(engine));
        QCOMPARE(engine.manager->result.code, code);
        // Only the quota case names the file in the result.
        if (code == ResultQuotaExceeded)
            QCOMPARE(engine.manager->result.path, big);
        QCOMPARE(callsTo("fileops/delete"), 0);
        // gone.txt was removed locally, yet it stays on the service with a synced row, because the
        // pass ended before deleting.
        QVERIFY(liveOnServer(gone));
        QCOMPARE(fileRow(gone).status, int(StatusSynced));
        QCOMPARE(readFile(big), pattern(5000, 'b'));
        QCOMPARE(drive().idAt(me, "/big.bin"), QString());
        // big.bin stays on disk, unknown to the service, with no database row.
        QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE WHERE FULLPATH='/big.bin'"), QStringList{"0"});
    }
};

QTEST_GUILESS_MAIN(TestLocalPass)
#include "tst_localpass.moc"
