// The command channel between processes: second starts of the program, and
// senders and receivers that end or are stopped at awkward moments.
#include "ChannelFixture.h"

#include "app/NimbrelMain.h"
#include "platform/posix/InstanceMarker.h"
#include "support/RuntimeScope.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>

namespace {

const char* const MarkerKey = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

// The lock file the program's running instance holds.
std::string instanceLock()
{
    return QFile::encodeName(instanceLockPath()).toStdString();
}

// The exit code; -1 when it has not ended within limitMs (it is killed).
int run(const QString& program, const QStringList& arguments, int limitMs = 60000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished(OutcomeWaitMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

int send(const QStringList& words, int limitMs = 60000)
{
    return run(INVOKE_HELPER, QStringList{"send"} + words, limitMs);
}

// How many messages senders have placed on the channel.
std::uint32_t placedCount(const SharedSegment& channel)
{
    std::uint32_t placed = 0;
    channel.copyOut(CommandChannel::PlacedOffset, &placed, sizeof placed);
    return placed;
}

// The program's exit code and what it said on its standard error.
struct Ended {
    int code = -1;
    QByteArray said;
};
Ended runProgram(const QStringList& arguments)
{
    QProcess process;
    process.start(NIMBREL_PROGRAM, arguments);
    if (!process.waitForFinished(OutcomeWaitMs)) {
        process.kill();
        process.waitForFinished(OutcomeWaitMs);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2, process.readAllStandardError()};
}

// A process of the user that took the command memory's lock, counted one
// delivery and stopped with the lock held; it goes when this does.
class StoppedHolder {
public:
    StoppedHolder()
    {
        process.start(INVOKE_HELPER, {"hold"});
        while (!process.readAllStandardOutput().contains("held") && process.waitForReadyRead(OutcomeWaitMs)) {
        }
        // Stopped by itself right after the line; the test looks.
        (void)QTest::qWaitFor([this] { return stopped(); }, OutcomeWaitMs);
    }
    ~StoppedHolder() { kill(); }
    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(OutcomeWaitMs);
    }
    bool stopped() const
    {
        QFile status(QStringLiteral("/proc/%1/stat").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = status.readAll();
        const int end = line.lastIndexOf(')');
        return end > 0 && line.mid(end + 2, 1) == "T";
    }

    QProcess process;
};

// A receiving process; its output is the signals it got, a line each.
class Receiver {
public:
    Receiver()
    {
        process.start(INVOKE_HELPER, {"receive"});
        process.waitForStarted(OutcomeWaitMs);
    }
    ~Receiver()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGCONT);
            process.kill();
            process.waitForFinished(OutcomeWaitMs);
        }
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    QStringList lines()
    {
        output += process.readAllStandardOutput();
        return QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
    }

    QProcess process;
    QByteArray output;
};

} // namespace

class TestInvokeProcess : public QObject {
    Q_OBJECT

private slots:
    void init() { useFreshRuntimeFolder(); }

