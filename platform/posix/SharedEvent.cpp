#include "platform/posix/SharedEvent.h"

#include "platform/posix/MonotonicDeadline.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Without FUTEX_PRIVATE_FLAG: the word lives in a mapping of several
// processes, which the private form would not find.
long futex(unsigned* word, int operation, unsigned value, const timespec* deadline)
{
    return syscall(SYS_futex, word, operation, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

} // namespace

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

void SharedEvent::set()
{
    unsigned seen = __atomic_load_n(word(), __ATOMIC_SEQ_CST);
    // The count moves on every set, so a sleeper can tell a set came even
    // when a reset followed before it woke.
    while (!__atomic_compare_exchange_n(word(), &seen, ((seen | 1u) + 2u) | 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
    futex(word(), FUTEX_WAKE, INT_MAX, nullptr);
}

void SharedEvent::reset()
{
    __atomic_fetch_and(word(), ~1u, __ATOMIC_SEQ_CST);
}

bool SharedEvent::isSet() const
{
    return (__atomic_load_n(word(), __ATOMIC_SEQ_CST) & 1u) != 0;
}

SharedEvent::Wait SharedEvent::wait(int timeoutMs, int& error)
{
    // An absolute deadline: interruptions and early wakes do not stretch it.
    const timespec deadline = timeoutMs >= 0 ? monotonicDeadline(timeoutMs) : timespec{};
    const unsigned before = __atomic_load_n(word(), __ATOMIC_SEQ_CST);
    if (before & 1u)
        return Wait::Signalled;
    const auto setSince = [&] { return __atomic_load_n(word(), __ATOMIC_SEQ_CST) != before; };
    for (;;) {
        // The kernel sleeps only while the word still holds what was read, so
        // a set between the look above and the sleep is not lost.
        const long slept = futex(word(), FUTEX_WAIT_BITSET, before, timeoutMs >= 0 ? &deadline : nullptr);
        if (setSince())
            return Wait::Signalled;
        if (slept == 0 || errno == EAGAIN || errno == EINTR)
            continue;
        if (errno == ETIMEDOUT)
            return Wait::TimedOut;
        error = errno;
        return Wait::Failed;
    }
}
