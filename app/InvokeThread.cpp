#include "app/InvokeThread.h"

#include "app/AppLog.h"
#include "app/CommandChannel.h"
#include "app/ContextMenuHelper.h"
#include "platform/CrashHandler.h"
#include "platform/posix/FutexWait.h"
#include "platform/posix/RuntimeNameWatch.h"
#include "platform/posix/SharedSegment.h"

#include <QDeadlineTimer>
#include <cstring>
#include <ctime>

InvokeThread::InvokeThread(QObject* parent) : QThread(parent), m_pMenu(std::make_unique<ContextMenuHelper>()) {}

InvokeThread::~InvokeThread()
{
    if (isRunning()) {
        m_bStop = true;
        {
            QMutexLocker locker(&m_segmentMutex);
            int error = 0;
            if (m_segment)
                m_segment->post(error);
            m_stopWake.wakeAll();
        }
        FutexWait::poke(m_wake);
        // The poke ends the loop's wait, whatever became of the channel.
        if (!wait(QDeadlineTimer(5000))) {
            qCWarning(lcApp, "InvokeThread still receiving after 5000 ms");
            wait();
        }
    }
    // Commands still queued for the GUI thread go with their context.
    m_pMenu.reset();
}

namespace {

struct ChannelWords {
    std::uint32_t placed = 0;
    std::uint32_t taken = 0;
    std::uint32_t ending = 0;
};

ChannelWords wordsOf(const SharedSegment& segment)
{
    ChannelWords words;
    segment.copyOut(CommandChannel::PlacedOffset, &words.placed, sizeof words.placed);
    segment.copyOut(CommandChannel::TakenOffset, &words.taken, sizeof words.taken);
    segment.copyOut(CommandChannel::EndingOffset, &words.ending, sizeof words.ending);
    return words;
}

void setWord(SharedSegment& segment, int offset, std::uint32_t value)
{
    segment.copyIn(std::size_t(offset), &value, sizeof value);
}

// Whether count has reached ticket (counts wrap).
bool reached(std::uint32_t count, std::uint32_t ticket)
{
    return std::int32_t(count - ticket) >= 0;
}

// Sleeps until the taken word changes from seen, it is woken, or the
// patience ends.
void awaitTaken(SharedSegment& segment, std::uint32_t seen, const QDeadlineTimer& patience)
{
    const qint64 leftMs = patience.remainingTime();
    if (leftMs <= 0)
        return;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(leftMs / 1000);
    deadline.tv_nsec += long(leftMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    segment.sleep(CommandChannel::TakenOffset, seen, &deadline);
}

// Marks the channel as ending and wakes the senders waiting on it.
void markEnding(SharedSegment& segment)
{
    if (segment.lockWithin(CommandChannel::LockWaitMs) == 0) {
        setWord(segment, CommandChannel::EndingOffset, 1);
        segment.unlock();
    }
    segment.wake(CommandChannel::TakenOffset);
}

} // namespace

const char* InvokeThread::describe(Delivery delivery)
{
    switch (delivery) {
    case Delivery::Taken:
        return "taken";
    case Delivery::Ending:
        return "the running instance is ending";
    case Delivery::NoReceiver:
        return "the running instance has no command channel";
    case Delivery::NotTaken:
        return "the running instance did not take them in time";
    case Delivery::TooLong:
        return "they are too long to hand over";
    case Delivery::Failed:
        return "the command channel's lock could not be had";
    }
    return "";
}

InvokeThread::Delivery InvokeThread::deliver(const QStringList& arguments)
{
    QByteArray message;
    if (!CommandChannel::encode(arguments, message)) {
        qCDebug(lcApp, "InvokeThread arguments too long: %d", int(arguments.join(QLatin1Char(' ')).size()));
        return Delivery::TooLong;
    }
    // The running instance may be making its channel (at its start, or
    // again after its file was removed or cut short): it is looked for a
    // little while.
    const QDeadlineTimer patience(CommandChannel::ReceiverWaitMs);
    int error = 0;
    std::unique_ptr<SharedSegment> segment;
    while (!(segment = SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::SegmentSize, error))
           && (error == ENOENT || error == EINVAL) && !patience.hasExpired())
        QThread::msleep(CommandChannel::RoundMs / 10);
    if (!segment) {
        qCDebug(lcApp, "InvokeThread no receiver: %s(%d)", std::strerror(error), error);
        return Delivery::NoReceiver;
    }
    std::uint32_t ticket = 0;
    for (;;) {
        // Any process of the user can hold the lock, and stop while holding it.
        if (const int failed = segment->lockWithin(CommandChannel::LockWaitMs)) {
            qCWarning(lcApp, "InvokeThread lock failed: %s(%d)", std::strerror(failed), failed);
            return Delivery::Failed;
        }
        const ChannelWords words = wordsOf(*segment);
        if (words.ending != 0) {
            segment->unlock();
            return Delivery::Ending;
        }
        if (words.placed == words.taken) {
            const bool written = segment->write(0, message.constData(), std::size_t(message.size()));
            ticket = words.placed + 1;
            if (written)
                setWord(*segment, CommandChannel::PlacedOffset, ticket);
            segment->unlock();
            if (!written || !segment->post(error))
                return Delivery::Failed;
            break;
        }
        segment->unlock();
        // Another sender's message waits, and may have been left uncounted
        // by a sender that ended: the receiver is woken for it, and this
        // message waits its turn.
        segment->post(error);
        if (patience.hasExpired())
            return Delivery::NotTaken;
        awaitTaken(*segment, words.taken, patience);
    }
    for (;;) {
        const ChannelWords words = wordsOf(*segment);
        if (reached(words.taken, ticket))
            return Delivery::Taken;
        if (words.ending != 0 || patience.hasExpired())
            break;
        awaitTaken(*segment, words.taken, patience);
    }
    // Not taken: withdrawn, so it is never carried out behind this start's
    // back once it has said so.
    Delivery result = Delivery::NotTaken;
    if (segment->lockWithin(CommandChannel::LockWaitMs) == 0) {
        const ChannelWords words = wordsOf(*segment);
        if (reached(words.taken, ticket)) {
            result = Delivery::Taken;
        } else {
            if (words.placed == ticket) {
                const char none = '\0';
                segment->write(0, &none, 1);
                setWord(*segment, CommandChannel::PlacedOffset, words.taken);
            }
            if (words.ending != 0)
                result = Delivery::Ending;
        }
        segment->unlock();
    }
    return result;
}

