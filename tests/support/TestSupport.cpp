#include "support/TestSupport.h"

#include <QDir>
#include <QThread>

QString testTempDir()
{
    const QString dir = qEnvironmentVariable("NIMBREL_TEST_TMP", QDir::tempPath());
    QDir().mkpath(dir);
    return dir;
}

void runOnThreads(int count, const std::function<void(int index)>& body)
{
    QList<QThread*> threads;
    for (int i = 0; i < count; ++i)
        threads << QThread::create(body, i);
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads)
        thread->wait();
    qDeleteAll(threads);
}
