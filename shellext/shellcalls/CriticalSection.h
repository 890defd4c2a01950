#pragma once
#include <mutex>

namespace ShellCalls {

// A lock the thread holding it may take again (each enter needs its leave).
class CriticalSection {
public:
    void enter() { mutex.lock(); }
    void leave() { mutex.unlock(); }

    class Hold {
    public:
        explicit Hold(CriticalSection& section) : section(section) { section.enter(); }
        ~Hold() { section.leave(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CriticalSection& section;
    };

private:
    std::recursive_mutex mutex;
};

} // namespace ShellCalls
