// Push channel speed and memory, on loopback TLS against the push stand-in:
//  1. 1,000,000 notification lines read through PipwellQtSocket,
//     PipwellService and the notification factory into a counting client,
//     against bare QSslSockets reading the same stream with canReadLine and
//     readLine: as Qt's readLine() gives the line, or into a buffer and then
//     a byte string of the line's size, or into a buffer and then the
//     notification's three fields (source, kind, text) each a byte string,
//     as the client is handed them. The service hands on the three fields,
//     so the goal (>= 0.5 of its lines per second, by wall time and by the
//     reading thread's CPU time) is judged against the faster of Qt's
//     readLine() and the three-field reader; the ratio to the one-copy
//     reader is printed beside it. A bare reader that copies nothing is
//     printed too; it shows what TLS and the socket cost alone;
//  2. the client's peak memory (VmHWM) while 64 MiB arrive without an LF,
//     in a child process of its own, beside the bare reader in the same
//     situation (goal: flat).
// Usage: bench_push [--lines-only] [--smoke]
//   --smoke: 20,000 lines, one round, a 4 MiB flood; no goal decides the exit.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "push/PipwellTraceClient.h"
#include "push/pipwell/PipwellQtLock.h"
#include "push/pipwell/PipwellQtSocket.h"
#include "push/pipwell/PipwellService.h"
#include "service/CloudPushServer.h"
#include "support/TestTls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace {

constexpr qint64 MiB = 1024 * 1024;
qint64 lineCount = 1000000;
int rounds = 3;
constexpr qint64 baseBytes = 1 * MiB;
qint64 floodBytes = 64 * MiB;
const QByteArray notification = ":velkoon MSG SYNC H DAV\n";

// Counts MSG notifications; any other callback only counts as heard.
class CountingClient : public PipwellTraceClient {
public:
    qint64 messages = 0;
    qint64 others = 0;
    void onMsg(const QByteArray&, const QByteArray&, const QByteArray&) override { ++messages; }

protected:
    void writeLine(const QByteArray&) override { ++others; }
};

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

qint64 peakKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// count lines of notification, in pieces of whole lines.
std::function<QByteArray(qint64)> linesSource(qint64 count)
{
    return [count, sent = qint64(0)](qint64 maxBytes) mutable {
        const qint64 n = std::min(count - sent, maxBytes / notification.size());
        sent += n;
        return notification.repeated(n);
    };
}

// Ends a flood: the LF that closes its over-long line, then one notification.
// The service drops the flood's pieces unseen, so the reader has taken the
// flood in when it has counted this notification.
const QByteArray floodEnd = '\n' + notification;

// bytes of 'x', never an LF, then floodEnd.
std::function<QByteArray(qint64)> floodSource(qint64 bytes)
{
    return [bytes, sent = qint64(0)](qint64 maxBytes) mutable {
        if (sent == bytes) {
            sent = -1;
            return floodEnd;
        }
        const qint64 n = sent < 0 ? 0 : std::min(bytes - sent, maxBytes);
        sent += n;
        return QByteArray(n, 'x');
    };
}

// How long a handshake or a connection may take: it only has to happen, and
// a loaded machine takes seconds over it.
constexpr int connectWaitMs = 60000;

bool waitFor(const std::function<bool()>& done, int timeoutMs = 600000)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

int waitForConnection(CloudPushServer& server, int before)
{
    waitFor([&] { return server.connectionCount() > before; }, connectWaitMs);
    return server.connectionCount();
}

struct Run {
    double wall = 0;
    double cpu = 0;
};

// Streams the lines to the newest connection and times the reader until
// it has counted them all.
Run timeLines(CloudPushServer& server, int before, const qint64& counted)
{
    const int connection = waitForConnection(server, before);
    QElapsedTimer wall;
    const double cpu0 = threadCpuSeconds();
    wall.start();
    server.sendStream(connection, linesSource(lineCount));
    if (!waitFor([&] { return counted == lineCount; }))
        qFatal("run incomplete: %lld lines", counted);
    return {wall.nsecsElapsed() / 1e9, threadCpuSeconds() - cpu0};
}

Run runService(CloudPushServer& server)
{
    auto* client = new CountingClient;
    PipwellService service(client, new PipwellQtSocket, new PipwellQtLock);
    const int before = server.connectionCount();
    if (!service.connectToServer("127.0.0.1", server.port()))
        qFatal("cannot connect");
    return timeLines(server, before, client->messages);
}

enum class BareRead {
    QtLine,     // readLine() as Qt gives it, a byte string per line
    ExactLine,  // readLine into a buffer, then a byte string of the line's size
    NoCopy,     // readLine into a buffer and nothing more
    Fields,     // readLine into a buffer, then a byte string of each field
};

