/*
 * Runs a callable on a detached thread of its own, so that a call that never returns holds only
 * that thread. run blocks on a condition variable up to a bound. start posts a completion callback
 * to the application instead of blocking. await runs a local event loop around start until the
 * walk ends or a timer fires. The thread and any waiter share an Ending through a shared_ptr, so
 * whichever side finishes last frees it.
 */
#include "app/FolderWalk.h"

#include "app/AppLog.h"
#include "platform/CrashHandler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Raised before the thread exists and lowered as its last step, so running() counts a walk from
// launch to its very end.
std::atomic<int> walks{0};

// What the walk's thread and a waiter share; the last of them frees it.
struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

void launch(std::function<void()> walk, std::shared_ptr<Ending> ending, std::function<void()> then)
{
    ++walks;
    std::thread([walk = std::move(walk), ending = std::move(ending), then = std::move(then)] {
        CrashHandler::protectThread();
        walk();
        // For start this posts done before the walk counts as ended.
        if (then)
            then();
        {
            // done is set under the mutex, so the waiter's predicate cannot miss the notify that
            // follows.
            std::lock_guard<std::mutex> lock(ending->mutex);
            ending->done = true;
        }
        ending->ended.notify_all();
        --walks;
    }).detach();
}

} // namespace

bool FolderWalk::run(const char* what, std::function<void()> walk, int waitMs)
{
    auto ending = std::make_shared<Ending>();
    launch(std::move(walk), ending, nullptr);
    std::unique_lock<std::mutex> lock(ending->mutex);
    // On a timeout the lock is released and the thread still holds ending, so its later writes
    // stay valid.
    if (ending->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return ending->done; }))
        return true;
    qCWarning(lcApp, "%s did not end within %d ms: held in a look; left running", what, waitMs);
    return false;
}

void FolderWalk::start(const char* what, std::function<void()> walk, QObject* context, std::function<void()> done)
{
    qCDebug(lcApp, "%s on a thread of its own", what);
    // Posted to the application, which outlives every walk the program
    // waits for; the context is asked for on its own thread.
    QPointer<QObject> guard(context);
    // The guard is tested in the posted call, on the application's thread, rather than on the
    // walk's thread.
    launch(std::move(walk), std::make_shared<Ending>(), [guard, done = std::move(done)] {
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application,
                [guard, done] {
                    if (guard && done)
                        done();
                },
                Qt::QueuedConnection);
    });
}

bool FolderWalk::await(const char* what, std::function<void()> walk, int waitMs, QEventLoop::ProcessEventsFlags flags)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    QEventLoop loop;
    QTimer bound;
    // Gone before the loop, so an end posted after the wait finds nothing.
    QObject context;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    start(
        what,
        [walk = std::move(walk), ended] {
            walk();
            *ended = true;
        },
        &context, [&loop] { loop.quit(); });
    // A walk that has already ended skips the loop.
    if (!*ended) {
        bound.start(waitMs);
        loop.exec(flags);
    }
    if (*ended)
        return true;
    qCWarning(lcApp, "%s did not end within %d ms (held in a look, or the program is ending); left running", what,
              waitMs);
    return false;
}

int FolderWalk::running()
{
    return walks;
}
