#include "app/SyncThread.h"

#include "app/SeamTrace.h"
#include "platform/ThreadPriority.h"

namespace {

SyncThread::Factory& factory()
{
    static SyncThread::Factory made;
    return made;
}

} // namespace

SyncThread::SyncThread(QObject* parent) : QThread(parent) {}

SyncThread::~SyncThread()
{
    quit();
    wait();
}

SyncThread* SyncThread::create()
{
    return factory() ? factory()() : new SyncThread(nullptr);
}

void SyncThread::setFactory(Factory made)
{
    factory() = std::move(made);
}

void SyncThread::stop(bool refreshIcon)
{
    traceSeam(QStringLiteral("SyncThread::stop %1").arg(refreshIcon));
    quit();
    wait();
}

void SyncThread::requestFullSync()
{
    traceSeam(QStringLiteral("SyncThread::requestFullSync"));
}

void SyncThread::run()
{
    // Started with the creator's priority: idle scheduling would be passed
    // on to every thread this one starts.
    lowerCurrentThreadPriority(QThread::IdlePriority);
    exec();
}