// The three fields of a notification line (":source KIND first rest") that
// a client is handed: the source, the first argument and the rest, each its
// own byte string; the line's size.
volatile qint64 fieldSink = 0;
qint64 fieldBytes(const char* line, qint64 n)
{
    const char* const end = line + (n > 0 && line[n - 1] == '\n' ? n - 1 : n);
    const char* start = line + (n > 0 && line[0] == ':' ? 1 : 0);
    const auto* blank = static_cast<const char*>(std::memchr(start, ' ', size_t(end - start)));
    const QByteArray source(start, (blank ? blank : end) - start);
    start = blank ? blank + 1 : end;
    blank = static_cast<const char*>(std::memchr(start, ' ', size_t(end - start)));
    start = blank ? blank + 1 : end;
    blank = static_cast<const char*>(std::memchr(start, ' ', size_t(end - start)));
    const QByteArray first(start, (blank ? blank : end) - start);
    start = blank ? blank + 1 : end;
    const QByteArray rest(start, end - start);
    fieldSink = fieldSink + source.size() + first.size() + rest.size();
    return n;
}

// readAhead 0: the socket's buffer unbounded.
Run runBare(CloudPushServer& server, BareRead how, qint64 readAhead)
{
    QSslSocket socket;
    socket.setReadBufferSize(readAhead);
    qint64 lines = 0;
    qint64 bytes = 0;
    QObject::connect(&socket, &QIODevice::readyRead, [&] {
        char buffer[4096];
        while (socket.canReadLine()) {
            if (how == BareRead::QtLine) {
                bytes += socket.readLine().size();
                ++lines;
                continue;
            }
            const qint64 n = socket.readLine(buffer, sizeof buffer);
            if (n <= 0)
                continue;
            bytes += how == BareRead::ExactLine ? QByteArray(buffer, n).size()
                     : how == BareRead::Fields  ? fieldBytes(buffer, n)
                                                : n;
            ++lines;
        }
    });
    const int before = server.connectionCount();
    socket.connectToHostEncrypted("127.0.0.1", server.port());
    if (!socket.waitForEncrypted(connectWaitMs))
        qFatal("cannot connect: %s", qPrintable(socket.errorString()));
    const Run run = timeLines(server, before, lines);
    if (bytes != lineCount * notification.size())
        qFatal("bare run read %lld bytes", bytes);
    return run;
}

// The child's side of the memory figure: connect, then say the peak after
// the first MiB and after the flood, read by the service or by the bare
// reader.
int memoryChild(quint16 port, bool bare)
{
    useTestNetwork();
    QSslSocket socket;
    CountingClient* client = nullptr;
    std::unique_ptr<PipwellService> service;
    if (bare) {
        socket.connectToHostEncrypted("127.0.0.1", port);
        if (!socket.waitForEncrypted(connectWaitMs)) {
            std::fprintf(stderr, "memory child: no TLS session: %s\n", qPrintable(socket.errorString()));
            return 2;
        }
    } else {
        // The service gives a connection its own short time, which a loaded
        // machine can overrun; the program would try again later, so does
        // the bench.
        for (int attempt = 1;; ++attempt) {
            client = new CountingClient;
            service = std::make_unique<PipwellService>(client, new PipwellQtSocket, new PipwellQtLock);
            if (service->connectToServer("127.0.0.1", port))
                break;
            if (attempt == 5) {
                std::fprintf(stderr, "memory child: the service did not connect in %d attempts\n", attempt);
                return 2;
            }
        }
    }
    // The floods so far taken in: each one's closing notification counted by
    // the service, or every byte waiting in the bare socket.
    auto arrived = [&](qint64 bytes, int floods) {
        return bare ? socket.bytesAvailable() >= bytes + floods * floodEnd.size() : client->messages >= floods;
    };
    std::printf("connected\n");
    std::fflush(stdout);
    if (!waitFor([&] { return arrived(baseBytes, 1); })) {
        std::fprintf(stderr, "memory child: the first %lld bytes did not arrive\n", baseBytes);
        return 2;
    }
    std::printf("base %lld\n", peakKiB());
    std::fflush(stdout);
    if (!waitFor([&] { return arrived(baseBytes + floodBytes, 2); })) {
        std::fprintf(stderr, "memory child: the flood did not arrive\n");
        return 2;
    }
    std::printf("after %lld\n", peakKiB());
    std::fflush(stdout);
    return 0;
}

