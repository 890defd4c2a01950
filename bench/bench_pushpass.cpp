// From a service push to the file on the disk. Another device adds a 1 KiB
// file through the stand-in's control port, and the stand-in pushes
// ":s MSG HIST" to the account's subscribers; timed from the moment that
// line has left the push server to the pass's first request at the service
// and to the file complete in the sync folder (inotify), over 20 rounds.
//
// Reference: the same change synced by the engine alone
// (nimbrel-engine-child --repeat --push: the push pass on the same service),
// started the moment the push left. The difference is what the push
// channel, the scheduler and the low-priority sync thread of Nimbrel add.
//
// Run inside scripts/in-namespace (Nimbrel trusts the test CA only there):
//   scripts/in-namespace --ca <build>/tests/certs/ca.pem -- <build>/bench/bench_pushpass [--rounds N] [--smoke]
//   --smoke: one round of each kind.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "bench/BenchWiring.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

namespace {

// Beyond the scheduler's 5 s settle time after a pass's own downloads.
const unsigned long restMs = 6500;

struct Round {
    double toRequest = -1; // ms
    double toFile = -1;
};

struct Figures {
    std::vector<double> toRequest;
    std::vector<double> toFile;
    int missed = 0;
};

// One round: the file in, its arrival and the first pass request timed
// from the push. trigger runs once the push has left.
Round oneRound(Wiring& wiring, Arrivals& arrivals, const QString& name, const std::function<void()>& trigger)
{
    Round round;
    const int before = requestCount(wiring);
    const QStringList put = wiring.control(QStringLiteral("PUT /%1 1024").arg(name));
    if (!Wiring::answeredOk(put))
        return round;
    const qint64 pushed = put.last().split(QLatin1Char(' ')).value(3).toLongLong();
    if (pushed <= 0)
        return round;
    if (trigger)
        trigger();
    const qint64 arrived = arrivals.waitFor(name, 1024, 30000);
    if (!arrived)
        return round;
    round.toFile = double(arrived - pushed);
    for (const QJsonObject& request : requestsFrom(wiring, before)) {
        const qint64 at = qint64(request.value(QStringLiteral("at")).toDouble());
        if (at >= pushed && !isNoticeFetch(request)) {
            round.toRequest = double(at - pushed);
            break;
        }
    }
    return round;
}

void add(Figures& figures, const Round& round)
{
    if (round.toFile < 0 || round.toRequest < 0) {
        ++figures.missed;
        return;
    }
    figures.toRequest.push_back(round.toRequest);
    figures.toFile.push_back(round.toFile);
}

void print(const char* what, const Figures& f)
{
    const Spread request = spreadOf(f.toRequest);
    const Spread file = spreadOf(f.toFile);
    std::printf("%-34s first request median %7.1f ms  p95 %7.1f ms | file complete median %7.1f ms  p95 %7.1f ms"
                " (%zu rounds, %d missed)\n",
                what, request.median, request.p95, file.median, file.p95, f.toFile.size(), f.missed);
}

bool fail(const char* step)
{
    std::fprintf(stderr, "bench_pushpass: %s\n", step);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    QCoreApplication app(argc, argv);
    int rounds = smoke ? 1 : 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--rounds")
            rounds = std::max(1, atoi(argv[i + 1]));
    }
    QTemporaryDir top;
    keepWhenAsked(top);
    Wiring wiring;
    if (!wiring.startCloud({QStringLiteral("--empty")}, top.filePath(QStringLiteral("cloud.err"))))
        return fail("the stand-in did not start"), 1;
    const QStringList account = wiring.control(QStringLiteral("ACCOUNT"));
    if (!Wiring::answeredOk(account))
        return fail("the control port did not answer"), 1;
    const QString diskId = account.last().split(QLatin1Char(' ')).value(1);
    std::printf("bench_pushpass: %d rounds of another device adding a 1 KiB file, pushed as HIST, %.1f s apart\n",
                rounds, restMs / 1000.0);
    printConditions("at the start");

