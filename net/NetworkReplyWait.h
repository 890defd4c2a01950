#pragma once
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QNetworkReply;

// Makes one network call blocking for its caller while the calling thread
// keeps processing timers, network events and queued signals in a nested
// event loop. One object per wait; it lives on the waiting thread, so an
// interrupt from another thread must arrive through a queued signal.
class NetworkReplyWait : public QObject {
    Q_OBJECT
public:
    explicit NetworkReplyWait(QNetworkReply* reply, QObject* parent = nullptr);
    ~NetworkReplyWait() override;

    // True when the reply finished; false on a missing reply, a time-out or an
    // interrupt (the reply is then aborted, never deleted). timeoutMs <= 0
    // waits without a time limit.
    bool wait(int timeoutMs, QEventLoop::ProcessEventsFlags flags = QEventLoop::ExcludeUserInputEvents);

signals:
    void interrupted();

public slots:
    void interrupt();

private slots:
    void timeout();

private:
    // Guarded: the caller may release the reply while this object still lives.
    QPointer<QNetworkReply> reply;
    QEventLoop loop;
    bool wasInterrupted = false;
    bool timedOut = false;
    QTimer timer;
};
