// File transfer speed and memory, on loopback against the TLS test server:
//  1. a 512 MiB download through FileSyncMgr (written to disk, SHA-1 on the
//     fly, checked against "ETAG") against a bare QNetworkAccessManager GET
//     of the same body that throws the data away (goal: >= 0.8 of its
//     throughput);
//  2. a 512 MiB upload through FileSyncMgr against a bare PUT of the same
//     file (goal: >= 0.8);
//  3. peak memory (VmHWM) of downloads and uploads of 20 MiB and of 2 GiB,
//     each in a child process of its own against the server in another, in
//     several runs (goal: in every run the 2 GiB transfer within 4 MiB of the
//     20 MiB one; the bench fails when any run is not flat).
// Usage: bench_transfer [--smoke] [folder for the scratch files, default the temp folder]
//   --smoke: 16 MiB transfers, one round, one memory run of 4 and 32 MiB;
//   a memory figure that is not flat does not fail it.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "data/ConfigStore.h"
#include "net/FileSyncMgr.h"
#include "net/NetworkAccess.h"
#include "net/TransferResult.h"
#include "support/TestHttpServer.h"
#include "support/TestTls.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr qint64 MiB = 1024 * 1024;
qint64 speedSize = 512 * MiB;
int rounds = 3;
int memoryRuns = 3;
// The memory figure's two sizes.
qint64 smallSize = 20 * MiB;
qint64 largeSize = 2048 * MiB;

// The body every transfer carries: one pseudo-random block over and over.
const QByteArray& block()
{
    static const QByteArray data = [] {
        QByteArray b(MiB, Qt::Uninitialized);
        quint64 x = 88172645463325252ull;
        auto* words = reinterpret_cast<quint64*>(b.data());
        for (qint64 i = 0; i < MiB / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        return b;
    }();
    return data;
}

std::function<QByteArray(qint64)> bodyOf(qint64 size)
{
    return [size, sent = qint64(0)](qint64 maxBytes) mutable {
        const qint64 n = std::min(maxBytes, size - sent);
        const qint64 at = sent % MiB;
        const QByteArray part = block().mid(at, std::min(n, MiB - at));
        sent += part.size();
        return part;
    };
}

QByteArray digestOf(qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (qint64 done = 0; done < size; done += MiB)
        hash.addData(QByteArrayView(block().constData(), std::min(MiB, size - done)));
    return hash.result().toHex();
}

bool writeFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (qint64 done = 0; done < size; done += MiB)
        if (f.write(block().left(std::min(MiB, size - done))) < 0)
            return false;
    return f.flush();
}

qint64 peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// The server side: downloads of any size (the folder id is the size; the
// digest goes along only when asked for) and uploads that are counted and
// dropped, served from a thread of its own.
struct Service {
    std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>(TestHttpServer::Tls::Trusted);
    qint64 digestSize = -1;
    QByteArray digest;

    bool start()
    {
        if (!server->listen())
            return false;
        server->addRoute("GET", "/file/d/*", [this](const TestHttpRequest& request) {
            const qint64 size = request.path().split('/').value(3).toLongLong();
            TestHttpReply reply;
            reply.withHeader("X-CODE", "200").withHeader("X-RAWFILENAME", "big.bin");
            if (size == digestSize)
                reply.withHeader("ETAG", digest);
            reply.bodyLength = size;
            reply.bodySource = bodyOf(size);
            return reply;
        });
        auto answer = [](const TestHttpRequest&) {
            return TestHttpReply().withHeader("X-CODE", "200").withHeader("X-FILEID", "f1");
        };
        auto drop = [](const TestHttpRequest&, const QByteArray&) {};
        server->addRoute("POST", "/file/u/", answer, drop);
        server->addRoute("PUT", "/bare/", answer, drop);
        server->runOnOwnThread();
        return true;
    }
    void withDigest(qint64 size)
    {
        digest = digestOf(size);
        digestSize = size;
    }
};

// Transfers go to the server on that port.
void pointAt(quint16 port)
{
    const QString host = QStringLiteral("127.0.0.1:%1").arg(port);
    ConfigStore::instance()->setValue(QStringLiteral("DownloadServer"), host);
    ConfigStore::instance()->setValue(QStringLiteral("UploadServer"), host);
}

