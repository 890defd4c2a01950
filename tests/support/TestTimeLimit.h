#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A test program's time limit, kept by the program itself so that a hang
// ends cleanly and says where it hung. The limit is the ctest entry's
// TIMEOUT, handed over as NIMBREL_TEST_LIMIT (seconds): a little before
// ctest would kill the program, it names the test function and row that
// ran out of time, prints every thread's stack (where gdb is at hand) and
// ends the process at once, with no teardown. QtTest's own function limit
// is put beyond it; where that one still fires (a program started by hand),
// the same happens after QtTest's report. Ending any other way tears down
// objects that other threads still use: QtTest's limit aborts from its own
// thread, and the abort's clean-up then crashed beside the threads at work,
// hiding the hang.
class TestTimeLimit {
public:
    TestTimeLimit();
    ~TestTimeLimit();
    TestTimeLimit(const TestTimeLimit&) = delete;
    TestTimeLimit& operator=(const TestTimeLimit&) = delete;

    // Once QtTest's log is up: from then on QtTest's own limit ends the
    // program as this one does.
    static void catchQtTestLimit();

    // How long before ctest's kill the program ends itself, for a limit.
    static std::chrono::seconds margin(std::chrono::seconds limit);

private:
    void watch(std::chrono::steady_clock::time_point deadline);

    std::chrono::seconds limit{0};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watcher;
};
