#pragma once
// Counts the system calls that name one path (stat in all its forms, open)
// while a piece of code runs: the code runs in a child process that this
// one traces, so every look counts, those glibc makes inside itself too.

#include <cstring>
#include <functional>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#define PATH_LOOKS_COUNTED 1

// The calls naming path that work made, or -1 when it could not be traced
// or did not end well. TZ is unset in the child (env is how the zone's file
// is asked for then).
inline int pathLooks(const char* path, const std::function<void()>& work, bool unsetZone = false)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (unsetZone)
            ::unsetenv("TZ");
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(2);
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int looks = 0;
    bool entering = true;
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(long(deliver))) != 0)
            break;
        deliver = 0;
        if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the child: it gets it.
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        if (entering) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            unsigned long long named = 0;
            switch (regs.orig_rax) {
            case SYS_stat:
            case SYS_lstat:
            case SYS_open:
                named = regs.rdi;
                break;
            case SYS_newfstatat:
            case SYS_statx:
            case SYS_openat:
                named = regs.rsi;
                break;
            default:
                break;
            }
            char text[256] = {};
            const size_t wanted = std::strlen(path) + 1;
            if (named != 0 && wanted <= sizeof text) {
                iovec local{text, wanted};
                iovec remote{reinterpret_cast<void*>(named), wanted};
                if (::process_vm_readv(child, &local, 1, &remote, 1, 0) == ssize_t(wanted)
                    && std::memcmp(text, path, wanted) == 0)
                    ++looks;
            }
        }
        entering = !entering;
    }
    if (!WIFEXITED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WEXITSTATUS(status) == 0 ? looks : -1;
}
#endif
