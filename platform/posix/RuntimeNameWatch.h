#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Tells the owner of some runtime objects when one of their names may no
// longer lead to its object: an inotify watch on the runtime folder reports
// a name removed, moved away or over, cut short or written, its attributes
// changed, or the folder itself gone. The report comes from a thread of its
// own once the folder has been quiet for a moment (a cleaner's burst gives
// one report, after it is done; a stream that never ends, one a second), so
// the owner waits on its objects without rounds and looks at their names
// only then.
//
// Qt-free.
class RuntimeNameWatch {
public:
    // changed runs on the watch's thread; it should only note the news and
    // wake the owner.
    RuntimeNameWatch(std::vector<std::string> names, std::function<void()> changed);
    ~RuntimeNameWatch();
    RuntimeNameWatch(const RuntimeNameWatch&) = delete;
    RuntimeNameWatch& operator=(const RuntimeNameWatch&) = delete;

    // Watches the runtime folder as it is now (again after it was made
    // anew); false when no watch could be set, and the owner must then look
    // at its names in rounds.
    bool arm();

    // How long the folder must stay quiet before a report, in milliseconds,
    // and the longest a report waits for that after the first news.
    static constexpr int QuietMs = 100;
    static constexpr int LongestDelayMs = 1000;

private:
    void run();
    bool concerns(const char* name) const;

    std::vector<std::string> names;
    std::function<void()> changed;
    int notify = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};
