/*
 * Qt Test cases drive FileSyncMgr's blocking upload, download and continueDownload calls end to
 * end against a loopback TestHttpServer that speaks TLS. They also call its static helpers for
 * mapping service codes, checking handed-out upload addresses and parsing times. Before each case,
 * init points both configured servers at that server, clears its recorded requests, installs a 404
 * fallback, empties the log capture and makes a fresh scratch folder. A case then judges the
 * returned result code, the manager's fields, the requests the server recorded, the exact listing
 * of files left behind and the captured log. Several cases reach into the manager's watchdog,
 * replies and channel directly.
 */
#include "NimbrelVersion.h"
#include "data/ConfigStore.h"
#include "net/FileSyncMgr.h"
#include "net/SyncProtocol.h"
#include "net/TransferResult.h"
#include "support/FileHolder.h"
#include "support/FixedFreeSpace.h"
#include "support/LogCapture.h"
#include "support/ScratchFiles.h"
#include "support/StopSignal.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QThread>
#include <QtTest>
#include <memory>
#include <unistd.h>

using namespace TransferResult;

#if defined(__SANITIZE_ADDRESS__)
// Defined under either compiler's way of signalling the address sanitizer; only residentBytes uses
// it, to purge freed memory before reading the process's size.
#define NIMBREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_ASAN 1
#endif
#endif
#ifdef NIMBREL_ASAN
// Declared by hand from the sanitizer runtime, which provides it; it releases memory the allocator
// holds back so that the statm reading reflects live allocations.
extern "C" void __sanitizer_purge_allocator();
#endif

// Registers TestHttpReply with the meta-type system so data-driven cases (uploadReplies, stall)
// can carry whole replies in QTest columns.
Q_DECLARE_METATYPE(TestHttpReply)

namespace {

// Gives the raw 20-byte digest; callers hex it for ETAG headers, or compare it raw with
// receivedHash, sentHash and what beforeBodyEnds is handed.
QByteArray sha1(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

// A download reply as the service sends one: "X-CODE" 200, the file's name
// (percent-encoded; a null name sends none) and its digest.
TestHttpReply fileReply(const QByteArray& data, const QByteArray& rawName = "a.txt")
{
    TestHttpReply reply;
    reply.body = data;
    // The X-DESC text is what appears in brackets in the log line, as in "Download = 200(ok)".
    reply.withHeader("X-CODE", "200").withHeader("X-DESC", "ok");
    // A default QByteArray() is null and drops the header, while "" would send an empty one; the
    // "no name" rows in sizes and downloadRefusedTarget rely on this.
    if (!rawName.isNull())
        reply.withHeader("X-RAWFILENAME", rawName);
    // ETAG is always added last, so callers use headers.removeLast() to drop or replace the
    // digest.
    return reply.withHeader("ETAG", sha1(data).toHex());
}

// Everything in a folder, hidden entries included, with link targets.
QStringList listing(const QString& dir)
{
    // Entries come sorted by name as "name=content", or "name->target" for links, so comparing
    // whole lists catches any added, missing or changed entry.
    QStringList out;
    const QFileInfoList entries = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : entries)
        out << (info.isSymLink() ? info.fileName() + QStringLiteral("->") + info.symLinkTarget()
                                 : info.fileName() + QLatin1Char('=') + QString::fromLatin1(readFile(info.filePath())));
    return out;
}

// The process's resident memory now.
// The process's resident memory as its live allocations make it: the
// address sanitizer keeps freed memory aside for a while (its quarantine,
// 256 MiB by default), which would count as much as a held answer.
qint64 residentBytes()
{
#ifdef NIMBREL_ASAN
    __sanitizer_purge_allocator();
#endif
    // Linux only: the second statm field counts resident pages, and the result is that count times
    // the page size; -1 when the file or the field is missing.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // For example, 25000 resident pages of 4096 bytes give 102,400,000 bytes.
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

// One TestHttpServer serves every case on the test thread and answers while the manager's blocking
// calls spin the event loop. Cases that need the server to work in parallel build their own on
// another thread.
class TestFileSyncMgr : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    // Created once in initTestCase and cleared in init, so mentions and contains see only the
    // current case's log.
    std::unique_ptr<LogCapture> capture;
    // Each case's scratch folder, replaced in init; path() joins names onto it.
    QString dir;
    // Counts cases and data rows alike, so freshDir gets a new folder name for every run of init.
    int caseNumber = 0;

    // The port is only known after listen, so every expected base string in bases is built from
    // this.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.port()); }
    QString path(const QString& name) const { return dir + QLatin1Char('/') + name; }

    // Starts a stop request once the reply's last byte has come in, so it
    // lands in whatever follows the transfer; returns when that was.
    std::shared_ptr<QElapsedTimer> stopAfterArrival(FileSyncMgr& mgr, int stopAfterMs)
    {
        // A shared pointer, because the connected lambda lives as long as mgr and the caller reads
        // the same timer afterwards.
        auto arrived = std::make_shared<QElapsedTimer>();
        connect(&mgr, &FileSyncMgr::downloadProgress, &mgr, [&mgr, arrived, stopAfterMs](qint64 got, qint64 total, int) {
            if (got != total || arrived->isValid())
                return;
            arrived->start();
            // A negative stopAfterMs only times the arrival; delay uses -1 for rows without a
            // stop.
            if (stopAfterMs >= 0)
                QTimer::singleShot(stopAfterMs, &mgr, &FileSyncMgr::interruptDownload);
        });
        return arrived;
    }

private slots:
    void initTestCase()
    {
        // Every case sends requests to this port, so a failed listen stops the whole run here.
        QVERIFY(server.listen());
        capture = std::make_unique<LogCapture>();
    }
    void cleanupTestCase() { capture.reset(); }
    void init()
    {
        // Both servers are set before any manager is built, and bases shows that the bases are
        // derived at construction, so later cases see the test server.
        ConfigStore::instance()->setValue(QStringLiteral("DownloadServer"), host());
        ConfigStore::instance()->setValue(QStringLiteral("UploadServer"), host());
        // hostPrefix is static and bases sets it; left set, it would prefix the download host in
        // every later case.
        SyncProtocol::hostPrefix.clear();
        server.clearRequests();
        // Undoes uploadStall's limit so later uploads are read in full again.
        server.stopReadingBodiesAfter(-1);
        // An unrouted request gets a 404 answer at once rather than leaving a transfer waiting.
        server.setFallback([](const TestHttpRequest&) {
            TestHttpReply reply;
            reply.status = 404;
            return reply;
        });
        capture->clear();
        dir = freshDir(QStringLiteral("case%1").arg(++caseNumber));
    }
    // diskFull and freeSpaceCountedDown install objects that live on their stack, so the global
    // must not keep pointing at them after the case.
    void cleanup() { VolumeInfo::setInstance(nullptr); }

    // The download base puts hostPrefix plus a dot before the configured host, and the upload base
    // ignores it; the watchdog interval is 600000 ms and stays stopped until a transfer runs.
    void bases()
    {
        FileSyncMgr plain;
        QCOMPARE(plain.downloadBase, QStringLiteral("https://%1/file/d/").arg(host()));
        QCOMPARE(plain.uploadBase, QStringLiteral("https://%1").arg(host()));
        QCOMPARE(plain.watchdog.interval(), 600000);
        QVERIFY(!plain.watchdog.isActive());
        SyncProtocol::hostPrefix = QStringLiteral("u7");
        FileSyncMgr prefixed;
        QCOMPARE(prefixed.downloadBase, QStringLiteral("https://u7.%1/file/d/").arg(host()));
        QCOMPARE(prefixed.uploadBase, QStringLiteral("https://%1").arg(host()));
    }

    // Each row pairs a service code with the result it must map to; unlisted codes, including 0,
    // 201 and negative ones, fall to 2, and 401 and 402 share one result.
    void xCodeMapping_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("result");
        const QList<QPair<int, int>> rows = {
            {200, 1},    {400, 4130}, {401, 4131}, {402, 4131}, {403, 4132}, {404, 4133}, {409, 4135},
            {411, 4164}, {412, 4137}, {420, 4194}, {421, 4148}, {422, 4195}, {423, 4196}, {424, 4197},
            {426, 4200}, {500, 4136}, {501, 4198}, {502, 4199}, {503, 4179}, {506, 4147}, {507, 4208},
            {508, 4201}, {560, 4209}, {0, 2},      {201, 2},    {405, 2},    {410, 2},    {999, 2},
            {-200, 2},
        };
        for (const auto& row : rows)
            QTest::addRow("%d", row.first) << row.first << row.second;
    }
    void xCodeMapping()
    {
        QFETCH(int, code);
        QFETCH(int, result);
        // A static mapping, checked without any server exchange.
        QCOMPARE(FileSyncMgr::resultFromHttpStatus(code), result);
    }

