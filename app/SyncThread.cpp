#include "app/SyncThread.h"

#include "app/AppLog.h"
#include "app/FolderWalk.h"
#include "app/IPCThread.h"
#include "app/SyncHashChecker.h"
#include "data/FileOperations.h"
#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWatcher.h"
#include "platform/ThreadPriority.h"
#include "platform/TickCount.h"
#include "push/SyncVelkoOnThread.h"
#include "sync/SyncManager.h"
#include "sync/SyncResultCode.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>

namespace {

SyncThread::Factory& factory()
{
    static SyncThread::Factory made;
    return made;
}

SyncThread::EngineFactory& engineFactory()
{
    static SyncThread::EngineFactory made;
    return made;
}

std::function<qint64()>& clockSeam()
{
    static std::function<qint64()> made;
    return made;
}

double timeScale = 1.0;

int scaled(qint64 ms)
{
    const qint64 shortened = timeScale == 1.0 ? ms : qMax<qint64>(1, qint64(double(ms) * timeScale));
    return int(qMin<qint64>(shortened, INT_MAX));
}

quint32 nowSeconds()
{
    return quint32(clockSeam() ? clockSeam()() : QDateTime::currentSecsSinceEpoch());
}

constexpr int busyRetryMs = 3000;
constexpr int settleMs = 5000;
constexpr int minuteMs = 60000;
constexpr int hourMs = 3600000;
constexpr quint32 hourSeconds = 3600;
// How long a thread this one started may take to end once told to.
constexpr int threadEndMs = 5000;
// A hash check ends after its current chunk; at the thread's end it is given
// less than the owner's wait for this thread, so a check held in a look
// leaves the rest of the shut-down its time.
constexpr int checkerEndMs = 2000;

// The redraw walk after a stop looks at the folder for this long at most, and
// its caller waits that and as long again: a walk held in a look is left.
constexpr int iconRefreshBudgetMs = 500;
constexpr int iconRefreshWaitMs = 2 * iconRefreshBudgetMs;

// Sync threads a stop() left running, until their run() ends.
std::atomic<int> leftThreads{0};

// Deletes a thread told to end, once it has ended: at once when that is
// within waitMs, else on the application's thread when it ends (the one
// waiting may be gone by then), with a warning; one left running tells the
// waiting object nothing more. True when it ended in time.
bool deleteWhenEnded(QThread* thread, const char* what, QObject* waiting, int waitMs = threadEndMs)
{
    if (thread->wait(QDeadlineTimer(waitMs))) {
        delete thread;
        return true;
    }
    qCWarning(lcApp, "%s thread did not end within %d ms; left running", what, waitMs);
    QObject::disconnect(thread, nullptr, waiting, nullptr);
    QObject* application = QCoreApplication::instance();
    if (!application)
        return false;
    // Whoever comes first deletes it: the end may fall between the wait and
    // the connection.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        thread, &QThread::finished, application,
        [thread, taken] {
            if (!taken->exchange(true) && thread->wait(QDeadlineTimer(threadEndMs)))
                delete thread;
        },
        Qt::QueuedConnection);
    if (thread->isFinished() && !taken->exchange(true))
        delete thread;
    return false;
}

} // namespace

SyncThread::SyncThread(QObject* parent) : QThread(parent)
{
    moveToThread(this);
    retryTimer.moveToThread(this);
    pollTimer.moveToThread(this);
    connect(&retryTimer, &QTimer::timeout, this, &SyncThread::syncLater);
    connect(&pollTimer, &QTimer::timeout, this, &SyncThread::polling);
}

SyncThread::~SyncThread()
{
    stop(false);
}

SyncThread* SyncThread::create()
{
    return factory() ? factory()() : new SyncThread(nullptr);
}

void SyncThread::setFactory(Factory made)
{
    factory() = std::move(made);
}

int SyncThread::leftRunning()
{
    return leftThreads;
}

void SyncThread::setEngineFactory(EngineFactory made)
{
    engineFactory() = std::move(made);
}

