#pragma once
#include "platform/posix/SharedSegment.h"

#include <memory>
#include <string>

// A manual-reset event shared by the processes of one user: a 32-bit word in
// a shared segment of its own, its lowest bit set while the event is, the
// rest counting sets. Waiters sleep in the kernel on that word and are woken
// by a set; one that was waiting when a set came is
// released even if the event is reset before it runs again. A waiter that
// dies leaves nothing behind, so later sets and waits are unaffected.
//
// Qt-free, so the file-manager extension can link it.
class SharedEvent {
public:
    enum class Wait { Signalled, TimedOut, Failed };

    // Opens the live event of that key, else creates it clear. Its name
    // stays while any process holds it.
    static std::unique_ptr<SharedEvent> createOrOpen(const std::string& key, int& error);

    // False when the event could not be changed: its lock was held too long,
    // or its file was shrunk (a peer's doing; such an event is opened anew).
    bool set();
    bool reset();
    bool isSet() const;
    // Whether the key's name still leads to this event, whole: else those
    // opening it by name meet another one.
    bool stillNamed() const;
    // Returns at once when set; else sleeps until a set or timeoutMs
    // (negative: no limit) on the monotonic clock. error holds errno for
    // Wait::Failed.
    Wait wait(int timeoutMs, int& error);

private:
    explicit SharedEvent(std::unique_ptr<SharedSegment> segment);
    bool load(unsigned& word) const;
    bool change(unsigned (*next)(unsigned));
    static constexpr int ChangeLockMs = 1000;

    std::unique_ptr<SharedSegment> segment;
};
