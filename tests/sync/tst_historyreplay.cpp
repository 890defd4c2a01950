#include "StandInFixture.h"

#include "data/ConfigStore.h"
#include "data/NamingRules.h"
#include "platform/FileSystem.h"
#include "service/ServiceFixture.h"
#include "support/DbInspect.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>
#include <functional>

using namespace engine;
using namespace localtree;

namespace {

// Renames fail; the hook runs first.
class NoRenameFileSystem : public FileSystem {
public:
    // Every move fails, whatever the paths. onMove runs first, so a test can raise the engine's
    // stop flag at the exact moment it tries a local rename or move.
    MoveResult move(const QString&, const QString&) override
    {
        if (onMove)
            onMove();
        return MoveResult::Failed;
    }
    // Left empty, move simply reports failure.
    std::function<void()> onMove;
};

// The whole tree below a folder, one line per entry: "/dir/" or
// "/file=content", sorted; conflict copies read "(conflict)" in place of
// the device and the time. The folder look's file is left out.
QStringList treeLines(const QString& root)
{
    // Matches "(Desk PC-" up to the next ")", which is the device name prime() sets plus whatever
    // follows it. This makes conflict copies compare equal from run to run: "new(Desk PC-…).txt"
    // becomes "new(conflict).txt".
    static const QRegularExpression conflict(QStringLiteral("\\(Desk PC-[^)]*\\)"));
    QStringList lines;
    // Hidden and system entries are included so the share marker files appear in the listing;
    // Subdirectories makes the walk cover the whole tree.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.fileName().compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0)
            continue;
        // The root prefix is cut off, so a file at root + "/docs/a.txt" lists as "/docs/a.txt".
        QString rel = info.filePath().mid(root.size());
        rel.replace(conflict, QStringLiteral("(conflict)"));
        // Folders end in "/" and files carry their content after "=". A rename therefore shows as
        // a changed path, and an edit as changed text.
        lines << (info.isDir() ? rel + '/' : rel + '=' + QString::fromUtf8(readFile(info.filePath())));
    }
    // Sorting makes the result independent of the iterator's order, so it can be compared with
    // sorted expected lists.
    lines.sort();
    return lines;
}

// The tree seedBase leaves behind, in treeLines form and already sorted.
const QStringList baseTree{"/archive/", "/docs/", "/docs/a.txt=alpha", "/docs/b.txt=bravo", "/team/"};

// Removals are applied before additions, so a line can be swapped for a new version. For example,
// baseWith({"/docs/a.txt=alpha 2"}, {"/docs/a.txt=alpha"}) leaves a.txt with its new content. A
// line to remove that is not present changes nothing.
QStringList baseWith(const QStringList& add, const QStringList& remove = {})
{
    QStringList lines = baseTree;
    for (const QString& r : remove)
        lines.removeAll(r);
    lines << add;
    lines.sort();
    return lines;
}

} // namespace

class TestHistoryReplay : public QObject, StandInAccount {
    Q_OBJECT

public:
    // What a case of the entry table sees: the service, the ids of the
    // seeded tree by name ("docs", "a", "b", "archive", "team", "shared",
    // "f") and the sync folder.
    struct Ctx {
        TestHistoryReplay* t;
        // Filled by seedBase and joinShared, and by cases that learn new ids (such as "kept"). A
        // case's expected tree refers to these keys as "{key}".
        QHash<QString, QString> ids;
        CloudModel& drive() { return t->drive(); }
        CloudModel::Account me() const { return t->me; }
        CloudModel::Account other() const { return t->friendAccount; }
        QString local(const QString& rel) const { return t->syncRoot + rel; }
        // Appends an entry built from fields to my history exactly as given. It is used for
        // acttypes, odd fields or bad values that the service's own operations do not produce.
        void raw(QVariantMap fields) { drive().addHistory(t->me, fields); }
        // A key missing from ids is used as the id itself, so a raw id such as withdrawn.id can be
        // passed too.
        SyncItem row(const QString& key, bool isDir) { return t->row(ids.value(key, key), isDir); }
    };
    // before and check may be null and are tested before use; change is called unguarded, so every
    // row must set it. ok is what syncHistory must return and code the expected result code.
    struct Case {
        const char* name;
        std::function<void(Ctx&)> before; // before the first pass: more on the service
        std::function<void(Ctx&)> change; // after it: other devices, raw entries, local edits
        bool ok;
        int code;
        // Compared with treeLines of the whole sync folder after the replay, once "{key}" is
        // replaced and the list is sorted.
        QStringList tree; // the sync folder afterwards; "{key}" stands for an id
        std::function<void(Ctx&, const SyncResult&)> check;
    };

private:
    // Reads the id the engine stored in DISKUSER. If the table has no row, QStringList::value
    // gives an empty QString.
    QString storedHistoryId()
    {
        const QStringList rows = sqlRows(dbFile, "SELECT HISTID FROM DISKUSER");
        return rows.value(0);
    }
    // Everything on the service comes down; the replay starts after the
    // service's current history id.
    void prime(EngineThread& engine)
    {
        // The service's ids and current id are read here, before the call, and captured by
        // reference into the lambda.
        const QString rootId = root();
        const QString disk = diskId();
        const QString current = drive().currentHistoryId(me);
        bool ok = false;
        engine.call([&] {
            SyncManager* m = engine.manager;
            m->diskId = disk;
            m->rootPath = syncRoot;
            m->rootFolderId = rootId;
            // Fixed so that conflict copies carry "Desk PC", which the treeLines pattern
            // normalises.
            m->deviceName = QStringLiteral("Desk PC");
            ok = m->syncServerFolder(folderItem(rootId, QString(), QStringLiteral("/")));
            // Set only after the full sync, so the replay sees just the entries made later. Both
            // the manager's id and the stored one are set, because the tests compare both.
            m->historyId = current;
            LocalDatabase::instance()->setUserHistoryId(disk, current);
        });
        QVERIFY(ok);
        // Request checks such as anyMutating and the one-request count in hostileNames then see
        // only the replay's traffic.
        service->clearRequests();
    }
    // count caps how many pending entries one call takes; pendingBeyondCount shows that a call
    // returns false when more are pending than that. The default of 100 covers every test here.
    bool replay(EngineThread& engine, int count = 100)
    {
        bool ok = false;
        engine.call([&] {
            // Cleared first, so a code left by prime or an earlier replay cannot pass as this
            // one's.
            engine.manager->result.clear();
            ok = engine.manager->syncHistory(count);
        });
        return ok;
    }
    // Every synced file row that has its file is what lies on disk (a
    // missing one is a local deletion the local pass takes up).
    void verifySyncedRows()
    {
        // Only rows with STATUS 0 are checked. Each comes back as "path|hash", and the hash is
        // compared in lower case with the SHA-1 of the file's bytes.
        const QStringList rows =
            sqlRows(dbFile, "SELECT FULLPATH, HASHADDR FROM DISKFILE WHERE STATUS=0 ORDER BY FULLPATH");
        for (const QString& r : rows) {
            const QString path = syncRoot + r.section('|', 0, 0);
            if (QFileInfo::exists(path))
                QCOMPARE(sha1Hex(readFile(path)), r.section('|', 1, 1).toLower());
        }
    }
    QStringList allRows()
    {
        // Both tables are ordered by their second column. hostileNames compares the joined list
        // whole before and after, so any added, removed or changed row shows up.
        return sqlRows(dbFile, "SELECT * FROM FOLDER ORDER BY 2")
               + sqlRows(dbFile, "SELECT * FROM DISKFILE ORDER BY 2");
    }
    void seedBase(Ctx& c)
    {
        // Stores the ids under the keys that cases and expected trees use.
        c.ids["docs"] = drive().seedFolder(me, root(), "docs");
        c.ids["a"] = drive().seedFile(me, c.ids["docs"], "a.txt", "alpha");
        c.ids["b"] = drive().seedFile(me, c.ids["docs"], "b.txt", "bravo");
        c.ids["archive"] = drive().seedFolder(me, root(), "archive");
        c.ids["team"] = drive().seedFolder(me, root(), "team");
        // Found in place, the files need no download in the first pass.
        QVERIFY(writeFile(syncRoot + "/docs/a.txt", "alpha"));
        QVERIFY(writeFile(syncRoot + "/docs/b.txt", "bravo"));
    }
    // The other account's folder "Shared" with "f.txt", joined at the root.
    static void joinShared(Ctx& c, bool joinNow)
    {
        // The folder lies under the other account's root. Sharing it lets me join it at my own
        // root.
        const QString theirs = c.drive().seedFolder(c.other(), c.drive().account(c.other()).rootId, "Shared");
        c.ids["shared"] = theirs;
        c.ids["f"] = c.drive().seedFile(c.other(), theirs, "f.txt", "foxtrot");
        QVERIFY(c.drive().share(c.other(), theirs).ok());
        // With joinNow false, the join is left to the case's change, so it reaches me as a history
        // entry rather than through the first pass.
        if (joinNow)
            QVERIFY(c.drive().join(c.me(), theirs, c.drive().account(c.me()).rootId).ok());
    }