    // The reference: the engine's push pass on a device of its own.
    Figures reference;
    {
        const DeviceRoot device(top.path(), QStringLiteral("reference"));
        if (!wiring.seed(device))
            return fail("seeding the reference device"), 1;
        QProcess child;
        child.setProcessEnvironment(device.environment());
        child.setStandardErrorFile(device.outputFile());
        child.start(QStringLiteral(NIMBREL_ENGINE_CHILD),
                    {QStringLiteral("--host"), wiring.cloud().host, QStringLiteral("--db"),
                     device.dataFolder() + QStringLiteral("/nimbrel.sqlite"), QStringLiteral("--root"),
                     device.syncFolder(), QStringLiteral("--disk"), diskId, QStringLiteral("--repeat"),
                     QStringLiteral("--push")});
        auto passDone = [&child] {
            while (!child.canReadLine()) {
                if (!child.waitForReadyRead(60000))
                    return false;
            }
            return child.readLine().startsWith("pass ok=1");
        };
        if (!child.waitForStarted() || !passDone())
            return fail("the engine child's first pass"), 1;
        Arrivals arrivals(device.syncFolder());
        for (int i = 0; i < rounds; ++i) {
            const Round round = oneRound(wiring, arrivals, QStringLiteral("reference-%1.txt").arg(i), [&child] {
                child.write("again\n");
                child.waitForBytesWritten();
            });
            add(reference, round);
            passDone();
        }
        child.write("end\n");
        child.closeWriteChannel();
        if (!child.waitForFinished(30000))
            child.kill();
        child.waitForFinished();
    }

    // Nimbrel, driven by the push alone. Its watcher sees each pass's own
    // download and arms the 5 s settle timer, and a push that comes while
    // that timer runs waits for it: the rounds are spaced beyond it, and a
    // few rounds inside it are shown apart.
    Figures ours;
    Figures insideSettle;
    {
        const DeviceRoot device(top.path(), QStringLiteral("nimbrel"));
        if (!wiring.seed(device))
            return fail("seeding the Nimbrel device"), 1;
        QProcessEnvironment offscreen;
        offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!wiring.startNimbrel(device, {}, offscreen))
            return fail("Nimbrel did not start"), 1;
        if (!Wiring::waitForText(device.logFile(), QStringLiteral("main start"), 60000)
            || !wiring.waitForTreesEqual(device, 120000)
            || !Wiring::waitForText(device.logFile(), QStringLiteral("VelkoOn connected"), 60000))
            return fail("Nimbrel's first pass or its push connection"), 1;
        // The first pass's tail and the listener's first notice fetch.
        QThread::msleep(12000);
        Arrivals arrivals(device.syncFolder());
        for (int i = 0; i < rounds; ++i) {
            add(ours, oneRound(wiring, arrivals, QStringLiteral("pushed-%1.txt").arg(i), {}));
            QThread::msleep(restMs);
        }
        for (int i = 0; i < (smoke ? 1 : 3); ++i) {
            QThread::msleep(1500);
            add(insideSettle, oneRound(wiring, arrivals, QStringLiteral("soon-%1.txt").arg(i), {}));
        }
        if (wiring.runNimbrel(device, {QStringLiteral("-close")}, 60000, offscreen) != 0)
            std::fprintf(stderr, "bench_pushpass: \"Nimbrel -close\" failed\n");
    }
    wiring.stop();

    print("reference (engine push pass)", reference);
    print("Nimbrel (push channel)", ours);
    print("Nimbrel, 1.5 s after a pass", insideSettle);
    const Spread ref = spreadOf(reference.toFile);
    const Spread our = spreadOf(ours.toFile);
    const Spread refRequest = spreadOf(reference.toRequest);
    const Spread ourRequest = spreadOf(ours.toRequest);
    std::printf("difference (Nimbrel - reference): first request median %+.1f ms, file median %+.1f ms, file p95 %+.1f ms\n",
                ourRequest.median - refRequest.median, our.median - ref.median, our.p95 - ref.p95);
    std::printf("goal: file median <= reference + 100 ms: %s\n",
                !ours.toFile.empty() && our.median <= ref.median + 100 ? "met" : "MISSED");
    printConditions("at the end");
    return 0;
}
