#include "app/IPCThread.h"

IPCThread::IPCThread(QObject* parent) : QThread(parent) {}

bool IPCThread::setRoot(const QString&, const QString&)
{
    return false;
}

void IPCThread::stop()
{
    quit();
    wait();
}
