#pragma once
#include <QStringList>
#include <QThread>

// The receiving end of the command channel between a second start and the
// running instance. Until the channel exists, nothing is received and a
// sent argument list is only traced.
class InvokeThread : public QThread {
    Q_OBJECT
public:
    explicit InvokeThread(QObject* parent = nullptr);
    // Stops the receiving loop and waits for it.
    ~InvokeThread() override;

    // From a second start to the running instance; false when the list could
    // not be delivered.
    bool sendArguments(const QStringList& arguments);

signals:
    void quitRequested();
    void showEnv();
    void showDuplicateToast();

protected:
    void run() override;
};
