#pragma once
#include <string>

// Tells the program's first instance from a second start. The marker is an
// abstract local socket bound for as long as this object lives, its name
// made of the key, the user id and the device and inode of the folder that
// holds the runtime folder: no file, so removing files (a cache cleaner
// emptying the folder) cannot take it away, and the kernel drops it when the
// holder ends in any way, so a crashed instance never keeps later starts
// out.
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
    State state() const { return current; }
    const std::string& error() const { return reason; }

private:
    std::string key;
    std::string reason;
    State current = State::Unknown;
    int fd = -1;
};