void SyncThread::setTimeScale(double scale)
{
    timeScale = scale;
    SyncVelkoOnThread::setTimeScale(scale);
}

void SyncThread::setClock(std::function<qint64()> made)
{
    clockSeam() = std::move(made);
}

int SyncThread::protocolErrorDelay(quint32 r, int failCount)
{
    // In 64 bits: from some 35,800 failures on the product leaves int.
    const qint64 delay = qint64(r % 60000) + qint64(failCount) * minuteMs + 1;
    return int(qMin<qint64>(delay, INT_MAX));
}

// ---- Start and stop ----

void SyncThread::run()
{
    inSetUp = true;
    const auto ended = qScopeGuard([this] {
        inSetUp = false;
        if (leftState.exchange(Ended) == LeftBehind)
            --leftThreads;
    });
    CrashHandler::protectThread();
    // Started with the creator's priority: idle scheduling would be passed
    // on to every thread this one starts.
    lowerCurrentThreadPriority(QThread::IdlePriority);
    qCDebug(lcApp, "start sync thread");
    stateLock.lock();
    if (stopping) {
        stateLock.unlock();
        return;
    }
    if (!initEngine())
        return;
    // Connected before stop() can take the lock: a callQuit emitted between
    // the two would be lost and stop() would wait for ever.
    const QMetaObject::Connection quitting = connect(this, &SyncThread::callQuit, this, &SyncThread::quit);
    const QString diskId = manager->diskId;
    const QString rootPath = manager->rootPath;
    stateLock.unlock();

    // The status server comes before the rest of the set-up: the watcher's
    // set-up looks at the whole folder, and a look the system does not
    // return (a hung mount inside it) must not leave the file manager's
    // questions unanswered meanwhile. Publishing waits for a mutex that any
    // process of the user can hold (and stop holding it): not under
    // stateLock, which stop() needs.
    std::unique_ptr<IPCThread> server = std::make_unique<IPCThread>();
    {
        // A stop() that gives up on this thread ends the server itself.
        QMutexLocker lock(&ipcLock);
        ipc = server.get();
    }
    if (!stopping && server->setRoot(diskId, rootPath)) {
        server->start(QThread::InheritPriority);
        qCDebug(lcApp, "start ipc thread");
    }

    stateLock.lock();
    // A stop() between the two locks stopped the engine: nothing more is
    // set up for it.
    if (!stopping) {
        fetchNotifications();
        startVelkoOnThread();
    }
    oneOffs = new QObject;
    std::unique_ptr<FileSystemWatcher> ownWatcher = std::make_unique<FileSystemWatcher>();
    watcher = ownWatcher.get();
    connect(watcher, &FileSystemWatcher::directoryChanged, this, &SyncThread::directoryChanged, Qt::QueuedConnection);
    if (!stopping) {
        watcher->addPath(rootPath);
        qCDebug(lcApp, "start file system watcher");
    }
    stateLock.unlock();
    // A stop() that could not have stateLock (set-up held it) emitted
    // nothing; its flag came before the unlock above.
    if (stopping)
        quit();
    inSetUp = false;
    qCDebug(lcApp, "start sync thread event loop");
    exec();
    qCDebug(lcApp, "sync thread event loop is finished");
    inTeardown = true;
    disconnect(quitting);

    {
        QMutexLocker lock(&ipcLock);
        ipc = nullptr;
    }
    server->stop();
    if (deleteWhenEnded(server.release(), "ipc", this))
        qCDebug(lcApp, "ipc thread is finished");
    stateLock.lock();
    // The object is deleted on the owner's thread, which cannot stop a
    // timer of this one.
    retryTimer.stop();
    pollTimer.stop();
    delete oneOffs;
    oneOffs = nullptr;
    watcher->removePath(manager->rootPath);
    watcher = nullptr;
    qCDebug(lcApp, "file system watcher is finished");
    stopVelkoOnThread();
    qCDebug(lcApp, "VelkoOn Thread is finished");
    if (checker) {
        // One already found held up in a look is not waited for again; one
        // left running is deleted once it ends, and no check starts beside it.
        SyncHashChecker* ending = std::exchange(checker, nullptr);
        const bool heldUp = ending->stopRequested && ending->isRunning();
        ending->stop(0);
        if (deleteWhenEnded(ending, "hash checker", this, heldUp ? 0 : checkerEndMs))
            qCDebug(lcApp, "Hash checker thread is finished");
    }
    delete manager;
    manager = nullptr;
    stateLock.unlock();
    qCDebug(lcApp, "finish sync thread");
}

