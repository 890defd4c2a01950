/*
 * Tests SyncProtocol against a local TLS test server whose replies each test chooses. wire_data
 * pairs each API call with the exact method, target, body and log line it must produce, and wire
 * runs one call per row and compares the single recorded request. The other tests route chosen
 * replies to one path and check what the call returns, what it writes to its output, and what it
 * leaves in lastHttpStatus, lastNetworkError, lastBody and the captured log. These tests cover
 * parsing, redirects, the maintenance status, the reply size cap, timeouts and interruption. init
 * re-points the host and clears recorded requests and log lines before each test, while routes
 * added earlier stay in place.
 */
#include "NimbrelVersion.h"
#include "data/ConfigStore.h"
#include "net/SyncProtocol.h"
#include "support/LogCapture.h"
#include "support/StopSignal.h"
#include "support/TestHttpServer.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QtTest>
#include <functional>

using ApiCall = std::function<bool(SyncProtocol&)>;
// Registering these types lets std::function calls and TestHttpReply values sit in QTest data
// columns.
Q_DECLARE_METATYPE(ApiCall)
Q_DECLARE_METATYPE(TestHttpReply)

namespace {

// Several targets end in v= followed by this text, and the User-Agent header carries it too.
const QByteArray programVersion = NIMBREL_VERSION;

// A port nothing listens on.
quint16 closedPort()
{
    // Listening on the default port 0 takes a free port from the system; the probe closes when it
    // goes out of scope, leaving nothing listening on that port.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

QString hostOf(const TestHttpServer& server)
{
    return QStringLiteral("127.0.0.1:%1").arg(server.port());
}

} // namespace

class TestSyncProtocol : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    // Made in initTestCase: QtTest installs its own handler before that.
    std::unique_ptr<LogCapture> capture;

    // Sets the static SyncProtocol::serverHost and the WebServer and StatServer settings to one
    // host, so the tests do not depend on which of them a call reads.
    void pointAt(const QString& host)
    {
        SyncProtocol::serverHost = host;
        for (const char* key : {"WebServer", "StatServer"})
            ConfigStore::instance()->setValue(QString::fromLatin1(key), host);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        pointAt(hostOf(server));
        capture = std::make_unique<LogCapture>();
    }
    void cleanupTestCase() { capture.reset(); }
    // Runs before every test: connectionRefused and untrustedCertificate re-point the host, and
    // requests or log lines left over would spoil the counts. Routes added by earlier tests stay,
    // and any path without a route gets an empty JSON object.
    void init()
    {
        pointAt(hostOf(server));
        server.clearRequests();
        server.setFallback([](const TestHttpRequest&) { return TestHttpReply::json("{}"); });
        capture->clear();
    }

