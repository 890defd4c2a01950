#include "StandInFixture.h"

#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/TransferResult.h"
#include "platform/RegularFileReader.h"

#include <QtTest>
#include <atomic>
#include <unistd.h>

using namespace engine;
using namespace localtree;

namespace {

// Reads of files through the platform layer's reader, which hashing uses
// and the upload does not.
std::atomic<int> readerReads{0};
// Installed as RegularFileReader's read function, it counts each read and forwards it to read(2)
// unchanged; the counter is atomic so reads from any thread are counted.
ssize_t countedRead(int fd, void* buf, size_t count)
{
    ++readerReads;
    return ::read(fd, buf, count);
}

} // namespace

// Uploads, their results and the completion report of each folder.
class TestUploads : public QObject, StandInAccount {
    Q_OBJECT

    // A synced folder "/Docs" holding `replaced` known files, which are then
    // rewritten here, and `added` new files beside them.
    QString docsWithChanges(EngineThread& engine, int added, int replaced, QStringList& knownIds)
    {
        const QString docs = drive().seedFolder(me, root(), "Docs");
        for (int i = 0; i < replaced; ++i)
            knownIds << drive().seedFile(me, docs, QStringLiteral("known%1.txt").arg(i), "old");
        // An empty folder id tells the caller that the setup failed.
        if (!serverPass(engine))
            return QString();
        for (int i = 0; i < replaced; ++i)
            writeFile(syncRoot + QStringLiteral("/Docs/known%1.txt").arg(i), pattern(2000 + i, 'k'));
        for (int i = 0; i < added; ++i)
            writeFile(syncRoot + QStringLiteral("/Docs/new%1.txt").arg(i), pattern(100 + i, 'n'));
        // Clearing the log leaves only the local pass's requests for the caller to count.
        service->clearRequests();
        return docs;
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startStandInAccount(QStringLiteral("lp")); }
    void cleanup() { stopService(); }

    // One upload/complete per folder visit with uploads, its form chosen by
    // how many files went up and whether all of them replaced one.
    void completionReport_data()
    {
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("replaced");
        QTest::addColumn<QString>("acttype");
        QTest::addColumn<bool>("withFileId");
        // acttype is "EF1" only when every upload replaced a known file. fileid is sent only when
        // one file went up or all of them were replacements; otherwise both stay empty.
        QTest::newRow("nothing uploaded") << 0 << 0 << "" << false;
        QTest::newRow("one new") << 1 << 0 << "" << true;
        QTest::newRow("one replaced") << 0 << 1 << "EF1" << true;
        QTest::newRow("two new") << 2 << 0 << "" << false;
        QTest::newRow("two replaced") << 0 << 2 << "EF1" << true;
        QTest::newRow("one new, one replaced") << 1 << 1 << "" << false;
    }
    void completionReport()
    {
        QFETCH(int, added);
        QFETCH(int, replaced);
        QFETCH(QString, acttype);
        QFETCH(bool, withFileId);
        EngineThread engine;
        QStringList knownIds;
        const QString docs = docsWithChanges(engine, added, replaced, knownIds);
        QVERIFY(!docs.isEmpty());

        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        const QList<ServiceRequest> uploads = requestsTo("upload");
        QCOMPARE(uploads.size(), added + replaced);
        // Replaced files keep their ids at the same paths, so the uploads overwrote them rather
        // than creating new files.
        for (const QString& id : std::as_const(knownIds))
            QCOMPARE(drive().idAt(me, "/Docs/" + drive().entry(me, id)->name), id);
        const QList<ServiceRequest> reports = requestsTo("upload/complete");
        const QList<ServiceRequest> tasks = requestsTo("history/taskid");
        // A visit without uploads fetches no task id and sends no report.
        if (uploads.isEmpty()) {
            QVERIFY(reports.isEmpty());
            QVERIFY(tasks.isEmpty());
            return;
        }
        // One task id is fetched per visit and shared: every upload carries it in X-TASKID, and
        // the report quotes it.
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(reports.size(), 1);
        const ServiceRequest& report = reports.first();
        QCOMPARE(report.query.value("uploadcnt"), QString::number(added + replaced));
        QCOMPARE(report.query.value("folderid"), docs);
        QCOMPARE(report.query.value("acttype"), acttype);
        QVERIFY(!report.query.value("taskid").isEmpty());
        for (const ServiceRequest& upload : uploads)
            QCOMPARE(QString::fromUtf8(header(upload, "X-TASKID")), report.query.value("taskid"));
        // The file of the last upload names the report.
        const QString lastName = QString::fromUtf8(QByteArray::fromPercentEncoding(header(uploads.last(), "X-FILENAME")));
        QCOMPARE(report.query.value("fileid"), withFileId ? drive().idAt(me, "/Docs/" + lastName) : QString());
    }