    static const QList<Case>& cases();

private slots:
    // capture is set up once for the class and cleared in init, so mentions() only sees the
    // current test's messages.
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init()
    {
        startStandInAccount();
        capture->clear();
    }
    void cleanup()
    {
        // Put back before stopping the service. A test that failed mid-way may still have its
        // local NoRenameFileSystem installed, and it must not outlive that test.
        FileSystem::setInstance(nullptr);
        stopService();
    }

    // Every kind of entry, made by another device where the service makes
    // it and given raw where it does not, applied to a real sync folder.
    // The replay never changes the service, synced rows match the disk and
    // the history id follows the entries applied.
    void entryKinds_data()
    {
        // Each row carries only its index into cases(), and takes its name from the table.
        QTest::addColumn<int>("index");
        for (int i = 0; i < cases().size(); ++i)
            QTest::newRow(cases().at(i).name) << i;
    }
    void entryKinds()
    {
        QFETCH(int, index);
        const Case& k = cases().at(index);
        Ctx c{this, {}};
        seedBase(c);
        if (k.before)
            k.before(c);
        EngineThread engine;
        prime(engine);
        // Checks that the first pass brought down the base folders. Lines outside archive, docs
        // and team (such as "/Shared/…") are filtered out, and marker files are dropped, because
        // some cases add them in before.
        QStringList first = treeLines(syncRoot).filter(QRegularExpression("^/(archive|docs|team)/"));
        first.removeIf([](const QString& line) { return line.contains("/.nbinfo="); });
        QCOMPARE(first, baseTree);
        // The id after priming and before the change. A failing case falls back to it when its
        // failing entry is the only new one.
        const QString start = drive().currentHistoryId(me);
        k.change(c);
        // A failed QVERIFY inside the change lambda only returns from the lambda. This check stops
        // the test instead of replaying a half-made change.
        QVERIFY(!QTest::currentTestFailed());
        // Snapshot of the whole history after the change; it is used to find the entry before the
        // last.
        const QList<CloudModel::HistoryEntry> history = drive().history(me);

        QCOMPARE(replay(engine), k.ok);
        const SyncResult result = engine.manager->result;
        QCOMPARE(result.code, k.code);
        QStringList expected;
        // Copies each line and replaces "{key}" with the id. For example, "/team/.nbinfo={team}"
        // expects the marker to hold the team folder's id.
        for (QString line : k.tree) {
            for (auto it = c.ids.cbegin(); it != c.ids.cend(); ++it)
                line.replace('{' + it.key() + '}', it.value());
            expected << line;
        }
        expected.sort();
        QCOMPARE(treeLines(syncRoot), expected);
        // The replay must not have sent any request that changes the service.
        QVERIFY(!CloudService::anyMutating(service->requests()));
        verifySyncedRows();
        // Applied entries move the id; a failing (last) entry does not.
        QString applied = drive().currentHistoryId(me);
        // When the case fails, the expected id is that of the next-to-last entry, if it is newer
        // than start, and otherwise start. Example: start 10, entries 11 and 12, and 12 fails:
        // expected 11. With a single new entry 11 that fails, the entry before it is not above 10,
        // so 10 stays. This assumes the failing entry is the last one.
        if (!k.ok) {
            const qint64 before = history.size() > 1 ? history.at(history.size() - 2).id : 0;
            applied = before > start.toLongLong() ? QString::number(before) : start;
        }
        // The in-memory id and the stored id must agree with each other and with the expectation.
        QCOMPARE(engine.manager->historyId, applied);
        QCOMPARE(storedHistoryId(), applied);
        if (k.check)
            k.check(c, result);
    }

