#pragma once
#include "platform/ShellChangeSink.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <functional>

// Records every redraw notice with the time it came (ms of clock()), for as
// long as it lives. onNotice, when set, runs on the notifying thread after
// the notice was recorded.
class RecordingShellSink : public ShellChangeSink {
public:
    RecordingShellSink()
    {
        timer.start();
        ShellChangeSink::setInstance(this);
    }
    ~RecordingShellSink() override { ShellChangeSink::setInstance(nullptr); }

    void itemUpdated(const QString& path) override
    {
        {
            QMutexLocker l(&mutex);
            paths << path;
            times << timer.elapsed();
        }
        if (onNotice)
            onNotice(path);
    }
    QStringList notices() const
    {
        QMutexLocker l(&mutex);
        return paths;
    }
    qint64 timeOf(int i) const
    {
        QMutexLocker l(&mutex);
        return times.at(i);
    }
    qint64 clock() const { return timer.elapsed(); }
    void clear()
    {
        QMutexLocker l(&mutex);
        paths.clear();
        times.clear();
    }

    std::function<void(const QString&)> onNotice;

private:
    mutable QMutex mutex;
    QStringList paths;
    QList<qint64> times;
    QElapsedTimer timer;
};
