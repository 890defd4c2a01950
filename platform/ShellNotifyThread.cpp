#include "platform/ShellNotifyThread.h"

#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "platform/PlatformLog.h"
#include "platform/ShellChangeSink.h"
#include "platform/ThreadPriority.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPair>
#include <QStringList>

#include <cstdlib>
#include <time.h>

namespace {

constexpr QDir::Filters allEntries =
    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool hasNoEntries(const QString& folder)
{
    QDirIterator it(FileSystem::instance()->resolve(folder), allEntries);
    return !it.hasNext();
}

QString parentOf(const QString& path)
{
    return QFileInfo(path).path();
}

// Now, as the file system would stamp a change made now. Linux stamps files
// from its coarse clock, which lags the precise one by up to a tick: a scan
// start read from the precise clock can be later than the stamp of a folder
// changed just after it, and that change would be missed.
QDateTime fileClockNow()
{
    struct timespec now = {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return QDateTime::currentDateTimeUtc();
    return QDateTime::fromMSecsSinceEpoch(qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000, Qt::UTC);
}

} // namespace

ShellNotifyThread::ShellNotifyThread()
    : lastScan(fileClockNow())
    , isEmptyFolder(&hasNoEntries)
{
    clock.start();
}

// Only tests make notifiers of their own; a thread object must not go while
// its thread runs.
ShellNotifyThread::~ShellNotifyThread()
{
    if (!stop())
        wait();
}

ShellNotifyThread* ShellNotifyThread::instance()
{
    static ShellNotifyThread* const notifier = [] {
        auto* made = new ShellNotifyThread;
        // For a process that ends without stopping it: stopped as a static
        // made now would be destroyed.
        std::atexit([] { instance()->stop(); });
        return made;
    }();
    return notifier;
}

QDateTime ShellNotifyThread::scanStartTime() const
{
    return fileClockNow();
}

qint64 ShellNotifyThread::elapsedMs() const
{
    return clock.elapsed();
}

void ShellNotifyThread::setEmptyFolderTest(EmptyFolderTest test)
{
    QMutexLocker l(&lock);
    isEmptyFolder = test ? test : &hasNoEntries;
}

void ShellNotifyThread::setTimings(int tick, int quiet)
{
    QMutexLocker l(&lock);
    tickMs = tick;
    quietMs = quiet;
}

void ShellNotifyThread::queue(const QString& path, const QString& parent)
{
    pending.insert(path, elapsedMs());
    children.insert(parent, path);
}

// The looks are made without the lock: one held in a mount that does not
// answer holds its reporter alone, never every other reporter nor stop().
void ShellNotifyThread::notifyChanged(const QString& path)
{
    EmptyFolderTest emptyFolder;
    {
        QMutexLocker l(&lock);
        emptyFolder = isEmptyFolder;
    }
    const QString parent = parentOf(path);
    const bool directory = FileSystem::instance()->attributes(path).directory;
    const bool empty = directory && emptyFolder(path);
    bool wasQueued = true;
    {
        QMutexLocker l(&lock);
        if (!directory) {
            if (pending.contains(parent))
                queue(path, parent);
        } else {
            wasQueued = pending.contains(path);
            if (!empty || pending.contains(parent))
                queue(path, parent);
        }
        // A report that queued nothing gives the thread nothing to do:
        // started anyway, it would only end again, a thread for every file
        // of a pass.
        if (!pending.isEmpty())
            startIfIdle();
    }
    if (!wasQueued)
        dropPendingChildren(path);
}

void ShellNotifyThread::scan(const QString& folder)
{
    QMutexLocker l(&lock);
    scanRequest = folder;
    startIfIdle();
}

bool ShellNotifyThread::stop(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    // Set before the lock is had, and kept: announce() reads it under the
    // lock, so once the lock is had here no line is being logged and none
    // will be, and no later report starts the thread again.
    stopRequested = true;
    if (lock.tryLock(int(deadline.remainingTime()))) {
        const bool idle = !running && !isRunning();
        wakeCondition.wakeAll();
        lock.unlock();
        if (idle || wait(deadline))
            return true;
    }
    qCWarning(lcPlatform, "shell notify thread still running after %d ms", waitMs);
    return false;
}

// The lock is held. A run that has already decided to end will not look at
// the queue again, so it is waited for and a new one started.
void ShellNotifyThread::startIfIdle()
{
    if (running || stopRequested)
        return;
    if (isRunning())
        wait();
    running = true;
    start(QThread::InheritPriority);
}

// Without the lock, which it takes to read and to drop: the looks at the
// children are made without it. A child reported again meanwhile counts from
// its new report.
void ShellNotifyThread::dropPendingChildren(const QString& folder)
{
    QList<QPair<QString, qint64>> queued;
    EmptyFolderTest emptyFolder;
    {
        QMutexLocker l(&lock);
        emptyFolder = isEmptyFolder;
        for (const QString& path : children.values(folder)) {
            const auto it = pending.constFind(path);
            if (it != pending.cend())
                queued << qMakePair(path, it.value());
        }
    }
    QList<QPair<QString, qint64>> covered;
    for (const auto& child : queued)
        if (!FileSystem::instance()->attributes(child.first).directory || emptyFolder(child.first))
            covered << child;
    if (covered.isEmpty())
        return;
    QMutexLocker l(&lock);
    for (const auto& child : covered) {
        const auto it = pending.find(child.first);
        if (it != pending.end() && it.value() == child.second)
            pending.erase(it);
    }
}

// False once stop() was called. The line is logged under the lock, which
// stop() takes after setting its flag: the log may go once stop() returns,
// even while a notice is still with the file manager.
bool ShellNotifyThread::announce(const char* what, const QString& path)
{
    {
        QMutexLocker l(&lock);
        if (stopRequested)
            return false;
        qCDebug(lcPlatform, "%s %s", what, path.toUtf8().constData());
    }
    ShellChangeSink::instance()->itemUpdated(QDir::toNativeSeparators(path));
    return true;
}

void ShellNotifyThread::run()
{
    CrashHandler::protectThread();
    lowerCurrentThreadPriority(QThread::LowPriority);
    QMutexLocker l(&lock);
    for (;;) {
        if (!stopRequested)
            wakeCondition.wait(&lock, tickMs);
        if (stopRequested)
            break;
        if (!scanRequest.isEmpty()) {
            const QString folder = scanRequest;
            scanRequest.clear();
            l.unlock();
            const QDateTime started = scanStartTime();
            inLink = false;
            scanFolder(folder);
            l.relock();
            lastScan = started;
        }
        const qint64 now = elapsedMs();
        QStringList due;
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it.value() > quietMs) {
                due << it.key();
                children.remove(parentOf(it.key()), it.key());
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (!due.isEmpty()) {
            // A slow file manager must not hold up the threads that report.
            l.unlock();
            for (const QString& path : due)
                if (!announce("shell notify", path))
                    break;
            l.relock();
        }
        // Decided under the lock, so a report that comes later finds the
        // thread not running and starts it again.
        if (pending.isEmpty() && scanRequest.isEmpty()) {
            children.clear();
            break;
        }
    }
    running = false;
    l.unlock();
    aboutToEnd();
}

void ShellNotifyThread::scanFolder(const QString& folder)
{
    FileSystem* fs = FileSystem::instance();
    const bool isLink = fs->attributes(folder).link;
    if (isLink)
        inLink = true;
    QStringList subfolders;
    {
        QDirIterator it(folder, allEntries);
        while (!stopRequested && it.hasNext()) {
            const QString path = it.next();
            const FileSystem::Attributes a = fs->attributes(path);
            // Links inside a linked folder are not followed.
            if (a.exists && a.directory && !(inLink && a.link))
                subfolders << path;
        }
    }
    for (const QString& sub : subfolders) {
        if (stopRequested)
            break;
        scanFolder(sub);
    }
    // A folder stamped in the millisecond the last scan started may have
    // changed after that scan looked at it: it counts again.
    if (!stopRequested && QFileInfo(folder).lastModified() >= lastScan
        && announce("shell notify changed", folder))
        dropPendingChildren(folder);
    if (isLink)
        inLink = false;
}