int ourDownload(const QString& folder, qint64 size)
{
    QFile::remove(folder + QStringLiteral("/big.bin"));
    FileSyncMgr mgr;
    return mgr.download(folder, QString::number(size), QStringLiteral("2"), size, QStringLiteral("big.bin"));
}

int ourUpload(const QString& file)
{
    FileSyncMgr mgr;
    return mgr.upload(file, QStringLiteral("1"), QString(), QString(), false);
}

// Waits for a bare reply; false on any network error.
bool finish(QNetworkReply* reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    delete reply;
    return ok;
}

bool bareGet(const QUrl& url, qint64 size)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    qint64 got = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &got] { got += reply->readAll().size(); });
    return finish(reply) && got == size;
}

bool barePut(const QUrl& url, const QString& file)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QNetworkAccessManager manager;
    return finish(manager.put(QNetworkRequest(url), &source));
}

// Runs ours and the bare request side by side, prints each round and the
// best of each, and returns the throughput ratio (ours / bare); -1 when a
// transfer failed.
template <typename Ours, typename Bare>
double compareRounds(const char* bareName, Ours ours, Bare bare)
{
    double bestOurs = 1e9;
    double bestBare = 1e9;
    for (int r = 1; r <= rounds; ++r) {
        bool bareOk = false;
        int result = 0;
        const double bareTime = seconds([&] { bareOk = bare(); });
        const double ourTime = seconds([&] { result = ours(); });
        std::printf("   round %d: FileSyncMgr %.3f s (%.0f MiB/s, result %d), bare %s %.3f s (%.0f MiB/s%s)\n", r,
                    ourTime, speedSize / MiB / ourTime, result, bareName, bareTime, speedSize / MiB / bareTime,
                    bareOk ? "" : ", FAILED");
        if (result != TransferResult::Success || !bareOk)
            return -1;
        bestOurs = std::min(bestOurs, ourTime);
        bestBare = std::min(bestBare, bareTime);
    }
    const double ratio = bestBare / bestOurs;
    std::printf("   best: FileSyncMgr %.0f MiB/s, bare %s %.0f MiB/s; ratio %.2f (goal >= 0.80): %s\n",
                speedSize / MiB / bestOurs, bareName, speedSize / MiB / bestBare, ratio, ratio >= 0.8 ? "met" : "NOT met");
    return ratio;
}

// Only failures reach the terminal; the transfers' own lines would drown the figures.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(text));
}

