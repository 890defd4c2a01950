#include "support/TestTimeLimit.h"

#include <QtTest/qtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The exit code of a program that ran out of time, as timeout(1) has it.
constexpr int outOfTime = 124;

QtMessageHandler qtTestHandler = nullptr;

// Written straight to the descriptor: the main thread may hold stdio's
// locks where it hangs.
void say(const char* text)
{
    for (size_t left = strlen(text); left > 0;) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// QtTest's log is written through stdio: what it holds goes out first,
// unless the hung thread holds the stream.
void flushLog()
{
    if (ftrylockfile(stdout) == 0) {
        fflush(stdout);
        funlockfile(stdout);
    }
}

// The function and row at work. QtTest keeps both where another thread can
// read them; they stand still while the main thread hangs.
void sayWhere(const char* what)
{
    flushLog();
    const char* function = QTest::currentTestFunction();
    const char* tag = QTest::currentDataTag();
    char line[1024];
    snprintf(line, sizeof line, "\n=== %s, in %s(%s) ===\n", what, function ? function : "(no test function)",
             tag ? tag : "");
    say(line);
}

// Every thread's stack through gdb, bounded: gdb may itself be stuck.
void sayStacks(std::chrono::seconds bound)
{
    const std::string pid = std::to_string(getpid());
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {"gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    pid_t gdb = 0;
    const int failed = posix_spawnp(&gdb, "gdb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        say("(no gdb to print the stacks)\n");
        return;
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(gdb, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(gdb, SIGKILL);
            waitpid(gdb, &status, 0);
            say("(gdb took too long; stopped)\n");
            break;
        }
        usleep(100 * 1000);
    }
}

// The programs the test started end with it rather than run on unowned.
void killChildren()
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(atoi(entry->d_name));
        if (pid <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        FILE* stat = fopen(path, "re");
        if (!stat)
            continue;
        char text[512] = {};
        const size_t n = fread(text, 1, sizeof text - 1, stat);
        fclose(stat);
        text[n] = 0;
        // "pid (name) state ppid ...": the name may hold anything but ends
        // at the last parenthesis.
        const char* end = strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (end && sscanf(end + 1, " %c %d", &state, &parent) == 2 && parent == self)
            kill(pid, SIGKILL);
    }
    closedir(proc);
}

[[noreturn]] void endNow()
{
    killChildren();
    flushLog();
    say("=== the program ends here, without its teardown ===\n");
    _exit(outOfTime);
}

void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // QtTest's limit has printed the stacks. Its own handling of the message
    // would fail the row, which lets the main thread run on into its
    // teardown beside the threads at work, and then abort.
    if (type == QtFatalMsg && message == QLatin1String("Test function timed out")) {
        sayWhere("QtTest's function limit ran out");
        endNow();
    }
    if (qtTestHandler)
        qtTestHandler(type, context, message);
}

} // namespace

TestTimeLimit::TestTimeLimit()
{
    bool ok = false;
    const int limit = qEnvironmentVariableIntValue("NIMBREL_TEST_LIMIT", &ok);
    if (!ok || limit <= 0)
        return;
    // QtTest's limit, for one function's row, never comes first.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((limit + 60) * 1000));
    this->limit = std::chrono::seconds(limit);
    const auto deadline = std::chrono::steady_clock::now() + this->limit - margin(this->limit);
    watcher = std::thread([this, deadline] { watch(deadline); });
}

TestTimeLimit::~TestTimeLimit()
{
    if (!watcher.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
    watcher.join();
}

std::chrono::seconds TestTimeLimit::margin(std::chrono::seconds limit)
{
    // Room for gdb and for the start that ctest counts and this program
    // does not.
    return std::max(std::chrono::seconds(20), limit / 10);
}

void TestTimeLimit::catchQtTestLimit()
{
    qtTestHandler = qInstallMessageHandler(onMessage);
}

void TestTimeLimit::watch(std::chrono::steady_clock::time_point deadline)
{
    const auto start = std::chrono::steady_clock::now();
    // When the function at work began, told by QtTest's name of it (a
    // pointer to its fixed text, safe to compare from here).
    const char* function = nullptr;
    auto functionStart = start;
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
        if (finished.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                                [this] { return done; }))
            return;
        const char* now = QTest::currentTestFunction();
        if (now != function) {
            function = now;
            functionStart = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() < deadline)
            continue;
        const auto seconds = [](std::chrono::steady_clock::time_point from) {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
        };
        char what[256];
        snprintf(what, sizeof what, "the entry's time limit ran out after %lld s (that function for %lld s)",
                 (long long)seconds(start), (long long)seconds(functionStart));
        sayWhere(what);
        say("=== every thread's stack ===\n");
        sayStacks(margin(limit) / 2);
        endNow();
    }
}