    // One row per operation: what goes out on the wire, byte for byte.
    void wire_data()
    {
        QTest::addColumn<ApiCall>("call");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logLine");
        QVariantMap m;
        // Rows made with get have an empty body, and an empty log line means the row checks no log
        // message.
        auto get = [](const char* name, ApiCall call, const QByteArray& target, const QString& line = QString()) {
            QTest::newRow(name) << call << QByteArray("GET") << target << QByteArray() << line;
        };
        auto post = [](const char* name, ApiCall call, const QByteArray& target, const QByteArray& body,
                       const QString& line = QString()) {
            QTest::newRow(name) << call << QByteArray("POST") << target << body << line;
        };

        get("folder listing, bare", [](SyncProtocol& p) { QVariantMap o; return p.metaDataQueryFolder("100", "", "", o, false); },
            "/disk/api/0/metadata/100/?cd=DAV", "mfo 100");
        get("folder listing, every item", [](SyncProtocol& p) { QVariantMap o; return p.metaDataQueryFolder("100", "200", "50", o, true); },
            "/disk/api/0/metadata/100/?async=true&to=200&length=50&cd=DAV", "mfo 100");
        get("file metadata", [](SyncProtocol& p) { QVariantMap o; return p.metaDataQueryFile("300", o, false); },
            "/disk/api/0/metadata/300?cd=DAV", "mfi 300");
        get("file metadata, async", [](SyncProtocol& p) { QVariantMap o; return p.metaDataQueryFile("300", o, true); },
            "/disk/api/0/metadata/300?async=true&cd=DAV");
        // Form bodies and query values are percent-encoded UTF-8, with space as %20 and + as %2B.
        // In the rename rows that follow, & and = in an id are escaped so it cannot add a
        // parameter, and % becomes %25 with nothing substituted for %1 or %2. fileRename splits at
        // the last dot only when text follows it: report.final.doc gives report.final and doc,
        // .profile gives an empty name, and name. keeps its dot with no extension.
        post("create folder", [](SyncProtocol& p) { QVariantMap o; return p.fileOpsCreateFolder("100", QString::fromUtf8("새 폴더 a+b"), o); },
             "/disk/api/0/fileops/check_folder?cd=DAV",
             "folderid=100&foldername=%EC%83%88%20%ED%8F%B4%EB%8D%94%20a%2Bb",
             QString::fromUtf8("p: md 100, 새 폴더 a+b"));
        get("folder rename, id with &", [](SyncProtocol& p) { return p.folderRename("1&deleteyn=Y", "My Docs~1"); },
            "/disk/api/0/folder/rename?folderid=1%26deleteyn%3DY&foldername=My%20Docs~1&cd=DAV",
            "p: ren 1&deleteyn=Y, My Docs~1");
        get("folder rename, placeholders in values", [](SyncProtocol& p) { return p.folderRename("%2", "x%1"); },
            "/disk/api/0/folder/rename?folderid=%252&foldername=x%251&cd=DAV");
        get("folder move", [](SyncProtocol& p) { return p.folderMove("10", "20"); },
            "/disk/api/0/folder/move?target=10&folderid=20&cd=DAV", "p: mv 10, 20");
        get("file move", [](SyncProtocol& p) { return p.fileMove("10", "30"); },
            "/disk/api/0/file/move?target=10&fileid=30&cd=DAV", "p: mv 10, 30");
        get("file rename, last dot", [](SyncProtocol& p) { return p.fileRename("30", "report.final.doc"); },
            "/disk/api/0/file/rename?fileid=30&filename=report.final&extension=doc&cd=DAV",
            "p: ren 30, report.final.doc");
        get("file rename, leading dot", [](SyncProtocol& p) { return p.fileRename("30", ".profile"); },
            "/disk/api/0/file/rename?fileid=30&filename=&extension=profile&cd=DAV");
        get("file rename, no dot", [](SyncProtocol& p) { return p.fileRename("30", "READ ME"); },
            "/disk/api/0/file/rename?fileid=30&filename=READ%20ME&extension=&cd=DAV");
        get("file rename, trailing dot", [](SyncProtocol& p) { return p.fileRename("30", "name."); },
            "/disk/api/0/file/rename?fileid=30&filename=name.&extension=&cd=DAV");
        // The copy body lists target folder, file id and file name, in a different order from the
        // arguments.
        post("file copy", [](SyncProtocol& p) { QVariantMap o; return p.fileCopy("30", "10", "a b.txt", o); },
             "/disk/api/0/file/copy?cd=DAV", "targetfolderid=10&fileid=30&filenm=a%20b.txt", "p: cp 30, 10, a b.txt");
        get("fileops move folder", [](SyncProtocol& p) { return p.fileOpsMoveFolder("1", "2", "3"); },
            "/disk/api/0/fileops/move?current=1&target=2&folderid=3&cd=DAV", "p: mv 1, 2, 3");
        get("fileops move file", [](SyncProtocol& p) { return p.fileOpsMoveFile("2", "30"); },
            "/disk/api/0/fileops/move?target=2&fileid=30&cd=DAV", "p: mv 2, 30");
        // Copying a folder sends folderid before targetfolderid, while copying a file sends
        // targetfolderid first and no folderid.
        post("fileops copy folder", [](SyncProtocol& p) { QVariantMap o; return p.fileOpsCopyFolder("3", "2", o); },
             "/disk/api/0/fileops/copy?cd=DAV", "folderid=3&targetfolderid=2", "p: cp 3, 2");
        post("fileops copy file", [](SyncProtocol& p) { QVariantMap o; return p.fileOpsCopyFile("30", "2", o); },
             "/disk/api/0/fileops/copy?cd=DAV", "targetfolderid=2&fileid=30", "p: cp 30, 2");
        // With an empty file id, fileOpsCopy leaves fileid out of the body, though the log line
        // still ends with a separator for it.
        post("fileops copy, no file", [](SyncProtocol& p) { QVariantMap o; return p.fileOpsCopy("3", "2", "", o); },
             "/disk/api/0/fileops/copy?cd=DAV", "folderid=3&targetfolderid=2", "p: cp 3, 2, ");
        post("fileops copy, with file", [](SyncProtocol& p) { QVariantMap o; return p.fileOpsCopy("3", "2", "30", o); },
             "/disk/api/0/fileops/copy?cd=DAV", "folderid=3&targetfolderid=2&fileid=30");
        // Delete logs the folder id and then the file id, leaving blank whichever one is not
        // given.
        post("delete folder", [](SyncProtocol& p) { return p.fileOpsDeleteFolder("3"); },
             "/disk/api/0/fileops/delete?cd=DAV", "folderid=3", "p: rm 3, ");
        post("delete file", [](SyncProtocol& p) { return p.fileOpsDeleteFile("30"); },
             "/disk/api/0/fileops/delete?cd=DAV", "fileid=30", "p: rm , 30");
        get("upload path", [](SyncProtocol& p) { QVariantMap o; return p.uploadPathQuery(o); }, "/file/c.json?cd=DAV");
        // This form uses upper-case keys. In the rows after it, the upload complete query orders
        // uploadcnt, folderid, fileid, taskid, unlike the arguments, and /info/host carries no
        // cd=DAV. Device add and update both send type=W and installyn=Y, and history current with
        // an id puts histid after v=. openCounter returns nothing, so its lambdas return true, and
        // extra encodes / as %2F.
        post("upload path for a file", [](SyncProtocol& p) { QVariantMap o; return p.uploadPathQueryForFile(QString::fromUtf8("사진 1.jpg"), "10", o); },
             "/file/c.json?cd=DAV", "FOLDERID=10&FILENAME=%EC%82%AC%EC%A7%84%201.jpg");
        get("upload complete", [](SyncProtocol& p) { return p.uploadComplete(3, "T9", "10", "30"); },
            "/disk/api/0/upload/complete?uploadcnt=3&folderid=10&fileid=30&taskid=T9&cd=DAV");
        get("upload complete EF1", [](SyncProtocol& p) { return p.uploadCompleteEF1(3, "T9", "10", "30"); },
            "/disk/api/0/upload/complete?uploadcnt=3&folderid=10&fileid=30&taskid=T9&acttype=EF1&cd=DAV");
        get("upload complete folder", [](SyncProtocol& p) { return p.uploadCompleteFolder(2, "T9", "10"); },
            "/disk/api/0/upload/complete?uploadcnt=2&folderid=10&taskid=T9&cd=DAV");
        get("file api check", [](SyncProtocol& p) { QVariantMap o; return p.fileApiCheck(o); }, "/file/api/0/check?cd=DAV");
        get("account info", [](SyncProtocol& p) { QVariantMap o; return p.accountInfo(o); },
            "/disk/api/0/account/info?cd=DAV&v=" + programVersion);
        get("version", [](SyncProtocol& p) { QVariantMap o; return p.versionInfo(o); },
            "/disk/api/0/version?cd=DAV&v=" + programVersion);
        get("host prefix", [](SyncProtocol& p) { QVariant o; return p.infoHost(o); }, "/info/host");
        get("device add", [](SyncProtocol& p) { QVariantMap o; return p.deviceAdd(QString::fromUtf8("내 PC 1"), o); },
            "/disk/api/0/device/add?name=%EB%82%B4%20PC%201&type=W&installyn=Y&cd=DAV",
            QString::fromUtf8("p: d_add 내 PC 1"));
        get("device update", [](SyncProtocol& p) { QVariantMap o; return p.deviceUpdate("D1", QString::fromUtf8("내 PC 1"), "Y", o); },
            "/disk/api/0/device/update?id=D1&name=%EB%82%B4%20PC%201&type=W&status=Y&installyn=Y&cd=DAV",
            QString::fromUtf8("p: d_update D1, 내 PC 1, Y"));
        get("device info", [](SyncProtocol& p) { QVariantMap o; return p.deviceInfo("D1", o); },
            "/disk/api/0/device/info?device_id=D1&cd=DAV");
        get("device feed", [](SyncProtocol& p) { return p.deviceFeed("D1"); }, "/disk/api/0/device/feed?id=D1&cd=DAV");
        get("history, no items", [](SyncProtocol& p) { QVariantMap o; return p.historyList("", "", 0, o, false); },
            "/disk/api/1/history?&cd=DAV&v=" + programVersion);
        get("history, every item, async", [](SyncProtocol& p) { QVariantMap o; return p.historyList("F", "H7", 100, o, true); },
            "/disk/api/1/history/async?hmode=F&histid=H7&length=100&cd=DAV&v=" + programVersion);
        get("history, id only", [](SyncProtocol& p) { QVariantMap o; return p.historyList("", "H7", 0, o, false); },
            "/disk/api/1/history?histid=H7&cd=DAV&v=" + programVersion);
        get("history current", [](SyncProtocol& p) { QString o; return p.historyCurrent(o, "", false); },
            "/disk/api/0/history/current?cd=DAV&v=" + programVersion);
        get("history current, id, async", [](SyncProtocol& p) { QString o; return p.historyCurrent(o, "H7", true); },
            "/disk/api/0/history/current/async?cd=DAV&v=" + programVersion + "&histid=H7");
        get("history check", [](SyncProtocol& p) { QVariantMap o; return p.historyCurrentCheck("", o); },
            "/disk/api/0/history/current/check?cd=DAV");
        get("history check, id", [](SyncProtocol& p) { QVariantMap o; return p.historyCurrentCheck("H7", o); },
            "/disk/api/0/history/current/check?cd=DAV&histid=H7");
        get("history count", [](SyncProtocol& p) { int o; return p.historyCount("H7", "F", o, false); },
            "/disk/api/0/history/cnt?historyid=H7&hmode=F&cd=DAV");
        get("history count, async", [](SyncProtocol& p) { int o; return p.historyCount("H7", "F", o, true); },
            "/disk/api/0/history/cnt/async?historyid=H7&hmode=F&cd=DAV");
        get("history task id", [](SyncProtocol& p) { QVariant o; return p.historyTaskId(o); },
            "/disk/api/0/history/taskid?cd=DAV");
        get("history by folder", [](SyncProtocol& p) { QVariantList o; return p.historyByFolder("H7", "10", "F", o); },
            "/disk/api/0/history/H7/?folderid=10&hmode=F&cd=DAV");
        get("share info", [](SyncProtocol& p) { QVariantList o; return p.shareInfo("10", o); },
            "/disk/api/0/shareinfo?folderid=10&cd=DAV");
        get("share withdraw", [](SyncProtocol& p) { QVariantMap o; return p.shareWithdraw("10", o); },
            "/disk/api/0/withdraw?folderid=10&cd=DAV", "p: withdraw 10");
        get("share drop, keep", [](SyncProtocol& p) { return p.shareDrop("10", false); },
            "/disk/api/0/drop?folderid=10&deleteyn=N&cd=DAV", "p: drop 10, N");
        get("share drop, delete", [](SyncProtocol& p) { return p.shareDrop("10", true); },
            "/disk/api/0/drop?folderid=10&deleteyn=Y&cd=DAV", "p: drop 10, Y");
        get("notice call", [](SyncProtocol& p) { QVariantMap o; return p.notiCall("10", o); },
            "/disk/api/0/noti/call?folderid=10&cd=DAV", "DNR 10");
        get("open counter", [](SyncProtocol& p) { p.openCounter(7, ""); return true; },
            "/quorrel/opencounter/Open.do?service=cloud&key=7");
        get("open counter, extra", [](SyncProtocol& p) { p.openCounter(7, "a b/c"); return true; },
            "/quorrel/opencounter/Open.do?service=cloud&key=7&extra=a%20b%2Fc");
    }
    void wire()
    {
        QFETCH(ApiCall, call);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QString, logLine);
        SyncProtocol protocol;
        QVERIFY(call(protocol));
        // QTRY_COMPARE keeps processing events until the server lists the request, and fails if a
        // second request shows up instead.
        QTRY_COMPARE(server.requests().size(), 1);
        const TestHttpRequest sent = server.requests().first();
        QCOMPARE(sent.method, method);
        QCOMPARE(sent.target, target);
        QCOMPARE(sent.body, body);
        QCOMPARE(sent.header("User-Agent"), QByteArray("Nimbrel/" NIMBREL_VERSION));
        if (method == "POST")
            QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // On failure the message lists every captured log line.
        if (!logLine.isEmpty())
            QVERIFY2(capture->contains(logLine), qPrintable(capture->lines().join('\n')));
    }

    // How a finished reply is judged and read.
    void replyStatus_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QVariantMap>("map");

        const QVariantMap none;
        // An empty body, a JSON array or a bare number all count as success, but only a JSON
        // object fills the map; the output is replaced, so the untouched marker goes.
        QTest::newRow("200 empty") << TestHttpReply::json("") << true << 200 << 0 << none;
        QTest::newRow("200 array") << TestHttpReply::json("[1,2]") << true << 200 << 0 << none;
        QTest::newRow("200 number") << TestHttpReply::json("5") << true << 200 << 0 << none;
        // Whitespace alone, unlike an empty body, is a parse failure.
        QTest::newRow("200 blank") << TestHttpReply::json("  \r\n ") << false << 200 << 0 << none;
        // The body is read only up to the first NUL, so the stray { after it does not spoil the
        // parse.
        QTest::newRow("200 NUL") << TestHttpReply::json(QByteArray("{\"a\":\"1\"}\0{", 11)) << true << 200 << 0
                                 << QVariantMap{{"a", "1"}};
        // Any status but 200 fails, even with a readable body. The 302 is not followed, and 404
        // also sets the matching QNetworkReply error, while 206 and 302 leave the error at 0.
        QTest::newRow("206") << TestHttpReply::json("{\"a\":\"1\"}", 206) << false << 206 << 0 << none;
        QTest::newRow("302 not followed") << TestHttpReply::redirect("/elsewhere") << false << 302 << 0 << none;
        QTest::newRow("404") << TestHttpReply::json("{}", 404) << false << 404
                             << int(QNetworkReply::ContentNotFoundError) << none;
    }
    void replyStatus()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(bool, ok);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QVariantMap, map);
        server.addRoute("GET", "/disk/api/0/account/info", reply);
        SyncProtocol protocol;
        // The marker shows the output is left as it was whenever the call fails.
        QVariantMap out{{"untouched", "yes"}};
        QCOMPARE(protocol.accountInfo(out), ok);
        QCOMPARE(protocol.lastHttpStatus, status);
        QCOMPARE(protocol.lastNetworkError, error);
        if (ok)
            QCOMPARE(out, map);
        else
            QCOMPARE(out, QVariantMap({{"untouched", "yes"}}));
        // The parse error is logged only for a 200 that fails; the network error line, with error
        // code and status, is logged for any other status.
        QCOMPARE(capture->contains("Sync protocol an error occurred during parsing"), status == 200 && !ok);
        QCOMPARE(capture->contains(QStringLiteral("Sync protocol network error = %1, %2").arg(error).arg(status)),
                 status != 200);
        // The send-then-wait form below, given true, answers true exactly when the status was 200,
        // whether the body was readable or not.
        QCOMPARE(server.requests().size(), 1); // the 302 is not followed
        // A judged call answers the same way.
        QCOMPARE(protocol.waitReply(protocol.sendAccountInfo(), true), status == 200);
    }

    void readValues()
    {
        server.addRoute("GET", "/disk/api/0/history/cnt", TestHttpReply::json("42"));
        server.addRoute("GET", "/disk/api/0/history/cnt/async", TestHttpReply::json(""));
        server.addRoute("GET", "/disk/api/0/history/current", TestHttpReply::json("{\"a\":\"1\"}"));
        server.addRoute("GET", "/disk/api/0/history/current/async", TestHttpReply::json("\"H9\""));
        server.addRoute("GET", "/disk/api/0/history/taskid", TestHttpReply::json(""));
        server.addRoute("GET", "/disk/api/0/shareinfo", TestHttpReply::json("{\"data\":{\"folderIdList\":[\"1\",\"2\"]}}"));
        server.addRoute("GET", "/disk/api/0/history/H7/", TestHttpReply::json("[\"x\"]"));
        SyncProtocol protocol;
        int count = -1;
        // historyCount reads a bare number body.
        QVERIFY(protocol.historyCount("H7", "F", count, false));
        QCOMPARE(count, 42);
        // With an empty body the async count becomes 0 instead of keeping 42.
        QVERIFY(protocol.historyCount("H7", "F", count, true));
        QCOMPARE(count, 0);
        QString current = "old";
        // A body that is an object, not a string, sets current to an empty string; the async form
        // reads the JSON string H9.
        QVERIFY(protocol.historyCurrent(current, "", false));
        QCOMPARE(current, QString());
        QVERIFY(protocol.historyCurrent(current, "", true));
        QCOMPARE(current, QString("H9"));
        QVariant task = "old";
        // An empty body leaves the task id as an invalid QVariant, replacing the old value.
        QVERIFY(protocol.historyTaskId(task));
        QVERIFY(!task.isValid());
        QVariantList list;
        // shareInfo takes data.folderIdList, and historyByFolder takes a top-level array into the
        // same list, replacing its contents.
        QVERIFY(protocol.shareInfo("10", list));
        QCOMPARE(list, QVariantList({"1", "2"}));
        QVERIFY(protocol.historyByFolder("H7", "10", "F", list));
        QCOMPARE(list, QVariantList({"x"}));
        // A later route for the same path replaces the earlier reply; with no data key the list is
        // emptied, not kept.
        server.addRoute("GET", "/disk/api/0/shareinfo", TestHttpReply::json("{}"));
        QVERIFY(protocol.shareInfo("10", list));
        QVERIFY(list.isEmpty());
    }

    void maintenance_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        QTest::addColumn<QString>("adminUrl");
        QTest::addColumn<QString>("logLine");
        // Status 550 carries the maintenance window in headers. The end value is expected to come
        // out invalid, so only the start is compared exactly, and the log shows the header text as
        // sent.
        QTest::newRow("with headers")
            << TestHttpReply::json("", 550)
                   .withHeader("X-STARTTIME", "201107251330")
                   .withHeader("X-ENDTIME", "201107252400")
                   .withHeader("X-ADMINURL", "https://admin.example/n")
            << QDateTime(QDate(2011, 7, 25), QTime(13, 30)) << QDateTime() << "https://admin.example/n"
            << "Sync protocol network temporary suspended = 201107251330 - 201107252400 : https://admin.example/n";
        // Without the headers the signal carries invalid times and an empty URL, and the log keeps
        // its separators with nothing between them.
        QTest::newRow("without headers") << TestHttpReply::json("", 550) << QDateTime() << QDateTime() << ""
                                         << "Sync protocol network temporary suspended =  -  : ";
    }
    void maintenance()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        QFETCH(QString, adminUrl);
        QFETCH(QString, logLine);
        server.addRoute("GET", "/disk/api/0/device/feed", reply);
        SyncProtocol protocol;
        // The spy's three arguments are, in order, start, end and admin URL.
        QSignalSpy spy(&protocol, &SyncProtocol::serviceUnavailable);
        QVERIFY(!protocol.deviceFeed("D1"));
        QCOMPARE(protocol.lastHttpStatus, 550);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toDateTime(), start);
        QCOMPARE(spy[0][0].toDateTime().isValid(), start.isValid());
        QVERIFY(!spy[0][1].toDateTime().isValid() || end.isValid());
        QCOMPARE(spy[0][2].toString(), adminUrl);
        QVERIFY2(capture->contains(logLine), qPrintable(capture->lines().join('\n')));
    }

    void connectionRefused()
    {
        // Nothing answers on this port, so no HTTP status is set and the error is the refused
        // connection.
        pointAt(QStringLiteral("127.0.0.1:%1").arg(closedPort()));
        SyncProtocol protocol;
        QVariantMap out;
        QVERIFY(!protocol.accountInfo(out));
        QCOMPARE(protocol.lastHttpStatus, 0);
        QCOMPARE(protocol.lastNetworkError, int(QNetworkReply::ConnectionRefusedError));
    }

    void untrustedCertificate()
    {
        // This server's certificate is not trusted by the client, so the handshake fails before
        // any request is read and the server lists none.
        TestHttpServer untrusted(TestHttpServer::Tls::Untrusted);
        QVERIFY(untrusted.listen());
        pointAt(hostOf(untrusted));
        SyncProtocol protocol;
        QVariantMap out;
        QVERIFY(!protocol.accountInfo(out));
        QCOMPARE(protocol.lastNetworkError, int(QNetworkReply::SslHandshakeFailedError));
        QCOMPARE(protocol.lastHttpStatus, 0);
        QVERIFY(capture->mentions("\""));
        QVERIFY(untrusted.requests().isEmpty());
    }

    // A reply body over the cap fails its call as soon as it shows, whether
    // it says its length or just keeps coming; one at the cap is read.
    void oversizedReplies_data()
    {
        QTest::addColumn<qint64>("length"); // -1: chunked, without end
        QTest::addColumn<bool>("read");
        // The refusal message below gives this cap as 16777216 bytes.
        const qint64 cap = SyncProtocol::maxReplyBytes;
        QTest::newRow("at the cap") << cap << true;
        QTest::newRow("one byte over, declared") << cap + 1 << false;
        QTest::newRow("without end") << qint64(-1) << false;
    }
    void oversizedReplies()
    {
        QFETCH(qint64, length);
        QFETCH(bool, read);
        const QByteArray start = "{\"quota\":\"7\"}";
        // Shared with the lambda so the test can read, after the call, how many bytes the server
        // pulled.
        auto pulled = std::make_shared<qint64>(0);
        TestHttpReply reply = TestHttpReply::json("");
        reply.bodyLength = length;
        reply.bodySource = [pulled, length, start](qint64 maxBytes) {
            // For a declared length each piece is clipped to what is left, and without an end
            // every pull is filled to maxBytes. The first piece starts with the JSON object and
            // the rest is spaces, which JSON allows after a value, so a body at the cap still
            // parses to quota 7.
            qint64 n = length < 0 ? maxBytes : std::min(maxBytes, length - *pulled);
            QByteArray piece(n, ' ');
            if (*pulled == 0)
                piece.replace(0, std::min<qint64>(n, start.size()), start.left(n));
            *pulled += n;
            return piece;
        };
        server.addRoute("GET", "/disk/api/0/account/info", reply);
        SyncProtocol protocol;
        QVariantMap out;
        QCOMPARE(protocol.accountInfo(out), read);
        if (read) {
            QCOMPARE(out.value("quota").toString(), QString("7"));
            // lastBody keeps the whole reply, all cap bytes of it.
            QCOMPARE(protocol.lastBody.size(), length);
            return;
        }
        QVERIFY(out.isEmpty());
        // The status had arrived, so it stays 200 while the error is UnknownContentError.
        QCOMPARE(protocol.lastHttpStatus, 200);
        QCOMPARE(protocol.lastNetworkError, int(QNetworkReply::UnknownContentError));
        QVERIFY(capture->contains("Sync protocol reply over 16777216 bytes refused"));
        // What the service sent on after the cap was not waited for.
        QVERIFY2(*pulled < SyncProtocol::maxReplyBytes * 2, qPrintable(QString::number(*pulled)));
    }

    // A call that ends without a judged reply leaves nothing of the previous one.
    void timeOutClearsLastStatus()
    {
        TestHttpReply stall = TestHttpReply::json("never");
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        server.addRoute("GET", "/disk/api/0/device/info", stall);
        // The 404 call runs first so there is a status for the timed-out call to clear.
        server.addRoute("GET", "/disk/api/0/device/feed", TestHttpReply::json("{}", 404));
        SyncProtocol protocol;
        QVERIFY(!protocol.deviceFeed("D1"));
        QCOMPARE(protocol.lastHttpStatus, 404);
        // A 100 ms limit makes the stalled device/info reply time out quickly.
        protocol.timeoutMs = 100;
        QVariantMap out;
        QVERIFY(!protocol.deviceInfo("D1", out));
        QCOMPARE(protocol.lastHttpStatus, 0);
        QCOMPARE(protocol.lastNetworkError, 0);
        QVERIFY(capture->contains("NetworkReplyWait timeout"));
        QVERIFY(capture->contains("Sync protocol result waiting is failed"));
    }

    void interruptFromAnotherThread()
    {
        TestHttpReply stall = TestHttpReply::json("never");
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        server.addRoute("GET", "/disk/api/0/account/info", stall);
        SyncProtocol protocol;
        StopSignal stopper;
        // stop is emitted from the worker thread while protocol lives in this one, so the auto
        // connection queues interrupt() to run when this thread processes events while accountInfo
        // waits.
        connect(&stopper, &StopSignal::stop, &protocol, &SyncProtocol::interrupt);
        std::unique_ptr<QThread> thread(QThread::create([&stopper] {
            // The 50 ms delay lets accountInfo start waiting on the stalled reply first.
            QThread::msleep(50);
            emit stopper.stop();
        }));
        thread->start();
        QElapsedTimer clock;
        clock.start();
        QVariantMap out;
        QVERIFY(!protocol.accountInfo(out));
        // The 30 s bound is far above the 50 ms delay, so it only fails if the interrupt did not
        // cut the wait short.
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY(thread->wait(OutcomeWaitMs));
        QVERIFY(protocol.wasInterrupted);
        // An interrupted call leaves neither an error nor a status.
        QCOMPARE(protocol.lastNetworkError, 0);
        QCOMPARE(protocol.lastHttpStatus, 0);
        QVERIFY(capture->contains("interrupt protocol"));
        QVERIFY(capture->contains("NetworkReplyWait interrupted"));

        // The object stays interrupted: later calls are made but abandoned at once.
        server.addRoute("GET", "/disk/api/0/account/info", TestHttpReply::json("{}"));
        // wasInterrupted is not reset, so even with a good reply ready the next call is abandoned.
        capture->clear();
        QVERIFY(!protocol.accountInfo(out));
        QVERIFY(capture->contains("Sync protocol result is interrupted"));
    }

    void deleteRule_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("status");
        // A 200 with a readable body succeeds whatever the item list says; an unreadable one
        // fails.
        QTest::newRow("200") << true << TestHttpReply::json("{\"folder\":{\"3\":[404]}}") << true << 200;
        QTest::newRow("200 unreadable") << true << TestHttpReply::json(" ") << false << 200;
        // For 206 the reply is looked up under folder or file and then the item's id, and the
        // first list element becomes the status, whether number or string; 200 there means
        // success.
        QTest::newRow("206 item 404") << true << TestHttpReply::json("{\"folder\":{\"3\":[404,\"gone\"]}}", 206)
                                      << false << 404;
        QTest::newRow("206 item 200") << true << TestHttpReply::json("{\"folder\":{\"3\":[200]}}", 206) << true << 200;
        QTest::newRow("206 file item") << false << TestHttpReply::json("{\"file\":{\"30\":[\"200\"]}}", 206) << true
                                       << 200;
        // No entry for the id, the wrong key or an empty list fails with 206 kept as the status.
        QTest::newRow("206 no entry") << true << TestHttpReply::json("{\"folder\":{\"9\":[200]}}", 206) << false << 206;
        QTest::newRow("206 other key") << true << TestHttpReply::json("{\"file\":{\"3\":[200]}}", 206) << false << 206;
        QTest::newRow("206 empty list") << true << TestHttpReply::json("{\"folder\":{\"3\":[]}}", 206) << false << 206;
        // Other statuses fail and keep their own status, whatever the body holds.
        QTest::newRow("404") << true << TestHttpReply::json("{\"folder\":{\"3\":[200]}}", 404) << false << 404;
        QTest::newRow("550") << false << TestHttpReply::json("{\"file\":{\"30\":[200]}}", 550) << false << 550;
    }
    void deleteRule()
    {
        QFETCH(bool, folder);
        QFETCH(TestHttpReply, reply);
        QFETCH(bool, ok);
        QFETCH(int, status);
        server.addRoute("POST", "/disk/api/0/fileops/delete", reply);
        SyncProtocol protocol;
        // Folder rows delete 3 and file rows delete 30, matching the ids in the reply bodies.
        QCOMPARE(folder ? protocol.fileOpsDeleteFolder("3") : protocol.fileOpsDeleteFile("30"), ok);
        QCOMPARE(protocol.lastHttpStatus, status);
    }

    void version_data()
    {
        QTest::addColumn<QByteArray>("location"); // where /disk/api/0/version sends the client
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<int>("requests");
        const QVariantMap infos{{"updateInfos", QVariantList{QVariantMap{{"stop", "N"}}}}};
        // One redirect on the same host is followed, making two requests in all; a second redirect
        // is not followed, and the call fails.
        QTest::newRow("302 then 200") << QByteArray("/v2/ok") << true << infos << 2;
        QTest::newRow("302 then 302") << QByteArray("/v2/again") << false << QVariantMap() << 2;
        // A redirect to plain http is refused without a second request.
        QTest::newRow("302 to http") << QByteArray("http://127.0.0.1:1/v2/ok") << false << QVariantMap() << 1;
        // A 302 with no Location is read as an answer in its own right, its body filling the map.
        QTest::newRow("302 without target") << QByteArray() << true << QVariantMap{{"own", "body"}} << 1;
        // 404 in the location column picks a plain 404 reply, whose body is still read and
        // accepted.
        QTest::newRow("404 with a body") << QByteArray("404") << true << QVariantMap{{"error", "x"}} << 1;
    }
    void version()
    {
        QFETCH(QByteArray, location);
        QFETCH(bool, ok);
        QFETCH(QVariantMap, map);
        QFETCH(int, requests);
        if (location == "404") {
            server.addRoute("GET", "/disk/api/0/version", TestHttpReply::json("{\"error\":\"x\"}", 404));
        } else {
            TestHttpReply first = TestHttpReply::json("{\"own\":\"body\"}", 302);
            // Relative targets become absolute URLs on the test server; others are sent as given.
            if (!location.isEmpty())
                first.withHeader("Location", location.startsWith("/") ? server.url(location).toEncoded() : location);
            server.addRoute("GET", "/disk/api/0/version", first);
        }
        server.addRoute("GET", "/v2/ok", TestHttpReply::json("{\"updateInfos\":[{\"stop\":\"N\"}]}"));
        server.addRoute("GET", "/v2/again", TestHttpReply::redirect(server.url("/v2/ok").toEncoded()));
        SyncProtocol protocol;
        QVariantMap out;
        QCOMPARE(protocol.versionInfo(out), ok);
        QCOMPARE(out, map);
        QCOMPARE(server.requests().size(), requests);
    }

    void versionWithoutAnswer()
    {
        TestHttpReply stall = TestHttpReply::json("{}");
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        server.addRoute("GET", "/disk/api/0/version", stall);
        SyncProtocol protocol;
        // The call must fail both on a timeout and, after interrupt(), once the object is
        // interrupted.
        protocol.timeoutMs = 100;
        QVariantMap out;
        QVERIFY(!protocol.versionInfo(out));
        protocol.interrupt();
        QVERIFY(!protocol.versionInfo(out));
    }

    void hostPrefix_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("prefix");
        // The body is trimmed, and what remains must be dot-separated labels like the one in the
        // next row. The slash, blank, colon, non-ASCII and stray-dot rows all give an empty
        // prefix.
        QTest::newRow("CR LF") << QByteArray("p\r\n") << "p";
        QTest::newRow("labels") << QByteArray(" user7.node-2 \n") << "user7.node-2";
        QTest::newRow("slash") << QByteArray("a/b") << "";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("leading dot") << QByteArray(".a") << "";
        QTest::newRow("trailing dot") << QByteArray("a.") << "";
        QTest::newRow("empty label") << QByteArray("a..b") << "";
        QTest::newRow("inner blank") << QByteArray("a b") << "";
        QTest::newRow("port") << QByteArray("a:1") << "";
        QTest::newRow("non-ASCII") << QByteArray("\xed\x95\x9c") << "";
        // Reading stops at the first NUL, so p is kept and q dropped.
        QTest::newRow("NUL") << QByteArray("p\0q", 3) << "p";
    }
    void hostPrefix()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, prefix);
        server.addRoute("GET", "/info/host", TestHttpReply::json(body));
        SyncProtocol protocol;
        QVariant out;
        // The call succeeds even when the prefix is rejected.
        QVERIFY(protocol.infoHost(out));
        QCOMPARE(out.toString(), prefix);
        // The host lookup sends no Cookie header.
        QCOMPARE(server.requests().first().header("Cookie"), QByteArray());
    }
    void hostPrefixFails()
    {
        server.addRoute("GET", "/info/host", TestHttpReply::json("p", 404));
        SyncProtocol protocol;
        QVariant out = "old";
        // A 404 fails the call and leaves out as it was.
        QVERIFY(!protocol.infoHost(out));
        QCOMPARE(out.toString(), QString("old"));
    }
};

QTEST_GUILESS_MAIN(TestSyncProtocol)
#include "tst_syncprotocol.moc"
