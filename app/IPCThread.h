#pragma once
#include <QString>
#include <QThread>

// The status server that answers the file manager's questions about items
// of the sync folder. Until it is built, setRoot fails, so the scheduler
// never starts it and syncing goes on without it.
class IPCThread : public QThread {
    Q_OBJECT
public:
    explicit IPCThread(QObject* parent = nullptr);

    // Publishes the sync folder; false when the server cannot serve it.
    bool setRoot(const QString& diskId, const QString& rootPath);
    // Ends a running server and waits for it.
    void stop();
};