bool SyncThread::initEngine()
{
    manager = engineFactory() ? engineFactory()() : new SyncManager(nullptr);
    connect(manager, &SyncManager::notify, this, &SyncThread::notifiction);
    connect(manager, &SyncManager::serviceUnavailable, this, &SyncThread::serviceUnavailable);
    connect(manager, &SyncManager::modified, this, &SyncThread::syncing);
    connect(manager, &SyncManager::reset, this, &SyncThread::reset);
    connect(manager, &SyncManager::restartRequest, this, &SyncThread::restartRequest);
    if (manager->init())
        return true;

    const int code = manager->result.code;
    const bool maintenance = code == ResultProtocolError && manager->protocol.lastHttpStatus == 550;
    delete manager;
    manager = nullptr;
    stateLock.unlock();
    qCWarning(lcApp, "syncmanager init failed");
    if (maintenance) {
        // Announced already; let that announcement leave this thread.
        QEventLoop loop;
        loop.processEvents(QEventLoop::AllEvents);
    } else {
        emit initFailed(code);
    }
    return false;
}

bool SyncThread::stop(bool refreshIcon)
{
    qCDebug(lcApp, "stop sync thread");
    const QDeadlineTimer deadline(StopWaitMs);
    stopping = true;
    if (!isRunning())
        return wait(deadline); // not started, or past its last step
    QString folder;
    // Set-up holds the lock while the engine starts, which may look at the
    // folder too; run() then sees the flag.
    if (stateLock.tryLock(int(deadline.remainingTime()))) {
        if (manager) {
            folder = manager->rootPath;
            manager->stop();
        }
        emit callQuit();
        stateLock.unlock();
    }
    // The shut-down waits for each thread it started a bounded time.
    if (wait(deadline)) {
        if (refreshIcon && !folder.isEmpty()) {
            const int started = tickCount();
            FolderWalk::run(
                "the icon refresh walk",
                [folder, started] { refreshShellIcons(folder, started, iconRefreshBudgetMs); }, iconRefreshWaitMs);
        }
        return true;
    }
    // A pass held in a look the system does not return: it stops at its next
    // step once the look returns. Until then the file manager no longer sees
    // the folder, and nothing walks it here (the walk would be held too).
    // Past its pass, it waits (boundedly) on a thread it started: no look
    // holds it, and the log says so.
    if (inTeardown)
        qCWarning(lcApp, "sync thread still ending after %d ms: its shut-down waits on a thread it started; left running",
                  StopWaitMs);
    else
        qCWarning(lcApp, "sync thread still ending after %d ms: the engine is stuck; left running", StopWaitMs);
    {
        QMutexLocker lock(&ipcLock);
        if (ipc)
            ipc->stop();
    }
    ++leftThreads;
    int running = Running;
    if (!leftState.compare_exchange_strong(running, LeftBehind))
        --leftThreads; // it ended meanwhile, or was counted already
    return false;
}

// ---- The pass ----

