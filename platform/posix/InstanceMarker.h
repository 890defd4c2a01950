#pragma once
#include <string>

// Tells the program's first instance from a second start. The marker is a
// lock on "<key>.lock" in the runtime folder, held for as long as this object
// lives; the kernel drops it when the holder ends in any way, so a crashed
// instance never keeps later starts out. (A shared memory segment would
// outlive a crash.)
class InstanceMarker {
public:
    enum class State {
        Unknown,  // acquire() not called yet
        Created,  // this process holds the marker: the first instance
        Attached, // another process holds it
        Neither,  // it could not be had at all; error() names the file or
                  // runtime folder and says why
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
