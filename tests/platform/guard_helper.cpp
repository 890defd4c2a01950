// A process whose SIGBUS action was set before a mapping of its own was
// guarded, then meets a SIGBUS that is none of the guard's:
//   guard_helper <previous> <signal>
// previous: siginfo (a handler taking the signal's details), plain (a
// handler taking the number only), ignore, default.
// signal: kill, sigqueue, tgkill (sent by the process itself), memory-error
// (the kernel's notice of a memory error, naming an address inside the
// guarded range), outside (an access fault in a mapping nobody guards).
// It says what its own handler saw, then cuts the guarded file short and
// touches it; "survived" when the guard still held.
#include "platform/posix/MappingGuard.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t reached = 0;
volatile sig_atomic_t reachedCode = 0;

void onSigInfo(int, siginfo_t* info, void*)
{
    reached = reached + 1;
    reachedCode = info ? info->si_code : 1000;
}

void onPlain(int)
{
    reached = reached + 1;
}

// Two pages of a file of its own, shared.
char* mapFile(int& file)
{
    file = memfd_create("guarded", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, 2 * 4096) != 0)
        return nullptr;
    void* memory = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 1;
    const std::string previous = argv[1];
    const std::string signal = argv[2];
    // A death by the default action leaves no core behind.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (previous == "siginfo") {
        action.sa_sigaction = onSigInfo;
        action.sa_flags = SA_SIGINFO;
    } else if (previous == "plain") {
        action.sa_handler = onPlain;
    } else if (previous == "ignore") {
        action.sa_handler = SIG_IGN;
    } else if (previous == "default") {
        action.sa_handler = SIG_DFL;
    } else {
        return 1;
    }
    if (sigaction(SIGBUS, &action, nullptr) != 0)
        return 2;

    int file = -1;
    char* guarded = mapFile(file);
    if (!guarded)
        return 2;
    const int slot = MappingGuard::watch(guarded, 2 * 4096, PROT_READ | PROT_WRITE);
    if (slot < 0)
        return 2;
    guarded[4096] = 'x';

    say("sending");
    if (signal == "kill") {
        kill(getpid(), SIGBUS);
    } else if (signal == "sigqueue") {
        sigqueue(getpid(), SIGBUS, sigval{});
    } else if (signal == "tgkill") {
        syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGBUS);
    } else if (signal == "memory-error") {
        siginfo_t info = {};
        info.si_signo = SIGBUS;
        info.si_code = BUS_MCEERR_AO;
        info.si_addr = guarded + 4096;
        syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), SIGBUS, &info);
    } else if (signal == "outside") {
        int other = -1;
        char* unguarded = mapFile(other);
        if (!unguarded || ftruncate(other, 0) != 0)
            return 2;
        *static_cast<volatile char*>(unguarded + 4096) = 'y';
    } else {
        return 1;
    }
    say("reached " + std::to_string(int(reached))
        + (previous == "siginfo" && reached ? " code " + std::to_string(int(reachedCode)) : std::string()));
    // Nothing was taken from the guarded file.
    if (MappingGuard::broken(slot) || guarded[4096] != 'x')
        return 3;

    if (ftruncate(file, 4096) != 0)
        return 2;
    const char past = *static_cast<volatile char*>(guarded + 4096);
    if (past == 0 && MappingGuard::broken(slot))
        say("survived");
    return 0;
}
