#pragma once
#include "data/SyncResult.h"

#include <QDateTime>
#include <QThread>
#include <QVariantMap>
#include <functional>

// The thread that schedules sync passes. Until the scheduler exists it runs
// an empty event loop. The controller makes it through create(), which tests
// point at a fake of their own.
class SyncThread : public QThread {
    Q_OBJECT
public:
    explicit SyncThread(QObject* parent = nullptr);
    ~SyncThread() override;

    using Factory = std::function<SyncThread*()>;
    static SyncThread* create();
    // Null: the real thread.
    static void setFactory(Factory factory);

    // Ends the thread and waits for it without a time limit; with
    // refreshIcon the file manager redraws the old sync folder's items.
    virtual void stop(bool refreshIcon);

signals:
    void initFailed(int nCode);
    void syncing();
    void synced(SyncResult result);
    void notify(QVariantMap history);
    void serviceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
    void restartRequest(int msec);
    void reset();
    void showNotification(QString sId, QString sUrl);
    void showSyncSelect();

public slots:
    void requestFullSync();

protected:
    void run() override;
};
