#pragma once
#include <cstddef>
#include <memory>
#include <string>

// A block of memory shared between the processes of one user, named by a key:
// a file of that name in the runtime folder (mode 0600), mapped by every
// handle. Behind the payload the file holds a lock for the memory and a
// counter to wait on, both shared between processes; neither keeps a trace
// of a process that ended, so a sender that exits right after posting still
// counts, and a holder of the lock that died hands it on.
//
// A segment exists while some process holds a handle to it: every handle
// that may write keeps a read lock on the file, and an attach that finds no
// such lock treats the file as left over from a crash and fails with ENOENT.
// A handle that only reads keeps no lock, so it cannot keep a segment alive
// that its writers have left. Creating runs
// under the runtime folder's lock and renames a fully built file over any
// left-over one, so an attach never sees half a segment.
//
// Qt-free, so the file-manager extension can link it.
class SharedSegment {
public:
    // Failures come back as an errno value: EEXIST for a create while a live
    // segment of that key exists, ENOENT for an attach when there is none,
    // EINVAL for a file that is not one of ours or has another size.
    static std::unique_ptr<SharedSegment> create(const std::string& key, std::size_t size, int& error);
    static std::unique_ptr<SharedSegment> attach(const std::string& key, std::size_t size, int& error);
    // An attach that maps the memory for reading only: only readOnlyData()
    // may be used, and not the lock or the counter. It does not hold the
    // segment (see above).
    static std::unique_ptr<SharedSegment> attachForReading(const std::string& key, std::size_t size, int& error);
    // Attaches to a live segment, else creates one.
    static std::unique_ptr<SharedSegment> createOrAttach(const std::string& key, std::size_t size, int& error);

    // The handle that created the segment also removes its name (when that
    // still names this segment); the others only let go of it.
    ~SharedSegment();

    // For an object that, once created, belongs to every process that opens
    // it: its name stays when the creator lets go, so the processes still
    // holding it and those opening it later keep meeting. A name nobody holds
    // any more is replaced by the next createOrAttach.
    void keepNameWhenReleased() { creator = false; }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    char* data() { return base; }
    const char* readOnlyData() const { return base; }
    std::size_t size() const { return payloadSize; }

    // Whether a handle other than this one still holds the segment: one lock
    // probe, for a reader that keeps its view across uses.
    bool heldByOthers() const;
    // Whether the key's name still names this segment's file.
    bool stillNamed() const;

    // The memory's lock. A lock left by a process that died is taken over
    // (its holder may have left the payload half written).
    bool lock();
    // The same lock with a limit in milliseconds (negative: none), on the
    // monotonic clock: 0 when obtained, ETIMEDOUT, or another errno value.
    int lockWithin(int timeoutMs);
    void unlock();

    // The counter: post adds one, wait blocks until it can take one. A
    // signal does not end the wait. A new segment starts at 0.
    bool post(int& error);
    bool wait(int& error);

private:
    SharedSegment() = default;
    static std::unique_ptr<SharedSegment> open(const std::string& key, std::size_t size, bool mayCreate,
                                               bool mayAttach, int& error, bool writable = true);
    bool adopt(int file, std::size_t size, int& error);
    bool build(int file, std::size_t size, int& error);
    bool markAndMap(std::size_t size, int& error);

    std::string path;
    int fd = -1;
    bool creator = false;
    char* base = nullptr;
    std::size_t payloadSize = 0;
    std::size_t mappedSize = 0;
    bool writable = true;
};