void SyncThread::runSync()
{
    if (!manager || manager->stopRequested)
        return;
    if (!syncLock.tryLock()) {
        if (retryIdle()) {
            qCDebug(lcApp, "register sync later");
            armRetry(busyRetryMs);
        }
        return;
    }
    if (lastResultCode == ResultAccessError) {
        const QFileInfo file(lastResultPath);
        // Held only while another program has it open: a file this user may
        // not read is left out by the pass and stops nothing.
        if (!lastResultPath.isEmpty() && file.exists() && !file.isDir()
            && FileSystem::instance()->use(lastResultPath) == FileSystem::Use::Held) {
            qCDebug(lcApp, "%s file is using", lastResultPath.toUtf8().constData());
            armRetry(accessErrorRetryMs);
            syncLock.unlock();
            return;
        }
    }

    bool checkerWasRunning = false;
    if (checker) {
        if (checker->isRunning()) {
            checkerWasRunning = true;
            // Held in a look the system does not return: never a pass beside
            // it, and not waited for again; its end brings the pass, with the
            // flags still pending.
            const bool heldUp = checker->stopRequested;
            if (!checker->stop(heldUp ? 0 : SyncHashChecker::StopWaitMs)) {
                if (!heldUp)
                    qCWarning(lcApp, "the pass waits for the hash checker");
                passAwaitsChecker = true;
                if (retryIdle())
                    armRetry(minuteMs, true);
                syncLock.unlock();
                return;
            }
        }
        delete checker;
        checker = nullptr;
    }
    passAwaitsChecker = false;

    bool takenDirty, takenPush, full;
    {
        QMutexLocker lock(&stateLock);
        takenDirty = dirty;
        takenPush = pushSync;
        dirty = false;
        pushSync = false;
        full = fullSync || (lastResultCode != ResultAccessError && failCount % 10 == 9);
        fullSync = false;
    }
    if (takenDirty || takenPush)
        emit syncing();


    lastSyncTime = nowSeconds();
    const bool ok = manager->sync(full, takenDirty, takenPush);
    syncLock.unlock();

    // stop() may have ended the loop and the engine with it meanwhile.
    if (!manager)
        return;
    if (!manager->stopRequested)
        emit synced(manager->result);
    lastResultCode = manager->result.code;
    lastResultPath = manager->result.path;
    // A folder left out may be back: what the watcher could not watch then
    // it watches now, or its changes would wait for another trigger.
    const bool foldersOut = manager->result.lists[SyncResult::UnreadableFolders].count > 0;
    if (watcher && (foldersOut || lastFoldersOut))
        watcher->watchMissing();
    lastFoldersOut = foldersOut;

    if (ok) {
        failCount = 0;
        if (takenDirty || checkerWasRunning)
            startChecker();
        return;
    }
    // Nothing failed: the pass's own changes were not replayed (too many,
    // or the history grew under the replay), and the full pass that takes
    // their place comes after the settle time, not after a failure's
    // back-off.
    if (lastResultCode == ResultFullPassNext) {
        qCWarning(lcApp, "register full sync: own changes not replayed");
        {
            QMutexLocker lock(&stateLock);
            fullSync = true;
        }
        retryTimer.stop();
        armRetry(settleMs);
        return;
    }
    if (failCount < INT_MAX)
        ++failCount;
    qCWarning(lcApp, "sync error = %d", lastResultCode);
    retryTimer.stop();
    switch (lastResultCode) {
    case ResultAccessError:
        // Files this user may not read wait for a change to them (the
        // watcher sees a change of owner or mode), not for a timer.
        if (manager->result.lists[SyncResult::UnreadableFiles].paths.contains(lastResultPath)) {
            qCWarning(lcApp, "unreadable files left out: the next change syncs them");
            break;
        }
        // A folder on a volume gone away tells the watcher nothing when it
        // comes back: the retry looks again. One made readable again does
        // (a change of its mode), and a pass follows as for a file.
        if (manager->result.lists[SyncResult::UnreadableFolders].paths.contains(lastResultPath)) {
            qCWarning(lcApp, "unreadable folders left out: register sync later");
            armRetry(accessErrorRetryMs, true);
            break;
        }
        qCWarning(lcApp, "register sync later on access error");
        armRetry(accessErrorRetryMs);
        break;
    case ResultSyncFolderUnavailable:
        // The disk may come back at any time, and a pass then finds it all.
        qCWarning(lcApp, "register sync later: the sync folder's disk is away");
        armRetry(minuteMs);
        break;
    case ResultHistoryError:
        fullSync = true;
        [[fallthrough]];
    case ResultProtocolError: {
        qCWarning(lcApp, "register sync later on protocol error");
        QRandomGenerator random(nowSeconds());
        armRetry(protocolErrorDelay(random.generate(), failCount));
        break;
    }
    case ResultNoSyncFolder:
        emit showSyncSelect();
        break;
    default:
        break; // the controller reacts to the result
    }
}

