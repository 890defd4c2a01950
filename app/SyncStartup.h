#pragma once
#include "app/UpdateInfo.h"
#include "data/SyncResult.h"
#include "net/LifecycleController.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QVariantMap>
#include <functional>

class QNetworkReply;
class QSessionManager;
class SyncThread;

// Decides, on the GUI thread, whether and how the program syncs: update
// check, set-up wizard, login, network waits, the sync thread, restarts after
// failures and maintenance, and unlinking this PC. The tray and the dialogs
// see the sync thread only through this object's signals.
class SyncStartup : public LifecycleController {
    Q_OBJECT
public:
    enum StartupState {
        StateNotSetUp = 0,
        StateStopped = 1,
        StateAuthRequired = 2,
        StateRestartPending = 3,
        StateNoNetwork = 4,
        StateSyncing = 5,
        StateSynced = 6,
        StateSyncFailed = 7,
    };

    explicit SyncStartup(QObject* parent = nullptr);
    ~SyncStartup() override;

    // The last controller built; null when it is another kind of controller.
    static SyncStartup* instance();
    int state() const { return m_nState; }
    UpdateInfo& updateInfo() { return m_updateInfo; }

    void waitForNetwork();
    void applySyncDirection(bool fromServer);

    // Whether unlinking may delete this sync folder: an absolute path that is
    // neither "/" nor the home folder nor above it, outside the system's
    // folders.
    static bool mayRemoveSyncFolder(const QString& path);

    // Test seams: every delay is multiplied by scale (1 in the program); the
    // time left to the scheduled start (-1: none); the hourly check.
    static void setTimeScale(double scale);
    qint64 pendingStartMs() const;
    int pendingStartTimerMs() const;
    bool hourlyCheckRunning() const { return m_updateTimer.isActive(); }

    // A sync thread still in its set-up this long after its start (held in a
    // look the system does not return) is told as syncing, as a pass is:
    // the state set at login would say synced while nothing syncs.
    static constexpr int SetUpTellMs = 3000;
    // Unlinking's work on the folder that has not ended yet.
    int folderWork() const { return m_nFolderWork; }

public slots:
    void start() override;
    void stop(bool refreshIcon) override;
    void stop();
    void commitData(QSessionManager& manager);
    void unsync(bool bClear) override;
    void onInitFailed(int nCode);
    void restart(int msec);
    void checkNetwork();
    void finished(QNetworkReply* pReply);
    void checkUpdate();
    void setState(int nState);
    void syncing();
    void synced(SyncResult result);
    void onServiceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void onReset();
    void requestFullSync();
    void onProgress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed) override;
    void onShowNotification(QString sId, QString sUrl);
    void onSyncToServer();
    void onSyncFromServer();

signals:
    void reset();
    void updateRequest();
    void syncResult(SyncResult result);
    void syncNotify(QVariantMap history);
    void syncStateChanged(int nState);
    void authRequest();
    void unsyncRequest();
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void fullSyncRequested();
    void progress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed);
    void showNotification(QString sId, QString sUrl);
    void showSyncSelect();
    // Unlinking's work on the folder has ended.
    void folderWorkEnded();

private slots:
    void startTimerFired();
    void endingThreadFinished();
    void setUpTimerFired();

private:
    void scheduleStart(qint64 msec);
    void armStartTimer();
    void scheduleProbe(int msec);
    void askForLogin();
    void openLoginPage();
    void announceUpdate();
    void startSyncThread();
    // Unlinking's local part: the rows go, and the folder or its look.
    void clearLocally(const QString& diskId, const QString& path, bool bClear);

    bool m_bFirstStart = true;
    int m_nState = StateNotSetUp;
    int m_nRetryCount = 0;
    QNetworkAccessManager m_networkManager;
    SyncThread* m_pSyncThread = nullptr;
    UpdateInfo m_updateInfo;
    QString m_sAnnouncedVersion;
    QTimer m_updateTimer;
    // Every scheduled start (login retry, restart, maintenance) goes through
    // this one timer, which stop() cancels: a start left over from before a
    // stop or an unlink must not bring syncing back.
    QTimer m_startTimer;
    QDeadlineTimer m_startDue;
    QTimer m_setUpTimer;
    // Counts stop() calls: a start() whose blocking call let a stop() (or
    // another start()) run returns instead of making a second sync thread.
    quint64 m_nStops = 0;
    bool m_bUnsyncing = false;
    // Sync threads a stop() left running, held in a look the system does not
    // return; deleted once they end. Meanwhile no other starts (a start
    // waits for them), and an unlink's local part waits too.
    QList<SyncThread*> m_endingThreads;
    // Unlinking's work on the folder, on a thread of its own: a start and
    // the sync direction wait for it as for a thread left running.
    int m_nFolderWork = 0;
    bool m_bStartWhenEnded = false;
    // The start that waited for them, until it runs.
    bool m_bStartAfterHold = false;
    QList<std::function<void()>> m_afterEnding;
};
