#include "platform/posix/MappingGuard.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>

namespace {

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> protection{0};
    std::atomic<bool> broken{false};
    std::atomic<bool> taken{false};
};

// Enough for every object a process of ours keeps at once, with room.
constexpr int SlotCount = 256;
Slot slots[SlotCount];

std::once_flag installed;
struct sigaction previous;

void chain(int sig, siginfo_t* info, void* context)
{
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the
    // process as it would have without us.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
}

void onBusError(int sig, siginfo_t* info, void* context)
{
    if (MappingGuard::takeFault(sig, info))
        return;
    chain(sig, info, context);
}

void install()
{
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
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
        slots[i].protection = protection;
        slots[i].begin = begin;
        slots[i].end = begin + size;
        return i;
    }
    return -1;
}

void MappingGuard::forget(int slot)
{
    if (slot < 0 || slot >= SlotCount)
        return;
    slots[slot].end = 0;
    slots[slot].begin = 0;
    slots[slot].taken = false;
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
    if (sig != SIGBUS || !info)
        return false;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end)
            continue;
        // Private zero pages in place of the file's: what is read there is
        // zeros, what is written is dropped with them.
        void* over = mmap(reinterpret_cast<void*>(begin), end - begin, slot.protection.load(),
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (over == MAP_FAILED)
            return false;
        slot.broken.store(true, std::memory_order_release);
        return true;
    }
    return false;
}
