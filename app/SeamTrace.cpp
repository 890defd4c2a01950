/*
 * One process-wide tracer sits behind a mutex; traceSeam() copies it under the lock and calls the
 * copy outside, so a tracer may replace itself without deadlock.
 */
#include "app/SeamTrace.h"

#include <QMutex>

namespace {

QMutex tracerMutex;
std::function<void(const QString&)> currentTracer;

} // namespace

void traceSeam(const QString& call)
{
    std::function<void(const QString&)> tracer;
    {
        QMutexLocker locker(&tracerMutex);
        tracer = currentTracer;
    }
    if (tracer)
        tracer(call);
}

void setSeamTracer(std::function<void(const QString& call)> tracer)
{
    QMutexLocker locker(&tracerMutex);
    currentTracer = std::move(tracer);
}
