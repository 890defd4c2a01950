#pragma once
#include <QObject>
#include <QString>

// What the lower layers need of the program's one life-cycle controller,
// reached through a process-wide pointer that the controller sets when it is
// built. The lower layers never include the application layer; the real
// controller derives from this class.
class LifecycleController : public QObject {
    Q_OBJECT
public:
    // Publishes this object as the process-wide controller.
    explicit LifecycleController(QObject* parent = nullptr);
    // Withdraws the pointer when it still names this object.
    ~LifecycleController() override;

    // Null before a controller exists and after it is gone.
    static LifecycleController* instance();

    // Stops a running sync and enters the stopped state; cannot fail.
    virtual void stop(bool refreshIcon) = 0;
    // Runs the whole start sequence (sign-in, host prefix, sync thread).
    virtual void start() = 0;
    // Unlinks this PC from the service, deleting the sync folder's content
    // when bClear.
    virtual void unsync(bool bClear) = 0;

public slots:
    // Reached queued from the sync engine's progress signal.
    virtual void onProgress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed) = 0;
};