// Peak memory of a child at base and after the flood, in KiB.
std::pair<qint64, qint64> memoryRun(CloudPushServer& server, bool bare)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const int before = server.connectionCount();
    child.start(QCoreApplication::applicationFilePath(), {"--memory-child", QString::number(server.port()),
                                                          bare ? "bare" : "service", QString::number(floodBytes)});
    auto said = [&](const QByteArray& word) {
        while (!child.canReadLine()) {
            if (!child.waitForReadyRead(600000))
                qFatal("the memory child said no \"%s\" (%s, exit %d)", word.constData(),
                       child.state() == QProcess::NotRunning ? "ended" : "still running", child.exitCode());
        }
        const QByteArray line = child.readLine().trimmed();
        if (!line.startsWith(word))
            qFatal("child said %s", line.constData());
        return line.mid(word.size()).trimmed().toLongLong();
    };
    said("connected");
    const int connection = waitForConnection(server, before);
    server.sendStream(connection, floodSource(baseBytes));
    const qint64 base = said("base");
    server.sendStream(connection, floodSource(floodBytes));
    const qint64 after = said("after");
    child.waitForFinished(60000);
    return {base, after};
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // figures show as they come, also into a file
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == "--memory-child") {
        floodBytes = args.at(4).toLongLong();
        return memoryChild(quint16(args.at(2).toUInt()), args.at(3) == "bare");
    }
    if (smoke) {
        lineCount = 20000;
        rounds = 1;
        floodBytes = 4 * MiB;
    }

    useTestNetwork();
    CloudPushServer server;
    if (!server.listen())
        qFatal("cannot listen");

    std::printf("bench_push: Qt %s, %d cores, loopback TLS (%s), the stand-in sending from its own thread\n",
                qVersion(), QThread::idealThreadCount(), qPrintable(QSslSocket::sslLibraryVersionString()));
    printConditions("at the start");
    std::printf("1. %lld notification lines of %lld bytes (\"%s\"), best of %d rounds each\n", lineCount,
                qint64(notification.size()), notification.trimmed().constData(), rounds);
    // Each bare reader runs with an unbounded buffer and with the 64 KiB the
    // program's socket uses, and keeps the better of the two.
    const BareRead kinds[] = {BareRead::QtLine, BareRead::ExactLine, BareRead::NoCopy, BareRead::Fields};
    Run bare[4];
    Run ours {1e9, 1e9};
    auto keepBest = [](Run& best, const Run& run) {
        best = {std::min(best.wall, run.wall), std::min(best.cpu, run.cpu)};
    };
    for (Run& run : bare)
        run = {1e9, 1e9};
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 4; ++k) {
            keepBest(bare[k], runBare(server, kinds[k], 0));
            keepBest(bare[k], runBare(server, kinds[k], 64 * 1024));
        }
        keepBest(ours, runService(server));
    }
    auto print = [](const char* what, const Run& run) {
        std::printf("   %-50s %9.0f lines/s wall, %9.0f lines per CPU second\n", what, lineCount / run.wall,
                    lineCount / run.cpu);
    };
    print("bare, readLine() as Qt gives it:", bare[0]);
    print("bare, readLine into a buffer, exact copy:", bare[1]);
    print("bare, readLine into a buffer, no copy:", bare[2]);
    print("bare, readLine into a buffer, three fields copied:", bare[3]);
    print("PipwellService to a counting client:", ours);
    // The reference hands each notification on as its fields, each a byte
    // string, as the service must.
    const Run& reference = bare[0].wall < bare[3].wall ? bare[0] : bare[3];
    const double ratio = reference.wall / ours.wall;
    std::printf("   ratio to the faster reader of byte strings per field (goal >= 0.5): %.2f wall, %.2f CPU: %s\n", ratio,
                reference.cpu / ours.cpu, ratio >= 0.5 ? "met" : "NOT met");
    std::printf("   ratio to the one-copy reader (no goal: it hands on one byte string, the service three): "
                "%.2f wall, %.2f CPU\n",
                bare[1].wall / ours.wall, bare[1].cpu / ours.cpu);
    std::printf("   ratio to readLine() as Qt gives it: %.2f wall, %.2f CPU\n", bare[0].wall / ours.wall,
                bare[0].cpu / ours.cpu);
    std::printf("   ratio to the no-copy reader: %.2f wall, %.2f CPU\n", bare[2].wall / ours.wall,
                bare[2].cpu / ours.cpu);

    printConditions("after the lines");
    if (args.contains("--lines-only"))
        return ratio >= 0.5 || smoke ? 0 : 1;
    std::printf("2. peak memory (VmHWM) of a client process while %lld MiB arrive without an LF, after a first %lld MiB\n",
                floodBytes / MiB, baseBytes / MiB);
    const auto [serviceBase, serviceAfter] = memoryRun(server, false);
    const auto [bareBase, bareAfter] = memoryRun(server, true);
    std::printf("   PipwellService:        %7lld KiB -> %7lld KiB (+%lld KiB; goal: flat)\n", serviceBase, serviceAfter,
                serviceAfter - serviceBase);
    std::printf("   bare canReadLine read: %7lld KiB -> %7lld KiB (+%lld KiB)\n", bareBase, bareAfter,
                bareAfter - bareBase);
    // Flat: the service's peak grows by at most 1 MiB while 64 MiB arrive.
    const bool flat = serviceAfter - serviceBase <= 1024;
    std::printf("   memory: %s\n", flat ? "flat, met" : "grows, NOT met");
    printConditions("at the end");
    return (ratio >= 0.5 && flat) || smoke ? 0 : 1;
}
