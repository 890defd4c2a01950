/*
 * Implements the event on a one-word SharedSegment made or attached by createOrOpen. set, reset
 * and load change or read that word with sequentially consistent atomics and check broken() before
 * and after, since the file can be cut short between the two. waitEither takes a snapshot of each
 * word, returns at once when a low bit is set, then sleeps through FutexWait until a word differs
 * from its snapshot, the poke moves or the deadline passes.
 */
#include "platform/posix/SharedEvent.h"

#include "platform/posix/FutexWait.h"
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

unsigned* SharedEvent::word() const
{
    return reinterpret_cast<unsigned*>(segment->data());
}

bool SharedEvent::broken() const
{
    // A missing mapping also counts as broken, so word() is never read through a null pointer.
    return !segment->data() || segment->broken();
}

bool SharedEvent::load(unsigned& value) const
{
    if (broken())
        return false;
    value = __atomic_load_n(word(), __ATOMIC_SEQ_CST);
    // Checked again after the read: the file may have been cut short meanwhile, and such a value
    // is not trusted.
    return !broken();
}

bool SharedEvent::set()
{
    if (broken())
        return false;
    // The new word is ((seen | 1) + 2) | 1: from 4 (clear) it gives 7, from 7 it gives 9; a failed
    // exchange reloads seen and computes again.
    unsigned seen = __atomic_load_n(word(), __ATOMIC_SEQ_CST);
    // The count moves on every set, so a sleeper can tell a set came even
    // when a reset followed before it woke.
    while (!__atomic_compare_exchange_n(word(), &seen, ((seen | 1u) + 2u) | 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    if (broken())
        return false;
    segment->wake(0);
    return true;
}

bool SharedEvent::reset()
{
    if (broken())
        return false;
    // Only the low bit is cleared; the count stays, so a waiter whose snapshot predates the set
    // still sees a different word.
    __atomic_fetch_and(word(), ~1u, __ATOMIC_SEQ_CST);
    return !broken();
}

bool SharedEvent::isSet() const
{
    unsigned value = 0;
    // A broken event reads as not set.
    return load(value) && (value & 1u) != 0;
}

bool SharedEvent::stillNamed() const
{
    return !broken() && segment->stillNamed();
}

SharedEvent::Wait SharedEvent::wait(int timeoutMs, int& error, const std::atomic<std::uint32_t>* poke,
                                    std::uint32_t pokeSeen)
{
    return waitEither(*this, *this, timeoutMs, error, poke, pokeSeen);
}

SharedEvent::Wait SharedEvent::waitEither(SharedEvent& first, SharedEvent& second, int timeoutMs, int& error,
                                          const std::atomic<std::uint32_t>* poke, std::uint32_t pokeSeen)
{
    // An absolute deadline: interruptions and early wakes do not stretch it.
    const timespec deadline = timeoutMs >= 0 ? monotonicDeadline(timeoutMs) : timespec{};
    SharedEvent* const events[] = {&first, &second};
    // The same event passed twice is one word to watch.
    const std::size_t count = &first == &second ? 1 : 2;
    FutexWait::Shared words[2] = {};
    for (std::size_t i = 0; i < count; ++i) {
        unsigned before = 0;
        if (!events[i]->load(before)) {
            error = EINVAL;
            return Wait::Failed;
        }
        // Only clear words are taken as snapshots; a set one returns before any sleep.
        if (before & 1u)
            return Wait::Signalled;
        words[i] = {events[i]->word(), before};
    }
    for (;;) {
        // The kernel sleeps only while each word still holds what was read,
        // so a set between the look above and the sleep is not lost.
        const int slept = FutexWait::sleep(words, count, poke, pokeSeen, timeoutMs >= 0 ? &deadline : nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            unsigned now = 0;
            if (!events[i]->load(now)) {
                error = EINVAL;
                return Wait::Failed;
            }
            // Any change counts, a set followed by a reset included, and it is looked at before
            // the sleep's own result, so a set that comes with a timeout or a poke still wins.
            if (now != words[i].seen)
                return Wait::Signalled;
        }
        if (slept == ECANCELED)
            return Wait::Interrupted;
        // With the words unchanged these only sleep again, up to the same absolute deadline.
        if (slept == 0 || slept == EAGAIN || slept == EINTR)
            continue;
        if (slept == ETIMEDOUT)
            return Wait::TimedOut;
        error = slept;
        return Wait::Failed;
    }
}
