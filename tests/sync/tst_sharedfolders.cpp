/*
 * Tests SyncManager's handling of shared folders (the marker file, the share lookup up the parent
 * chain, and creating missing folders on the server) and of local renames. Each test sets up disk,
 * database and fake-server state on the test thread, then runs the manager on its engine thread
 * through an EngineThread. Afterwards it checks files, database rows read with sqlRows, the
 * requests sent, captured log lines and controller progress. init() resets the sync root, the
 * database, the request list, the log capture and the controller record before every test, so each
 * check sees only what that test caused. OtherVolumeFileSystem, installed through
 * FileSystem::setInstance, makes a move fall back to copying and lets a test act as the copy
 * begins.
 */
#include "EngineFixture.h"

#include "platform/FileSystem.h"
#include "support/DbInspect.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(SyncItem)

using namespace engine;

namespace {

// The fake server answers this route in getFolder; each request posted to it is read back through
// its form fields "folderid" and "foldername" to list the folders created.
const QByteArray createPath = "/disk/api/0/fileops/check_folder";

// True only when the file opens and every byte is written; an empty buffer gives an empty file and
// true.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The "<missing>" text lets a comparison tell a file that could not be opened apart from an
    // empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Moves go "to another volume" and, once the copy has started, the hook runs.
class OtherVolumeFileSystem : public FileSystem {
public:
    // Both paths are ignored and the answer is always OtherDevice, so the caller has to copy
    // instead.
    MoveResult move(const QString&, const QString&) override { return MoveResult::OtherDevice; }
    std::function<void()> onCopy;

protected:
    // The hook runs first and the base copy then gets the same cancel flag, so a stop raised in
    // the hook can already reach the copy.
    bool copyContents(int from, int to, const std::atomic<bool>* cancel) override
    {
        if (onCopy)
            onCopy();
        return FileSystem::copyContents(from, to, cancel);
    }
};

} // namespace

// Each _data slot fills named columns, and the slot of the same name fetches them. file is set by
// init() to the database freshDatabase makes, and sqlExec and sqlRows read it.
class TestSharedFolders : public QObject, ScriptedEngineTest {
    Q_OBJECT
    QString file; // the database

private slots:
    void initTestCase() { startScripted(); }
    void cleanupTestCase() { stopScripted(); }
    void init()
    {
        // Removing the old tree first keeps a marker or desktop.ini left by an earlier test from
        // deciding this one.
        QDir(syncRoot).removeRecursively();
        QVERIFY(QDir().mkpath(syncRoot));
        file = freshDatabase(syncRoot);
        server->clearRequests();
        capture->clear();
        controller->clear();
    }

    // The marker and the look follow the share type, whatever was there,
    // and a second call changes nothing. The folder is spelled on disk in
    // other letter case than in the database.
    void saveShareInfo_data()
    {
        QTest::addColumn<int>("shareType");
        QTest::addColumn<QByteArray>("before"); // null: no marker
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("sharedLook");
        // Share types 1 and 2 both give a marker holding the folder id plus the shared look; type
        // 0 removes any marker. The stale "F0\n" row shows that an existing marker is rewritten,
        // not kept.
        QTest::newRow("shared, no marker") << 1 << QByteArray() << QByteArray("F1") << true;
        QTest::newRow("joined, stale marker") << 2 << QByteArray("F0\n") << QByteArray("F1") << true;
        QTest::newRow("shared, marker in place") << 1 << QByteArray("F1") << QByteArray("F1") << true;
        QTest::newRow("plain, marker") << 0 << QByteArray("F1") << QByteArray() << false;
        QTest::newRow("plain, no marker") << 0 << QByteArray() << QByteArray() << false;
    }
    void saveShareInfo()
    {
        QFETCH(int, shareType);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, sharedLook);
        const QString folder = syncRoot + "/team";
        QVERIFY(QDir().mkpath(folder));
        const QString marker = folder + "/.nbinfo";
        // Backdating the marker by two days means any rewrite moves its modification time, which
        // the later comparisons with old and firstWrite detect.
        const QDateTime old = QDateTime::currentDateTime().addDays(-2);
        if (!before.isNull()) {
            QVERIFY(writeFile(marker, before));
            QFile f(marker);
            // setFileTime needs an open file, and it runs after the write so the write does not
            // replace the backdated time.
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }

