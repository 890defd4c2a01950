#include "app/InvokeThread.h"

#include "app/AppLog.h"
#include "app/CommandChannel.h"
#include "app/ContextMenuHelper.h"
#include "platform/CrashHandler.h"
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
        }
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
    int error = 0;
    const std::unique_ptr<SharedSegment> segment =
        SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::BlockSize, error);
    if (!segment) {
        qCDebug(lcApp, "InvokeThread no receiver: %s(%d)", std::strerror(error), error);
        return false;
    }
    // Any process of the user can hold the lock, and stop while holding it.
    if (const int failed = segment->lockWithin(CommandChannel::LockWaitMs)) {
        qCWarning(lcApp, "InvokeThread lock failed: %s(%d)", std::strerror(failed), failed);
        return false;
    }
    std::memcpy(segment->data(), message.constData(), std::size_t(message.size()));
    segment->unlock();
    return segment->post(error);
}

void InvokeThread::run()
{
    CrashHandler::protectThread();
    SharedSegment* segment = nullptr;
    int error = 0;
    {
        QMutexLocker locker(&m_segmentMutex);
        // Stopped before it began: nothing would wake the wait below.
        if (m_bStop)
            return;
        m_segment = SharedSegment::create(CommandChannel::MemoryKey, CommandChannel::BlockSize, error);
        segment = m_segment.get();
    }
    if (!segment) {
        qCWarning(lcApp, "InvokeThread shared memory failed: %s(%d)", std::strerror(error), error);
        return;
    }
    receive(*segment);
    // Gone with the thread: a later sender finds no receiver.
    QMutexLocker locker(&m_segmentMutex);
    m_segment.reset();
}

void InvokeThread::receive(SharedSegment& segment)
{
    for (;;) {
        int error = 0;
        if (!segment.wait(error)) {
            qCWarning(lcApp, "InvokeThread semaphore acquire failed: %s(%d)", std::strerror(error), error);
            return;
        }
        if (m_bStop)
            return;
        // Bounded as the sender's: the message is given up, the loop (and
        // a stop) goes on.
        if (const int failed = segment.lockWithin(CommandChannel::LockWaitMs)) {
            qCWarning(lcApp, "InvokeThread lock failed: %s(%d)", std::strerror(failed), failed);
            continue;
        }
        const QList<CommandChannel::Command> commands = CommandChannel::read(segment.data());
        // A count left by an overwritten message now walks an empty list
        // instead of running the later one again.
        segment.data()[0] = '\0';
        segment.unlock();

        for (const CommandChannel::Command& command : commands) {
            if (command.word == QLatin1String("-close")) {
                emit quitRequested();
                return;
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
