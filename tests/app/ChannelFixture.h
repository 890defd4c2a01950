#pragma once
// The running instance's end of the command channel inside a test.
#include "app/CommandChannel.h"
#include "app/InvokeThread.h"
#include "platform/posix/SharedSegment.h"
#include "support/QtTestDefaults.h"

#include <QObject>
#include <QStringList>
#include <QtTest>
#include <functional>

// Whether a receiver has the channel up in the test's runtime folder.
inline bool channelUp()
{
    int error = 0;
    return SharedSegment::attach(CommandChannel::MemoryKey, CommandChannel::SegmentSize, error) != nullptr;
}

// A receiving thread whose signals are noted by name on the test's thread,
// in noted or through a sink of the test's own.
class NotedReceiver : public QObject {
public:
    explicit NotedReceiver(std::function<void(const QString&)> sink = {}) : sink(std::move(sink))
    {
        connect(&thread, &InvokeThread::showEnv, this, [this] { note("showEnv"); });
        connect(&thread, &InvokeThread::showDuplicateToast, this, [this] { note("showDuplicateToast"); });
        connect(&thread, &InvokeThread::quitRequested, this, [this] { note("quitRequested"); });
    }
    // Starts the thread; true once its channel is up.
    bool start()
    {
        thread.start();
        return QTest::qWaitFor(channelUp, OutcomeWaitMs);
    }

    InvokeThread thread;
    QStringList noted;

private:
    void note(const QString& name)
    {
        if (sink)
            sink(name);
        else
            noted << name;
    }
    std::function<void(const QString&)> sink;
};