        EngineThread engine;
        SyncManager* m = engine.manager;
        // The database spells the folder "/Team" while the disk has "team", so the marker must
        // land in the existing folder whatever the letter case.
        const SyncItem item = folderItem("F1", "ROOT", "/Team", shareType);
        QList<bool> results;
        QDateTime firstWrite;
        // The lambda captures by reference, so results and firstWrite are read on the test thread
        // once the call has returned.
        engine.call([&] {
            m->diskId = disk;
            m->rootPath = syncRoot;
            results << m->saveShareInfo(item);
            // Taking the time between the two calls lets the check below show that the second call
            // left the marker untouched.
            firstWrite = QFileInfo(marker).lastModified();
            results << m->saveShareInfo(item);
        });
        // Both calls report success in every row, including plain rows where the marker is removed
        // or was never there.
        QCOMPARE(results, (QList<bool>{true, true}));
        QCOMPARE(m->result.code, 0);
        // No second folder with the database's spelling may appear beside the existing one.
        QVERIFY(!QFileInfo::exists(syncRoot + "/Team"));
        QCOMPARE(QFileInfo::exists(marker), !after.isNull());
        if (!after.isNull()) {
            QCOMPARE(readFile(marker), after);
            QCOMPARE(QFileInfo(marker).lastModified(), firstWrite); // the second call wrote nothing
            // When the marker already held the right text, even the first call must not have
            // written it, so its time is still the backdated one.
            if (before == after)
                QCOMPARE(firstWrite, old);
        }
        QCOMPARE(QFileInfo::exists(folder + "/desktop.ini"), sharedLook);
        // Starting from "x" makes the check fail if the lambda never ran; for plain rows
        // readShareInfo must give an empty string.
        QString read = "x";
        engine.call([&] { read = m->readShareInfo(folder); });
        QCOMPARE(read, QString::fromUtf8(after));
    }

    // A marker that cannot be written leaves the folder plain and fails the
    // pass with the folder's path.
    void saveShareInfoFailure()
    {
        const QString folder = syncRoot + "/team";
        // A directory sitting at the marker's path makes writing the marker fail.
        QVERIFY(QDir().mkpath(folder + "/.nbinfo")); // a folder where the marker goes
        EngineThread engine;
        SyncManager* m = engine.manager;
        bool ok = true;
        engine.call([&] {
            m->diskId = disk;
            m->rootPath = syncRoot;
            ok = m->saveShareInfo(folderItem("F1", "ROOT", "/team", 1));
        });
        QVERIFY(!ok);
        // The failure is reported with the ResultDatabaseError code and the folder's path as
        // spelled on disk, and the flag is set.
        QCOMPARE(m->result.code, int(ResultDatabaseError));
        QCOMPARE(m->result.path, folder);
        QVERIFY(m->result.flag);
        QVERIFY(!QFileInfo::exists(folder + "/desktop.ini"));
        QVERIFY(capture->contains("save share info failed: F1 /team"));
    }

    // Whether an ancestor is a share syncRoot; a damaged parent chain ends.
    void isInSharedFolder_data()
    {
        QTest::addColumn<SyncItem>("item");
        QTest::addColumn<bool>("shared");
        // fS has share type 1 and fJ type 2. Only ancestors count, so a share folder itself
        // answers false while anything below it answers true.
        QTest::newRow("file in a share syncRoot") << fileItem("s1", "fS", "/S/s.txt") << true;
        QTest::newRow("share syncRoot itself") << folderItem("fS", "ROOT", "/S", 1) << false;
        QTest::newRow("deep below a share syncRoot") << fileItem("d1", "fIn", "/S/in/d.txt") << true;
        QTest::newRow("file below a joined folder") << fileItem("j1", "fJ", "/P/J/j.txt") << true;
        QTest::newRow("joined folder in a plain one") << folderItem("fJ", "fP", "/P/J", 2) << false;
        QTest::newRow("plain file") << fileItem("p1", "fP", "/P/p.txt") << false;
        QTest::newRow("the syncRoot") << folderItem("ROOT", "", "/") << false;
        QTest::newRow("unknown parent") << fileItem("u1", "nowhere", "/u.txt") << false;
        // fL1 and fL2 name each other as parent and fL3 names itself; each walk must end with
        // false instead of looping.
        QTest::newRow("parents in a loop") << fileItem("l1", "fL1", "/L/l.txt") << false;
        QTest::newRow("folder its own parent") << fileItem("l3", "fL3", "/M/l.txt") << false;
        // For chain199, the chain folders chain199 down to chain0 make 200 ancestors, so top, the
        // share, is the 201st. For chain299 top is the 301st. The walk must reach the first share
        // and give up before the second.
        QTest::newRow("200 levels below a share") << fileItem("c1", "chain199", "/c.txt") << true;
        QTest::newRow("300 levels below a share") << fileItem("c2", "chain299", "/c.txt") << false;
    }
    void isInSharedFolder()
    {
        QFETCH(SyncItem, item);
        QFETCH(bool, shared);
        LocalDatabase* db = LocalDatabase::instance();
        for (const SyncItem& row :
             {folderItem("ROOT", "", "/"), folderItem("fS", "ROOT", "/S", 1), folderItem("fIn", "fS", "/S/in"),
              folderItem("fP", "ROOT", "/P"), folderItem("fJ", "fP", "/P/J", 2), folderItem("fL1", "fL2", "/L"),
              folderItem("fL2", "fL1", "/L2"), folderItem("fL3", "fL3", "/M"), folderItem("top", "ROOT", "/top", 1)})
            QVERIFY(db->saveItem(disk, row));
        // 300 plain folders, each below the one before, in one statement.
        QStringList chain;
        QString parent = "top";
        for (int i = 0; i < 300; ++i) {
            const QString id = QStringLiteral("chain%1").arg(i);
            // Values follow the column list below: disk id, folder id, parent id, name, share type
            // 0, empty share id, status 0, time 0 and path. The literal disk id has to match disk
            // for the manager to find the rows.
            chain << QStringLiteral("('DISK-1','%1','%2','%1',0,'',0,0,'/chain/%1')").arg(id, parent);
            parent = id;
        }
        // A single INSERT with 300 value groups builds the chain under "top", each folder's parent
        // being the one made just before it.
        QVERIFY(sqlExec(file, "INSERT INTO FOLDER (DISKID, FOLDERID, PFOLDERID, FOLDERNAME, SHAREYN, SHAREID, "
                              "STATUS, LASTDTTM, FULLPATH) VALUES " + chain.join(',')));
        EngineThread engine;
        // Starting with the opposite answer makes the comparison fail if the lambda never ran.
        bool answer = !shared;
        engine.call([&] {
            engine.manager->diskId = disk;
            answer = engine.manager->isInSharedFolder(item);
        });
        QCOMPARE(answer, shared);
    }

    // Folders missing from the database are made on the server one level at
    // a time, top down, and stored.
    void getFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("create");
        QTest::addColumn<int>("answer"); // 200, another status, or 0 for a reply without an id
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("made"); // "parent id:name" per creation
        QTest::addColumn<QString>("logLine");
        // Only "/a" (fa) is known, so for "/a/b/c" the folder "b" is created under fa, then "c"
        // under "F-b", the id the fake server returned for b. "/A" is found without any request,
        // although only "/a" is stored.
        QTest::newRow("missing levels") << "/a/b/c" << true << 200 << true << QStringList{"fa:b", "F-b:c"} << "";
        QTest::newRow("below the syncRoot") << "/z" << true << 200 << true << QStringList{"ROOT:z"} << "";
        QTest::newRow("known, other case") << "/A" << true << 200 << true << QStringList{} << "";
        QTest::newRow("known") << "/a" << true << 200 << true << QStringList{} << "";
        // With create false, an unknown path fails without a request. "server refuses" and "answer
        // without id" send one creation each and then fail. A path not starting with "/" fails
        // before the server is asked.
        QTest::newRow("not to be created") << "/a/q" << false << 200 << false << QStringList{}
                                           << "get folder: unknown /a/q";
        QTest::newRow("server refuses") << "/a/n" << true << 500 << false << QStringList{"fa:n"}
                                        << "get folder failed: create folder /a/n in fa /a";
        QTest::newRow("answer without id") << "/a/n" << true << 0 << false << QStringList{"fa:n"}
                                           << "get folder failed: create folder result /a/n in fa /a";
        QTest::newRow("not a full path") << "a/b" << true << 200 << false << QStringList{}
                                         << "get folder: unknown folder .";
    }
    void getFolder()
    {
        QFETCH(QString, path);
        QFETCH(bool, create);
        QFETCH(int, answer);
        QFETCH(bool, ok);
        QFETCH(QStringList, made);
        QFETCH(QString, logLine);
        LocalDatabase* db = LocalDatabase::instance();
        QVERIFY(db->saveItem(disk, folderItem("ROOT", "", "/")));
        QVERIFY(db->saveItem(disk, folderItem("fa", "ROOT", "/a")));
        const QStringList before = sqlRows(file, "SELECT FULLPATH FROM FOLDER ORDER BY 1");
        // answer 0 gives a reply without an id field. Otherwise the reply carries id "F-" plus the
        // name and the parent id that was sent, with answer as its HTTP status, so "b" under fa
        // comes back as F-b.
        server->addRoute("POST", createPath, [answer](const TestHttpRequest& request) {
            const QUrlQuery form(QString::fromUtf8(request.body));
            const QByteArray name = form.queryItemValue("foldername").toUtf8();
            const QByteArray parent = form.queryItemValue("folderid").toUtf8();
            if (answer == 0)
                return TestHttpReply::json("{\"folder\":{\"name\":\"" + name + "\"}}");
            return TestHttpReply::json("{\"folder\":{\"id\":\"F-" + name + "\",\"name\":\"" + name +
                                           "\",\"isDir\":true,\"parentId\":\"" + parent + "\"}}",
                                       answer);
        });

        EngineThread engine;
        SyncManager* m = engine.manager;
        // The spy sits on the test thread and counts modified signals emitted from the engine's
        // thread.
        QSignalSpy modified(m, &SyncManager::modified);
        SyncItem folder;
        bool result = !ok;
        engine.call([&] {
            m->diskId = disk;
            m->rootPath = syncRoot;
            result = m->getFolder(path, folder, create);
        });
        QCOMPARE(result, ok);
        QStringList sent;
        // Requests are listed in the order they were sent, so sent must match made exactly, top
        // level first.
        for (const TestHttpRequest& request : server->requests()) {
            const QUrlQuery form(QString::fromUtf8(request.body));
            sent << form.queryItemValue("folderid") + ":" + form.queryItemValue("foldername");
        }
        QCOMPARE(sent, made);
        if (!logLine.isEmpty())
            QVERIFY2(capture->contains(logLine), qPrintable(capture->lines().join('\n')));
        QStringList after = before;
        if (ok) {
            QCOMPARE(folder.fullPath, path);
            QVERIFY(!folder.id.isEmpty());
            QVERIFY(folder.isDir);
            // Each level made lies on the way to the path.
            QString level = path;
            // Each created level adds one row; for "/a/b/c" with two levels made, the loop adds
            // "/a/b/c", then "/a/b", walking up with QFileInfo::path.
            for (int i = 0; i < made.size(); ++i) {
                after << level;
                level = QFileInfo(level).path();
            }
            after.sort();
            QCOMPARE(sqlRows(file, "SELECT FULLPATH FROM FOLDER ORDER BY 1"), after);
            if (!made.isEmpty()) {
                // The folder handed back is the deepest one made, e.g. "F-c" when made ends in
                // "F-b:c".
                QCOMPARE(folder.id, "F-" + made.last().section(':', 1));
                // Every row stored from a server answer has status 0.
                QCOMPARE(sqlRows(file, "SELECT DISTINCT STATUS FROM FOLDER WHERE FOLDERID LIKE 'F-%'"),
                         QStringList{"0"});
            }
        } else {
            // On failure no row is stored, even when the server did answer a creation request.
            QCOMPARE(sqlRows(file, "SELECT FULLPATH FROM FOLDER ORDER BY 1"), before);
        }
        // Announced once a folder has to be looked for beyond the database.
        QCOMPARE(modified.count(), create && !(ok && made.isEmpty()) ? 1 : 0);
    }

    // Local renames never replace what is at the target; progress is shown
    // before and after either way.
    void renameLocal_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("existing"); // null: nothing at the target
        QTest::addColumn<bool>("stopDuringCopy");  // a move to another volume, stopped
        QTest::addColumn<bool>("ok");
        QTest::newRow("rename") << "/b.txt" << QByteArray() << false << true;
        QTest::newRow("move into a folder") << "/sub/a.txt" << QByteArray() << false << true;
        QTest::newRow("target exists") << "/b.txt" << QByteArray("keep me") << false << false;
        // With "keep me" at b.txt, a target spelled B.TXT must be refused too, so names are
        // compared regardless of case.
        QTest::newRow("target exists in other case") << "/B.TXT" << QByteArray("keep me") << false << false;
        QTest::newRow("other volume, stopped") << "/b.txt" << QByteArray() << true << false;
        // Whatever a name holds, nothing leaves the sync folder.
        QTest::newRow("out through ..") << "/../out.txt" << QByteArray() << false << false;
        // Going up out of "sub" and then out of the sync folder names a sibling whose path starts
        // with the sync folder's path string. For example, root "/t/s" gives "/t/sx.txt", which
        // must still count as outside.
        QTest::newRow("into a sibling sharing the prefix") << "/sub/../../" + QFileInfo(syncRoot).fileName() + "x.txt"
                                                            << QByteArray() << false << false;
    }
    void renameLocal()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, existing);
        QFETCH(bool, stopDuringCopy);
        QFETCH(bool, ok);
        QVERIFY(QDir().mkpath(syncRoot + "/sub"));
        QVERIFY(writeFile(syncRoot + "/a.txt", "source"));
        if (!existing.isNull())
            QVERIFY(writeFile(syncRoot + "/b.txt", existing));

        EngineThread engine;
        SyncManager* m = engine.manager;
        // rootPath is set from the test thread before the engine is given any work.
        m->rootPath = syncRoot;
        OtherVolumeFileSystem otherVolume;
        // The hook stops the manager once the copy has begun, so the rename must fail and leave
        // the source as it was.
        otherVolume.onCopy = [m] { m->stop(); };
        // The replacement file system is installed only for the stopped-copy row, and it is
        // cleared right after the call so later tests use the default.
        if (stopDuringCopy)
            FileSystem::setInstance(&otherVolume);
        bool result = !ok;
        engine.call([&] { result = m->renameLocal(syncRoot + "/a.txt", syncRoot + target); });
        FileSystem::setInstance(nullptr);

        QCOMPARE(result, ok);
        // A successful rename leaves no source; a failed one keeps the source's contents.
        QCOMPARE(readFile(syncRoot + "/a.txt"), ok ? QByteArray("<missing>") : QByteArray("source"));
        if (ok)
            QCOMPARE(readFile(syncRoot + target), QByteArray("source"));
        else if (existing.isNull())
            QVERIFY(!QFileInfo::exists(syncRoot + target));
        if (!existing.isNull())
            QCOMPARE(readFile(syncRoot + "/b.txt"), existing);
        // Every row, failed or not, records two progress entries: the first with the full target
        // path, the second with an empty path. QTRY waits because they reach the controller later.
        QTRY_COMPARE(controller->progress(), (QStringList{"2|" + syncRoot + target + "|0|0|0", "4||0|0|0"}));
    }
};

QTEST_GUILESS_MAIN(TestSharedFolders)
#include "tst_sharedfolders.moc"
