/*
 * Small test helpers: a private scratch folder, reproducible filler bytes, one body fanned out
 * over threads, and clearing stored credentials.
 */
#include "support/TestSupport.h"

#include "data/ConfigStore.h"

#include <QDir>
#include <QThread>

QString testTempDir()
{
    const QString dir = qEnvironmentVariable("NIMBREL_TEST_TMP", QDir::tempPath());
    QDir().mkpath(dir);
    return dir;
}

QByteArray patternData(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    // One xorshift step per byte on a fixed seed, keeping the low byte, so a given offset gets the
    // same byte on every call.
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

void runOnThreads(int count, const std::function<void(int index)>& body)
{
    QList<QThread*> threads;
    for (int i = 0; i < count; ++i)
        threads << QThread::create(body, i);
    // Every thread is started before the first wait, so all of them run at once.
    for (QThread* thread : threads)
        thread->start();
    for (QThread* thread : threads)
        thread->wait();
    qDeleteAll(threads);
}

bool dropSavedPassword()
{
    ConfigStore* store = ConfigStore::instance();
    {
        QMutexLocker locker(&store->mutex);
        for (const QString& key : store->values.keys()) {
            if (key.startsWith(QLatin1String("cred")))
                store->values.remove(key);
        }
    }
    // Saving happens only after the lock is released.
    return store->save();
}
