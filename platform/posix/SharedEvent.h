#pragma once
#include "platform/posix/SharedSegment.h"

#include <memory>
#include <string>

// A manual-reset event shared by the processes of one user: a 32-bit word in
// a shared segment of its own, its lowest bit set while the event is, the
// rest counting sets, changed by atomic operations on the mapping. Waiters
// sleep in the kernel on that word and are woken by a set; one that was
// waiting when a set came is released even if the event is reset before it
// runs again. A waiter that dies leaves nothing behind, so later sets and
// waits are unaffected. A file cut short under it breaks the event (see
// SharedSegment): every use fails from then on, and it is opened anew.
//
// Qt-free, so the file-manager extension can link it.
class SharedEvent {
public:
    // Interrupted: the poke given to wait moved.
    enum class Wait { Signalled, TimedOut, Failed, Interrupted };

    // Opens the live event of that key, else creates it clear. Its name
    // stays while any process holds it.
    static std::unique_ptr<SharedEvent> createOrOpen(const std::string& key, int& error);

    // False when the event could not be changed: its file was shrunk (a
    // peer's doing; such an event is opened anew).
    bool set();
    bool reset();
    bool isSet() const;
    // Whether the key's name still leads to this event, whole: else those
    // opening it by name meet another one.
    bool stillNamed() const;
    // Whether the file was found cut short under a use.
    bool broken() const;
    // Returns at once when set; else sleeps until a set or timeoutMs
    // (negative: no limit) on the monotonic clock, or, when poke is given,
    // until it no longer holds pokeSeen (FutexWait::poke). error holds errno
    // for Wait::Failed.
    Wait wait(int timeoutMs, int& error, const std::atomic<std::uint32_t>* poke = nullptr,
              std::uint32_t pokeSeen = 0);
    // The same on two events at once: Signalled when either is set or was
    // set since the call began (the caller looks at which).
    static Wait waitEither(SharedEvent& first, SharedEvent& second, int timeoutMs, int& error,
                           const std::atomic<std::uint32_t>* poke, std::uint32_t pokeSeen);

private:
    explicit SharedEvent(std::unique_ptr<SharedSegment> segment);
    unsigned* word() const;
    bool load(unsigned& value) const;

    std::unique_ptr<SharedSegment> segment;
};
