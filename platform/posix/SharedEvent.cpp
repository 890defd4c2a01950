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
    __atomic_store_n(word(), 1u, __ATOMIC_SEQ_CST);
    futex(word(), FUTEX_WAKE, INT_MAX, nullptr);
}

void SharedEvent::reset()
{
    __atomic_store_n(word(), 0u, __ATOMIC_SEQ_CST);
}

bool SharedEvent::isSet() const
{
    return __atomic_load_n(word(), __ATOMIC_SEQ_CST) != 0;
}

SharedEvent::Wait SharedEvent::wait(int timeoutMs, int& error)
{
    // An absolute deadline: interruptions and early wakes do not stretch it.
    const timespec deadline = timeoutMs >= 0 ? monotonicDeadline(timeoutMs) : timespec{};
    for (;;) {
        if (isSet())
            return Wait::Signalled;
        // The kernel sleeps only while the word still reads 0, so a set
        // between the look above and the sleep is not lost.
        if (futex(word(), FUTEX_WAIT_BITSET, 0u, timeoutMs >= 0 ? &deadline : nullptr) == 0)
            continue;
        if (errno == EAGAIN || errno == EINTR)
            continue;
        if (errno == ETIMEDOUT)
            return isSet() ? Wait::Signalled : Wait::TimedOut;
        error = errno;
        return Wait::Failed;
    }
}
