#pragma once
#include "support/HungFolder.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A look held on the GUI thread would hold the test itself for good: when
// the first held look is the GUI thread's, the folder is let go after
// afterMs, so the test goes on and fails on what it checks (the events that
// did not run meanwhile) instead of hanging. Looks held on threads of their
// own stay held until the test releases them.
class GuiHoldBreaker {
public:
    GuiHoldBreaker(HungFolder& hung, int afterMs) : hung(hung), afterMs(afterMs)
    {
        hung.onHeld = [this] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                return;
            heldOnGui = true;
            std::lock_guard<std::mutex> lock(mutex);
            breaker = std::thread([this] {
                std::unique_lock<std::mutex> wait(mutex);
                if (!ended.wait_for(wait, std::chrono::milliseconds(this->afterMs), [this] { return done; }))
                    this->hung.release();
            });
        };
    }
    ~GuiHoldBreaker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
        if (breaker.joinable())
            breaker.join();
        hung.onHeld = nullptr;
    }
    // Whether a look was held on the GUI thread.
    std::atomic<bool> heldOnGui{false};

private:
    HungFolder& hung;
    const int afterMs;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread breaker;
};
