#include "app/InvokeThread.h"

#include "app/SeamTrace.h"

InvokeThread::InvokeThread(QObject* parent) : QThread(parent) {}

InvokeThread::~InvokeThread()
{
    wait();
}

bool InvokeThread::sendArguments(const QStringList& arguments)
{
    traceSeam(QStringLiteral("InvokeThread::sendArguments ") + arguments.join(QLatin1Char(' ')));
    return false;
}

void InvokeThread::run()
{
    traceSeam(QStringLiteral("InvokeThread::run"));
}
