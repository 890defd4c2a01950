#pragma once
#include <QObject>

class QSocketNotifier;

// SIGTERM (a logout, `kill`) as an event of the creating thread's loop
// instead of the end of the process, so the program can end through its
// usual teardown. The handler only notes the signal and writes a byte to a
// pipe that a notifier reads; arrived() is emitted on the loop. The handler
// is one-shot: a second SIGTERM ends the process as it would have without
// it. One object at a time; the previous handling comes back when it goes.
class TerminationSignal : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignal(QObject* parent = nullptr);
    ~TerminationSignal() override;

    // Whether the signal came since this object was made, even when no loop
    // has run since to emit arrived().
    static bool hasArrived();

signals:
    void arrived();

private:
    QSocketNotifier* notifier = nullptr;
    bool installed = false;
};
