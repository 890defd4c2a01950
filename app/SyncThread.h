#pragma once
#include "data/SyncResult.h"

#include <QDateTime>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <functional>

class FileSystemWatcher;
class IPCThread;
class SyncHashChecker;
class SyncManager;
class SyncVelkoOnThread;

// The one thread on which sync passes run. Its run() builds the engine, the
// push listener, the directory watcher and the status server, then waits for
// triggers: the push channel, directory changes, polling while the channel is
// down, retries with back-off, the hourly check and the tray's sync-now. Every
// trigger ends in runSync(). Between passes the hash checker may re-hash the
// synced files. The controller makes it through create(), which tests point
// at a fake of their own.
class SyncThread : public QThread {
    Q_OBJECT
public:
    explicit SyncThread(QObject* parent = nullptr);
    ~SyncThread() override;

    using Factory = std::function<SyncThread*()>;
    static SyncThread* create();
    // Null: the real thread.
    static void setFactory(Factory factory);

    // Test seams. The engine run() builds (null: the real one); a factor on
    // every interval of the scheduler and its push listener; the clock in
    // seconds since 1970 (null: the system's).
    using EngineFactory = std::function<SyncManager*()>;
    static void setEngineFactory(EngineFactory factory);
    static void setTimeScale(double scale);
    static void setClock(std::function<qint64()> clock);

    // The retry after a pass that met a file in use (another program still
    // writing it); a directory change meanwhile does not shorten it.
    static constexpr int accessErrorRetryMs = 60000;

    // The wait after consecutive failed passes that ended with an API call
    // failure: r mod 60000 + failCount minutes + 1 ms, at most the largest
    // timer interval.
    static int protocolErrorDelay(quint32 r, int failCount);

    // How long stop() waits for the thread to end.
    static constexpr int StopWaitMs = 5000;

    // Ends the thread and waits at most StopWaitMs for it (its shut-down
    // waits for the threads it started a bounded time); with refreshIcon the
    // file manager redraws the old sync folder's items, by a walk of the
    // folder waited for a second at most (a walk held in a look is left). False when it still
    // runs then: a pass held in a look the system does not return (a mount
    // whose server does not answer). It is told to stop and the file manager
    // no longer sees its folder; the thread ends by itself once the look
    // returns, and the object must not be deleted before.
    virtual bool stop(bool refreshIcon);

    // Sync threads of this process that a stop() left running and that have
    // not ended yet: a process ending meanwhile ends without them.
    static int leftRunning();

    // Between the start of run() and its event loop: the engine, the push
    // listener and the watcher being set up. Set-up may look at the folder,
    // and a look the system does not return holds it there.
    bool settingUp() const { return inSetUp; }

signals:
    void reset();
    void syncing();
    void synced(SyncResult result);
    void callQuit();
    void notify(QVariantMap history);
    void initFailed(int nCode);
    void restartRequest(int msec);
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void showNotification(QString sId, QString sUrl);
    void showSyncSelect();

public slots:
    void polling();
    void syncOnTime();
    void directoryChanged(QString sPath);
    void syncOnVelkoOn();
    void notifyOnVelkoOn();
    void syncLater();
    void notifiction(QVariantMap history);
    void velkoOnDisconnected();
    void velkoOnError(int nCode);
    void velkoOnConnected();
    void checkerFinished();
    void startChecker();
    void checkerSymLink(QString sPath);
    void requestFullSync();
    void onRequestSync(bool bFullSync);

protected:
    void run() override;

private:
    void runSync();
    void startVelkoOnThread();
    void stopVelkoOnThread();
    // Starts the retry timer; intervals are given unscaled. A retry that
    // only stands in for what the watcher cannot see gives way to the
    // settle time of a change the watcher does see.
    void armRetry(int ms, bool changeShortens = false);
    // A retry that only looks again at left-out folders holds no push back.
    bool retryIdle() const { return !retryTimer.isActive() || retryChangeShortens; }
    // A one-off call on the sync thread; dropped when the loop ends.
    void callLater(int ms, void (SyncThread::*slot)());
    void fetchNotifications();
    bool initEngine();

    QMutex stateLock;
    QMutex syncLock;
    // The status server while run() owns it; taken only briefly, never
    // around another lock's wait but the server's own bounded ones.
    QMutex ipcLock;
    IPCThread* ipc = nullptr;
    enum LeftState { Running, LeftBehind, Ended };
    std::atomic<int> leftState{Running}; // LeftBehind: counted in leftRunning()
    std::atomic<bool> inTeardown{false}; // its event loop has ended
    std::atomic<bool> inSetUp{false};
    SyncManager* manager = nullptr;
    SyncHashChecker* checker = nullptr;
    SyncVelkoOnThread* pushThread = nullptr;
    FileSystemWatcher* watcher = nullptr;
    QTimer retryTimer;
    QTimer pollTimer;
    int pollCount = 0;
    std::atomic<bool> stopping{false};
    bool dirty = true;
    bool pushSync = false;
    bool fullSync = false;
    bool lastFoldersOut = false; // the last pass left folders out
    bool passAwaitsChecker = false; // a pass waits for a checker held up
    bool syncOnReconnect = true;
    int failCount = 0;
    int lastResultCode = 0;
    QString lastResultPath;
    quint32 lastSyncTime = 0;

    int retryMs = 0;                  // the retry timer's interval, unscaled
    bool retryChangeShortens = false; // as armRetry was told
    QObject* oneOffs = nullptr;       // owns the one-off timers of one run
};
