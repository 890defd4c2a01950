#pragma once
#include <string>

// Tells the program's first instance from a later start. Who runs is decided
// by a lock held for the process's life on a file in the program's own data
// folder, beside what it protects: the kernel drops it however the holder
// ends, and no cleaner, runtime folder, network namespace or other user can
// take it away or keep it. A later start that finds it held hands its words
// over; it finds the holder through an abstract local socket named after the
// key, the user id, the folder holding the runtime folder and the lock file,
// so reaching the name means reaching the holder of this lock that meets
// later starts in this runtime folder. Any local user may bind an abstract
// name: such a name costs the hand-over, never the start.
class InstanceMarker {
public:
    enum class State {
        Unknown,  // acquire() not called yet
        Created,  // this process holds the lock: the first instance
        Attached, // another process holds it and answers on the marker name
        Neither,  // the lock could not be had, or it is held by a holder
                  // this start cannot reach, or there is no runtime folder;
                  // error() names what and says why
    };

    // lockPath: the lock file, in a folder of this user's own.
    InstanceMarker(std::string key, std::string lockPath);
    ~InstanceMarker();
    InstanceMarker(const InstanceMarker&) = delete;
    InstanceMarker& operator=(const InstanceMarker&) = delete;

    // Waits at most a few seconds: a holder just starting or ending gets
    // that long to be found or be gone.
    State acquire();
    // For a start whose words the holder did not take (it is ending, or
    // does not answer): waits up to waitMs for the lock itself, never
    // attaching; Created, or Neither with error() saying why.
    State takeOver(int waitMs);
    // The marker's abstract socket name (without the leading NUL) for this
    // user, session and lock file; empty, with *problem set, when there is
    // none.
    static std::string socketName(const std::string& key, const std::string& lockPath, std::string* problem);
    State state() const { return current; }
    const std::string& error() const { return reason; }
    // Why a first instance has no name for later starts to reach it by
    // (another user holds it); empty when it has one.
    const std::string& handOverProblem() const { return handOverReason; }

    // The first instance's descriptor: readable while later starts that
    // asked who holds the marker wait in its queue; -1 without a name.
    int descriptor() const { return current == State::Created ? fd : -1; }
    // Takes those asks off the queue, so it never fills.
    void dropWaitingProbes();

    // What keepName() found at the lock's name.
    enum class Kept {
        Held,      // it leads to the file this process holds
        TakenBack, // it led elsewhere or nowhere, and this process holds
                   // the file there now (with a new marker name and
                   // descriptor)
        Lost,      // another process holds the lock at the name
        Unsure,    // it could not be looked at or taken; error() says why
    };
    // For the first instance, when its lock's name may have changed (the
    // file removed, moved or replaced, or its folder moved aside): makes
    // the name lead to a lock this process holds again. A missing name
    // gets a new file, locked before it appears, so a start racing for it
    // finds exactly one holder; a file there that nobody holds is taken.
    Kept keepName();

private:
    State take(int patienceMs, bool attach);
    bool listenOn(const struct stat& lock);
    void release();

    std::string key;
    std::string lockPath;
    std::string reason;
    std::string handOverReason;
    State current = State::Unknown;
    int fd = -1;
    int lockFd = -1;
};
