#pragma once
#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <cstdint>
#include <memory>

class ContextMenuHelper;
class SharedSegment;

// Both ends of the command channel between a second start and the running
// instance. A second start only calls sendArguments. In the running instance
// the thread creates the channel and carries out what arrives: it emits for
// "-close", "-env" and "-dual" itself and hands every other word, with its
// operand, to a ContextMenuHelper on the thread that constructed this object
// (the GUI thread), which carries them out in list order without waiting
// for their looks: a "-close" is never held behind them.
class InvokeThread : public QThread {
    Q_OBJECT
public:
    explicit InvokeThread(QObject* parent = nullptr);
    // Stops the receiving loop and waits for it: the count it posts wakes
    // the loop, whose waits are all bounded.
    ~InvokeThread() override;

    // What became of a second start's words.
    enum class Delivery {
        Taken,      // a running instance took them
        Ending,     // the instance is ending and takes nothing more
        NoReceiver, // no channel within CommandChannel::ReceiverWaitMs
        NotTaken,   // nobody took them within that time; withdrawn
        TooLong,    // more than the block holds; nothing sent
        Failed,     // the channel's lock could not be had
    };
    static const char* describe(Delivery delivery);

    // From a second start to the running instance: places the message and
    // waits (at most CommandChannel::ReceiverWaitMs) until the receiver has
    // taken it, or says why not.
    Delivery deliver(const QStringList& arguments);
    // true when the words were taken.
    bool sendArguments(const QStringList& arguments) { return deliver(arguments) == Delivery::Taken; }

    // For the running instance once it ends: from now on every sender is
    // told at once that its words will not be taken, and nothing more is
    // carried out. "-close" does the same by itself.
    void closeToSenders();

signals:
    void quitRequested();
    void showEnv();
    void showDuplicateToast();

protected:
    void run() override;

private:
    bool receive(SharedSegment& segment, bool watching);

    std::atomic<bool> m_bStop{false};
    // The instance is ending (closeToSenders, "-close"): nothing is taken.
    std::atomic<bool> m_bEnding{false};
    // Moved to end the receiver's wait at once: a stop, or news that the
    // channel's name changed (m_bNameChanged).
    std::atomic<std::uint32_t> m_wake{0};
    std::atomic<bool> m_bNameChanged{false};
    // The channel while the thread runs; the destructor wakes the thread
    // through it.
    QMutex m_segmentMutex;
    std::unique_ptr<SharedSegment> m_segment;
    QWaitCondition m_stopWake; // under m_segmentMutex
    // Lives on the constructing thread: the menu commands run there.
    std::unique_ptr<ContextMenuHelper> m_pMenu;
};
