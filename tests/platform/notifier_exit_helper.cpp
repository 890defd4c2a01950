// A test process whose one function leaves the process-wide notifier busy
// announcing a long queue, each notice logged, and returns at once: the
// process ends while the notifier's thread writes into QtTest's log.
// tst_shellnotifythread runs it many times side by side.
#include "platform/ShellNotifyThread.h"
#include "support/RecordingShellSink.h"
#include "support/ScratchFiles.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QtTest>

class NotifierExit : public QObject {
    Q_OBJECT
private slots:
    void endWhileAnnouncing()
    {
        // Kept for the whole process, as the system's sink is: only the log
        // goes at the end.
        static RecordingShellSink sink;
        static QSemaphore announcing;
        sink.onNotice = [](const QString&) {
            if (announcing.available() == 0)
                announcing.release();
        };
        ShellNotifyThread* notifier = ShellNotifyThread::instance();
        notifier->setEmptyFolderTest([](const QString&) { return false; });
        // All queued first, then all due at once.
        notifier->setTimings(20, 3600 * 1000);
        const QString root = freshDir("queue");
        notifier->notifyChanged(root);
        // Files under a queued folder are queued without being there.
        for (int i = 0; i < 200; ++i)
            notifier->notifyChanged(root + QStringLiteral("/f%1").arg(i));
        notifier->setTimings(1, 0);
        // Reported again now and then: a thread that ended early (seen about
        // once in a few hundred runs on a loaded machine, cause not known)
        // is started again, so the process still ends mid-announcement.
        QElapsedTimer waited;
        waited.start();
        while (!announcing.tryAcquire(1, 1000) && waited.elapsed() < OutcomeWaitMs)
            notifier->notifyChanged(root);
        QVERIFY(waited.elapsed() < OutcomeWaitMs);
    }
};

QTEST_GUILESS_MAIN(NotifierExit)
#include "notifier_exit_helper.moc"