    // A name from the history that must not name anything here stops the
    // replay with code 5 before any request, row or file is touched, inside
    // the sync folder or out.
    void hostileNames_data()
    {
        QTest::addColumn<QString>("acttype");
        QTest::addColumn<QString>("idKey");  // the item the entry names
        QTest::addColumn<QString>("nameKey"); // "file" (filename) or "folder" (foldername)
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("file new, parent") << "EF0" << "a" << "file" << ".." << "";
        QTest::newRow("file changed, slash") << "EF1" << "a" << "file" << "x/b" << "txt";
        QTest::newRow("file copied, escape") << "EF2" << "a" << "file" << "../../outside/victim" << "txt";
        QTest::newRow("file moved, escape") << "EF3" << "a" << "file" << "../../outside/victim" << "txt";
        QTest::newRow("file renamed, marker") << "EF6" << "a" << "file" << ".NBinfo" << "";
        // The name can be split over filename and extension: "" with "nbinfo" combines to
        // ".nbinfo".
        QTest::newRow("file renamed, marker split") << "EF6" << "a" << "file" << "" << "nbinfo";
        QTest::newRow("file renamed, empty") << "EF6" << "a" << "file" << "" << "";
        QTest::newRow("file renamed, control char") << "EF6" << "a" << "file" << "a\nb" << "txt";
        QTest::newRow("file renamed, backslash") << "EF6" << "a" << "file" << "..\\x" << "txt";
        QTest::newRow("folder new, parent") << "ED0" << "docs" << "folder" << ".." << "";
        QTest::newRow("folder moved, dot") << "ED3" << "docs" << "folder" << "." << "";
        QTest::newRow("folder renamed, slash") << "ED6" << "docs" << "folder" << "a/b" << "";
        QTest::newRow("folder renamed, control char") << "ED6" << "docs" << "folder" << QString("x\x01y") << "";
        QTest::newRow("folder renamed, trailing space") << "ED6" << "docs" << "folder" << "docs " << "";
        QTest::newRow("folder shared, marker") << "S0" << "team" << "folder" << ".nbinfo" << "";
        QTest::newRow("share joined, empty") << "S1" << "team" << "folder" << "" << "";
        QTest::newRow("share replaced, parent") << "S3" << "team" << "folder" << ".." << "";
    }
    void hostileNames()
    {
        QFETCH(QString, acttype);
        QFETCH(QString, idKey);
        QFETCH(QString, nameKey);
        QFETCH(QString, name);
        QFETCH(QString, extension);
        Ctx c{this, {}};
        seedBase(c);
        // Where "../../outside/victim.txt" from a folder of the sync folder leads.
        const QString outside = QFileInfo(syncRoot).path() + "/outside";
        // Written before priming; afterwards its content and its folder's listing must be
        // unchanged.
        QVERIFY(writeFile(outside + "/victim.txt", "keep"));
        EngineThread engine;
        prime(engine);
        const QString start = drive().currentHistoryId(me);
        // Every folder and file row before the replay, compared whole at the end.
        const QStringList rowsBefore = allRows();

        const QString id = c.ids.value(idKey);
        QVariantMap fields{{"acttype", acttype}};
        // File entries carry fileid, filename and extension; folder entries carry folderid,
        // foldername and both from and to ids. All name a target in archive, so one shape serves
        // every acttype in the table.
        if (nameKey == "file") {
            fields.insert({{"fileid", id}, {"filename", name}, {"extension", extension},
                           {"tofolderid", c.ids["archive"]}});
            // Asserts the data itself: the combined name must fail the check, so the test
            // exercises the rejection and not some other failure.
            QVERIFY(!isValidHistoryName(historyEntryFileName(fields)));
        } else {
            fields.insert({{"folderid", id}, {"foldername", name}, {"fromfolderid", id},
                           {"tofolderid", c.ids["archive"]}});
            QVERIFY(!isValidHistoryName(name));
        }
        c.raw(fields);
        // A later valid entry is not reached.
        QVERIFY(drive().upload(me, c.ids["docs"], "later.txt", "later").ok());

        QVERIFY(!replay(engine));
        QCOMPARE(engine.manager->result.code, int(ResultHistoryError));
        // The flag is true for folder entries and false for file ones.
        QCOMPARE(engine.manager->result.flag, nameKey == "folder");
        QCOMPARE(engine.manager->historyId, start);
        QCOMPARE(storedHistoryId(), start);
        // Only the history list was requested: no metadata, download or other call.
        QCOMPARE(service->requests().size(), 1); // the history list alone
        QCOMPARE(treeLines(syncRoot), baseTree);
        QCOMPARE(readFile(outside + "/victim.txt"), QByteArray("keep"));
        QCOMPARE(localNames(outside), QStringList{"victim.txt"});
        QCOMPARE(allRows(), rowsBefore);
        QVERIFY(capture->mentions("h: failed: invalid name"));
    }