// The server alone, for the memory runs: its buffers are not the client's.
// Prints its port and serves until its input closes.
int serve()
{
    Service service;
    if (!service.start())
        return 1;
    std::printf("%u\n", unsigned(service.server->port()));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

// One transfer in this process against the server on port; prints its peak
// memory.
int child(const QString& kind, qint64 size, const QString& folder, quint16 port)
{
    useTestNetwork();
    pointAt(port);
    int result = 0;
    if (kind == QLatin1String("download")) {
        result = ourDownload(folder, size);
        QFile::remove(folder + QStringLiteral("/big.bin"));
    } else {
        const QString file = folder + QStringLiteral("/up.bin");
        if (!writeFile(file, size))
            return 1;
        result = ourUpload(file);
        QFile::remove(file);
    }
    std::printf("%d %lld\n", result, peakKiB());
    return result == TransferResult::Success ? 0 : 1;
}

// Peak KiB of one child run; -1 on failure.
qint64 childPeak(const QString& kind, qint64 size, const QString& folder, quint16 port)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--child"), kind, QString::number(size), folder, QString::number(port)});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return -1;
    const QList<QByteArray> words = p.readAllStandardOutput().trimmed().split(' ');
    return words.size() == 2 ? words.at(1).toLongLong() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Settings and the database go to a scratch folder, never the user's.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    qInstallMessageHandler(quietMessages);
    const bool smoke = takeSmokeFlag(argc, argv);
    if (smoke) {
        speedSize = 16 * MiB;
        rounds = 1;
        memoryRuns = 1;
        smallSize = 4 * MiB;
        largeSize = 32 * MiB;
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args.at(1) == QLatin1String("--serve"))
        return serve();
    if (args.size() == 6 && args.at(1) == QLatin1String("--child"))
        return child(args.at(2), args.at(3).toLongLong(), args.at(4), quint16(args.at(5).toUInt()));

    const QString folder = args.size() > 1 ? args.at(1) : QDir::tempPath();
    QTemporaryDir scratch(folder + QStringLiteral("/nimbrel-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::printf("cannot make a scratch folder in %s\n", qPrintable(folder));
        return 1;
    }
    Service service;
    if (!service.start()) {
        std::printf("cannot start the test server\n");
        return 1;
    }
    service.withDigest(speedSize);
    pointAt(service.server->port());

    printConditions("at the start");
    std::printf("1. download of %lld MiB over TLS loopback, %d rounds side by side\n", speedSize / MiB, rounds);
    const QUrl getUrl = service.server->url("/file/d/" + QByteArray::number(speedSize) + "/2/?cd=DAV");
    const double downRatio = compareRounds(
        "GET", [&] { return ourDownload(scratch.path(), speedSize); }, [&] { return bareGet(getUrl, speedSize); });
    QFile::remove(scratch.path() + QStringLiteral("/big.bin"));
    if (downRatio < 0)
        return 1;

    std::printf("\n2. upload of %lld MiB over TLS loopback, %d rounds side by side\n", speedSize / MiB, rounds);
    const QString upFile = scratch.path() + QStringLiteral("/up.bin");
    if (!writeFile(upFile, speedSize))
        return 1;
    const QUrl putUrl = service.server->url("/bare/");
    const double upRatio =
        compareRounds("PUT", [&] { return ourUpload(upFile); }, [&] { return barePut(putUrl, upFile); });
    QFile::remove(upFile);
    if (upRatio < 0)
        return 1;

    std::printf("\n3. peak memory (VmHWM) of one transfer per child process, the server in another\n");
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!server.waitForReadyRead(30000)) {
        std::printf("   the server process did not start\n");
        return 1;
    }
    const quint16 port = quint16(server.readLine().trimmed().toUInt());
    bool flat = true;
    for (const QString& kind : {QStringLiteral("download"), QStringLiteral("upload")}) {
        qint64 peakSmall = 0;
        qint64 peakLarge = 0;
        double worst = -1e9;
        for (int run = 1; run <= memoryRuns; ++run) {
            const qint64 small = childPeak(kind, smallSize, scratch.path(), port);
            const qint64 large = childPeak(kind, largeSize, scratch.path(), port);
            if (small < 0 || large < 0) {
                std::printf("   %s: child run FAILED\n", qPrintable(kind));
                return 1;
            }
            const double growth = (large - small) / 1024.0;
            std::printf("   %s run %d: %lld MiB %.1f MiB, %lld MiB %.1f MiB, difference %+.1f MiB%s\n", qPrintable(kind),
                        run, smallSize / MiB, small / 1024.0, largeSize / MiB, large / 1024.0, growth,
                        growth <= 4.0 ? "" : "  <-- NOT FLAT");
            peakSmall = std::max(peakSmall, small);
            peakLarge = std::max(peakLarge, large);
            worst = std::max(worst, growth);
            flat = flat && growth <= 4.0;
        }
        std::printf("   %s peak over %d runs: %lld MiB %.1f MiB, %lld MiB %.1f MiB; largest difference in a run %+.1f MiB\n",
                    qPrintable(kind), memoryRuns, smallSize / MiB, peakSmall / 1024.0, largeSize / MiB,
                    peakLarge / 1024.0, worst);
    }
    server.closeWriteChannel();
    server.waitForFinished(10000);
    printConditions("at the end");
    if (!flat && !smoke) {
        std::printf("   FAILED: memory is not flat in the file size (a 2 GiB run more than 4 MiB above its 20 MiB run)\n");
        return 1;
    }
    std::printf("   flat in the file size (2 GiB within 4 MiB of 20 MiB in every run): met\n");
    return 0;
}
