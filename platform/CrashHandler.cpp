/*
 * Installs the process's fault handlers and prepares every path and buffer onFault needs at
 * set-up, so the handler only reads fixed globals. When a fault comes, onFault lets a single
 * thread claim the report through g_reportingThread. That thread writes the dump with plain write
 * calls and hands the dump folder and id to the callback. It then exits, or re-raises the signal
 * with its default action. Each thread's alternate stack lives in a thread_local AltStack that is
 * released when the thread ends.
 */
#include "platform/CrashHandler.h"

#include "platform/SignalSafeText.h"
#include "platform/posix/MappingGuard.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// startProgram's execve hands this process's environment to the started program.
extern char** environ;

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kTextSize = 1024;
// Sanitized builds run the handler with large frames.
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kStartWaitMs = 10000;

CrashHandler::DumpCallback g_callback = nullptr;
char g_dumpFolder[kTextSize];
char g_dumpId[64];
char g_dumpFile[kTextSize + 80];
char g_reporter[kTextSize];
// The actions in place before install, in kSignals order; the destructor restores them.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
// The thread that is reporting a crash; 0 while none is.
std::atomic<long> g_reportingThread{0};

// Runs only at set-up: toUtf8 allocates, which the handler must not do.
void copyText(char* buffer, std::size_t size, const QString& text)
{
    SignalSafeText out(buffer, size);
    out.clear();
    out.add(text.toUtf8().constData());
}

QString besideApplication(const QString& path)
{
    return QDir::isAbsolutePath(path) ? path : QCoreApplication::applicationDirPath() + QLatin1Char('/') + path;
}

void updateDumpFile()
{
    SignalSafeText file(g_dumpFile, sizeof g_dumpFile);
    file.clear();
    file.add(g_dumpFolder).add("/").add(g_dumpId).add(".dmp");
}

void writeText(int fd, const char* text)
{
    std::size_t length = 0;
    while (text[length])
        ++length;
    // A partial write resumes where it stopped and EINTR retries; any other failure, or a write of
    // zero bytes, abandons the rest.
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= std::size_t(written);
    }
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