void SyncThread::armRetry(int ms, bool changeShortens)
{
    retryMs = ms;
    retryChangeShortens = changeShortens;
    qCDebug(lcApp, "sync retry in %d ms", ms);
    retryTimer.start(scaled(ms));
}

void SyncThread::callLater(int ms, void (SyncThread::*slot)())
{
    if (!oneOffs)
        return;
    auto* timer = new QTimer(oneOffs);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, slot);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    timer->start(scaled(ms));
}

void SyncThread::fetchNotifications()
{
    if (manager)
        manager->fetchNotifications();
}

// ---- Triggers ----

void SyncThread::syncLater()
{
    qCDebug(lcApp, "sync later");
    retryTimer.stop();
    runSync();
}

void SyncThread::requestFullSync()
{
    {
        QMutexLocker lock(&stateLock);
        fullSync = true;
    }
    retryTimer.stop();
    runSync();
}

void SyncThread::syncOnVelkoOn()
{
    qCDebug(lcApp, "sync by VelkoOn");
    pushSync = true;
    if (retryIdle())
        runSync();
}

void SyncThread::onRequestSync(bool bFullSync)
{
    qCDebug(lcApp, "Request sync by VelkoOn");
    fullSync = bFullSync;
    if (retryIdle())
        runSync();
}

void SyncThread::velkoOnConnected()
{
    qCDebug(lcApp, "velkoOnConnected");
    if (pollTimer.isActive()) {
        fetchNotifications();
        pollTimer.stop();
    }
    syncOnReconnect = false;
    if (retryIdle())
        runSync();
    callLater(hourMs, &SyncThread::syncOnTime);
}

void SyncThread::velkoOnDisconnected()
{
    qCDebug(lcApp, "velkoOnDisconnected");
    if (stopping)
        return;
    stopVelkoOnThread();
    if (syncOnReconnect) {
        syncOnReconnect = false;
        if (pollTimer.isActive())
            fetchNotifications();
        if (retryIdle())
            runSync();
    }
    if (!pollTimer.isActive())
        pollTimer.start(scaled(minuteMs));
}

void SyncThread::velkoOnError(int nCode)
{
    qCWarning(lcApp, "velkoOnError(%d)", nCode);
    velkoOnDisconnected();
}

void SyncThread::notifyOnVelkoOn()
{
    qCDebug(lcApp, "notify by VelkoOn");
    fetchNotifications();
}

void SyncThread::directoryChanged(QString)
{
    qCDebug(lcApp, "notified by file system watcher");
    {
        QMutexLocker lock(&stateLock);
        dirty = true;
    }
    if (retryIdle() || retryMs <= settleMs || retryChangeShortens)
        armRetry(settleMs);
}

void SyncThread::syncOnTime()
{
    qCDebug(lcApp, "sync by timer");
    fetchNotifications();
    // Unsigned: a clock set back makes the last pass look long ago.
    if (quint32(nowSeconds() - lastSyncTime) >= hourSeconds && retryIdle())
        runSync();
    if (!pollTimer.isActive())
        callLater(hourMs, &SyncThread::syncOnTime);
}

void SyncThread::polling()
{
    qCDebug(lcApp, "polling");
    if (!retryIdle())
        return;
    if (!syncLock.tryLock())
        return;
    syncLock.unlock();
    ++pollCount;
    if (!syncOnReconnect && pollCount % 5 == 0)
        syncOnReconnect = true;
    if (!pushThread)
        startVelkoOnThread();
}

