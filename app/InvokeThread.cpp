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

InvokeThread::InvokeThread(QObject* parent) : QThread(parent), m_pGuiContext(std::make_unique<QObject>()) {}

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
    m_pGuiContext.reset();
}

bool InvokeThread::sendArguments(const QStringList& arguments)
{
    QByteArray message;
    if (!CommandChannel::encode(arguments, message)) {
        qCDebug(lcApp, "InvokeThread arguments too long: %d", int(arguments.join(QLatin1Char(' ')).size()));
        return false;
    }
    // The running instance may be making its channel (at its start, or
    // again after its file was removed or cut short): it is looked for a
    // little while.
    const QDeadlineTimer patience(CommandChannel::ReceiverWaitMs);
    int error = 0;
    std::unique_ptr<SharedSegment> segment;
    while (!(segment = SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::BlockSize, error))
           && (error == ENOENT || error == EINVAL) && !patience.hasExpired())
        QThread::msleep(CommandChannel::RoundMs / 10);
    if (!segment) {
        qCDebug(lcApp, "InvokeThread no receiver: %s(%d)", std::strerror(error), error);
        return false;
    }
    // Any process of the user can hold the lock, and stop while holding it.
    if (const int failed = segment->lockWithin(CommandChannel::LockWaitMs)) {
        qCWarning(lcApp, "InvokeThread lock failed: %s(%d)", std::strerror(failed), failed);
        return false;
    }
    const bool written = segment->write(0, message.constData(), std::size_t(message.size()));
    segment->unlock();
    return written && segment->post(error);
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
            m_segment = SharedSegment::create(CommandChannel::MemoryKey, CommandChannel::BlockSize, error);
            segment = m_segment.get();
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
        const bool ended = receive(*segment, watching);
        // Gone with the loop: a later sender finds no receiver, or the new
        // channel.
        QMutexLocker locker(&m_segmentMutex);
        m_segment.reset();
        if (ended)
            return;
    }
}

// False when the channel is lost (its name removed or its file cut short) and
// must be made again; true when the loop ends.
bool InvokeThread::receive(SharedSegment& segment, bool watching)
{
    for (;;) {
        const std::uint32_t seen = m_wake.load();
        if (m_bStop)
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
        char block[CommandChannel::BlockSize];
        const bool whole = segment.read(0, block, sizeof block);
        // A count left by an overwritten message now walks an empty list
        // instead of running the later one again.
        const char none = '\0';
        segment.write(0, &none, 1);
        segment.unlock();
        if (!whole)
            continue;
        const QList<CommandChannel::Command> commands = CommandChannel::read(block);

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
                QMetaObject::invokeMethod(
                    m_pGuiContext.get(),
                    [command] {
                        ContextMenuHelper helper;
                        helper.handleArguments(command.word, command.operand);
                    },
                    Qt::QueuedConnection);
            }
        }
    }
}
