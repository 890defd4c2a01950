#pragma once
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMultiHash>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>

// Tells the file manager which items to redraw, so it asks again for their
// sync state. Changed paths are collected and each is announced once it has
// been quiet for half a second; a scan announces the folders modified since
// the previous scan. The thread runs only while there is work.
class ShellNotifyThread : public QThread {
    Q_OBJECT
public:
    using EmptyFolderTest = bool (*)(const QString& folder);

    // How long stop() waits by default: far more than a thread that only has
    // to wake and see the request needs, even starved on a loaded machine.
    static constexpr int StopWaitMs = 10000;

    // The program uses instance(); separate objects are for tests.
    ShellNotifyThread();
    ~ShellNotifyThread() override;

    // The process-wide notifier, built on first use. Every program stops it
    // (stop()) before its application object and its log go; exit stops it
    // too, but exit comes after them. Never destroyed, so a thread held up
    // in a notice cannot take the process down with it.
    static ShellNotifyThread* instance();

    // Any thread. A file counts only while its folder is queued; an empty
    // folder only while its parent is.
    void notifyChanged(const QString& path);
    void scan(const QString& folder);
    // Ends the thread (a running scan at its next entry) and waits for it at
    // most waitMs; false when it still runs then, held up in a notice the
    // file manager has not taken. Meant for the end of the process: once
    // called, the notifier announces and logs nothing more, so a thread
    // left behind stays silent.
    bool stop(int waitMs = StopWaitMs);

    // Which folders hold nothing the sync cares about. Until set: a folder
    // that is missing or has no entries at all.
    void setEmptyFolderTest(EmptyFolderTest test);
    // Test seam: the wake-up interval and the quiet time before a path is
    // announced (100 ms and 500 ms).
    void setTimings(int tickMs, int quietMs);

protected:
    void run() override;
    // Test seam: runs on the thread once it has decided to end, unlocked.
    virtual void aboutToEnd() {}
    // Test seam: when a scan starts, on the clock the file system stamps
    // changes with; runs on the thread.
    virtual QDateTime scanStartTime() const;
    // Test seam: the clock quiet times are measured on (ms); any thread,
    // under the lock.
    virtual qint64 elapsedMs() const;

private:
    void queue(const QString& path, const QString& parent);
    void dropPendingChildren(const QString& folder);
    void startIfIdle();
    void scanFolder(const QString& folder);
    bool announce(const char* what, const QString& path);

    QHash<QString, qint64> pending;         // path -> time of its last report (clock ms)
    QMultiHash<QString, QString> children;  // folder -> queued paths directly in it
    QString scanRequest;
    QDateTime lastScan;
    QWaitCondition wakeCondition;
    QMutex lock;
    std::atomic<bool> stopRequested{false};
    bool inLink = false;  // the running scan is inside a linked folder; thread only
    bool running = false; // a run is under way and has not decided to end
    EmptyFolderTest isEmptyFolder;
    int tickMs = 100;
    int quietMs = 500;
    QElapsedTimer clock;
};
