#include "push/SyncVelkoOnThread.h"

namespace {

SyncVelkoOnThread::Factory& factory()
{
    static SyncVelkoOnThread::Factory made;
    return made;
}

} // namespace

SyncVelkoOnThread::SyncVelkoOnThread(QObject* parent) : QThread(parent)
{
    moveToThread(this);
}

SyncVelkoOnThread* SyncVelkoOnThread::create()
{
    return factory() ? factory()() : new SyncVelkoOnThread(nullptr);
}

void SyncVelkoOnThread::setFactory(Factory made)
{
    factory() = std::move(made);
}

void SyncVelkoOnThread::loadConnectionInfo(SyncManager*) {}

bool SyncVelkoOnThread::fetchConnectionInfo(const QString&)
{
    return true;
}

void SyncVelkoOnThread::run()
{
    emit disconnected();
}