    // The report goes even when the visit ends on a failure.
    void reportAfterFailure()
    {
        EngineThread engine;
        QStringList knownIds;
        const QString docs = docsWithChanges(engine, 2, 0, knownIds);
        // The 500 hits only the second upload request, so one file goes up and the pass then
        // fails.
        ServiceFault fault;
        fault.path = "/file/u/*";
        fault.nth = 2;
        fault.xCode = 500;
        service->addFault(fault);

        QVERIFY(!localPass(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        const QList<ServiceRequest> reports = requestsTo("upload/complete");
        QCOMPARE(reports.size(), 1);
        // uploadcnt counts only the uploads that succeeded before the failure.
        QCOMPARE(reports.first().query.value("uploadcnt"), QString("1"));
        QCOMPARE(reports.first().query.value("folderid"), docs);
    }

    // Up to 1024 bytes a known file goes up plainly, above that as a
    // replacement; the two differ in what a refusal means.
    void plainOrReplacing_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("xCode"); // first upload's answer; 0 none
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("uploads");
        QTest::addColumn<int>("rowStatus"); // -1: no row, an IGNORED row
        // Each row gives the first upload either a 422 refusal of the revision or a 411 refusal of
        // the name. A 1024-byte upload fails on 422 and ignores the file on 411, while a 1025-byte
        // upload retries after 422 and fails on 411.
        QTest::newRow("1024, accepted") << 1024 << 0 << true << 0 << 1 << int(StatusSynced);
        QTest::newRow("1025, accepted") << 1025 << 0 << true << 0 << 1 << int(StatusSynced);
        QTest::newRow("1024, revision refused") << 1024 << 422 << false << 3 << 1 << int(StatusUploadPending);
        QTest::newRow("1025, revision refused") << 1025 << 422 << true << 0 << 2 << int(StatusSynced);
        QTest::newRow("1024, name refused") << 1024 << 411 << true << 0 << 1 << -1;
        QTest::newRow("1025, name refused") << 1025 << 411 << false << 3 << 1 << int(StatusUploadPending);
    }
    void plainOrReplacing()
    {
        QFETCH(int, size);
        QFETCH(int, xCode);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(int, uploads);
        QFETCH(int, rowStatus);
        EngineThread engine;
        const QString id = syncedFile(engine, root(), "sheet.dat", "first");
        const QString revision = fileRow(id).revision;
        const QByteArray content = pattern(size, 's');
        QVERIFY(writeFile(syncRoot + "/sheet.dat", content));
        if (xCode) {
            ServiceFault fault;
            fault.path = "/file/u/*";
            fault.xCode = xCode;
            service->addFault(fault);
        }

        QCOMPARE(localPass(engine), ok);
        QCOMPARE(engine.manager->result.code, code);
        const QList<ServiceRequest> sent = requestsTo("upload");
        QCOMPARE(sent.size(), uploads);
        // Both kinds send OVERWRITE with the row's revision; the size changes only how refusals
        // are handled.
        QCOMPARE(header(sent.first(), "X-UPLOADMODE"), QByteArray("OVERWRITE"));
        QCOMPARE(header(sent.first(), "X-REVISIONID"), revision.toUtf8());
        // Only a replacement refused for its revision looks again and
        // replaces without one.
        QCOMPARE(callsTo("metadata") > 0, uploads == 2);
        if (uploads == 2)
            QCOMPARE(sent.last().query.value("fix"), QString("1"));
        // A plain upload refused for its name drops the row and records the name and size in
        // IGNORED, without listing the file as blocked.
        if (rowStatus < 0) {
            QCOMPARE(fileRow(id).id, QString());
            QCOMPARE(sqlRows(dbFile, "SELECT FILENAME, FILESIZE FROM IGNORED"),
                     QStringList{"sheet.dat|" + QString::number(size)});
            QCOMPARE(engine.manager->result.lists[SyncResult::BlockedFiles].count, 0);
            return;
        }
        QCOMPARE(fileRow(id).status, rowStatus);
        // The service holds the new content exactly when the pass succeeded.
        QCOMPARE(drive().content(id) == content, ok);
        if (ok) {
            // On success the row takes the server's new revision and the SHA-1 of the uploaded
            // content.
            QCOMPARE(fileRow(id).revision, drive().entry(me, id)->revision);
            QCOMPARE(fileRow(id).hash, sha1Hex(content));
            // Even the retried replacement is reported with acttype EF1.
            QCOMPARE(requestsTo("upload/complete").first().query.value("acttype"), QString("EF1"));
        }
    }

    // A known file's edit is read once, by the transfer: the record written
    // before it holds the revision it builds on (and the row's hash), and no
    // hashing read comes before the request or after the answer.
    void knownFileReadOnce_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("plain, 1024 bytes") << 1024;
        // 3 MiB is above 1024 bytes, so this row goes up as a replacement.
        QTest::newRow("replacing, 3 MiB") << 3 * 1024 * 1024;
    }
    void knownFileReadOnce()
    {
        QFETCH(int, size);
        EngineThread engine;
        const QString id = syncedFile(engine, root(), "sheet.dat", "first");
        const SyncItem before = fileRow(id);
        const QByteArray content = pattern(size, 'r');
        QVERIFY(writeFile(syncRoot + "/sheet.dat", content));
        std::atomic<bool> recorded{false};
        QString recordHash;
        QString recordRevision;
        const QString disk = diskId();
        service->atBodyBytes("POST", 0, [&] {
            recorded = LocalDatabase::instance()->getUploadSent(disk, id, recordHash, recordRevision);
        });
        // The counting reader is installed only around the pass and removed before any check can
        // end the test.
        readerReads = 0;
        RegularFileReader::setReadFunction(countedRead);
        const bool ok = localPass(engine);
        RegularFileReader::setReadFunction(nullptr);
        QVERIFY(ok);
        QCOMPARE(callsTo("upload"), 1);
        // No read goes through the hashing reader at all, yet the row's new hash is correct
        // afterwards.
        QCOMPARE(readerReads.load(), 0);
        QVERIFY(recorded);
        // The in-flight record names the revision and hash the row held before the edit.
        QCOMPARE(recordRevision, before.revision);
        QCOMPARE(recordHash, before.hash);
        QCOMPARE(fileRow(id).hash, sha1Hex(content));
        QCOMPARE(fileRow(id).status, int(StatusSynced));
        // After success the upload record is gone.
        QVERIFY(!LocalDatabase::instance()->getUploadSent(disk, id, recordHash, recordRevision));
    }

