#pragma once
#include <QString>
#include <QThread>
#include <functional>

class SyncManager;

// The push-channel listener as the scheduler drives it. Until the listener
// speaks to the push service it reports the channel as closed as soon as it
// runs, so the scheduler runs its first pass and then polls. The scheduler
// makes listeners through create(), which tests point at fakes.
class SyncVelkoOnThread : public QThread {
    Q_OBJECT
public:
    explicit SyncVelkoOnThread(QObject* parent = nullptr);

    using Factory = std::function<SyncVelkoOnThread*()>;
    static SyncVelkoOnThread* create();
    // Null: the listener above.
    static void setFactory(Factory factory);

    // The connection details from the engine's last account information.
    virtual void loadConnectionInfo(SyncManager* manager);
    // The connection details asked afresh of the service; false changes nothing.
    virtual bool fetchConnectionInfo(const QString& syncId);

signals:
    void connected();
    void sync();
    void notify();
    void disconnected();
    void error(int nCode);
    void showNotification(QString sId, QString sUrl);
    void requestSync(bool bFullSync);

protected:
    void run() override;
};
