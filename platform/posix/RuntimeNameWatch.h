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
// The same for one file elsewhere (the instance lock in the data folder):
// the file itself is watched for a link removed or added, or for being moved
// away, and each folder above it for being moved or removed. Nothing else in
// those folders (a database written, a log line) wakes the thread.
//
// Qt-free.
class RuntimeNameWatch {
public:
    // changed runs on the watch's thread; it should only note the news and
    // wake the owner.
    RuntimeNameWatch(std::vector<std::string> names, std::function<void()> changed);
    struct OneFile {};
    RuntimeNameWatch(OneFile, std::string path, std::function<void()> changed);
    ~RuntimeNameWatch();
    RuntimeNameWatch(const RuntimeNameWatch&) = delete;
    RuntimeNameWatch& operator=(const RuntimeNameWatch&) = delete;

    // Watches the runtime folder as it is now (again after it was made
    // anew; for a file: the file the path leads to now and the folders
    // above it); false when no watch could be set, and the owner must then
    // look at its names in rounds.
    bool arm();

    // How long the folder must stay quiet before a report, in milliseconds,
    // and the longest a report waits for that after the first news.
    static constexpr int QuietMs = 100;
    static constexpr int LongestDelayMs = 1000;

private:
    void start();
    void run();
    bool concerns(const char* name) const;
    bool armFile();

    std::vector<std::string> names;
    std::string file;
    // The watches of the file and its folders, as last armed.
    std::vector<int> fileWatches;
    std::function<void()> changed;
    int notify = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};