    // What an upload sends, for every combination of overwrite and revision.
    void uploadHeaders_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("taskId");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("revisionHeader"); // null: not sent
        QTest::addColumn<QByteArray>("uploadMode");     // null: not sent
        // `none` is a null array, which the test reads as "header absent", distinct from a header
        // sent empty.
        const QByteArray none;
        QTest::newRow("new, no revision") << false << "" << "" << QByteArray("cd=DAV") << none << none;
        QTest::newRow("new, revision 0") << false << "0" << "" << QByteArray("cd=DAV") << none << none;
        QTest::newRow("new, revision 7") << false << "7" << "" << QByteArray("cd=DAV") << none << none;
        QTest::newRow("overwrite, no revision") << true << "" << "t-9" << QByteArray("cd=DAV&fix=1") << none
                                                << QByteArray("OVERWRITE");
        QTest::newRow("overwrite, revision 0") << true << "0" << "t-9" << QByteArray("cd=DAV&fix=1") << none
                                               << QByteArray("OVERWRITE");
        QTest::newRow("overwrite, revision 7") << true << "7" << "t-9" << QByteArray("cd=DAV") << QByteArray("7")
                                               << QByteArray("OVERWRITE");
    }
    void uploadHeaders()
    {
        QFETCH(bool, overwrite);
        QFETCH(QString, revision);
        QFETCH(QString, taskId);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, revisionHeader);
        QFETCH(QByteArray, uploadMode);
        server.addRoute("POST", "/file/u/", TestHttpReply().withHeader("X-CODE", "200"));
        // A non-ASCII name with a space, expected in X-FILENAME as percent-encoded UTF-8 bytes
        // with %20 for the space.
        const QString file = path(QString::fromUtf8("보고서 a.txt"));
        const QByteArray content = patternData(70000);
        QVERIFY(writeFile(file, content));

        FileSyncMgr mgr;
        // The folder id "100" passed here must come back as X-FOLDERID.
        QCOMPARE(mgr.upload(file, QStringLiteral("100"), taskId, revision, overwrite), int(Success));
        QCOMPARE(server.requests().size(), 1);
        const TestHttpRequest r = server.requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path(), QByteArray("/file/u/"));
        QCOMPARE(r.query(), query);
        QCOMPARE(r.header("X-FOLDERID"), QByteArray("100"));
        QCOMPARE(r.header("X-FILENAME"), QByteArray("%EB%B3%B4%EA%B3%A0%EC%84%9C%20a.txt"));
        QCOMPARE(r.header("X-SYNCMODE"), QByteArray("1"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/octet-stream"));
        // X-TASKID is sent even in rows whose task id is empty.
        QVERIFY(r.hasHeader("X-TASKID"));
        QCOMPARE(r.header("X-TASKID"), taskId.toUtf8());
        QCOMPARE(r.header("User-Agent"), QByteArray("Nimbrel/" NIMBREL_VERSION));
        // Presence and value are checked separately, so an empty header cannot pass for an absent
        // one.
        QCOMPARE(r.hasHeader("X-REVISIONID"), !revisionHeader.isNull());
        QCOMPARE(r.header("X-REVISIONID"), revisionHeader);
        QCOMPARE(r.hasHeader("X-UPLOADMODE"), !uploadMode.isNull());
        QCOMPARE(r.header("X-UPLOADMODE"), uploadMode);
        QCOMPARE(r.header("X-CONTENT-LENGTH"), QByteArray::number(content.size()));
        // complete means the server received the whole body, which is then compared byte for byte.
        QVERIFY(r.complete);
        QCOMPARE(r.body, content);
    }

    // How the upload reply is judged.
    void uploadReplies_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("fileId");     // afterwards
        QTest::addColumn<QString>("revisionId"); // afterwards
        QTest::addColumn<QString>("logLine");    // empty: no "Upload =" line
        QTest::addColumn<int>("minMs");
        // A null code leaves X-CODE out; the other headers are always there, so only the code
        // decides.
        auto reply = [](const QByteArray& code) {
            TestHttpReply r;
            if (!code.isNull())
                r.withHeader("X-CODE", code);
            return r.withHeader("X-DESC", "said").withHeader("X-FILEID", "f-new").withHeader("X-REVISIONID", "r-new");
        };
        QTest::newRow("stored") << reply("200") << 1 << "f-new" << "r-new" << "Upload = 200(said)" << 0;
        QTest::newRow("busy") << reply("421") << 4148 << "f-old" << "r-old" << "Upload = 421(said)" << 0;
        QTest::newRow("not a number") << reply("2OO") << 2 << "f-old" << "r-old" << "Upload = 2OO(said)" << 0;
        QTest::newRow("no X-CODE, no wait")
            << reply(QByteArray()).withHeader("X-DELAY", "60000") << 4193 << "f-old" << "r-old" << "" << 0;
        QTest::newRow("delay honoured")
            << reply("200").withHeader("X-DELAY", "400") << 1 << "f-new" << "r-new" << "Upload = 200(said)" << 400;
    }
    void uploadReplies()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(int, result);
        QFETCH(QString, fileId);
        QFETCH(QString, revisionId);
        QFETCH(QString, logLine);
        QFETCH(int, minMs);
        server.addRoute("POST", "/file/u/", reply);
        QVERIFY(writeFile(path("up.txt"), "12345"));
        FileSyncMgr mgr;
        // Preset so each row shows whether the reply's ids were taken over.
        mgr.fileId = QStringLiteral("f-old");
        mgr.revisionId = QStringLiteral("r-old");
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(mgr.upload(path("up.txt"), QStringLiteral("1"), QString(), QString(), false), result);
        const qint64 elapsed = timer.elapsed();
        // With X-DELAY 400, for example, the call must take at least 400 ms.
        QVERIFY2(elapsed >= minMs, qPrintable(QString::number(elapsed)));
        // Far above what the exchange takes on a loaded machine, far below
        // the 60 s delay a fault would wait out.
        QVERIFY2(elapsed < minMs + 30000, qPrintable(QString::number(elapsed)));
        QCOMPARE(mgr.fileId, fileId);
        QCOMPARE(mgr.revisionId, revisionId);
        QCOMPARE(capture->mentions(QStringLiteral("Upload =")), !logLine.isEmpty());
        if (!logLine.isEmpty())
            QVERIFY(capture->contains(logLine));
        // The upload reply is released before upload returns.
        QVERIFY(!mgr.uploadReply);
    }

    // However long the answer to an upload, the transfer holds little of
    // it: the outcome is in the headers, and the body goes as it comes.
    void uploadAnswerBounded()
    {
        const QByteArray block = patternData(1024 * 1024);
        const qint64 blocks = 96; // 96 MiB: a reader without a bound holds most of it
        TestHttpReply reply;
        reply.withHeader("X-CODE", "200").withHeader("X-FILEID", "f1").withHeader("X-REVISIONID", "r1");
        reply.bodyLength = block.size() * blocks;
        // sent is captured per copy of the lambda and counts calls; it is qint64 to match the
        // block count it is compared with.
        reply.bodySource = [block, sent = qint64(0)](qint64) mutable {
            return sent++ < blocks ? block : QByteArray();
        };
        // A server of its own thread, so the two ends share the work.
        TestHttpServer own(TestHttpServer::Tls::Trusted);
        QVERIFY(own.listen());
        own.addRoute("POST", "/file/u/", reply);
        own.runOnOwnThread();
        QVERIFY(writeFile(path("up.txt"), "12345"));
        FileSyncMgr mgr;
        // Set directly on the manager because the configured upload server is the shared one.
        mgr.uploadBase = QStringLiteral("https://127.0.0.1:%1").arg(own.port());
        // The reply holds no more than a download's bound at any time, and
        // the process grows by far less than the answer; a held body grows
        // it by its whole size, and is stopped soon after. (Resident memory
        // is looked at less often: with the sanitizer, the look is costly.)
        const qint64 before = residentBytes();
        const qint64 answer = block.size() * blocks;
        qint64 peak = before;
        qint64 mostHeld = 0;
        int looks = 0;
        QTimer probe;
        probe.setInterval(20);
        // Runs in the manager's nested event loop every 20 ms, and reads resident memory only on
        // every tenth tick, about every 200 ms.
        connect(&probe, &QTimer::timeout, &mgr, [&] {
            if (++looks % 10 == 0)
                peak = std::max(peak, residentBytes());
            if (mgr.uploadReply)
                mostHeld = std::max(mostHeld, mgr.uploadReply->bytesAvailable());
            // A guard for runs that go wrong: growth past the answer plus 256 MiB, the sanitizer's
            // default quarantine, stops the upload so the run ends before memory does.
            if (peak - before > answer + 256 * 1024 * 1024)
                mgr.interruptDownload();
        });
        probe.start();
        const int result = mgr.upload(path("up.txt"), QStringLiteral("1"), QString(), QString(), false);
        probe.stop();
        peak = std::max(peak, residentBytes());
        // At most 2 MiB may wait unread in the reply at any tick.
        QVERIFY2(mostHeld <= 2 * 1024 * 1024, qPrintable(QStringLiteral("held %1 bytes").arg(mostHeld)));
        // Growth must stay under half the answer, which is 48 MiB for 96 blocks.
        QVERIFY2(peak - before < answer / 2, qPrintable(QStringLiteral("grew by %1 MiB").arg((peak - before) >> 20)));
        QCOMPARE(result, int(Success));
        QCOMPARE(mgr.fileId, QStringLiteral("f1"));
        QCOMPARE(own.requests().size(), 1);
    }

    // An upload asks, once and with the SHA-1 of its whole body, before the
    // server can have all of it: an empty body before its request, a small
    // one before its head goes out, a large one before its last piece.
    // Refused, the body never ends: the server holds no whole request, and
    // the upload fails saying so.
    void beforeBodyEnds_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("small") << 5 << false;
        QTest::newRow("large") << 3 * 1024 * 1024 << false;
        QTest::newRow("empty, refused") << 0 << true;
        QTest::newRow("small, refused") << 5 << true;
        QTest::newRow("large, refused") << 3 * 1024 * 1024 << true;
    }
    void beforeBodyEnds()
    {
        QFETCH(int, size);
        QFETCH(bool, refuse);
        TestHttpReply reply;
        reply.withHeader("X-CODE", "200").withHeader("X-FILEID", "f1").withHeader("X-REVISIONID", "r1");
        server.addRoute("POST", "/file/u/", reply);
        const QByteArray data = patternData(size);
        QVERIFY(writeFile(path("up.bin"), data));
        FileSyncMgr mgr;
        QList<QByteArray> asked;
        qint64 receivedThen = -1;
        // Records the digest, and the most body any recorded request had reached at that moment (0
        // when no request has arrived yet), then answers with the row's choice.
        mgr.beforeBodyEnds = [&](const QByteArray& hash) {
            asked << hash;
            qint64 received = 0;
            for (const TestHttpRequest& r : server.requests())
                received = std::max(received, r.bodySize);
            receivedThen = server.requests().isEmpty() ? 0 : received;
            return !refuse;
        };
        // Overwriting with revision "r0" exercises the path that sends X-REVISIONID.
        const int result = mgr.upload(path("up.bin"), QStringLiteral("1"), QString(), QStringLiteral("r0"), true);
        // Asked exactly once, with the raw SHA-1 of the whole file.
        QCOMPARE(asked, QList<QByteArray>{sha1(data)});
        // The server must have had less than the whole body when asked; an empty body passes only
        // if nothing had arrived, since 0 < 0 fails.
        QVERIFY2(receivedThen < size || (size == 0 && receivedThen == 0), qPrintable(QString::number(receivedThen)));
        // bodyEndRefused mirrors the callback's answer.
        QCOMPARE(mgr.bodyEndRefused, refuse);
        if (!refuse) {
            QCOMPARE(result, int(Success));
            QCOMPARE(mgr.sentHash, sha1(data));
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(server.requests().first().bodySize, qint64(size));
            return;
        }
        QVERIFY(result != int(Success));
        // After a refusal, no request may hold the whole body.
        for (const TestHttpRequest& r : server.requests())
            QVERIFY(!r.complete || r.bodySize < size);
        // A refused upload is not retried.
        QVERIFY(server.requests().size() <= 1);
    }

    // FileHolder keeps the file open so the upload cannot use it; both the held and the missing
    // file give LocalFileUnusable before the server is contacted.
    void uploadLocalFileUnusable()
    {
        server.addRoute("POST", "/file/u/", TestHttpReply().withHeader("X-CODE", "200"));
        QVERIFY(writeFile(path("held.txt"), "held"));
        FileSyncMgr mgr;
        {
            FileHolder holder(path("held.txt"));
            QVERIFY(holder.isHolding());
            QCOMPARE(mgr.upload(path("held.txt"), QStringLiteral("1"), QString(), QString(), false),
                     int(LocalFileUnusable));
        }
        QCOMPARE(mgr.upload(path("missing.txt"), QStringLiteral("1"), QString(), QString(), false),
                 int(LocalFileUnusable));
        // folderId is recorded from the call even though the upload went no further.
        QCOMPARE(mgr.folderId, QStringLiteral("1"));
        QVERIFY(server.requests().isEmpty());
        // Released, it goes.
        QCOMPARE(mgr.upload(path("held.txt"), QStringLiteral("1"), QString(), QString(), false), int(Success));
    }

    // Accepted inputs are http or https with a host and an optional port, and come back as https
    // with the host lower-cased and any trailing slash removed. Every other shape listed is
    // refused and returns an empty string.
    void serverUploadBase_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("base"); // empty: refused
        QTest::newRow("http host") << "http://up2.velko.example" << "https://up2.velko.example";
        QTest::newRow("https host and port") << "https://Up2.velko.example:8443" << "https://up2.velko.example:8443";
        QTest::newRow("trailing slash") << "http://up2.velko.example/" << "https://up2.velko.example";
        QTest::newRow("address") << "http://10.0.0.7:81" << "https://10.0.0.7:81";
        QTest::newRow("bare host") << "up2.velko.example" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("other scheme") << "ftp://up2.velko.example" << "";
        QTest::newRow("script") << "javascript:alert(1)" << "";
        QTest::newRow("user info") << "http://me:pw@up2.velko.example" << "";
        QTest::newRow("path") << "http://up2.velko.example/evil" << "";
        QTest::newRow("query") << "http://up2.velko.example?x=1" << "";
        QTest::newRow("fragment") << "http://up2.velko.example#x" << "";
        QTest::newRow("no host") << "http://" << "";
        QTest::newRow("empty label") << "http://up2..example" << "";
        QTest::newRow("port 0") << "http://up2.velko.example:0" << "";
        QTest::newRow("blank") << "http://up2 velko.example" << "";
        QTest::newRow("underscore") << "http://up_2.velko.example" << "";
    }
    void serverUploadBase()
    {
        QFETCH(QString, given);
        QFETCH(QString, base);
        QCOMPARE(FileSyncMgr::serverUploadBase(given), base);
        FileSyncMgr mgr;
        const QString configured = mgr.uploadBase;
        // Returns whether the address was accepted; a refused one leaves the configured base in
        // place.
        QCOMPARE(mgr.useServerUploadBase(given), !base.isEmpty());
        QCOMPARE(mgr.uploadBase, base.isEmpty() ? configured : base);
    }

    // A handed-out plain-http address is spoken to over TLS.
    void serverUploadBaseUsedOverTls()
    {
        server.addRoute("POST", "/file/u/", TestHttpReply().withHeader("X-CODE", "200"));
        QVERIFY(writeFile(path("up.txt"), "x"));
        // Port 1 on loopback is not the test server, so success shows the request went to the
        // handed-out address.
        ConfigStore::instance()->setValue(QStringLiteral("UploadServer"), QStringLiteral("127.0.0.1:1"));
        FileSyncMgr mgr;
        // The handed-out address is plain http, yet the test server speaks only TLS, so the
        // request succeeding shows it went out as https.
        QVERIFY(mgr.useServerUploadBase(QStringLiteral("http://127.0.0.1:%1").arg(server.port())));
        QCOMPARE(mgr.upload(path("up.txt"), QStringLiteral("1"), QString(), QString(), false), int(Success));
        QCOMPARE(server.requests().size(), 1);
    }

    // Speed is bytes divided by whole elapsed seconds, and 0 in the first second: 4500 ms counts
    // as 4 s, so 10,000,000 bytes give 2,500,000; 1200 ms counts as 1 s, so 3000 bytes give 3000.
    void speed_data()
    {
        QTest::addColumn<int>("elapsedMs");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("speed");
        QTest::newRow("first second") << 900 << qint64(5000000) << 0;
        QTest::newRow("whole seconds only") << 4500 << qint64(10000000) << 2500000;
        QTest::newRow("one second") << 1200 << qint64(3000) << 3000;
    }
    void speed()
    {
        QFETCH(int, elapsedMs);
        QFETCH(qint64, bytes);
        QFETCH(int, speed);
        FileSyncMgr mgr;
        QSignalSpy up(&mgr, &FileSyncMgr::uploadProgress);
        QSignalSpy down(&mgr, &FileSyncMgr::downloadProgress);
        // Backdating startMs makes the handlers see elapsedMs already passed.
        mgr.startMs = QDateTime::currentMSecsSinceEpoch() - elapsedMs;
        // Both handlers emit (done, total, speed) with the same speed rule.
        mgr.onUploadProgress(bytes, bytes * 2);
        mgr.onDownloadProgress(bytes, bytes * 3);
        QCOMPARE(up.size(), 1);
        QCOMPARE(up.first(), QVariantList({bytes, bytes * 2, speed}));
        QCOMPARE(down.first(), QVariantList({bytes, bytes * 3, speed}));
    }

    // The server's X-RAWFILENAME, percent-decoded, names the file over the requested "My
    // File.txt". An upper-case ETAG still matches, and X-FILEMODIFIED sets both modifiedTime and
    // the file's mtime.
    void download()
    {
        const QByteArray data = "hello";
        // The digest's letter case does not matter.
        server.addRoute("GET", "/file/d/10/20/",
                        [&](const TestHttpRequest&) {
                            TestHttpReply r = fileReply(data, "my%20file.txt");
                            // Drops fileReply's lower-case ETAG so it can be sent upper-case.
                            r.headers.removeLast();
                            return r.withHeader("ETAG", sha1(data).toHex().toUpper())
                                .withHeader("X-REVISIONID", "rev5")
                                .withHeader("X-FILEMODIFIED", "20230405060708");
                        });
        FileSyncMgr mgr;
        QSignalSpy progress(&mgr, &FileSyncMgr::downloadProgress);
        // Expected size 5 matches "hello", so the size check passes.
        QCOMPARE(mgr.download(dir, QStringLiteral("10"), QStringLiteral("20"), 5, QStringLiteral("My File.txt")),
                 int(Success));
        QCOMPARE(listing(dir), QStringList{QStringLiteral("my file.txt=hello")});
        QCOMPARE(mgr.receivedHash, sha1(data));
        QCOMPARE(mgr.revisionId, QStringLiteral("rev5"));
        const QDateTime modified(QDate(2023, 4, 5), QTime(6, 7, 8));
        QCOMPARE(mgr.modifiedTime, modified);
        QCOMPARE(QFileInfo(path("my file.txt")).lastModified(), modified);
        QCOMPARE(mgr.fileId, QStringLiteral("20"));
        QCOMPARE(mgr.folderId, QStringLiteral("10"));
        // The reply is released and the watchdog stopped once the download ends.
        QVERIFY(!mgr.downloadReply);
        QVERIFY(!mgr.watchdog.isActive());
        QVERIFY(!progress.isEmpty());
        // The last progress signal reports all 5 bytes.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(5));

        QCOMPARE(server.requests().size(), 1);
        const TestHttpRequest r = server.requests().first();
        // Folder and file ids form the path, with a trailing slash and the cd=DAV query.
        QCOMPARE(r.target, QByteArray("/file/d/10/20/?cd=DAV"));
        QCOMPARE(r.header("X-SYNCMODE"), QByteArray("1"));
        QCOMPARE(r.header("X-FILENAME"), QByteArray("My%20File.txt"));
        QCOMPARE(r.header("User-Agent"), QByteArray("Nimbrel/" NIMBREL_VERSION));
        // A fresh download asks from the start: no Range and no seek position.
        QVERIFY(!r.hasHeader("Range"));
        QVERIFY(!r.hasHeader("X-FILE-SEEK-POS"));
        QVERIFY(capture->contains(QStringLiteral("Download = 200(ok)")));
    }

    // Transfers handed one channel go over one kept connection, and over a
    // new one after the server dropped it; transfers without one connect each
    // on their own.
    void sharedChannelKeepsConnection()
    {
        int downloads = 0;
        // downloads counts requests, not calls, so the resend after the drop is request four and
        // succeeds.
        server.addRoute("GET", "/file/d/*", [&](const TestHttpRequest&) {
            TestHttpReply reply = fileReply("abc");
            if (++downloads == 3)
                reply.fault = TestHttpReply::Fault::CloseWithoutReply;
            return reply;
        });
        server.addRoute("POST", "/file/u/",
                        TestHttpReply().withHeader("X-CODE", "200").withHeader("X-FILEID", "f1"));
        // An answer on a kept connection is held against the service's record.
        server.addRoute("GET", "/disk/api/0/metadata/f1",
                        TestHttpReply::json("{\"id\":\"f1\",\"parentId\":\"1\",\"name\":\"up\",\"extension\":"
                                            "\"bin\",\"bytes\":70000,\"hash\":\""
                                            + sha1(patternData(70000)).toHex() + "\"}"));
        // Points the service host at the test server so that the upload's metadata lookup lands on
        // the route above.
        SyncProtocol::serverHost = host();
        const QString file = path(QStringLiteral("up.bin"));
        QVERIFY(writeFile(file, patternData(70000)));
        const QString target = freshDir(QStringLiteral("case%1-target").arg(caseNumber));

        // The channel is owned here and must outlive every manager handed it; managers given
        // nullptr make their own.
        const std::unique_ptr<TransferChannel> shared = FileSyncMgr::newTransferChannel();
        // A new manager for each transfer, so only the channel can carry a connection from one to
        // the next.
        const auto transfer = [&](TransferChannel* channel, bool up) {
            FileSyncMgr mgr(channel);
            return up ? mgr.upload(file, QStringLiteral("1"), QString(), QString(), false)
                      : mgr.download(target, QStringLiteral("1"), QStringLiteral("2"), 3, QStringLiteral("a.txt"));
        };
        // Keeps only /file/ requests, so metadata lookups do not count as transfers.
        const auto transfers = [this] {
            QList<TestHttpRequest> out;
            for (const TestHttpRequest& r : server.requests())
                if (r.path().startsWith("/file/"))
                    out << r;
            return out;
        };
        QCOMPARE(transfer(shared.get(), false), int(Success));
        QCOMPARE(transfer(shared.get(), true), int(Success));
        QCOMPARE(transfer(shared.get(), false), int(Success));
        // Taken before the drop; clearRequests at 554 leaves `after` with only the last four
        // transfers.
        const QList<TestHttpRequest> kept = transfers();
        transfer(shared.get(), false); // dropped (sent once more)
        server.clearRequests();
        QCOMPARE(transfer(shared.get(), false), int(Success));
        QCOMPARE(transfer(shared.get(), true), int(Success));
        QCOMPARE(transfer(nullptr, true), int(Success));
        QCOMPARE(transfer(nullptr, true), int(Success));
        const QList<TestHttpRequest> after = transfers();

        QCOMPARE(kept.size(), 3);
        QCOMPARE(after.size(), 4);
        QCOMPARE(kept.at(1).connection, kept.at(0).connection);
        QCOMPARE(kept.at(2).connection, kept.at(0).connection);
        // After the drop the channel is on a new connection, then keeps that one for the upload.
        QVERIFY(after.at(0).connection != kept.at(0).connection);
        QCOMPARE(after.at(1).connection, after.at(0).connection);
        // Each manager without a channel opens its own connection.
        QVERIFY(after.at(2).connection != after.at(1).connection);
        QVERIFY(after.at(3).connection != after.at(2).connection);
        QCOMPARE(readFile(target + QStringLiteral("/a.txt")), QByteArray("abc"));
    }

    // The quick reading of the modification time agrees with Qt's parser.
    void serverTime_data()
    {
        QTest::addColumn<QByteArray>("text");
        for (const char* text : {"20230405060708", "19991231235959", "20240229120000", "20230229120000",
                                 "20231305060708", "20230400060708", "20230405246000", "20230405066000",
                                 "2023040506070", "202304050607080", "2023040506070x", "+2023040506070",
                                 " 20230405060708", "", "00000000000000"})
            QTest::newRow(text) << QByteArray(text);
    }
    void serverTime()
    {
        QFETCH(QByteArray, text);
        const QDateTime expected =
            QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyyMMddhhmmss"));
        const QDateTime got = FileSyncMgr::serverTime(text);
        // Validity must agree in every row, and the values must agree whenever Qt accepts the
        // text.
        QCOMPARE(got.isValid(), expected.isValid());
        if (expected.isValid())
            QCOMPARE(got, expected);
    }

    // An existing file whose name differs only in case is the one written.
    void downloadIntoExistingNameInOtherCase()
    {
        QVERIFY(writeFile(path("REPORT.doc"), "old content, longer than the new"));
        server.addRoute("GET", "/file/d/*", fileReply("new", "Report.DOC"));
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 3, QStringLiteral("report.doc")),
                 int(Success));
        QCOMPARE(listing(dir), QStringList{QStringLiteral("REPORT.doc=new")});
    }

    // Only the file asked for is ever written, and never through a link.
    void downloadRefusedTarget_data()
    {
        QTest::addColumn<QByteArray>("rawName"); // null: no header
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("result");
        QTest::newRow("another existing file") << QByteArray("other.txt") << "file" << 4169;
        // This name is refused even when no such file exists yet.
        QTest::newRow("shared-folder marker") << QByteArray(".nbinfo") << "" << 4169;
        QTest::newRow("marker over an existing one") << QByteArray(".nbinfo") << "marker" << 4169;
        // "%2F" decodes to a slash, so the name would climb out of the target folder.
        QTest::newRow("path out of the folder") << QByteArray("..%2Freport.doc") << "" << 4169;
        QTest::newRow("two dots") << QByteArray("..") << "" << 4169;
        QTest::newRow("no name") << QByteArray() << "" << 4177;
        QTest::newRow("link at the name") << QByteArray("report.doc") << "link" << 4119;
        QTest::newRow("dangling link at the name") << QByteArray("report.doc") << "dangling" << 4119;
    }
    void downloadRefusedTarget()
    {
        QFETCH(QByteArray, rawName);
        QFETCH(QString, setup);
        QFETCH(int, result);
        // The outside file sits in the parent of the target, so listings of both must stay exactly
        // as they were.
        const QString target = path(QStringLiteral("in"));
        const QString outside = path(QStringLiteral("outside.txt"));
        QVERIFY(writeFile(outside, "keep"));
        QVERIFY(QDir().mkpath(target));
        if (setup == QLatin1String("file"))
            QVERIFY(writeFile(target + QStringLiteral("/other.txt"), "unsynced edits"));
        if (setup == QLatin1String("marker"))
            QVERIFY(writeFile(target + QStringLiteral("/.nbinfo"), "4711"));
        if (setup == QLatin1String("link"))
            QVERIFY(QFile::link(outside, target + QStringLiteral("/report.doc")));
        if (setup == QLatin1String("dangling"))
            QVERIFY(QFile::link(path(QStringLiteral("nowhere.txt")), target + QStringLiteral("/report.doc")));
        const QStringList before = listing(dir);
        const QStringList beforeInside = listing(target);

        TestHttpReply reply = fileReply("hello", rawName);
        reply.headers.removeLast(); // no digest: the sizes decide
        server.addRoute("GET", "/file/d/*", reply);
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(target, QStringLiteral("1"), QStringLiteral("2"), 5, QStringLiteral("report.doc")),
                 result);
        QCOMPARE(listing(dir), before);
        QCOMPARE(listing(target), beforeInside);
        // A refusal is not logged as a network error.
        QVERIFY(!capture->mentions(QStringLiteral("Download Network Error")));
    }

    // Held to the engine's own file, a download writes only into the file
    // made for it (or one it makes where nothing is); whatever else stands
    // at the name keeps its bytes, and the caller learns it was taken.
    void ownFileOnly_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<int>("result");
        QTest::newRow("nothing there, made") << "" << false << int(Success);
        QTest::newRow("a file there where none was made") << "saved" << false << int(LocalFileUnusable);
        QTest::newRow("its placeholder") << "placeholder" << false << int(Success);
        QTest::newRow("its placeholder, written since") << "placeholder written" << false << int(LocalFileUnusable);
        QTest::newRow("its partial file") << "partial" << true << int(Success);
        QTest::newRow("its partial file, written since") << "partial written" << true << int(LocalFileUnusable);
    }
    void ownFileOnly()
    {
        QFETCH(QString, setup);
        QFETCH(bool, resume);
        QFETCH(int, result);
        const QByteArray whole = "the service's file";
        const QString file = path(QStringLiteral("a.txt"));
        // createFileIfMissing makes the placeholder and stamp marks the partial file, each filling
        // mgr.ownFile.
        FileSystem* fs = FileSystem::instance();
        FileSyncMgr mgr;
        mgr.ownFileOnly = true;
        if (setup == QLatin1String("saved"))
            QVERIFY(writeFile(file, "the user's"));
        if (setup.startsWith(QLatin1String("placeholder")))
            QVERIFY(fs->createFileIfMissing(file, &mgr.ownFile));
        if (setup.startsWith(QLatin1String("partial"))) {
            QVERIFY(writeFile(file, whole.left(4)));
            QVERIFY(fs->stamp(file, &mgr.ownFile));
        }
        if (setup.endsWith(QLatin1String("written")))
            QVERIFY(writeFile(file, "the user's"));
        const QByteArray before = readFile(file);

        // When resuming, the server sends only what follows the 4 bytes already on disk.
        TestHttpReply reply = fileReply(resume ? whole.mid(4) : whole);
        reply.headers.removeLast(); // no digest: the sizes decide
        server.addRoute("GET", "/file/d/*", reply);
        const int got = resume ? mgr.continueDownload(file, QStringLiteral("1"), QStringLiteral("2"),
                                                      QStringLiteral("3"), whole.size(), QStringLiteral("a.txt"))
                               : mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), whole.size(),
                                              QStringLiteral("a.txt"));
        QCOMPARE(got, result);
        // ownFileTaken is set exactly when the download refused the file.
        QCOMPARE(mgr.ownFileTaken, result != int(Success));
        QCOMPARE(readFile(file), result == int(Success) ? whole : before);
        // One entry only: no side file is left behind either way.
        QCOMPARE(listing(dir).size(), 1);
        // A resume onto a taken file stops before asking the server anything.
        if (resume && result != int(Success))
            QVERIFY(server.requests().isEmpty());
    }

    // A body the program will not write is cut off, and the service's code
    // still decides.
    void refusedBody_data()
    {
        QTest::addColumn<QByteArray>("code"); // null: none
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<int>("result");
        QTest::newRow("403, large body") << QByteArray("403") << qint64(64) * 1024 * 1024 << 4132;
        QTest::newRow("404, page") << QByteArray("404") << qint64(3000) << 4133;
        QTest::newRow("508, large body, delay") << QByteArray("508") << qint64(64) * 1024 * 1024 << 4201;
        QTest::newRow("no X-CODE") << QByteArray() << qint64(64) * 1024 * 1024 << 4193;
    }
    void refusedBody()
    {
        QFETCH(QByteArray, code);
        QFETCH(qint64, bodySize);
        QFETCH(int, result);
        // A shared count of the body bytes the server produced, kept across copies of the reply.
        auto pulled = std::make_shared<qint64>(0);
        TestHttpReply reply;
        // The HTTP status follows the service code, or 200 when none is sent, so only the body's
        // size and the code differ between rows.
        reply.status = code.isNull() ? 200 : code.toInt();
        if (!code.isNull())
            reply.withHeader("X-CODE", code);
        reply.withHeader("X-RAWFILENAME", "a.txt").withHeader("X-DELAY", "100");
        reply.bodyLength = bodySize;
        // Each call hands over up to maxBytes of filler, never past bodySize.
        reply.bodySource = [pulled, bodySize](qint64 maxBytes) {
            const qint64 n = std::min(maxBytes, bodySize - *pulled);
            *pulled += n;
            return QByteArray(n, '<');
        };
        server.addRoute("GET", "/file/d/*", reply);
        FileSyncMgr mgr;
        // A body left unread would stall the reply: fail fast, not in ten minutes.
        mgr.watchdog.setInterval(5000);
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), bodySize, QStringLiteral("a.txt")),
                 result);
        // A refused body leaves nothing in the folder.
        QVERIFY(listing(dir).isEmpty());
        QVERIFY(!capture->mentions(QStringLiteral("Download Network Error")));
        if (bodySize > 1024 * 1024)
            QVERIFY2(*pulled < bodySize / 2, qPrintable(QString::number(*pulled)));
    }

    // In the etag column, null keeps fileReply's digest, empty sends none, and anything else
    // replaces it.
    void sizes_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("rawName"); // null: no header
        QTest::addColumn<QByteArray>("etag");    // null: the data's digest
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("files");
        const QByteArray own;
        // Five bytes where six were expected fail with 4176 but stay on disk.
        QTest::newRow("expected more") << QByteArray("hello") << QByteArray("a.txt") << own << qint64(6) << 4176
                                       << QStringList{"a.txt=hello"};
        QTest::newRow("empty file") << QByteArray() << QByteArray("a.txt") << own << qint64(0) << 1
                                    << QStringList{"a.txt="};
        QTest::newRow("empty, data expected") << QByteArray() << QByteArray("a.txt") << own << qint64(5) << 4176
                                              << QStringList();
        // An empty download with no name succeeds yet leaves no file.
        QTest::newRow("empty, no name") << QByteArray() << QByteArray() << QByteArray("") << qint64(0) << 1
                                        << QStringList();
        QTest::newRow("no name") << QByteArray("hello") << QByteArray() << QByteArray("") << qint64(5) << 4177
                                 << QStringList();
        // A trailing dot makes the name unusable.
        QTest::newRow("unusable name") << QByteArray("hello") << QByteArray("a.txt.") << QByteArray("") << qint64(5)
                                       << 4169 << QStringList();
        // A SHA-1 is 40 hex digits, so 32 digits are not checked as a digest.
        QTest::newRow("digest of 32 digits ignored") << QByteArray("hello") << QByteArray("a.txt")
                                                     << QByteArray(32, 'f') << qint64(5) << 1
                                                     << QStringList{"a.txt=hello"};
        QTest::newRow("digest of another file") << QByteArray("hello") << QByteArray("a.txt")
                                                << sha1("other").toHex() << qint64(5) << 4153 << QStringList();
    }
    void sizes()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, rawName);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, expectedSize);
        QFETCH(int, result);
        QFETCH(QStringList, files);
        TestHttpReply reply = fileReply(data, rawName);
        // The same rule as the etag column: drop the digest unless the row keeps it, then add the
        // row's own if it is not empty.
        if (!etag.isNull()) {
            reply.headers.removeLast();
            if (!etag.isEmpty())
                reply.withHeader("ETAG", etag);
        }
        server.addRoute("GET", "/file/d/*", reply);
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), expectedSize, QStringLiteral("a.txt")),
                 result);
        QCOMPARE(listing(dir), files);
    }

    // A file the download never opened is not the download's to remove.
    void digestMismatchLeavesUntouchedFile()
    {
        // The download expects 0 bytes and gets an empty body whose digest does not match; the
        // existing file was never opened, so it keeps its content.
        QVERIFY(writeFile(path("a.txt"), "user data"));
        TestHttpReply reply = fileReply(QByteArray());
        reply.headers.removeLast();
        server.addRoute("GET", "/file/d/*", reply.withHeader("ETAG", sha1("other").toHex()));
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 0, QStringLiteral("a.txt")),
                 int(HashMismatch));
        QCOMPARE(listing(dir), QStringList{QStringLiteral("a.txt=user data")});
    }

    // A cut connection keeps every byte that came before the cut; the rest
    // comes from there, and the digest covers the whole file.
    void cutAndResume()
    {
        // cut is 1048576 × 4 / 10 = 419430 bytes; the first answer closes after exactly that many
        // body bytes.
        const QByteArray data = patternData(1024 * 1024);
        const qint64 cut = data.size() * 4 / 10;
        server.addRoute("GET", "/file/d/10/20/", [&](const TestHttpRequest&) {
            TestHttpReply reply = fileReply(data, "big.bin");
            reply.fault = TestHttpReply::Fault::CloseAfterBodyBytes;
            reply.faultAfterBytes = cut;
            return reply;
        });
        // The resume goes to the revision's path; its route serves from the seek position the
        // request names, with no name header but the whole file's digest.
        server.addRoute("GET", "/file/d/10/20/rev3/", [&](const TestHttpRequest& request) {
            const QByteArray rest = data.mid(request.header("X-FILE-SEEK-POS").toLongLong());
            TestHttpReply reply = fileReply(rest, QByteArray());
            reply.headers.removeLast();
            return reply.withHeader("ETAG", sha1(data).toHex()).withHeader("X-REVISIONID", "rev3");
        });

        FileSyncMgr first;
        QCOMPARE(first.download(dir, QStringLiteral("10"), QStringLiteral("20"), data.size(), QStringLiteral("big.bin")),
                 int(ConnectionError));
        // The cut is logged as a network error with 2 before the call returns ConnectionError.
        QVERIFY(capture->contains(QStringLiteral("Download Network Error = 2")));
        const QByteArray kept = readFile(path("big.bin"));
        // Every byte before the cut is kept, and only those bytes.
        QCOMPARE(kept.size(), cut);
        QVERIFY(kept == data.left(cut));

        FileSyncMgr resumed;
        QCOMPARE(resumed.continueDownload(path("big.bin"), QStringLiteral("10"), QStringLiteral("20"),
                                          QStringLiteral("rev3"), data.size(), QStringLiteral("big.bin")),
                 int(Success));
        // One request for the first try and one for the resume.
        QCOMPARE(server.requests().size(), 2);
        const TestHttpRequest r = server.requests().last();
        QCOMPARE(r.target, QByteArray("/file/d/10/20/rev3/?cd=DAV"));
        QCOMPARE(r.header("X-FILE-SEEK-POS"), QByteArray::number(cut));
        QCOMPARE(r.header("X-SYNCMODE"), QByteArray("1"));
        QCOMPARE(r.header("X-FILENAME"), QByteArray("big.bin"));
        QCOMPARE(r.header("User-Agent"), QByteArray("Nimbrel/" NIMBREL_VERSION));
        // The digest covers both parts, not only the resumed tail.
        QCOMPARE(resumed.receivedHash, sha1(data));
        QCOMPARE(resumed.revisionId, QStringLiteral("rev3"));
        QVERIFY(readFile(path("big.bin")) == data);
        // Only the finished file remains: no temporary or side file.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});
    }

    // A reader that falls behind holds the network back and lets it go
    // again; not a byte may be lost or doubled on the way.
    void largeDownloadWithStalls()
    {
        // 24 blocks of 1,048,593 bytes each make 25,166,232 bytes in all.
        const QByteArray block = patternData(1024 * 1024 + 17);
        const int blocks = 24;
        QCryptographicHash whole(QCryptographicHash::Sha1);
        for (int i = 0; i < blocks; ++i)
            whole.addData(block);
        const QByteArray digest = whole.result();
        TestHttpServer own(TestHttpServer::Tls::Trusted);
        QVERIFY(own.listen());
        TestHttpReply reply = fileReply(QByteArray(), "big.bin");
        reply.headers.removeLast();
        reply.withHeader("ETAG", digest.toHex());
        reply.bodyLength = block.size() * blocks;
        // Serves one block per call until the count runs out, then an empty array ends the body.
        reply.bodySource = [block, sent = 0](qint64) mutable { return sent++ < blocks ? block : QByteArray(); };
        own.addRoute("GET", "/file/d/*", reply);
        own.runOnOwnThread();
        // Set before the manager is built, since the download base is taken at construction.
        ConfigStore::instance()->setValue(QStringLiteral("DownloadServer"), QStringLiteral("127.0.0.1:%1").arg(own.port()));

        // For a while the receiving thread keeps losing time, as behind a
        // slow disk, then catches up.
        QTimer stalls;
        // Every 10 ms the test thread sleeps for 40 ms, for the first 300 ms, which holds back the
        // loop that reads the download.
        connect(&stalls, &QTimer::timeout, [] { QThread::msleep(40); });
        stalls.start(10);
        QTimer::singleShot(300, &stalls, &QTimer::stop);
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), reply.bodyLength, QStringLiteral("big.bin")),
                 int(Success));
        QCOMPARE(mgr.receivedHash, digest);
        QFile file(path("big.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCryptographicHash written(QCryptographicHash::Sha1);
        // The file on disk is hashed on its own, so a lost or doubled byte in writing shows even
        // if receivedHash matched.
        QVERIFY(written.addData(&file));
        QCOMPARE(written.result(), digest);
    }

    // The partial file holds 4000 of 10000 bytes and the server sends the other 6000. A digest
    // mismatch removes the partial file; a size mismatch keeps what was written; a missing file or
    // a link stops before any request.
    void resumeOutcomes_data()
    {
        QTest::addColumn<QString>("partial"); // "file", "missing", "link"
        QTest::addColumn<QByteArray>("etag"); // null: the whole file's digest
        QTest::addColumn<qint64>("expectedSize");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QByteArray>("left"); // the partial file afterwards
        const QByteArray whole = patternData(10000);
        QTest::newRow("completed") << "file" << QByteArray() << qint64(10000) << 1 << true << whole;
        QTest::newRow("digest differs") << "file" << sha1("other").toHex() << qint64(10000) << 4153 << true
                                        << QByteArray("<missing>");
        QTest::newRow("sizes disagree") << "file" << QByteArray() << qint64(10001) << 4176 << true << whole;
        QTest::newRow("partial file gone") << "missing" << QByteArray() << qint64(10000) << 4133 << false
                                           << QByteArray("<missing>");
        QTest::newRow("partial file is a link") << "link" << QByteArray() << qint64(10000) << 4101 << false
                                                << whole.left(4000);
    }
    void resumeOutcomes()
    {
        QFETCH(QString, partial);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, expectedSize);
        QFETCH(int, result);
        QFETCH(bool, sent);
        QFETCH(QByteArray, left);
        const QByteArray whole = patternData(10000);
        if (partial == QLatin1String("file"))
            QVERIFY(writeFile(path("part.bin"), whole.left(4000)));
        if (partial == QLatin1String("link")) {
            QVERIFY(writeFile(path("real.bin"), whole.left(4000)));
            QVERIFY(QFile::link(path("real.bin"), path("part.bin")));
        }
        TestHttpReply reply = fileReply(whole.mid(4000), QByteArray());
        reply.headers.removeLast();
        // A null row etag means the whole file's digest, so the tail alone must complete it.
        server.addRoute("GET", "/file/d/*", reply.withHeader("ETAG", etag.isNull() ? sha1(whole).toHex() : etag));
        FileSyncMgr mgr;
        QCOMPARE(mgr.continueDownload(path("part.bin"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                      expectedSize, QStringLiteral("part.bin")),
                 result);
        QCOMPARE(server.requests().size(), sent ? 1 : 0);
        if (sent)
            QCOMPARE(server.requests().first().header("X-FILE-SEEK-POS"), QByteArray("4000"));
        if (partial == QLatin1String("link"))
            QVERIFY(readFile(path("real.bin")) == whole.left(4000));
        // readFile gives "<missing>" for a file that is not there, as the rows expect.
        QVERIFY(readFile(path("part.bin")) == left);
    }

    // A stalled answer stops after 1000 bytes. A steady one sends 20 pieces of 200 bytes, 100 ms
    // apart, about 2 s in all against a 1 s watchdog.
    void stall_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<int>("watchdogMs");
        QTest::addColumn<bool>("ownerStops");
        QTest::addColumn<int>("result");
        const QByteArray data = patternData(4000);
        TestHttpReply stalled = fileReply(data, "a.txt");
        stalled.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        stalled.faultAfterBytes = 1000;
        // Gaps far below the watchdog's interval, a whole far above it: only
        // a watchdog that progress resets lets it through, however loaded
        // the machine is.
        QList<QByteArray> parts;
        for (int i = 0; i < 20; ++i)
            parts << data.mid(i * 200, 200);
        // Pieces spaced 100 ms apart and sent with Content-Length rather than chunked.
        TestHttpReply steady = TestHttpReply::pieces(parts, 100, false);
        // Takes fileReply's headers so the steady reply carries the code, the name and the digest.
        steady.headers = fileReply(data, "a.txt").headers;
        QTest::newRow("stalled, watchdog fires") << stalled << 1000 << false << int(Interrupted);
        QTest::newRow("stalled, owner stops") << stalled << 600000 << true << int(Interrupted);
        QTest::newRow("slow but steady") << steady << 1000 << false << int(Success);
    }
    void stall()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(int, watchdogMs);
        QFETCH(bool, ownerStops);
        QFETCH(int, result);
        server.addRoute("GET", "/file/d/*", reply);
        FileSyncMgr mgr;
        mgr.watchdog.setInterval(watchdogMs);
        StopSignal owner;
        // Queued, so a stop emitted on the stopper thread runs on the manager's thread.
        connect(&owner, &StopSignal::stop, &mgr, &FileSyncMgr::interruptDownload, Qt::QueuedConnection);
        std::unique_ptr<QThread> stopper;
        if (ownerStops) {
            // Stops once the stall has begun, so what came is all there is.
            const QString partial = path("a.txt");
            // Waits until the partial file reaches 1000 bytes, giving up after 2 s, then 100 ms
            // more, so the stop lands inside the stall.
            stopper.reset(QThread::create([&owner, partial] {
                QElapsedTimer waited;
                waited.start();
                while (QFileInfo(partial).size() < 1000 && waited.elapsed() < 2000)
                    QThread::msleep(20);
                QThread::msleep(100);
                emit owner.stop();
            }));
            stopper->start();
        }
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 4000, QStringLiteral("a.txt")), result);
        // Far above the watchdog's 1 s, far below its 10 min default, so the owner row can pass
        // only by the stop.
        QVERIFY(timer.elapsed() < 30000);
        if (stopper)
            stopper->wait();
        if (result == Success) {
            QVERIFY(readFile(path("a.txt")) == patternData(4000));
        } else {
            // Both ways of ending set interrupted and log the interruption.
            QVERIFY(mgr.interrupted);
            QVERIFY(capture->contains(QStringLiteral("interrupt file transferring")));
            // What came stays for a later resume.
            QCOMPARE(QFileInfo(path("a.txt")).size(), qint64(1000));
        }
    }

    // A service that stops reading ends the upload once nothing has gone
    // out for the watchdog's interval, with a download stall's result.
    void uploadStall()
    {
        server.addRoute("POST", "/file/u/", TestHttpReply().withHeader("X-CODE", "200").withHeader("X-FILEID", "f1"));
        server.stopReadingBodiesAfter(64 * 1024);
        const qint64 size = qint64(48) * 1024 * 1024; // far beyond what the sockets' buffers take
        const QString file = path("big.bin");
        QVERIFY(writeFile(file, patternData(size)));
        FileSyncMgr mgr;
        mgr.watchdog.setInterval(1000);
        QSignalSpy progress(&mgr, &FileSyncMgr::uploadProgress);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(mgr.upload(file, QStringLiteral("1"), QString(), QString(), false), int(Interrupted));
        QVERIFY(timer.elapsed() < 60000);
        // Returns Interrupted with the flag set, the watchdog stopped, the reply released and no
        // file id taken.
        QVERIFY(mgr.interrupted);
        QVERIFY(!mgr.watchdog.isActive());
        QVERIFY(!mgr.uploadReply);
        QVERIFY(mgr.fileId.isEmpty());
        QVERIFY(!progress.isEmpty());
        // Some progress was reported, but less than the whole file.
        QVERIFY(progress.last().at(0).toLongLong() < size);
        QVERIFY(capture->contains(QStringLiteral("interrupt file transferring")));
    }

    // Each piece that goes out restarts the watchdog; outside a transfer
    // progress starts nothing.
    void uploadProgressRestartsTheWatchdog()
    {
        FileSyncMgr mgr;
        mgr.watchdog.setInterval(2000);
        mgr.onUploadProgress(10, 100);
        QVERIFY(!mgr.watchdog.isActive());
        mgr.watchdog.start();
        QTest::qWait(600);
        // After about 600 ms at most 1500 ms remain; progress puts it back above 1500.
        QVERIFY(mgr.watchdog.remainingTime() <= 1500);
        mgr.onUploadProgress(20, 100);
        QVERIFY(mgr.watchdog.remainingTime() > 1500);
    }

    // Run for a new download and for a resume of 2000 bytes.
    void diskFull_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::newRow("new download") << false;
        QTest::newRow("resumed download") << true;
    }
    void diskFull()
    {
        QFETCH(bool, resume);
        const QByteArray data = patternData(5000);
        if (resume)
            QVERIFY(writeFile(path("a.txt"), data.left(2000)));
        TestHttpReply reply = fileReply(resume ? data.mid(2000) : data, "a.txt");
        server.addRoute("GET", "/file/d/*", reply);
        // Installed as the volume for this case only; cleanup removes it before it goes out of
        // scope.
        FixedFreeSpace full(1000);
        VolumeInfo::setInstance(&full);
        FileSyncMgr mgr;
        const int result = resume ? mgr.continueDownload(path("a.txt"), QStringLiteral("1"), QStringLiteral("2"),
                                                         QStringLiteral("3"), 5000, QStringLiteral("a.txt"))
                                  : mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 5000,
                                                 QStringLiteral("a.txt"));
        QCOMPARE(result, int(NoFreeSpace));
        QVERIFY(mgr.diskFull);
        // A new download leaves an empty file; a resume leaves its 2000 bytes untouched.
        QCOMPARE(QFileInfo(path("a.txt")).size(), resume ? qint64(2000) : qint64(0));
    }

    // Receiving asks the volume rarely, not once per piece, and still stops
    // before the file takes more than the volume has beyond the margin.
    void freeSpaceCountedDown_data()
    {
        QTest::addColumn<qint64>("room");
        QTest::addColumn<int>("result");
        QTest::newRow("room to spare") << qint64(64) * 1024 * 1024 << int(Success);
        QTest::newRow("runs out midway") << qint64(3) * 1024 * 1024 << int(NoFreeSpace);
    }
    void freeSpaceCountedDown()
    {
        QFETCH(qint64, room);
        QFETCH(int, result);
        const QByteArray data = patternData(8 * 1024 * 1024);
        server.addRoute("GET", "/file/d/*", fileReply(data, "a.txt"));
        // Free is what the file being written has not yet taken of the room.
        struct Volume : VolumeInfo {
            QString file;
            qint64 total = 0;
            int queries = 0;
            bool freeBytes(const QString&, qint64* bytes) override
            {
                ++queries;
                *bytes = total - std::max<qint64>(QFileInfo(file).size(), 0);
                return true;
            }
            bool isFixed(const QString&) override { return true; }
        } volume;
        volume.file = path("a.txt");
        // The margin is added on top, so room is exactly what the file may take.
        volume.total = FileSyncMgr::freeSpaceMargin + room;
        VolumeInfo::setInstance(&volume);
        FileSyncMgr mgr;
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), data.size(), QStringLiteral("a.txt")),
                 result);
        // In either row the file never grows past the room or the data's size.
        QVERIFY(QFileInfo(path("a.txt")).size() <= std::min<qint64>(room, data.size()));
        if (result == Success)
            QVERIFY2(volume.queries <= 4, qPrintable(QString::number(volume.queries)));
    }

    // "X-DELAY" holds the return back; a stop ends the wait early; a value no
    // timer can hold is held to the largest one, not wrapped.
    void delay_data()
    {
        QTest::addColumn<QByteArray>("delay");
        QTest::addColumn<int>("stopAfterMs"); // -1: no stop
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        // The upper bounds are far above what the wait takes on a loaded
        // machine and far below the delay a fault would wait out.
        QTest::newRow("honoured") << QByteArray("400") << -1 << 400 << 30000;
        QTest::newRow("cut short by a stop") << QByteArray("60000") << 200 << 200 << 30000;
        QTest::newRow("above 2^32 ms") << QByteArray("4294967396") << 700 << 700 << 30000;
        QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999999") << 300 << 300 << 30000;
        QTest::newRow("negative") << QByteArray("-5") << -1 << 0 << 30000;
        QTest::newRow("not a number") << QByteArray("soon") << -1 << 0 << 30000;
    }
    void delay()
    {
        QFETCH(QByteArray, delay);
        QFETCH(int, stopAfterMs);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        server.addRoute("GET", "/file/d/*", fileReply("hello", "a.txt").withHeader("X-DELAY", delay));
        FileSyncMgr mgr;
        // Rows with a stop also need the stop to end the wait, not only the delay.
        const auto arrived = stopAfterArrival(mgr, stopAfterMs);
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 5, QStringLiteral("a.txt")), int(Success));
        QVERIFY(arrived->isValid());
        const qint64 waited = arrived->elapsed();
        QVERIFY2(waited >= minMs && waited < maxMs, qPrintable(QString::number(waited)));
        QCOMPARE(readFile(path("a.txt")), QByteArray("hello"));
        // Nothing about a negative wait may reach the log.
        QVERIFY(!capture->mentions(QStringLiteral("negative")));
    }

    // A server that sends an answer twice, the second held back until the
    // next request on the kept connection: that request meets the answer
    // meant for another file of the same name. It is not taken, the
    // connection goes, and the next try brings the right file.
    void strayDownloadAnswer_data()
    {
        QTest::addColumn<QByteArray>("stray");
        QTest::addColumn<int>("result");
        QTest::newRow("same size") << QByteArray("alpha-1") << int(ConnectionError);
        QTest::newRow("shorter") << QByteArray("a-1") << int(ConnectionError);
        QTest::newRow("longer") << patternData(5000) << int(SizeMismatch);
    }
    void strayDownloadAnswer()
    {
        QFETCH(QByteArray, stray);
        QFETCH(int, result);
        const QByteArray own = "bravo-2";
        TestHttpReply first = fileReply(stray, "report.txt");
        first.strayAfter = true;
        server.addRoute("GET", "/file/d/A/1/", first);
        server.addRoute("GET", "/file/d/B/2/", fileReply(own, "report.txt"));
        const QString a = freshDir(QStringLiteral("case%1-a").arg(caseNumber));
        const QString b = freshDir(QStringLiteral("case%1-b").arg(caseNumber));
        const std::unique_ptr<TransferChannel> shared = FileSyncMgr::newTransferChannel();
        const auto fetch = [&](const QString& folder, const QString& folderId, const QString& id,
                               const QByteArray& content) {
            FileSyncMgr mgr(shared.get());
            // The hex digest each call expects, which is what catches a stray of the right size.
            mgr.expectedHash = QString::fromLatin1(sha1(content).toHex());
            return mgr.download(folder, folderId, id, content.size(), QStringLiteral("report.txt"));
        };
        QCOMPARE(fetch(a, QStringLiteral("A"), QStringLiteral("1"), stray), int(Success));
        // The stray is refused and nothing lands in folder b.
        QCOMPARE(fetch(b, QStringLiteral("B"), QStringLiteral("2"), own), result);
        QCOMPARE(listing(b), QStringList());
        QCOMPARE(fetch(b, QStringLiteral("B"), QStringLiteral("2"), own), int(Success));
        QCOMPARE(listing(b), QStringList{QStringLiteral("report.txt=") + QString::fromLatin1(own)});
        const QList<TestHttpRequest> sent = server.requests();
        QCOMPARE(sent.size(), 3);
        // The refused answer came on the kept connection; the retry uses a new one.
        QCOMPARE(sent.at(1).connection, sent.at(0).connection);
        QVERIFY(sent.at(2).connection != sent.at(1).connection);
    }

    // The same for uploads: a true answer names a new file or a new
    // revision, so one naming a file and revision its connection already
    // delivered is a repeat. It is not taken, the connection goes, and the
    // next try is answered for itself; the service is asked nothing else.
    void strayUploadAnswer_data()
    {
        QTest::addColumn<bool>("oneFile"); // every upload replaces one file
        QTest::newRow("new files") << false;
        QTest::newRow("one file's revisions") << true;
    }
    void strayUploadAnswer()
    {
        QFETCH(bool, oneFile);
        // Held by the route, which outlives this test.
        const auto stored = std::make_shared<int>(0);
        server.addRoute("POST", "/file/u/", [stored, oneFile](const TestHttpRequest&) {
            const QByteArray n = QByteArray::number(++*stored);
            TestHttpReply reply;
            reply.withHeader("X-CODE", "200")
                .withHeader("X-FILEID", oneFile ? QByteArray("s1") : "s" + n)
                .withHeader("X-REVISIONID", "r" + n);
            // Only the first answer is sent a second time.
            reply.strayAfter = *stored == 1;
            return reply;
        });
        QVERIFY(writeFile(path(QStringLiteral("one.txt")), "first file"));
        QVERIFY(writeFile(path(QStringLiteral("two.txt")), "second file"));
        const std::unique_ptr<TransferChannel> shared = FileSyncMgr::newTransferChannel();
        const auto send = [&](const QString& name, QString* id, QString* revision) {
            FileSyncMgr mgr(shared.get());
            const int result = mgr.upload(path(oneFile ? QStringLiteral("one.txt") : name), QStringLiteral("10"),
                                          QString(), oneFile ? QStringLiteral("r0") : QString(), oneFile);
            *id = mgr.fileId;
            *revision = mgr.revisionId;
            return result;
        };
        const QString first = QStringLiteral("s1");
        QString id;
        QString revision;
        // Request 1 gets s1/r1. Request 2 meets the repeat of s1/r1 and is refused, and its own
        // s2/r2 answer goes unread. The retry is request 3 and gets s3/r3.
        QCOMPARE(send(QStringLiteral("one.txt"), &id, &revision), int(Success));
        QCOMPARE(id, first);
        QCOMPARE(revision, QStringLiteral("r1"));
        // A refused answer leaves both ids empty, not the repeated ones.
        QCOMPARE(send(QStringLiteral("two.txt"), &id, &revision), int(ConnectionError));
        QCOMPARE(id, QString());
        QCOMPARE(revision, QString());
        QVERIFY(capture->contains(QStringLiteral("Upload answer repeats one taken before: s1 r1")));
        // On a connection of its own, once more; then on that one again.
        QCOMPARE(send(QStringLiteral("two.txt"), &id, &revision), int(Success));
        QCOMPARE(id, oneFile ? first : QStringLiteral("s3"));
        QCOMPARE(revision, QStringLiteral("r3"));
        QCOMPARE(send(QStringLiteral("one.txt"), &id, &revision), int(Success));
        QCOMPARE(id, oneFile ? first : QStringLiteral("s4"));
        QCOMPARE(revision, QStringLiteral("r4"));
        QList<QByteArray> uploads;
        for (const TestHttpRequest& r : server.requests()) {
            QCOMPARE(r.method, QByteArray("POST"));
            uploads << QByteArray::number(r.connection);
        }
        // Exactly four POSTs and no other request: the repeat is caught without asking the
        // service.
        QCOMPARE(uploads.size(), 4);
        QCOMPARE(uploads.at(1), uploads.at(0));
        QVERIFY(uploads.at(2) != uploads.at(1));
        // The fourth upload reuses the connection opened for the third.
        QCOMPARE(uploads.at(3), uploads.at(2));
    }

    // A body longer than the listed size ends the download as soon as it
    // passes that size, however slowly it comes above the stall floor, and
    // nothing of it stays.
    void bodyPastItsSize_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("chunked") << true;
        QTest::newRow("Content-Length") << false;
    }
    void bodyPastItsSize()
    {
        QFETCH(bool, chunked);
        // 300 bytes a second for a minute.
        QList<QByteArray> parts;
        for (int i = 0; i < 600; ++i)
            parts << patternData(30);
        // 600 pieces of 30 bytes, 100 ms apart, sent chunked or with Content-Length per row.
        TestHttpReply trickle = TestHttpReply::pieces(parts, 100, chunked);
        trickle.headers = fileReply("hello", "a.txt").headers;
        server.addRoute("GET", "/file/d/*", trickle);
        FileSyncMgr mgr;
        // The stall limit is lowered so the trickle keeps the transfer alive; only passing the
        // 5-byte size can end it within 30 s.
        mgr.channel.setStallLimit(100, 1000);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(mgr.download(dir, QStringLiteral("1"), QStringLiteral("2"), 5, QStringLiteral("a.txt")),
                 int(SizeMismatch));
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
        // Nothing of the overlong body is left.
        QCOMPARE(listing(dir), QStringList());
        QVERIFY(capture->contains(QStringLiteral("Download longer than its size 5")));
    }

    void sleepForStopsEarly()
    {
        FileSyncMgr mgr;
        QElapsedTimer timer;
        timer.start();
        // Zero and negative waits return at once.
        mgr.sleepFor(0);
        mgr.sleepFor(-1);
        QVERIFY(timer.elapsed() < 1000);
        QTimer::singleShot(100, &mgr, &FileSyncMgr::interruptDownload);
        // 2^40 ms, far past any timer's range, is waited only until the stop at 100 ms.
        mgr.sleepFor(qint64(1) << 40);
        QVERIFY(timer.elapsed() >= 100 && timer.elapsed() < 30000);
        // After a stop nothing more is waited for.
        mgr.sleepFor(60000);
        QVERIFY(timer.elapsed() < 5000);
    }
};

// Qt Test's main with only a core application, enough for the event loop the transfers and timers
// need.
QTEST_GUILESS_MAIN(TestFileSyncMgr)
#include "tst_filesyncmgr.moc"