void InvokeThread::closeToSenders()
{
    QMutexLocker locker(&m_segmentMutex);
    m_bEnding = true;
    if (m_segment)
        markEnding(*m_segment);
}

void InvokeThread::run()
{
    CrashHandler::protectThread();
    // The channel's name is looked at when the runtime folder has news of
    // it; without the watch, every round.
    RuntimeNameWatch watch({CommandChannel::MemoryKey}, [this] {
        m_bNameChanged = true;
        FutexWait::poke(m_wake);
    });
    bool failing = false;
    while (!m_bStop) {
        const bool watching = watch.arm();
        int error = 0;
        SharedSegment* segment = nullptr;
        {
            QMutexLocker locker(&m_segmentMutex);
            // Stopped before it began: nothing would wake the wait below.
            if (m_bStop)
                return;
            m_segment = SharedSegment::create(CommandChannel::MemoryKey, CommandChannel::SegmentSize, error);
            segment = m_segment.get();
            // Made again while ending: senders learn it at once.
            if (segment && m_bEnding)
                markEnding(*segment);
            // A lock held at start (a process stopped holding it) or a
            // failure of the moment: tried again every round until it holds.
            if (!segment) {
                if (!failing)
                    qCWarning(lcApp, "InvokeThread shared memory failed: %s(%d)", std::strerror(error), error);
                failing = true;
                m_stopWake.wait(&m_segmentMutex, QDeadlineTimer(CommandChannel::RoundMs));
                continue;
            }
        }
        if (failing)
            qCInfo(lcApp, "InvokeThread shared memory made");
        failing = false;
        // Ended: the channel stays, marked as ending, until this object
        // goes, so senders are told at once rather than waiting for a
        // receiver. Lost: a later sender finds the new channel.
        if (receive(*segment, watching))
            return;
        QMutexLocker locker(&m_segmentMutex);
        m_segment.reset();
    }
}

// False when the channel is lost (its name removed or its file cut short) and
// must be made again; true when the loop ends.
bool InvokeThread::receive(SharedSegment& segment, bool watching)
{
    for (;;) {
        const std::uint32_t seen = m_wake.load();
        if (m_bStop || m_bEnding)
            return true;
        if (m_bNameChanged.exchange(false) && !segment.stillNamed())
            return false;
        const int waited = segment.waitWithin(watching ? -1 : CommandChannel::RoundMs, &m_wake, seen);
        if (m_bStop)
            return true;
        if (waited == ECANCELED)
            continue;
        if (waited != 0) {
            if (!segment.stillNamed())
                return false;
            if (waited != ETIMEDOUT) {
                qCWarning(lcApp, "InvokeThread semaphore acquire failed: %s(%d)", std::strerror(waited), waited);
                // Not a busy loop on a failure that stays.
                QThread::msleep(CommandChannel::RoundMs / 10);
            }
            continue;
        }
        // Bounded as the sender's: the message is given up, the loop (and
        // a stop) goes on.
        if (const int failed = segment.lockWithin(CommandChannel::LockWaitMs)) {
            qCWarning(lcApp, "InvokeThread lock failed: %s(%d)", std::strerror(failed), failed);
            continue;
        }
        const ChannelWords words = wordsOf(segment);
        // Nothing new (a count left by a withdrawn or already taken
        // message), or ending: nothing is taken.
        if (words.placed == words.taken || m_bEnding) {
            segment.unlock();
            continue;
        }
        char block[CommandChannel::BlockSize];
        if (!segment.read(0, block, sizeof block)) {
            // Cut short: its sender is told it was not taken.
            segment.unlock();
            continue;
        }
        // A block is walked once, whatever count is left over.
        const char none = '\0';
        segment.write(0, &none, 1);
        const QList<CommandChannel::Command> commands = CommandChannel::read(block);
        // "-close" ends the channel in the same step as it is taken: no
        // later sender's words are taken by an instance that is ending.
        bool closing = false;
        for (const CommandChannel::Command& command : commands)
            closing = closing || command.word == QLatin1String("-close");
        setWord(segment, CommandChannel::TakenOffset, words.placed);
        if (closing) {
            m_bEnding = true;
            setWord(segment, CommandChannel::EndingOffset, 1);
        }
        segment.unlock();
        segment.wake(CommandChannel::TakenOffset);

        for (const CommandChannel::Command& command : commands) {
            if (command.word == QLatin1String("-close")) {
                emit quitRequested();
                return true;
            }
            if (command.word == QLatin1String("-env")) {
                emit showEnv();
            } else if (command.word == QLatin1String("-dual")) {
                emit showDuplicateToast();
            } else {
                // Queued, never blocking: the GUI thread may be waiting in
                // the destructor for this thread.
                ContextMenuHelper* menu = m_pMenu.get();
                QMetaObject::invokeMethod(
                    menu, [menu, command] { menu->queue(command.word, command.operand); }, Qt::QueuedConnection);
            }
        }
    }
}
