#include "platform/posix/MappingGuard.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A slot's range is written under an odd sequence number, so the handler
// takes begin, end and protection as one record or not at all (a slot
// being changed holds no range yet, or none any more). Handlers count
// themselves in users before they look, and forget waits for them: the
// range is not given back while a handler may still map over it.
struct Slot {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> protection{0};
    std::atomic<int> users{0};
    std::atomic<bool> broken{false};
    std::atomic<bool> taken{false};
};

// Enough for every object a process of ours keeps at once, with room.
constexpr int SlotCount = 256;
Slot slots[SlotCount];

// The longest forget waits for a handler inside its range; a handler only
// maps once and returns, so this is never reached in practice.
constexpr long ForgetWaitNs = 2000000000L;

std::once_flag installed;
struct sigaction previous;

// A fault the kernel raised at an access; anything else (sent by a
// process, or a notice of a memory error elsewhere) is not one of ours.
bool isAccessFault(const siginfo_t* info)
{
    return info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR || info->si_code == BUS_MCEERR_AR;
}

[[noreturn]] void dieByDefault(int sig)
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    // Not reached: the default action of the signal ends the process.
    for (;;)
        pause();
}

// What the signal would have met without us.
void chain(int sig, siginfo_t* info, void* context)
{
    if (previous.sa_handler == SIG_IGN) {
        // The kernel does not let an access fault be ignored: it would come
        // back at once for ever.
        if (info && (isAccessFault(info) || info->si_code == BUS_ADRALN))
            dieByDefault(sig);
        return;
    }
    if (previous.sa_handler == SIG_DFL)
        dieByDefault(sig);
    // Its own mask, as if the kernel had called it.
    sigset_t mask = previous.sa_mask;
    if (!(previous.sa_flags & SA_NODEFER))
        sigaddset(&mask, sig);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &mask, &before);
    if (previous.sa_flags & SA_SIGINFO)
        previous.sa_sigaction(sig, info, context);
    else
        previous.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void onBusError(int sig, siginfo_t* info, void* context)
{
    if (MappingGuard::takeFault(sig, info))
        return;
    chain(sig, info, context);
}

void install()
{
    // Read first: a signal between our install and the answer of the same
    // call would find no previous action yet.
    sigaction(SIGBUS, nullptr, &previous);
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// Whether the fault at address lies in the slot, mapped over if so. Never
// waits: a slot in change is passed over.
bool takeIn(Slot& slot, std::uintptr_t address)
{
    slot.users.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    const std::uint32_t before = slot.sequence.load(std::memory_order_seq_cst);
    if (!(before & 1u)) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
        const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
        const int protection = slot.protection.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before && begin != 0 && address >= begin
            && address < end) {
            // Private zero pages in place of the file's: what is read there
            // is zeros, what is written is dropped with them.
            void* over = mmap(reinterpret_cast<void*>(begin), end - begin, protection,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (over != MAP_FAILED) {
                slot.broken.store(true, std::memory_order_release);
                taken = true;
            }
        }
    }
    slot.users.fetch_sub(1, std::memory_order_release);
    return taken;
}

void setRange(Slot& slot, std::uintptr_t begin, std::uintptr_t end, int protection)
{
    slot.sequence.fetch_add(1, std::memory_order_seq_cst); // odd: in change
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.protection.store(protection, std::memory_order_relaxed);
    slot.sequence.fetch_add(1, std::memory_order_seq_cst);
}

} // namespace

int MappingGuard::watch(void* base, std::size_t size, int protection)
{
    std::call_once(installed, install);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    for (int i = 0; i < SlotCount; ++i) {
        bool free = false;
        if (!slots[i].taken.compare_exchange_strong(free, true))
            continue;
        slots[i].broken = false;
        setRange(slots[i], begin, begin + size, protection);
        return i;
    }
    return -1;
}

bool MappingGuard::forget(int slot)
{
    if (slot < 0 || slot >= SlotCount)
        return true;
    Slot& forgotten = slots[slot];
    setRange(forgotten, 0, 0, 0);
    // A handler that looked before the change may still map over the range.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (forgotten.users.load(std::memory_order_seq_cst) != 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > ForgetWaitNs)
            return false; // the slot stays taken, the range in use
        sched_yield();
    }
    forgotten.taken = false;
    return true;
}

bool MappingGuard::broken(int slot)
{
    return slot < 0 || slot >= SlotCount || slots[slot].broken.load(std::memory_order_acquire);
}

void MappingGuard::release()
{
    struct sigaction current = {};
    if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO)
        && current.sa_sigaction == onBusError)
        sigaction(SIGBUS, &previous, nullptr);
}

bool MappingGuard::takeFault(int sig, const siginfo_t* info)
{
    if (sig != SIGBUS || !info || !isAccessFault(info))
        return false;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        if (takeIn(slot, address))
            return true;
    }
    return false;
}
