/*
 * Runs each disk look on a detached looker thread and waits at most boundMs for it. A look that
 * ends in time leaves its looker idle for reuse; one that does not leaves it held under its path,
 * and later looks at or under a held path are refused. Finished held lookers are released, and
 * lookAbove() probes the folder shared with other held paths.
 */
#include "app/StatusLooks.h"

#include "data/PathNesting.h"
#include "platform/CrashHandler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// One looker thread and what passes between it and the server. Shared with
// the thread, which may outlive the server while its look is held.
struct StatusLooks::Looker {
    std::mutex mutex;
    std::condition_variable changed;
    QString path;
    Look look;
    Facts facts;
    // asked means a look waits to run, done means its facts are ready; quit ends the thread at its
    // next wait with no look asked.
    bool asked = false;
    bool done = false;
    bool quit = false;

    // The thread's own copy of the pointer keeps the Looker alive after StatusLooks lets go of it.
    static void run(const std::shared_ptr<Looker>& self)
    {
        CrashHandler::protectThread();
        std::unique_lock<std::mutex> hold(self->mutex);
        for (;;) {
            self->changed.wait(hold, [&] { return self->asked || self->quit; });
            if (!self->asked)
                return;
            const QString path = self->path;
            const Look look = std::move(self->look);
            // The look runs unlocked, so the server's timed wait can give up while it hangs.
            hold.unlock();
            Facts found;
            look(path, found);
            hold.lock();
            self->facts = found;
            self->asked = false;
            self->done = true;
            self->changed.notify_all();
        }
    }
    void letGo()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            quit = true;
        }
        changed.notify_all();
    }
};

struct StatusLooks::Held {
    std::shared_ptr<Looker> looker;
    QString path;
};

StatusLooks::StatusLooks(const QString& top, int boundMs) : top(top), boundMs(boundMs) {}

StatusLooks::~StatusLooks()
{
    if (idle)
        idle->letGo();
    for (const Held& h : held)
        h.looker->letGo();
}

void StatusLooks::letGoOfEnded()
{
    for (auto it = held.begin(); it != held.end();) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> hold(it->looker->mutex);
            ended = it->looker->done;
        }
        if (!ended) {
            ++it;
            continue;
        }
        // Its thread waits for work again: kept while no other is.
        if (!idle)
            idle = it->looker;
        else
            it->looker->letGo();
        it = held.erase(it);
    }
}

namespace {

void lookAtAttributes(const QString& path, StatusLooks::Facts& facts)
{
    facts.attributes = FileSystem::instance()->attributes(path);
}

} // namespace

bool StatusLooks::underHeld(const QString& path) const
{
    for (const Held& h : held) {
        if (isAtOrUnder(path, h.path))
            return true;
    }
    return false;
}

StatusLooks::Outcome StatusLooks::look(const QString& path, const Look& look, Facts& facts)
{
    if (!held.empty()) {
        letGoOfEnded();
        if (underHeld(path))
            return Outcome::Held;
        // Too many hung threads: the caller answers without looking rather than start another.
        if (held.size() >= std::size_t(MostHeld))
            return Outcome::NoLooker;
    }
    if (runLook(path, look, facts))
        return Outcome::Looked;
    // The look just timed out and is now held, so the folder it shares with other held paths is
    // tried.
    lookAbove(path);
    return Outcome::Held;
}

void StatusLooks::lookAbove(const QString& path)
{
    // The deepest folder this look shares with another held one: a hang
    // there would hold both.
    QString deepest;
    for (const Held& h : held) {
        if (h.path == path)
            continue;
        const QString folder = deepestSharedFolder(path, h.path);
        if (folder.size() > deepest.size())
            deepest = folder;
    }
    // No probe when nothing is shared, the folder lies outside a non-empty top, it is already
    // held, or no room remains for another held looker.
    if (deepest.isEmpty() || (!top.isEmpty() && !isAtOrUnder(deepest, top)) || underHeld(deepest)
        || held.size() >= std::size_t(MostHeld))
        return;
    Facts unused;
    runLook(deepest, lookAtAttributes, unused);
}

bool StatusLooks::runLook(const QString& path, const Look& look, Facts& facts)
{
    if (!idle) {
        idle = std::make_shared<Looker>();
        // Detached: a thread stuck in a look cannot be joined.
        std::thread(&Looker::run, idle).detach();
    }
    Looker& looker = *idle;
    std::unique_lock<std::mutex> hold(looker.mutex);
    looker.path = path;
    looker.look = look;
    looker.asked = true;
    looker.done = false;
    looker.changed.notify_all();
    // With boundMs 500, a listing taking 2 s returns false here after 500 ms.
    if (looker.changed.wait_for(hold, std::chrono::milliseconds(boundMs), [&] { return looker.done; })) {
        facts = looker.facts;
        return true;
    }
    hold.unlock();
    // The idle looker becomes held under this path; the next runLook() starts a fresh thread.
    held.push_back({std::move(idle), path});
    idle.reset();
    return false;
}