    // The program started again hands its arguments (none: "-dual") to the
    // instance that holds the marker and ends with 0.
    void aSecondStartOfTheProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("emitted");
        QTest::newRow("no arguments") << QStringList{} << "showDuplicateToast";
        QTest::newRow("-env") << QStringList{"-env"} << "showEnv";
    }
    void aSecondStartOfTheProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, emitted);
        InstanceMarker marker(MarkerKey, instanceLock());
        QCOMPARE(marker.acquire(), InstanceMarker::State::Created);
        NotedReceiver receiver;
        QVERIFY(receiver.start());
        QCOMPARE(run(NIMBREL_PROGRAM, arguments), 0);
        QTRY_COMPARE(receiver.noted, QStringList{emitted});
    }

    // A sender that ended after placing its words, before the receiver
    // took them, still has them carried out, once. A receiver that takes
    // nothing (stopped here) is no hand-over: the sender says so within its
    // wait and withdraws its words, which are then never carried out behind
    // its back.
    void wordsNotYetTaken()
    {
        Receiver receiver;
        QTRY_VERIFY(channelUp());
        receiver.signal(SIGSTOP);
        QProcess ended;
        ended.start(INVOKE_HELPER, {"send", "-env"});
        int error = 0;
        const std::unique_ptr<SharedSegment> channel =
            SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::SegmentSize, error);
        QVERIFY(channel);
        QTRY_VERIFY(placedCount(*channel) == 1);
        ended.kill();
        QVERIFY(ended.waitForFinished(OutcomeWaitMs));
        receiver.signal(SIGCONT);
        QTRY_COMPARE(receiver.lines(), QStringList{"showEnv"});

        receiver.signal(SIGSTOP);
        QCOMPARE(send({"-dual"}), 1);
        receiver.signal(SIGCONT);
        QCOMPARE(send({"-close"}), 0);
        QVERIFY(receiver.process.waitForFinished(OutcomeWaitMs));
        QCOMPARE(receiver.lines(), (QStringList{"showEnv", "quitRequested"}));
        QCOMPARE(receiver.process.exitCode(), 0);
        QCOMPARE(send({"-env"}), 1);
    }

    // A process of the user stopped while it holds the memory's lock: a
    // sender gives up in a second or two; the program, whose words were not
    // taken, waits for the instance to end and, as it does not, fails and
    // says why. The receiver serves again once the holder is gone, and quits
    // while a holder is stopped.
    void aStoppedHolderOfTheLock()
    {
        Receiver receiver;
        QTRY_VERIFY(channelUp());
        {
            StoppedHolder holder;
            QVERIFY(holder.stopped());
            QCOMPARE(send({"-env"}, OutcomeWaitMs), 1);
            InstanceMarker running(MarkerKey, instanceLock());
            QCOMPARE(running.acquire(), InstanceMarker::State::Created);
            const Ended start = runProgram({"-env"});
            QCOMPARE(start.code, 1);
            QVERIFY2(start.said.contains("Nimbrel: cannot start: the command channel's lock could not be had, and "
                                         "the instance holding " + QFile::encodeName(instanceLockPath())
                                         + " did not end within 10 s"),
                     start.said.constData());
        }
        QCOMPARE(send({"-env"}, OutcomeWaitMs), 0);
        QTRY_COMPARE(receiver.lines(), QStringList{"showEnv"});

        StoppedHolder again;
        QVERIFY(again.stopped());
        receiver.process.closeWriteChannel();
        QVERIFY(receiver.process.waitForFinished(OutcomeWaitMs));
        QCOMPARE(receiver.process.exitCode(), 0);
    }

    // The same with the program as the running instance: a second start
    // fails while the holder is stopped, and once it is gone "-close" quits
    // the program.
    void aStoppedHolderWhileTheProgramRuns()
    {
        QProcess first;
        first.start(NIMBREL_PROGRAM, QStringList());
        const auto end = qScopeGuard([&first] {
            first.kill();
            first.waitForFinished(OutcomeWaitMs);
        });
        QTRY_VERIFY_WITH_TIMEOUT(channelUp(), OutcomeWaitMs);
        {
            StoppedHolder holder;
            QVERIFY(holder.stopped());
            QCOMPARE(runProgram({"-env"}).code, 1);
        }
        QCOMPARE(run(NIMBREL_PROGRAM, {"-close"}, OutcomeWaitMs), 0);
        QVERIFY(first.waitForFinished(OutcomeWaitMs));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    }

    // A receiver killed outright takes the channel with it.
    void aKilledReceiver()
    {
        Receiver receiver;
        QTRY_VERIFY(channelUp());
        receiver.signal(SIGKILL);
        QVERIFY(receiver.process.waitForFinished(OutcomeWaitMs));
        QVERIFY(!InvokeThread().sendArguments({"-env"}));
        QCOMPARE(send({"-env"}), 1);
    }
};

QTEST_GUILESS_MAIN(TestInvokeProcess)
#include "tst_invokeprocess.moc"
