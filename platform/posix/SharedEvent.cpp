#include "platform/posix/SharedEvent.h"

#include "platform/posix/MonotonicDeadline.h"

#include <cerrno>

std::unique_ptr<SharedEvent> SharedEvent::createOrOpen(const std::string& key, int& error)
{
    std::unique_ptr<SharedSegment> segment = SharedSegment::createOrAttach(key, sizeof(unsigned), error);
    if (!segment)
        return nullptr;
    segment->keepNameWhenReleased();
    return std::unique_ptr<SharedEvent>(new SharedEvent(std::move(segment)));
}

SharedEvent::SharedEvent(std::unique_ptr<SharedSegment> segment) : segment(std::move(segment)) {}

bool SharedEvent::load(unsigned& word) const
{
    return segment->read(0, &word, sizeof word);
}

// The word changes under the segment's lock: through the descriptor there
// is no atomic exchange, and a peer may have shrunk the file.
bool SharedEvent::change(unsigned (*next)(unsigned))
{
    if (segment->lockWithin(ChangeLockMs) != 0)
        return false;
    unsigned word = 0;
    bool changed = load(word);
    if (changed) {
        word = next(word);
        changed = segment->write(0, &word, sizeof word);
    }
    segment->unlock();
    return changed;
}

bool SharedEvent::set()
{
    // The count moves on every set, so a sleeper can tell a set came even
    // when a reset followed before it woke.
    if (!change([](unsigned seen) { return ((seen | 1u) + 2u) | 1u; }))
        return false;
    segment->wake(0);
    return true;
}

bool SharedEvent::reset()
{
    return change([](unsigned seen) { return seen & ~1u; });
}

bool SharedEvent::isSet() const
{
    unsigned word = 0;
    return load(word) && (word & 1u) != 0;
}

bool SharedEvent::stillNamed() const
{
    return segment->stillNamed();
}

SharedEvent::Wait SharedEvent::wait(int timeoutMs, int& error)
{
    // An absolute deadline: interruptions and early wakes do not stretch it.
    const timespec deadline = timeoutMs >= 0 ? monotonicDeadline(timeoutMs) : timespec{};
    unsigned before = 0;
    if (!load(before)) {
        error = EINVAL;
        return Wait::Failed;
    }
    if (before & 1u)
        return Wait::Signalled;
    for (;;) {
        // The kernel sleeps only while the word still holds what was read, so
        // a set between the look above and the sleep is not lost.
        const int slept = segment->sleep(0, before, timeoutMs >= 0 ? &deadline : nullptr);
        unsigned now = 0;
        if (!load(now)) {
            error = EINVAL;
            return Wait::Failed;
        }
        if (now != before)
            return Wait::Signalled;
        if (slept == 0 || slept == EAGAIN || slept == EINTR)
            continue;
        if (slept == ETIMEDOUT)
            return Wait::TimedOut;
        error = slept;
        return Wait::Failed;
    }
}
