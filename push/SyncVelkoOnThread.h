#pragma once
#include <QByteArray>
#include <QString>
#include <QThread>
#include <QTimer>
#include <functional>
#include <memory>

class PipwellService;
class SyncManager;

// One subscription to the service's push channel, on a thread of its own:
// run() connects over TLS, subscribes with USER, pings every minute and turns
// the MSG notifications into the scheduler's passes, its notification-history
// fetch and notices. The scheduler fills the connection details before it
// starts the thread, makes one listener per attempt and deletes it after the
// channel was reported down. It makes listeners through create(), which
// tests point at fakes.
class SyncVelkoOnThread : public QThread {
    Q_OBJECT
public:
    explicit SyncVelkoOnThread(QObject* parent = nullptr);
    ~SyncVelkoOnThread() override;

    using Factory = std::function<SyncVelkoOnThread*()>;
    static SyncVelkoOnThread* create();
    // Null: the listener above.
    static void setFactory(Factory factory);
    // A factor on the listener's intervals (the subscription time-out, the
    // ping and the delay of the history notice); tests shorten them.
    static void setTimeScale(double scale);

    // The connection details from the engine's last account information.
    virtual void loadConnectionInfo(SyncManager* manager);
    // The connection details asked afresh of the service (waits for the
    // reply); false changes nothing.
    virtual bool fetchConnectionInfo(const QString& syncId);

    // Called on the push thread by the connection's client.
    void onServiceConnected();
    void onServiceDisconnected();
    void onServiceError(int code);
    void onServiceMessage(const QByteArray& source, const QByteArray& kind, const QByteArray& text);
    void onNotiMessage(const QByteArray& text);
    void onSyncMessage(const QByteArray& text);
    // text with every subscriber id and the login cookie masked: what any
    // line of the listener may write out.
    QByteArray masked(const QByteArray& text) const;

    // The connection details; written before the thread starts, then read
    // on the push thread only.
    QString server;
    int port = 0;
    QString channel;
    QString loginCookie;
    QString syncId;
    QString diskId;

signals:
    void connected();
    void sync();
    void notify();
    void disconnected();
    void error(int nCode);
    void showNotification(QString sId, QString sUrl);
    void requestSync(bool bFullSync);

public slots:
    void ping();
    void syncTimeout();
    void connectTimeout();

protected:
    void run() override;

private:
    // Tells the scheduler the channel is down; no connected() follows.
    void reportDown();

    PipwellService* service = nullptr; // while run() runs
    QTimer syncTimer;
    QTimer connectTimer;
    QTimer* pingTimer = nullptr; // run()'s own, while it runs
    bool reportedDown = false;   // push thread only
};
