#include "platform/ShellNotifyThread.h"
#include "support/HungFolder.h"
#include "support/RecordingShellSink.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QtTest>
#include <atomic>
#include <functional>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace {

void setModified(const QString& path, const QDateTime& when)
{
    const qint64 ms = when.toMSecsSinceEpoch();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long(ms % 1000) * 1000000L}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// A folder "F" holding a file, an empty folder "E", both in root.
struct Tree {
    QString root, folder, file, empty;
    explicit Tree(const QString& name)
        : root(freshDir(name)), folder(root + "/F"), file(folder + "/f.txt"), empty(root + "/E")
    {
        QDir().mkpath(folder);
        QDir().mkpath(empty);
        writeFile(file);
    }
};

class HookedNotifier : public ShellNotifyThread {
public:
    ~HookedNotifier() override { stop(); }
    std::function<void()> onEnd;
    QDateTime scanStart; // when set, every scan starts then
    std::atomic<qint64> clockMs{-1}; // when set, the quiet times' clock

protected:
    qint64 elapsedMs() const override
    {
        const qint64 ms = clockMs;
        return ms >= 0 ? ms : ShellNotifyThread::elapsedMs();
    }
    QDateTime scanStartTime() const override
    {
        return scanStart.isValid() ? scanStart : ShellNotifyThread::scanStartTime();
    }

    void aboutToEnd() override
    {
        if (onEnd) {
            const auto hook = onEnd;
            onEnd = nullptr;
            hook();
        }
    }
};

} // namespace

