#pragma once
#include <string>

// Tells the program's first instance from a second start. The marker is an
// abstract local socket bound for as long as this object lives, its name
// made of the key, the user id and the device and inode of the folder that
// holds the runtime folder: no file, so removing files (a cache cleaner
// emptying the folder) cannot take it away, and the kernel drops it when the
// holder ends in any way, so a crashed instance never keeps later starts
// out. Any local user may bind an abstract name, so a later start counts
// only a holder of its own user id as the first instance.
class InstanceMarker {
public:
    enum class State {
        Unknown,  // acquire() not called yet
        Created,  // this process holds the marker: the first instance
        Attached, // another process holds it
        Neither,  // it could not be had at all, or there is no runtime
                  // folder; error() names what and says why
    };

    explicit InstanceMarker(std::string key);
    ~InstanceMarker();
    InstanceMarker(const InstanceMarker&) = delete;
    InstanceMarker& operator=(const InstanceMarker&) = delete;

    State acquire();
    // The marker's abstract socket name (without the leading NUL) for this
    // user and session; empty, with *problem set, when there is none.
    static std::string socketName(const std::string& key, std::string* problem);
    State state() const { return current; }
    const std::string& error() const { return reason; }

    // The first instance's descriptor: readable while later starts that
    // asked who holds the marker wait in its queue.
    int descriptor() const { return current == State::Created ? fd : -1; }
    // Takes those asks off the queue, so it never fills.
    void dropWaitingProbes();

private:
    std::string key;
    std::string reason;
    State current = State::Unknown;
    int fd = -1;
};