std::uintptr_t instructionPointer(const void* context)
{
    if (!context)
        return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return std::uintptr_t(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return std::uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Our own dump format: a few lines of text, then the backtrace. A new file
// that only the user can read; an existing one is never overwritten.
bool writeDump(int sig, const siginfo_t* info, std::uintptr_t ip, long thread)
{
    // The dump id is fixed for the process, so an existing file makes this return false, and the
    // callback gets succeeded as false.
    const int fd = open(g_dumpFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    char line[256];
    SignalSafeText text(line, sizeof line);
    text.add("crash dump\nsignal ").addDecimal(sig).add(" ").add(signalName(sig)).add("\n");
    writeText(fd, line);
    // line is reused, so it is emptied before the second block.
    text.clear();
    text.add("si_code ").addDecimal(info ? info->si_code : 0).add("\nfault address ");
    text.addHex(info ? std::uintptr_t(info->si_addr) : 0).add("\ninstruction ").addHex(ip);
    text.add("\nthread ").addDecimal(thread).add("\nbacktrace:\n");
    writeText(fd, line);
    void* frames[64];
    const int count = backtrace(frames, 64);
    // backtrace_symbols_fd writes straight to the file and needs no heap, unlike
    // backtrace_symbols.
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
    return true;
}

[[noreturn]] void dieBy(int sig)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // With the default action restored, raise ends the process instead of entering onFault again.
    sigaction(sig, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    // The signal is blocked while the handler runs, so it is unblocked for raise to deliver it at
    // once; _exit runs only if that does not end the process.
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void onFault(int sig, siginfo_t* info, void* context)
{
    // A shared object's file cut short under a guarded mapping is no crash.
    if (MappingGuard::takeFault(sig, info))
        return;
    const long self = syscall(SYS_gettid);
    long none = 0;
    // On failure, compare_exchange_strong writes the current owner into none, which tells a fault
    // inside this thread's own report from another thread's.
    if (!g_reportingThread.compare_exchange_strong(none, self)) {
        if (none == self)
            dieBy(sig); // a fault while reporting one
        // Another thread is reporting: it ends the process.
        for (;;)
            pause();
    }
    const std::uintptr_t ip = instructionPointer(context);
    const bool written = writeDump(sig, info, ip, self);
    const CrashException exception{ip, unsigned(sig)};
    // exception is passed only when the fault came with a context.
    if (g_callback
        && g_callback(g_dumpFolder, g_dumpId, nullptr, context ? &exception : nullptr, nullptr, written))
        _exit(128 + sig);
    dieBy(sig);
}

struct AltStack {
    void* memory = nullptr;
    stack_t previous = {};

    ~AltStack()
    {
        if (!memory)
            return;
        // The previous signal stack is restored before unmapping, so the thread is never left with
        // a signal stack in freed memory.
        sigaltstack(&previous, nullptr);
        munmap(memory, kAltStackSize);
    }
};

// Each thread has its own; its destructor runs when the thread ends.
thread_local AltStack t_altStack;

int millisecondsSince(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: start 5.9 s, now 7.1 s: 1 × 1000 + 200 = 1200 ms.
    return int((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
}

void closeAllBut(int keep)
{
    // Closes 3 to keep − 1 and everything above keep, closing one descriptor at a time up to 65535
    // when close_range fails. Example: with keep 3, only 4 and above are closed.
    if (keep > 3 && close_range(3, unsigned(keep - 1), 0) != 0)
        for (int fd = 3; fd < keep; ++fd)
            close(fd);
    if (close_range(unsigned(keep + 1), ~0U, 0) != 0)
        for (int fd = keep + 1; fd < 65536; ++fd)
            close(fd);
}

} // namespace

CrashHandler& CrashHandler::install(DumpCallback callback)
{
    // Only the first call's callback is used; later calls return the same handler.
    static CrashHandler handler(callback);
    return handler;
}

CrashHandler::CrashHandler(DumpCallback callback)
{
    g_callback = callback;
    copyText(g_dumpId, sizeof g_dumpId, QUuid::createUuid().toString(QUuid::WithoutBraces));
    updateDumpFile();
    // The first backtrace() may load a library: never for the first time in
    // the handler.
    void* frames[4];
    backtrace(frames, 4);
    protectThread();

    struct sigaction action = {};
    action.sa_sigaction = onFault;
    // SA_ONSTACK runs onFault on the alternate stack; sa_mask blocks all five signals while it
    // runs, so a second fault on this thread waits.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

CrashHandler::~CrashHandler()
{
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
}

void CrashHandler::setDumpPath(const QString& path)
{
    const QString folder = besideApplication(path);
    QDir().mkpath(folder);
    copyText(g_dumpFolder, sizeof g_dumpFolder, folder);
    updateDumpFile();
}

void CrashHandler::setReporter(const QString& name)
{
    copyText(g_reporter, sizeof g_reporter, besideApplication(name));
}

const char* CrashHandler::reporterPath()
{
    return g_reporter;
}

const char* CrashHandler::dumpFolder()
{
    return g_dumpFolder;
}

const char* CrashHandler::dumpId()
{
    return g_dumpId;
}

void CrashHandler::protectThread()
{
    if (t_altStack.memory)
        return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    // The lowest page stays unmapped in effect: a handler that overflows
    // the alternate stack faults instead of writing past it.
    const long page = sysconf(_SC_PAGESIZE);
    // The mprotect result is not checked; the stack is installed either way.
    mprotect(memory, std::size_t(page), PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    // The previous stack is saved into t_altStack, so AltStack's destructor can restore it.
    if (sigaltstack(&stack, &t_altStack.previous) != 0) {
        munmap(memory, kAltStackSize);
        return;
    }
    t_altStack.memory = memory;
}

bool CrashHandler::startProgram(const char* path, char* const argv[], int* error)
{
    int started[2];
    // Both ends are close-on-exec: a successful execve closes the child's write end, which the
    // parent sees as end of file.
    if (pipe2(started, O_CLOEXEC) != 0) {
        *error = errno;
        return false;
    }
    // _Fork runs no fork handlers, so it can be called from the signal handler.
    const pid_t child = _Fork();
    if (child < 0) {
        *error = errno;
        close(started[0]);
        close(started[1]);
        return false;
    }
    if (child == 0) {
        // Only what the program needs: an inherited lock or socket would
        // keep this dead process looking alive while the reporter runs. The
        // pipe closes itself when the program starts.
        closeAllBut(started[1]);
        sigset_t none;
        sigemptyset(&none);
        // The handler's blocked signals would carry over through execve, so the mask is emptied.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, argv, environ);
        const int failure = errno;
        (void)!write(started[1], &failure, sizeof failure);
        _exit(127);
    }
    close(started[1]);
    timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    int failure = ETIMEDOUT;
    for (;;) {
        // The time left is recomputed on every turn, so EINTR retries never stretch the wait past
        // 10 s.
        const int left = kStartWaitMs - millisecondsSince(begin);
        if (left <= 0)
            break;
        pollfd wait = {started[0], POLLIN, 0};
        const int ready = poll(&wait, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            failure = ready < 0 ? errno : ETIMEDOUT;
            break;
        }
        int reported = 0;
        const ssize_t got = read(started[0], &reported, sizeof reported);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes means exec succeeded and the pipe closed; a full int is the child's errno; a
        // short read becomes EIO. Example: a missing reporter gives ENOENT.
        failure = got == 0 ? 0 : got == ssize_t(sizeof reported) ? reported : (got < 0 ? errno : EIO);
        break;
    }
    close(started[0]);
    *error = failure;
    return failure == 0;
}

void CrashHandler::reportFailure(const char* caption, const char* text)
{
    // Only write calls, which a signal handler may make.
    writeText(STDERR_FILENO, caption);
    writeText(STDERR_FILENO, "\n");
    writeText(STDERR_FILENO, text);
    writeText(STDERR_FILENO, "\n");
}
