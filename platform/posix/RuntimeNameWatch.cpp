#include "platform/posix/RuntimeNameWatch.h"

#include "platform/posix/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t NameEvents =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CREATE;
constexpr std::uint32_t FolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW;
// A watched file's links: unlinked, renamed over, linked again.
constexpr std::uint32_t FileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

RuntimeNameWatch::RuntimeNameWatch(std::vector<std::string> names, std::function<void()> changed)
    : names(std::move(names)), changed(std::move(changed))
{
    start();
}

void RuntimeNameWatch::start()
{
    notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0 || pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (notify >= 0)
            close(notify);
        notify = -1;
        return;
    }
    thread = std::thread([this] { run(); });
}

RuntimeNameWatch::RuntimeNameWatch(OneFile, std::string path, std::function<void()> changed)
    : file(std::move(path)), changed(std::move(changed))
{
    start();
}

RuntimeNameWatch::~RuntimeNameWatch()
{
    if (thread.joinable()) {
        const char stop = 1;
        while (write(stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        thread.join();
    }
    for (int fd : {notify, stopPipe[0], stopPipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

bool RuntimeNameWatch::arm()
{
    if (notify < 0)
        return false;
    if (!file.empty())
        return armFile();
    const std::string folder = runtimeFolder();
    if (folder.empty())
        return false;
    // The same folder gives the same watch back; a folder made anew, a new
    // one (the old one's ended with IN_IGNORED).
    const int watch = inotify_add_watch(notify, folder.c_str(), NameEvents | FolderEvents | IN_ONLYDIR | IN_EXCL_UNLINK);
    return watch >= 0;
}

bool RuntimeNameWatch::armFile()
{
    std::vector<int> armed;
    bool whole = true;
    const auto add = [&](const std::string& path, std::uint32_t events) {
        const int watch = inotify_add_watch(notify, path.c_str(), events);
        if (watch >= 0)
            armed.push_back(watch);
        else
            whole = false;
    };
    add(file, FileEvents | IN_DONT_FOLLOW);
    // Every folder above it: a move of any of them takes the name away.
    for (std::size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0;
         slash = file.rfind('/', slash - 1))
        add(file.substr(0, slash), IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // Watches of what no longer stands on the path (the old file, a folder
    // moved aside) go: their news is no longer ours.
    for (const int old : fileWatches) {
        bool kept = false;
        for (const int now : armed)
            kept = kept || now == old;
        if (!kept)
            inotify_rm_watch(notify, old);
    }
    fileWatches = armed;
    return whole;
}

bool RuntimeNameWatch::concerns(const char* name) const
{
    for (const std::string& ours : names) {
        // Our objects are made under "<name>.new" and renamed into place.
        if (std::strncmp(name, ours.c_str(), ours.size()) == 0
            && (name[ours.size()] == '\0' || std::strcmp(name + ours.size(), ".new") == 0))
            return true;
    }
    return false;
}

void RuntimeNameWatch::run()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool pending = false;
    std::chrono::steady_clock::time_point firstNews;
    for (;;) {
        pollfd waits[2] = {{stopPipe[0], POLLIN, 0}, {notify, POLLIN, 0}};
        // Without news nothing wakes this thread; with news, it waits for a
        // quiet moment before it tells, but no longer than LongestDelayMs
        // after the first: a stream of changes (clients each making an
        // object anew that nobody holds) must not keep the owner from
        // looking for good.
        int timeoutMs = -1;
        if (pending) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                firstNews + std::chrono::milliseconds(LongestDelayMs) - std::chrono::steady_clock::now());
            timeoutMs = int(std::max<long long>(0, std::min<long long>(QuietMs, left.count())));
        }
        const int ready = poll(waits, 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[0].revents)
            return;
        const bool due = pending
            && std::chrono::steady_clock::now() >= firstNews + std::chrono::milliseconds(LongestDelayMs);
        if (ready == 0 || due) {
            pending = false;
            changed();
            continue;
        }
        if (!(waits[1].revents & POLLIN))
            continue;
        const ssize_t got = read(notify, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // A folder's or a watched file's own news, or a name of ours.
            const bool own = event->len == 0;
            if (!pending
                && ((event->mask & FolderEvents) || (own && !file.empty() && (event->mask & FileEvents))
                    || (!own && concerns(event->name)))) {
                pending = true;
                firstNews = std::chrono::steady_clock::now();
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}