void SyncThread::notifiction(QVariantMap history)
{
    emit notify(history);
}

// ---- Push listener ----

void SyncThread::startVelkoOnThread()
{
    // Stored first: a poll from a nested event loop of the fetch below must
    // find it and start no second one.
    pushThread = SyncVelkoOnThread::create();
    SyncVelkoOnThread* listener = pushThread;
    if (manager->accountInfoTime.isValid()
        && manager->accountInfoTime.secsTo(QDateTime::currentDateTime()) <= qint64(hourSeconds)) {
        listener->loadConnectionInfo(manager);
    } else if (!listener->fetchConnectionInfo(manager->syncId)) {
        delete listener;
        pushThread = nullptr;
        return;
    }
    connect(listener, &SyncVelkoOnThread::sync, this, &SyncThread::syncOnVelkoOn);
    // Queued: the push thread must never wait for the engine, whose fetch
    // may be what keeps this thread from letting the listener end.
    connect(listener, &SyncVelkoOnThread::notify, this, &SyncThread::notifyOnVelkoOn, Qt::QueuedConnection);
    connect(listener, &SyncVelkoOnThread::disconnected, this, &SyncThread::velkoOnDisconnected);
    connect(listener, &SyncVelkoOnThread::error, this, &SyncThread::velkoOnError);
    connect(listener, &SyncVelkoOnThread::connected, this, &SyncThread::velkoOnConnected);
    connect(listener, &SyncVelkoOnThread::showNotification, this, &SyncThread::showNotification);
    connect(listener, &SyncVelkoOnThread::requestSync, this, &SyncThread::onRequestSync);
    qCDebug(lcApp, "start VelkoOn thread");
    listener->start(QThread::InheritPriority);
}

void SyncThread::stopVelkoOnThread()
{
    if (!pushThread)
        return;
    SyncVelkoOnThread* listener = std::exchange(pushThread, nullptr);
    listener->quit();
    // Not waited for without a limit: this may run in a nested event loop
    // of a wait that the listener's thread needs to end.
    deleteWhenEnded(listener, "VelkoOn", this);
}

// ---- Hash checker ----

void SyncThread::startChecker()
{
    if (!manager)
        return;
    if (checker) {
        if (!checker->isRunning())
            checker->start(QThread::InheritPriority);
        return;
    }
    // An earlier scheduler's check, left running in a look, would be a
    // second walker: this one waits for it.
    if (SyncHashChecker::walking() > 0) {
        qCWarning(lcApp, "an earlier hash check still runs: checking later");
        callLater(minuteMs, &SyncThread::startChecker);
        return;
    }
    checker = new SyncHashChecker(nullptr);
    checker->diskId = manager->diskId;
    checker->rootPath = manager->rootPath;
    connect(checker, &QThread::finished, this, &SyncThread::checkerFinished, Qt::QueuedConnection);
    connect(checker, &SyncHashChecker::symLink, this, &SyncThread::checkerSymLink, Qt::QueuedConnection);
    // It lowers its own priority first thing in run().
    checker->start(QThread::InheritPriority);
}

void SyncThread::checkerFinished()
{
    if (!checker || checker->isRunning())
        return;
    if (checker->stopRequested) {
        if (passAwaitsChecker) {
            qCDebug(lcApp, "the hash checker ended: the pass that waited for it");
            retryTimer.stop();
            runSync();
        }
        return;
    }
    if (checker->foundChanges) {
        qCWarning(lcApp, "checker found modification");
        if (retryIdle())
            armRetry(settleMs);
    } else if (checker->skipped) {
        qCWarning(lcApp, "checker skipped some file");
        callLater(minuteMs, &SyncThread::startChecker);
    }
}

void SyncThread::checkerSymLink(QString sPath)
{
    if (watcher && !watcher->directories().contains(sPath, Qt::CaseSensitive))
        watcher->addPath(sPath);
}
