/*
 * Holds the program's running looks in one list under one mutex. enter grants a look a fresh
 * ticket or refuses it, leave removes it and wakes any waiters, and running counts them. A look
 * counts as held once it has run for heldAfterMs, and that is judged anew on every pass.
 */
#include "ui/desktop/FolderLookBound.h"

#include "data/PathNesting.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct Running {
    quint64 ticket;
    QString path;
    Clock::time_point since;
};

std::mutex lock;
std::condition_variable left;
std::list<Running> looks;
quint64 lastTicket = 0;

} // namespace

FolderLookBound::Answer FolderLookBound::enter(const QString& path, int heldAfterMs, bool mayWait, quint64& ticket,
                                               const std::function<bool()>& wanted)
{
    const auto heldAfter = std::chrono::milliseconds(heldAfterMs);
    std::unique_lock<std::mutex> hold(lock);
    // Example with MostRunning 8 and heldAfterMs 1000: seven held looks and one 400 ms old fill
    // every place. A caller that may wait sleeps about 600 ms, or until leave wakes it, then
    // checks again.
    for (;;) {
        const Clock::time_point now = Clock::now();
        // When the youngest look not yet held would count as held.
        Clock::time_point soonestHeld = Clock::time_point::max();
        for (const Running& look : looks) {
            const bool held = now - look.since >= heldAfter;
            if (held && isAtOrUnder(path, look.path))
                return Answer::UnderHeld;
            if (!held && look.since + heldAfter < soonestHeld)
                soonestHeld = look.since + heldAfter;
        }
        if (looks.size() < std::size_t(MostRunning)) {
            ticket = ++lastTicket;
            looks.push_back({ticket, path, now});
            return Answer::Granted;
        }
        // When every running look is already held, no wait can free a place, so Full comes at
        // once.
        if (soonestHeld == Clock::time_point::max() || !mayWait || (wanted && !wanted()))
            return Answer::Full;
        left.wait_until(hold, soonestHeld);
    }
}

void FolderLookBound::leave(quint64 ticket)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        looks.remove_if([ticket](const Running& look) { return look.ticket == ticket; });
    }
    left.notify_all();
}

int FolderLookBound::running()
{
    std::lock_guard<std::mutex> hold(lock);
    return int(looks.size());
}