class TestShellNotifyThread : public QObject {
    Q_OBJECT
private slots:
    void announcedOnceAfterQuietTime()
    {
        const Tree tree("quiet");
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.notifyChanged(tree.folder);
        QThread::msleep(150);
        notifier.notifyChanged(tree.folder);
        QThread::msleep(150);
        const qint64 lastReport = sink.clock();
        notifier.notifyChanged(tree.folder);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList{tree.folder});
        QVERIFY2(sink.timeOf(0) - lastReport >= 501, qPrintable(QString::number(sink.timeOf(0) - lastReport)));
    }

    void parentRule()
    {
        const Tree tree("parent");
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.setTimings(5, 40);

        // Alone, a file and an empty folder are not worth a redraw.
        notifier.notifyChanged(tree.file);
        notifier.notifyChanged(tree.empty);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList());

        // With their folder queued they are.
        notifier.notifyChanged(tree.folder);
        notifier.notifyChanged(tree.file);
        notifier.notifyChanged(tree.root);
        notifier.notifyChanged(tree.empty);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QStringList got = sink.notices();
        got.sort();
        QCOMPARE(got, QStringList({tree.root, tree.empty, tree.folder, tree.file}));
    }

    // A folder reported anew after it was announced covers the file still
    // waiting in it. The quiet times run on a clock moved by hand: on the
    // real one a notifier held up as long as the gap between the two reports
    // finds both due at once, and rightly announces both.
    void folderReportedAgainDropsWaitingFile()
    {
        const Tree tree("drop");
        RecordingShellSink sink;
        HookedNotifier notifier;
        notifier.setTimings(5, 300);
        notifier.clockMs = 0;
        QSemaphore reportedAgain;
        sink.onNotice = [&](const QString& path) {
            if (path == tree.folder && reportedAgain.available() == 0) {
                notifier.notifyChanged(tree.folder);
                reportedAgain.release();
            }
        };
        notifier.notifyChanged(tree.folder);
        notifier.clockMs = 100;
        notifier.notifyChanged(tree.file);
        // The folder's quiet time is over, the file's is not.
        notifier.clockMs = 350;
        QVERIFY(reportedAgain.tryAcquire(1, OutcomeWaitMs));
        reportedAgain.release();
        notifier.clockMs = 10000;
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList({tree.folder, tree.folder}));
    }

    void scanAnnouncesOnlyFoldersNewerThanLastScan()
    {
        const QString root = freshDir("scan");
        const QDateTime old = QDateTime::fromSecsSinceEpoch(1000000000);
        for (const char* sub : {"a", "b", "c/d"})
            QDir().mkpath(root + "/" + sub);
        for (const char* sub : {"a", "b", "c/d", "c", ""})
            setModified(root + "/" + sub, old);
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.setTimings(5, 40);
        const QDateTime created = QDateTime::currentDateTimeUtc();
        setModified(root + "/a", created);
        setModified(root + "/c/d", created);
        // The scan's start is read from the file system's coarse clock, which
        // may lag by a tick: the changes above must lie clearly before it.
        QThread::msleep(30);
        notifier.scan(root);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QStringList first = sink.notices();
        first.sort();
        QCOMPARE(first, QStringList({root + "/a", root + "/c/d"}));

        sink.clear();
        setModified(root + "/b", QDateTime::currentDateTimeUtc());
        notifier.scan(root);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList{root + "/b"});
    }

    // A folder stamped in the very millisecond the previous scan started may
    // have changed after that scan passed it: the next scan announces it; one
    // stamped a millisecond earlier it does not.
    void scanStartMillisecondCountsAgain()
    {
        const QString root = freshDir("samems");
        const QDateTime old = QDateTime::fromSecsSinceEpoch(1000000000);
        for (const char* sub : {"a", "b", "c"})
            QDir().mkpath(root + "/" + sub);
        for (const char* sub : {"a", "b", "c", ""})
            setModified(root + "/" + sub, old);
        RecordingShellSink sink;
        HookedNotifier notifier;
        notifier.setTimings(5, 40);
        notifier.scanStart = QDateTime::currentDateTimeUtc().addSecs(60);
        setModified(root + "/a", notifier.scanStart.addSecs(-30));
        notifier.scan(root);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList{root + "/a"});

        sink.clear();
        setModified(root + "/b", notifier.scanStart);
        setModified(root + "/c", notifier.scanStart.addMSecs(-1));
        notifier.scan(root);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QCOMPARE(sink.notices(), QStringList{root + "/b"});
    }

    void endsAboutOneTickAfterAnEmptyScan()
    {
        const QString root = freshDir("idle");
        setModified(root, QDateTime::fromSecsSinceEpoch(1000000000));
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        QElapsedTimer timer;
        timer.start();
        notifier.scan(root);
        QVERIFY(notifier.wait(OutcomeWaitMs));
        QVERIFY(timer.elapsed() >= 90);
        QVERIFY(timer.elapsed() < 2000);
        QCOMPARE(sink.notices(), QStringList());
    }

    void stopEndsScanAtNextEntry()
    {
        const QString root = freshDir("stop");
        const QDateTime future = QDateTime::currentDateTimeUtc().addSecs(60);
        for (int i = 0; i < 40; ++i) {
            QDir().mkpath(root + QStringLiteral("/sub%1").arg(i));
            setModified(root + QStringLiteral("/sub%1").arg(i), future);
        }
        setModified(root, future);
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.setTimings(5, 40);
        QSemaphore inNotice, goOn;
        sink.onNotice = [&](const QString&) {
            if (sink.notices().size() == 1) {
                inNotice.release();
                goOn.tryAcquire(1, OutcomeWaitMs);
            }
        };
        notifier.scan(root);
        QVERIFY(inNotice.tryAcquire(1, OutcomeWaitMs));
        std::thread releaser([&] {
            QThread::msleep(30);
            goOn.release();
        });
        notifier.stop();
        releaser.join();
        QVERIFY(notifier.isFinished());
        QCOMPARE(sink.notices().size(), 1);
    }

    // A report that comes while the thread is ending (after it found nothing
    // left to do) starts it again.
    void reportRacingThreadExitIsAnnounced()
    {
        const Tree tree("race");
        RecordingShellSink sink;
        HookedNotifier notifier;
        notifier.setTimings(5, 30);
        QSemaphore ending;
        notifier.onEnd = [&] {
            ending.release();
            QThread::msleep(100);
        };
        notifier.notifyChanged(tree.folder);
        QVERIFY(ending.tryAcquire(1, OutcomeWaitMs));
        QVERIFY(notifier.isRunning());
        notifier.notifyChanged(tree.root);
        QTRY_COMPARE_WITH_TIMEOUT(sink.notices(), QStringList({tree.folder, tree.root}), OutcomeWaitMs);
        QVERIFY(notifier.wait(OutcomeWaitMs));
    }

    // Notices go out unlocked: a file manager that is slow to take one does
    // not hold up whoever reports the next change.
    void slowSinkDoesNotBlockReports()
    {
        const Tree tree("slow");
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.setTimings(5, 20);
        QSemaphore inNotice, goOn;
        sink.onNotice = [&](const QString& path) {
            if (path == tree.folder) {
                inNotice.release();
                goOn.tryAcquire(1, OutcomeWaitMs);
            }
        };
        notifier.notifyChanged(tree.folder);
        QVERIFY(inNotice.tryAcquire(1, OutcomeWaitMs));
        QElapsedTimer timer;
        timer.start();
        notifier.notifyChanged(tree.root);
        // Blocked, it would wait the minute the sink holds on.
        QVERIFY(timer.elapsed() < 30000);
        goOn.release();
        QTRY_COMPARE_WITH_TIMEOUT(sink.notices(), QStringList({tree.folder, tree.root}), OutcomeWaitMs);
        QVERIFY(notifier.wait(OutcomeWaitMs));
    }

    // A report about a path under a mount that does not answer holds its
    // reporter alone: others report and are announced, and the notifier
    // stops, while it is held.
    void aHeldLookHoldsOnlyItsReporter()
    {
        const Tree tree("held");
        QVERIFY(QDir().mkpath(tree.root + "/H"));
        HungFolder hung(tree.root + "/H");
        FileSystem::setInstance(&hung);
        RecordingShellSink sink;
        ShellNotifyThread notifier;
        notifier.setTimings(5, 20);
        std::thread reporter([&] { notifier.notifyChanged(tree.root + "/H"); });
        const auto released = qScopeGuard([&] {
            hung.release();
            reporter.join();
            FileSystem::setInstance(nullptr);
        });
        QTRY_COMPARE_WITH_TIMEOUT(hung.held(), 1, OutcomeWaitMs);
        notifier.notifyChanged(tree.folder);
        notifier.notifyChanged(tree.file);
        const auto announced = [&sink] {
            QStringList got = sink.notices();
            got.sort();
            return got;
        };
        QTRY_COMPARE_WITH_TIMEOUT(announced(), QStringList({tree.folder, tree.file}), OutcomeWaitMs);
        QVERIFY(notifier.stop(OutcomeWaitMs));
    }

    // A test process ends while the process-wide notifier announces a long
    // queue, every notice logged: a hundred times, as many at once as there
    // are cores. None may crash, and none may log once QtTest's log has
    // closed (such a line reaches the default handler, without QtTest's
    // prefix).
    void processEndsWhileAnnouncing()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_LOGGING_RULES", "nimbrel.platform.debug=true");
        const int runs = 100;
        const int atOnce = QThread::idealThreadCount();
        std::deque<std::unique_ptr<QProcess>> running;
        QStringList failures;
        for (int started = 0; started < runs || !running.empty();) {
            if (started < runs && int(running.size()) < atOnce) {
                running.push_back(std::make_unique<QProcess>());
                running.back()->setProcessEnvironment(environment);
                running.back()->setProcessChannelMode(QProcess::MergedChannels);
                running.back()->start(NOTIFIER_EXIT_HELPER, {"-maxwarnings", "0"});
                ++started;
                continue;
            }
            const std::unique_ptr<QProcess> run = std::move(running.front());
            running.pop_front();
            const bool ended = run->waitForFinished(300000);
            const QString output = QString::fromUtf8(run->readAll());
            int late = 0;
            for (const QString& line : output.split('\n'))
                late += line.contains("shell notify") && !line.startsWith("QDEBUG") ? 1 : 0;
            if (!ended || run->exitStatus() != QProcess::NormalExit || run->exitCode() != 0 || late > 0
                || output.contains("Sanitizer") || output.contains("runtime error"))
                failures << QStringLiteral("exit %1, %2 late lines: %3").arg(run->exitCode()).arg(late).arg(output.right(2000));
        }
        QVERIFY2(failures.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 failed; first: %3").arg(failures.size()).arg(runs).arg(failures.value(0))));
    }
};

QTEST_GUILESS_MAIN(TestShellNotifyThread)
#include "tst_shellnotifythread.moc"