    // The check on its own: valid file names pass unless they are the
    // marker; the entry's name is built from its two parts.
    void historyNames_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("combined");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "report" << "txt" << "report.txt" << true;
        QTest::newRow("no extension") << "README" << "" << "README" << true;
        QTest::newRow("hidden file") << "" << "profile" << ".profile" << true;
        QTest::newRow("korean") << QString::fromUtf8("보고서") << "hwp" << QString::fromUtf8("보고서.hwp") << true;
        QTest::newRow("marker") << ".nbinfo" << "" << ".nbinfo" << false;
        QTest::newRow("marker upper, split") << "" << "NBINFO" << ".NBINFO" << false;
        QTest::newRow("marker with extension") << ".nbinfo" << "txt" << ".nbinfo.txt" << true;
        QTest::newRow("marker without dot") << "nbinfo" << "" << "nbinfo" << true;
        QTest::newRow("dot dot") << "." << "" << "." << false;
        QTest::newRow("dot dot split") << "" << "." << ".." << false;
        QTest::newRow("slash in extension") << "a" << "b/c" << "a.b/c" << false;
        QTest::newRow("trailing dot") << "a." << "" << "a." << false;
        QTest::newRow("delete char") << "a\x7f" << "txt" << "a\x7f.txt" << false;
    }
    void historyNames()
    {
        QFETCH(QString, filename);
        QFETCH(QString, extension);
        QFETCH(QString, combined);
        QFETCH(bool, valid);
        const QVariantMap entry{{"filename", filename}, {"extension", extension}};
        // The two parts are joined with a dot only when extension is non-empty: "README" with ""
        // gives "README", "" with "profile" gives ".profile", and "" with "." gives "..".
        QCOMPARE(historyEntryFileName(entry), combined);
        // Per the rows, the marker is rejected in any letter case but only as the whole name, so
        // ".nbinfo.txt" and "nbinfo" pass.
        QCOMPARE(isValidHistoryName(combined), valid);
    }

    // The history list's failures and what each leaves in the result.
    void listFailures_data()
    {
        QTest::addColumn<int>("status"); // 0: the connection closes
        QTest::addColumn<int>("code");
        QTest::newRow("history gone (518)") << 518 << int(ResultHistoryError);
        QTest::newRow("unauthorized") << 401 << int(ResultUnauthorized);
        QTest::newRow("payment required") << 402 << int(ResultLoginRequired);
        QTest::newRow("proxy sign-in") << 407 << int(ResultLoginRequired);
        QTest::newRow("gone") << 410 << int(ResultLoginRequired);
        QTest::newRow("server error") << 500 << int(ResultProtocolError);
        QTest::newRow("network") << 0 << int(ResultNetworkError);
    }
    void listFailures()
    {
        QFETCH(int, status);
        QFETCH(int, code);
        Ctx c{this, {}};
        seedBase(c);
        EngineThread engine;
        prime(engine);
        const QString start = drive().currentHistoryId(me);
        // One pending entry, so a list that wrongly succeeded would download new.txt and change
        // the tree.
        QVERIFY(drive().upload(me, c.ids["docs"], "new.txt", "fresh").ok());
        ServiceFault fault;
        fault.path = "/disk/api/1/history*";
        fault.times = 0;
        // A non-zero status answers with that HTTP status; a zero status makes the connection
        // close before any header is sent.
        if (status)
            fault.status = status;
        else
            fault.closeBeforeHeaders = true;
        service->addFault(fault);

        QVERIFY(!replay(engine));
        QCOMPARE(engine.manager->result.code, code);
        // Neither the id nor the folder moves when the list itself fails.
        QCOMPARE(engine.manager->historyId, start);
        QCOMPARE(treeLines(syncRoot), baseTree);
    }

    // More entries pending than one call fetches: false without a code and
    // nothing applied; a count that covers them applies them all. The
    // service's own 518 for a forgotten history gives code 5.
    void pendingBeyondCount()
    {
        Ctx c{this, {}};
        seedBase(c);
        EngineThread engine;
        prime(engine);
        const QString start = drive().currentHistoryId(me);
        // Three uploads make three pending entries.
        for (const char* name : {"one.txt", "two.txt", "three.txt"})
            QVERIFY(drive().upload(me, c.ids["archive"], name, name).ok());

        // A count of 2 is below the 3 pending entries. The call returns false with code 0, applies
        // nothing and downloads nothing.
        QVERIFY(!replay(engine, 2));
        QCOMPARE(engine.manager->result.code, 0);
        QCOMPARE(engine.manager->historyId, start);
        QCOMPARE(localNames(syncRoot + "/archive"), QStringList());
        QCOMPARE(callsTo("download"), 0);

        // A count of 3 covers them all, so all three arrive and the id reaches the service's
        // current id.
        QVERIFY(replay(engine, 3));
        QCOMPARE(localNames(syncRoot + "/archive"), (QStringList{"one.txt", "three.txt", "two.txt"}));
        QCOMPARE(engine.manager->historyId, drive().currentHistoryId(me));

        QVERIFY(drive().upload(me, c.ids["archive"], "four.txt", "four").ok());
        // The history is forgotten after a fourth upload is pending.
        drive().forgetHistory(me);
        QVERIFY(!replay(engine));
        QCOMPARE(engine.manager->result.code, int(ResultHistoryError));
    }

    // Entries are applied oldest first and the id stored after each: a
    // failure in the middle keeps the id of the last one applied, and the
    // next replay starts right after it.
    void idStoredEntryByEntry()
    {
        Ctx c{this, {}};
        seedBase(c);
        EngineThread engine;
        prime(engine);
        QVERIFY(drive().upload(me, c.ids["archive"], "first.txt", "first").ok());
        const QString firstId = drive().currentHistoryId(me);
        // Lower-case "ef1" is not an acttype the replay accepts. It sits between two valid
        // uploads, so the order of application shows in the result.
        c.raw({{"acttype", "ef1"}, {"fileid", c.ids["a"]}, {"filename", "a"}, {"extension", "txt"}});
        // The id of the unknown entry, kept so the test can later move the engine past it.
        const QString unknownId = drive().currentHistoryId(me);
        QVERIFY(drive().upload(me, c.ids["archive"], "third.txt", "third").ok());

        QVERIFY(!replay(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        // The first upload was applied and its id stored before the unknown entry stopped the
        // replay.
        QCOMPARE(engine.manager->historyId, firstId);
        QCOMPARE(storedHistoryId(), firstId);
        QCOMPARE(localNames(syncRoot + "/archive"), QStringList{"first.txt"});
        QVERIFY(capture->mentions("h: unknown"));

        // Past the bad entry, the rest follows.
        engine.call([&] { engine.manager->historyId = unknownId; });
        QVERIFY(replay(engine));
        QCOMPARE(localNames(syncRoot + "/archive"), (QStringList{"first.txt", "third.txt"}));
        QCOMPARE(storedHistoryId(), drive().currentHistoryId(me));
    }

    // A local rename or move that fails is code 4 with the old path; one
    // that fails because of a stop leaves no code. Either way the row keeps
    // its place.
    void localStepFails_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<bool>("isDir");
        QTest::newRow("file rename") << "EF6" << false << false;
        QTest::newRow("file move") << "EF3" << false << false;
        QTest::newRow("folder rename") << "ED6" << false << true;
        QTest::newRow("folder move") << "ED3" << false << true;
        QTest::newRow("file rename, stopped") << "EF6" << true << false;
        QTest::newRow("folder move, stopped") << "ED3" << true << true;
    }
    void localStepFails()
    {
        QFETCH(QString, kind);
        QFETCH(bool, stop);
        QFETCH(bool, isDir);
        Ctx c{this, {}};
        seedBase(c);
        EngineThread engine;
        prime(engine);
        const QString id = c.ids[isDir ? "docs" : "a"];
        // Kinds ending in 6 rename on the service; the rest move the item into archive.
        if (kind.endsWith('6'))
            QVERIFY(drive().rename(me, id, isDir ? "papers" : "z.txt").ok());
        else
            QVERIFY(drive().move(me, id, c.ids["archive"]).ok());
        NoRenameFileSystem fs;
        SyncManager* m = engine.manager;
        if (stop)
            fs.onMove = [m] { m->stopRequested = true; };
        // Installed only around the replay and removed right after, so the checks read the disk
        // through the normal file system.
        FileSystem::setInstance(&fs);

        QVERIFY(!replay(engine));
        FileSystem::setInstance(nullptr);
        const SyncResult result = engine.manager->result;
        // A stop turns the failed move into a silent stop (code 0); otherwise the result is
        // ResultAccessError.
        QCOMPARE(result.code, stop ? 0 : int(ResultAccessError));
        if (!stop) {
            // The path is the item's old local path, and the flag tells a folder from a file.
            QCOMPARE(result.path, syncRoot + (isDir ? "/docs" : "/docs/a.txt"));
            QCOMPARE(result.flag, isDir);
        }
        // The row keeps its old path, and the disk still matches baseTree.
        QCOMPARE(row(id, isDir).fullPath, QString(isDir ? "/docs" : "/docs/a.txt"));
        QCOMPARE(treeLines(syncRoot), baseTree);
    }

    // The folder that replaces a share is made first; the old rows are
    // marked deleted only then. When it cannot be made the old rows stay as
    // they were, and the next replay finishes the job.
    void shareReplacedKeepsRowsOnFailure()
    {
        Ctx c{this, {}};
        seedBase(c);
        joinShared(c, true);
        EngineThread engine;
        prime(engine);
        // The first pass brought down the joined share's file.
        QCOMPARE(readFile(syncRoot + "/Shared/f.txt"), QByteArray("foxtrot"));
        const QString start = drive().currentHistoryId(me);
        // Withdrawing leaves my copy of the folder under a new id, withdrawn.id.
        const CloudResult withdrawn = drive().withdraw(me, c.ids["shared"]);
        QVERIFY(withdrawn.ok());
        ServiceFault fault;
        // Metadata requests for the new id fail with 500, so the folder that replaces the share
        // cannot be made.
        fault.path = "/disk/api/0/metadata/" + withdrawn.id + "*";
        fault.status = 500;
        service->addFault(fault);

        QVERIFY(!replay(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        // Nothing was applied, so the id stays at start and both old rows keep their paths.
        QCOMPARE(engine.manager->historyId, start);
        QCOMPARE(row(c.ids["shared"], true).fullPath, QString("/Shared"));
        QCOMPARE(row(c.ids["f"], false).fullPath, QString("/Shared/f.txt"));
        QCOMPARE(readFile(syncRoot + "/Shared/f.txt"), QByteArray("foxtrot"));

        // A second replay over the same entry succeeds.
        QVERIFY(replay(engine));
        // The old rows wait marked deleted, for the local walk to carry
        // what went there since beside the new folder.
        QCOMPARE(row(c.ids["shared"], true).status, int(StatusDeleted));
        QCOMPARE(row(c.ids["shared"], true).shareType, 0);
        QCOMPARE(row(c.ids["f"], false).fullPath, QString("/Shared/f.txt"));
        // The new id now owns "/Shared" as an unshared folder, while the old file row stays under
        // it.
        QCOMPARE(row(withdrawn.id, true).fullPath, QString("/Shared"));
        QCOMPARE(row(withdrawn.id, true).shareType, 0);
        QCOMPARE(localNames(syncRoot + "/Shared"), QStringList{"f.txt"});
        // f.txt is kept from disk and not downloaded again.
        QCOMPARE(callsTo("download"), 0);
        verifySyncedRows();
    }

    // The current history id and the endpoint choice come from the service;
    // the replay then uses the endpoints it chose.
    void currentHistory()
    {
        Ctx c{this, {}};
        seedBase(c);
        EngineThread engine;
        prime(engine);
        QVERIFY(drive().upload(me, c.ids["docs"], "new.txt", "fresh").ok());
        drive().setAsyncHistory(true);
        QString current;
        bool ok = false;
        // Fills current with the service's id and takes the endpoint choice into the manager's
        // asyncHistory.
        engine.call([&] { ok = engine.manager->checkCurrentHistory(current); });
        QVERIFY(ok);
        QCOMPARE(current, drive().currentHistoryId(me));
        QVERIFY(engine.manager->asyncHistory);
        QVERIFY(replay(engine));
        QStringList metadataAsync;
        bool asyncList = false;
        // asyncList records whether any request used the async history list. metadataAsync
        // collects the async query value of every metadata request.
        for (const ServiceRequest& r : service->requests()) {
            asyncList = asyncList || r.path == "/disk/api/1/history/async";
            if (r.path.startsWith("/disk/api/0/metadata/"))
                metadataAsync << r.query.value("async");
        }
        QVERIFY(asyncList);
        // Exactly one metadata request was made, and it asked for async.
        QCOMPARE(metadataAsync, QStringList{"true"});

        ServiceFault fault;
        fault.path = "/disk/api/0/history/current/check";
        fault.status = 500;
        service->addFault(fault);
        current.clear();
        engine.call([&] { ok = engine.manager->checkCurrentHistory(current); });
        QVERIFY(!ok);
        // A failed check leaves current empty and sets no result code.
        QCOMPARE(current, QString());
        QCOMPARE(engine.manager->result.code, 0);
    }
};

const QList<TestHistoryReplay::Case>& TestHistoryReplay::cases()
{
    using C = Ctx;
    // Built once on first use and shared by entryKinds_data, which reads the names and count, and
    // entryKinds. The lambdas capture nothing and reach everything through Ctx.
    static const QList<Case> table{
        {"EF0 new file", nullptr,
         [](C& c) { QVERIFY(c.drive().upload(c.me(), c.ids["docs"], "new.txt", "fresh").ok()); }, true, 0,
         baseWith({"/docs/new.txt=fresh"}),
         [](C& c, const SyncResult& r) {
             QCOMPARE(c.t->callsTo("download"), 1);
             // r.lists[1] holds the new file's full local path.
             QCOMPARE(r.lists[1].paths, QStringList{c.local("/docs/new.txt")});
         }},
        {"EF0 identical local copy", nullptr,
         [](C& c) {
             QVERIFY(writeFile(c.local("/docs/new.txt"), "fresh"));
             QVERIFY(c.drive().upload(c.me(), c.ids["docs"], "new.txt", "fresh").ok());
         },
         true, 0, baseWith({"/docs/new.txt=fresh"}),
         [](C& c, const SyncResult&) {
             QCOMPARE(c.t->callsTo("download"), 0);
             // An identical file already in place is adopted as synced without a download.
             QCOMPARE(c.t->row(c.drive().idAt(c.me(), "/docs/new.txt"), false).status, int(StatusSynced));
         }},
        {"EF0 different local copy", nullptr,
         [](C& c) {
             // The local file is written first with other content. The service's file takes the
             // name, and the local one becomes a conflict copy.
             QVERIFY(writeFile(c.local("/docs/new.txt"), "mine!"));
             QVERIFY(c.drive().upload(c.me(), c.ids["docs"], "new.txt", "fresh").ok());
         },
         true, 0, baseWith({"/docs/new.txt=fresh", "/docs/new(conflict).txt=mine!"}), nullptr},
        {"EF1 changed", nullptr, [](C& c) { QVERIFY(c.drive().overwrite(c.me(), c.ids["a"], "alpha 2").ok()); },
         true, 0, baseWith({"/docs/a.txt=alpha 2"}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult& r) { QCOMPARE(r.lists[4].paths, QStringList{c.local("/docs/a.txt")}); }},
        {"EF1 changed, edited here too", nullptr,
         [](C& c) {
             // A local edit made before the service's change is kept as a conflict copy next to
             // the new content.
             QVERIFY(writeFile(c.local("/docs/a.txt"), "local edit"));
             QVERIFY(c.drive().overwrite(c.me(), c.ids["a"], "alpha 2").ok());
         },
         true, 0, baseWith({"/docs/a.txt=alpha 2", "/docs/a(conflict).txt=local edit"}, {"/docs/a.txt=alpha"}),
         nullptr},
        {"EF1 only the revision moved", nullptr,
         [](C& c) { QVERIFY(c.drive().overwrite(c.me(), c.ids["a"], "alpha").ok()); }, true, 0, baseTree,
         [](C& c, const SyncResult&) {
             // Same content, new revision: nothing is downloaded, but the row takes the service's
             // revision.
             QCOMPARE(c.t->callsTo("download"), 0);
             QCOMPARE(c.row("a", false).revision, c.drive().entry(c.me(), c.ids["a"])->revision);
         }},
        {"EF1 changed, local copy deleted", nullptr,
         [](C& c) {
             // The local copy is gone before the change, so the new content is downloaded and the
             // row's hash follows it.
             QVERIFY(QFile::remove(c.local("/docs/a.txt")));
             QVERIFY(c.drive().overwrite(c.me(), c.ids["a"], "alpha 2").ok());
         },
         true, 0, baseWith({"/docs/a.txt=alpha 2"}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("a", false).hash, sha1Hex("alpha 2")); }},
        {"EF1 same content, local copy deleted", nullptr,
         [](C& c) {
             // With the content unchanged, the missing file is not brought back; the tree lacks
             // a.txt and the row stays synced.
             QVERIFY(QFile::remove(c.local("/docs/a.txt")));
             QVERIFY(c.drive().overwrite(c.me(), c.ids["a"], "alpha").ok());
         },
         true, 0, baseWith({}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult&) {
             QCOMPARE(c.t->callsTo("download"), 0);
             QCOMPARE(c.row("a", false).status, int(StatusSynced)); // left to the local pass
         }},
        {"EF2 copied", nullptr,
         [](C& c) { QVERIFY(c.drive().copy(c.me(), c.ids["a"], c.ids["archive"]).ok()); }, true, 0,
         baseWith({"/archive/a.txt=alpha"}), nullptr},
        {"EF5 restored", nullptr,
         [](C& c) {
             const QString id = c.drive().seedFile(c.me(), c.ids["team"], "back.txt", "restored");
             // The restore is given raw, naming a file seeded straight onto the service.
             c.raw({{"acttype", "EF5"}, {"fileid", id}, {"filename", "back"}, {"extension", "txt"}});
         },
         true, 0, baseWith({"/team/back.txt=restored"}), nullptr},
        {"EF5 unknown to the service (404)", nullptr,
         [](C& c) {
             // Names an id the service does not know. The entry is passed over, the replay
             // succeeds and nothing changes.
             c.raw({{"acttype", "EF5"}, {"fileid", "F404"}, {"filename", "ghost"}, {"extension", "txt"}});
         },
         true, 0, baseTree, nullptr},
        {"EF3 moved", nullptr,
         [](C& c) { QVERIFY(c.drive().move(c.me(), c.ids["a"], c.ids["archive"]).ok()); }, true, 0,
         baseWith({"/archive/a.txt=alpha"}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult& r) {
             // The move is done locally: path and parent change, r.lists[1] holds the new path,
             // and nothing is downloaded.
             QCOMPARE(c.row("a", false).fullPath, QString("/archive/a.txt"));
             QCOMPARE(c.row("a", false).parentId, c.ids["archive"]);
             QCOMPARE(r.lists[1].paths, QStringList{c.local("/archive/a.txt")});
             QCOMPARE(c.t->callsTo("download"), 0);
         }},
        {"EF3 target taken locally", nullptr,
         [](C& c) {
             // A different file already sits at the target. The replay returns false without a
             // code, leaves that file alone and keeps the row at its old path.
             QVERIFY(writeFile(c.local("/archive/a.txt"), "other"));
             QVERIFY(c.drive().move(c.me(), c.ids["a"], c.ids["archive"]).ok());
         },
         false, 0, baseWith({"/archive/a.txt=other"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("a", false).fullPath, QString("/docs/a.txt")); }},
        {"EF4 deleted", nullptr, [](C& c) { QVERIFY(c.drive().remove(c.me(), c.ids["b"]).ok()); }, true, 0,
         baseTree, [](C& c, const SyncResult&) { QCOMPARE(c.row("b", false).status, int(StatusDeleted)); }},
        {"EF6 renamed", nullptr, [](C& c) { QVERIFY(c.drive().rename(c.me(), c.ids["a"], "z.txt").ok()); }, true,
         0, baseWith({"/docs/z.txt=alpha"}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult& r) {
             // r.lists[3] holds the old and the new path, in that order.
             QCOMPARE(r.lists[3].paths, (QStringList{c.local("/docs/a.txt"), c.local("/docs/z.txt")}));
             QCOMPARE(c.row("a", false).fullPath, QString("/docs/z.txt"));
         }},
        {"EF6 renamed too long", nullptr,
         [](C& c) { QVERIFY(c.drive().rename(c.me(), c.ids["a"], QString(250, 'z') + ".txt").ok()); }, true, 0,
         baseWith({}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult& r) {
             // "/docs/" plus 250 letters and ".txt". The old local file is removed from the tree,
             // the row takes the long path as blocked, and r.lists[8] holds it.
             const QString longPath = "/docs/" + QString(250, 'z') + ".txt";
             QCOMPARE(r.lists[8].paths, QStringList{c.local(longPath)});
             QCOMPARE(c.row("a", false).status, int(StatusBlocked));
             QCOMPARE(c.row("a", false).fullPath, longPath);
         }},
        {"EF6 renamed too long, edited here", nullptr,
         [](C& c) {
             // With a local edit, the edited file stays under its old name while the row is still
             // blocked.
             QVERIFY(writeFile(c.local("/docs/a.txt"), "alpha!"));
             QVERIFY(c.drive().rename(c.me(), c.ids["a"], QString(250, 'z') + ".txt").ok());
         },
         true, 0, baseWith({"/docs/a.txt=alpha!"}, {"/docs/a.txt=alpha"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("a", false).status, int(StatusBlocked)); }},
        {"ED0 created", nullptr,
         [](C& c) {
             const CloudResult made = c.drive().createFolder(c.me(), c.ids["team"], "plans");
             QVERIFY(made.ok());
             // The new folder and its file arrive with one download.
             QVERIFY(c.drive().upload(c.me(), made.id, "p.txt", "plan").ok());
         },
         true, 0, baseWith({"/team/plans/", "/team/plans/p.txt=plan"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.t->callsTo("download"), 1); }},
        {"ED2 copied", nullptr,
         [](C& c) { QVERIFY(c.drive().copy(c.me(), c.ids["docs"], c.ids["archive"]).ok()); }, true, 0,
         baseWith({"/archive/docs/", "/archive/docs/a.txt=alpha", "/archive/docs/b.txt=bravo"}), nullptr},
        {"ED5 restored", nullptr,
         [](C& c) {
             const QString id = c.drive().seedFolder(c.me(), c.ids["archive"], "old");
             // Given raw, naming a folder seeded straight onto the service.
             c.raw({{"acttype", "ED5"}, {"folderid", id}, {"foldername", "old"}});
         },
         true, 0, baseWith({"/archive/old/"}), nullptr},
        {"ED3 moved", nullptr,
         [](C& c) { QVERIFY(c.drive().move(c.me(), c.ids["docs"], c.ids["archive"]).ok()); }, true, 0,
         {"/archive/", "/archive/docs/", "/archive/docs/a.txt=alpha", "/archive/docs/b.txt=bravo", "/team/"},
         [](C& c, const SyncResult& r) {
             QCOMPARE(c.row("b", false).fullPath, QString("/archive/docs/b.txt"));
             QCOMPARE(c.row("docs", true).parentId, c.ids["archive"]);
             // The whole subtree moves: child rows get the new path, and r.lists[0] holds the
             // folder's new local path.
             QCOMPARE(r.lists[0].paths, QStringList{c.local("/archive/docs")});
         }},
        {"ED4 deleted", nullptr, [](C& c) { QVERIFY(c.drive().remove(c.me(), c.ids["docs"]).ok()); }, true, 0,
         baseTree, [](C& c, const SyncResult&) { QCOMPARE(c.row("docs", true).status, int(StatusDeleted)); }},
        {"ED6 renamed", nullptr, [](C& c) { QVERIFY(c.drive().rename(c.me(), c.ids["docs"], "papers").ok()); },
         true, 0, {"/archive/", "/papers/", "/papers/a.txt=alpha", "/papers/b.txt=bravo", "/team/"},
         [](C& c, const SyncResult& r) {
             QCOMPARE(c.row("a", false).fullPath, QString("/papers/a.txt"));
             // r.lists[2] holds the old and the new folder path, in that order.
             QCOMPARE(r.lists[2].paths, (QStringList{c.local("/docs"), c.local("/papers")}));
         }},
        {"ED9 renamed, this disk", nullptr,
         [](C& c) {
             // This entry names this account's disk, so it is applied like a rename.
             c.raw({{"acttype", "ED9"}, {"folderid", c.ids["docs"]}, {"foldername", "papers"},
                    {"diskid", c.drive().account(c.me()).diskId}});
         },
         true, 0, {"/archive/", "/papers/", "/papers/a.txt=alpha", "/papers/b.txt=bravo", "/team/"}, nullptr},
        {"ED9 renamed, other disk", nullptr,
         [](C& c) {
             // An entry for another disk changes nothing here.
             c.raw({{"acttype", "ED9"}, {"folderid", c.ids["docs"]}, {"foldername", "papers"}, {"diskid", "DISK-X"}});
         },
         true, 0, baseTree, nullptr},
        {"S0 shared", nullptr, [](C& c) { QVERIFY(c.drive().share(c.me(), c.ids["team"]).ok()); }, true, 0,
         baseWith({"/team/.nbinfo={team}"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("team", true).shareType, 1); }},
        {"S2 no longer shared", [](C& c) { QVERIFY(c.drive().share(c.me(), c.ids["team"]).ok()); },
         [](C& c) {
             // The first pass already wrote the marker for the share made in before. The unshare
             // removes it and resets shareType to 0.
             QVERIFY(QFile::exists(c.local("/team/.nbinfo")));
             QVERIFY(c.drive().drop(c.me(), c.ids["team"], false).ok());
         },
         true, 0, baseTree, [](C& c, const SyncResult&) { QCOMPARE(c.row("team", true).shareType, 0); }},
        {"S1 joined", [](C& c) { joinShared(c, false); },
         [](C& c) {
             // The join is done here, so it arrives as a history entry. The marker holds the
             // share's id, and shareType becomes 2.
             QVERIFY(c.drive().join(c.me(), c.ids["shared"], c.drive().account(c.me()).rootId).ok());
         },
         true, 0, baseWith({"/Shared/", "/Shared/.nbinfo={shared}", "/Shared/f.txt=foxtrot"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("shared", true).shareType, 2); }},
        {"S1 joined, other disk", [](C& c) { joinShared(c, false); },
         [](C& c) {
             // A raw join for another disk changes nothing here.
             c.raw({{"acttype", "S1"}, {"folderid", c.ids["shared"]}, {"foldername", "Shared"}, {"diskid", "DISK-X"}});
         },
         true, 0, baseTree, nullptr},
        {"S3 left, folder kept under a new id", [](C& c) { joinShared(c, true); },
         [](C& c) {
             const CloudResult r = c.drive().withdraw(c.me(), c.ids["shared"]);
             QVERIFY(r.ok());
             // Stored so that "kept" resolves in check.
             c.ids["kept"] = r.id;
         },
         true, 0, baseWith({"/Shared/", "/Shared/f.txt=foxtrot"}),
         [](C& c, const SyncResult&) {
             // The old share row is marked deleted while its file row keeps its path under the
             // kept folder. The marker is gone and nothing is downloaded.
             QCOMPARE(c.row("shared", true).status, int(StatusDeleted));
             QCOMPARE(c.row("f", false).fullPath, QString("/Shared/f.txt"));
             QCOMPARE(c.row("kept", true).fullPath, QString("/Shared"));
             QCOMPARE(c.t->callsTo("download"), 0);
         }},
        {"S3 naming the same folder twice", [](C& c) { joinShared(c, true); },
         [](C& c) {
             // The from and to ids are the same. Folder, file and marker all stay as they were.
             c.raw({{"acttype", "S3"}, {"fromfolderid", c.ids["shared"]}, {"tofolderid", c.ids["shared"]},
                    {"foldername", "Shared"}});
         },
         true, 0, baseWith({"/Shared/", "/Shared/.nbinfo={shared}", "/Shared/f.txt=foxtrot"}),
         [](C& c, const SyncResult&) {
             QCOMPARE(c.row("shared", true).fullPath, QString("/Shared"));
             QCOMPARE(c.row("f", false).fullPath, QString("/Shared/f.txt"));
         }},
        {"S5 share ended by its owner", [](C& c) { joinShared(c, true); },
         [](C& c) { QVERIFY(c.drive().drop(c.other(), c.ids["shared"], false).ok()); }, true, 0,
         baseWith({"/Shared/", "/Shared/f.txt=foxtrot"}),
         [](C& c, const SyncResult&) {
             // The owner ending the share marks my row deleted and unshared, while the folder and
             // its file stay on disk without the marker.
             QCOMPARE(c.row("shared", true).status, int(StatusDeleted));
             QCOMPARE(c.row("shared", true).shareType, 0);
         }},
        {"S10 share withdrawn", [](C& c) { joinShared(c, true); },
         [](C& c) { c.raw({{"acttype", "S10"}, {"fromfolderid", c.ids["shared"]}, {"foldername", "Shared"}}); },
         true, 0, baseWith({"/Shared/", "/Shared/f.txt=foxtrot"}),
         [](C& c, const SyncResult&) { QCOMPARE(c.row("shared", true).status, int(StatusDeleted)); }},
        {"E7 recycle bin ignored", nullptr,
         [](C& c) {
             // A recycle-bin entry changes neither disk nor rows.
             c.raw({{"acttype", "E7"}, {"fileid", c.ids["a"]}, {"filename", "a"}, {"extension", "txt"}});
         },
         true, 0, baseTree, nullptr},
        {"taskyn Y skipped", nullptr,
         [](C& c) {
             const QString id = c.drive().seedFile(c.me(), c.ids["team"], "done.txt", "done");
             // A taskyn of "Y" makes the replay pass over an otherwise valid new-file entry.
             c.raw({{"acttype", "EF0"}, {"fileid", id}, {"filename", "done"}, {"extension", "txt"}, {"taskyn", "Y"}});
         },
         true, 0, baseTree, nullptr},
        {"taskyn empty skipped", nullptr,
         [](C& c) {
             const QString id = c.drive().seedFile(c.me(), c.ids["team"], "done.txt", "done");
             // An empty taskyn is passed over as well.
             c.raw({{"acttype", "EF0"}, {"fileid", id}, {"filename", "done"}, {"extension", "txt"}, {"taskyn", ""}});
         },
         true, 0, baseTree, nullptr},
        {"taskyn n applied", nullptr,
         [](C& c) {
             const QString id = c.drive().seedFile(c.me(), c.ids["team"], "done.txt", "done");
             // Lower-case "n" is applied, so only these shown values decide.
             c.raw({{"acttype", "EF0"}, {"fileid", id}, {"filename", "done"}, {"extension", "txt"}, {"taskyn", "n"}});
         },
         true, 0, baseWith({"/team/done.txt=done"}), nullptr},
        {"unknown ef1 stops", nullptr,
         [](C& c) {
             // The valid overwrite of b comes first and is applied. The unknown "ef1" after it
             // then stops the replay with ResultProtocolError.
             QVERIFY(c.drive().overwrite(c.me(), c.ids["b"], "bravo 2").ok());
             c.raw({{"acttype", "ef1"}, {"fileid", c.ids["a"]}, {"filename", "a"}, {"extension", "txt"}});
         },
         false, int(ResultProtocolError), baseWith({"/docs/b.txt=bravo 2"}, {"/docs/b.txt=bravo"}), nullptr},
    };
    return table;
}

QTEST_GUILESS_MAIN(TestHistoryReplay)
#include "tst_historyreplay.moc"