    // What a failed transfer makes of the pass and the row; a known file
    // left pending goes up on the next pass even unchanged.
    void failedUpload_data()
    {
        QTest::addColumn<int>("xCode");
        QTest::addColumn<bool>("known");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("withPath");
        // Quota and server errors set the failing file's path in the result; for the limit and
        // signed-out rows the path is not checked.
        QTest::newRow("quota, new") << 421 << false << int(ResultQuotaExceeded) << true;
        QTest::newRow("quota, known") << 421 << true << int(ResultQuotaExceeded) << true;
        QTest::newRow("limit, new") << 426 << false << int(ResultLimitExceeded) << false;
        QTest::newRow("signed out, known") << 401 << true << int(ResultUnauthorized) << false;
        QTest::newRow("server error, new") << 500 << false << int(ResultProtocolError) << true;
        QTest::newRow("server error, known") << 500 << true << int(ResultProtocolError) << true;
    }
    void failedUpload()
    {
        QFETCH(int, xCode);
        QFETCH(bool, known);
        QFETCH(int, code);
        QFETCH(bool, withPath);
        EngineThread engine;
        const QString path = syncRoot + "/file.txt";
        QString id;
        if (known)
            id = syncedFile(engine, root(), "file.txt", "before");
        QVERIFY(writeFile(path, "after, and longer"));
        ServiceFault fault;
        fault.path = "/file/u/*";
        fault.xCode = xCode;
        service->addFault(fault);

        QVERIFY(!localPass(engine));
        QCOMPARE(engine.manager->result.code, code);
        if (withPath)
            QCOMPARE(engine.manager->result.path, path);
        if (known)
            QCOMPARE(fileRow(id).status, int(StatusUploadPending));
        else
            QCOMPARE(sqlRows(dbFile, "SELECT COUNT(*) FROM DISKFILE"), QStringList{"0"});

        // Pending stays pending whatever the file looks like next time.
        if (known)
            QVERIFY(setFileModifiedTime(path, fileRow(id).modified));
        service->clearRequests();
        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // The second pass makes exactly one upload; a known file keeps its id.
        QCOMPARE(callsTo("upload"), 1);
        const QString now = drive().idAt(me, "/file.txt");
        QCOMPARE(drive().content(now), QByteArray("after, and longer"));
        if (known)
            QCOMPARE(now, id);
        QCOMPARE(rowAt("/file.txt").status, int(StatusSynced));
    }

    // Files the service refuses are recorded once and skipped from then on;
    // the pass goes on with the rest.
    void refusedFiles_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<int>("blockedListed");
        QTest::newRow("content refused (508)") << "content" << 1;
        QTest::newRow("name refused (411)") << "name" << 0;
    }
    void refusedFiles()
    {
        QFETCH(QString, refusal);
        QFETCH(int, blockedListed);
        const QByteArray content = "some tune";
        // The content is refused by its SHA-1, and the name is refused by a pattern matching
        // ".mp3".
        if (refusal == "content")
            drive().refuseContent(sha1Hex(content));
        else
            drive().blockName("*.mp3");
        const QString path = syncRoot + "/tune.mp3";
        QVERIFY(writeFile(path, content));
        QVERIFY(writeFile(syncRoot + "/fine.txt", "fine"));

        EngineThread engine;
        QVERIFY(localPass(engine));
        const SyncResult result = engine.manager->result;
        QCOMPARE(result.code, 0);
        // Only the content refusal is listed as blocked. Both refusals leave an IGNORED row and no
        // DISKFILE row, and fine.txt goes up regardless.
        QCOMPARE(result.lists[SyncResult::BlockedFiles].count, blockedListed);
        if (blockedListed)
            QCOMPARE(result.lists[SyncResult::BlockedFiles].paths, QStringList{path});
        QVERIFY(!drive().idAt(me, "/fine.txt").isEmpty());
        QCOMPARE(drive().idAt(me, "/tune.mp3"), QString());
        QCOMPARE(sqlRows(dbFile, "SELECT FULLPATH FROM DISKFILE ORDER BY 1"), QStringList{"/fine.txt"});
        QCOMPARE(sqlRows(dbFile, "SELECT FILENAME FROM IGNORED"), QStringList{"tune.mp3"});

        service->clearRequests();
        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // The IGNORED row keeps the unchanged file from being sent again.
        QCOMPARE(callsTo("upload"), 0);

        // Changed, it is tried again.
        QVERIFY(writeFile(path, "another tune"));
        QVERIFY(localPass(engine));
        QCOMPARE(callsTo("upload"), 1);
        // New content gets past a content refusal, so that upload succeeds; the name rule still
        // refuses, so that file has no id.
        QCOMPARE(drive().idAt(me, "/tune.mp3").isEmpty(), refusal == "name");
    }

    // noti/call after every notiCount uploads, and once at the end of a
    // folder for the rest.
    void notiCalls_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("calls");
        // With notiCount 5, three files give one call at the folder's end. Five give one after the
        // fifth and none at the end, and seven give one after five plus one for the last two.
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("three") << 3 << 1;
        QTest::newRow("five") << 5 << 1;
        QTest::newRow("seven") << 7 << 2;
    }
    void notiCalls()
    {
        QFETCH(int, files);
        QFETCH(int, calls);
        for (int i = 0; i < files; ++i)
            QVERIFY(writeFile(syncRoot + QStringLiteral("/f%1.txt").arg(i), pattern(10 + i, 'f')));
        EngineThread engine;
        QVERIFY(localPass(engine));
        QCOMPARE(engine.manager->result.code, 0);
        // The account's notiCount is 5, which the call counts above depend on.
        QCOMPARE(drive().account(me).notiCount, 5);
        const QList<ServiceRequest> noti = requestsTo("noti/call");
        QCOMPARE(noti.size(), calls);
        for (const ServiceRequest& r : noti)
            QCOMPARE(r.query.value("folderid"), root());
        // The counter is back at zero once the final call has gone.
        QCOMPARE(engine.manager->uploadsSinceNoti, 0);
    }

    // A reply naming another file than the one replaced ends the pass.
    void foreignFileIdInReply()
    {
        EngineThread engine;
        const QString id = syncedFile(engine, root(), "mine.txt", "mine");
        QVERIFY(writeFile(syncRoot + "/mine.txt", "mine, changed"));
        ServiceFault fault;
        fault.path = "/file/u/*";
        fault.xCode = 200;
        // A 200 reply whose X-FILEID names another file is treated as a protocol error for this
        // path.
        fault.headers = {{"X-FILEID", "F999999"}, {"X-REVISIONID", "r9"}};
        service->addFault(fault);

        QVERIFY(!localPass(engine));
        QCOMPARE(engine.manager->result.code, int(ResultProtocolError));
        QCOMPARE(engine.manager->result.path, syncRoot + "/mine.txt");
        // The row stays pending, so the file is sent again on a later pass.
        QCOMPARE(fileRow(id).status, int(StatusUploadPending));
        QVERIFY(capture->mentions("uf invalid response"));
    }
};

QTEST_GUILESS_MAIN(TestUploads)
#include "tst_uploads.moc"
