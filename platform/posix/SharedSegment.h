#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <time.h>

// A block of memory shared between the processes of one user, named by a key:
// a file of that name in the runtime folder (mode 0600). Behind the payload
// the file holds a counter to wait on and the memory's lock, a word on the
// mapping. A process that ended leaves no trace in the counter, so a sender
// that exits right after posting still counts, and a holder of the lock
// that died hands it on to the next waiter.
//
// Any process of the user can shrink the file. read() and write() go
// through the descriptor, where a short file makes the call fail. The
// mapping is guarded (MappingGuard): an access past a new end finds zero
// pages and marks the handle broken, so the hot paths (the status
// protocol's views and event words) use the mapping and look at broken()
// after each use.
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
    // EINVAL for a file that is not one of ours or has another size (its
    // times are touched then, so a maker watching the name looks at it).
    // A create replaces a file whose trailer was written over.
    static std::unique_ptr<SharedSegment> create(const std::string& key, std::size_t size, int& error);
    static std::unique_ptr<SharedSegment> attach(const std::string& key, std::size_t size, int& error);
    // An attach for reading only: only read() may be used, not the lock or
    // the counter. It does not hold the segment (see above).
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

    std::size_t size() const { return payloadSize; }

    // Bytes of the payload; false when the range lies outside it or the file
    // no longer holds them (a peer shrank it).
    bool read(std::size_t offset, void* out, std::size_t bytes) const;
    bool write(std::size_t offset, const void* bytes, std::size_t count);
    // Whether the file still has the segment's full size.
    bool intact() const;
    // The mapping (read-only for a reading handle). Touching it after a peer
    // shrank the file finds zeros and marks the handle broken.
    char* data() { return base; }
    // Whether an access to the mapping met the file cut short: what was read
    // or written through it since is lost, and the object is opened again.
    bool broken() const;
    // Payload bytes through the mapping; false when the range lies outside
    // the payload or the file was found cut short (copyIn: or the handle
    // only reads).
    bool copyOut(std::size_t offset, void* out, std::size_t bytes) const;
    bool copyIn(std::size_t offset, const void* bytes, std::size_t count);

    // The kernel's wait and wake on the 32-bit word at offset of the file:
    // sleep returns 0 when woken, EAGAIN when the word no longer held seen,
    // ETIMEDOUT at the deadline (absolute, monotonic; null: none), EFAULT
    // when the file was shrunk under it, ECANCELED when poke (a word of this
    // process, see FutexWait) no longer held pokeSeen.
    bool wake(std::size_t offset);
    int sleep(std::size_t offset, unsigned seen, const timespec* deadline,
              const std::atomic<std::uint32_t>* poke = nullptr, std::uint32_t pokeSeen = 0);

    // Whether a handle other than this one still holds the segment: one lock
    // probe, for a reader that keeps its view across uses.
    bool heldByOthers() const;
    // Whether the key's name still names this segment's file, whole and
    // with its trailer as made: once the name was removed, the file cut
    // short or its trailer written over, those opening the key meet another
    // segment (or none), and a holder opens it again to meet them.
    bool stillNamed() const;

    // The memory's lock. A lock left by a process that died is taken over
    // (its holder may have left the payload half written). Threads of one
    // process may share a handle: the lock keeps them apart too.
    bool lock();
    // The same lock with a limit in milliseconds (negative: none), on the
    // monotonic clock: 0 when obtained, ETIMEDOUT, or another errno value.
    int lockWithin(int timeoutMs);
    void unlock();

    // The counter: post adds one, wait blocks until it can take one. A
    // signal does not end the wait. A new segment starts at 0. waitWithin:
    // 0 when one was taken, ETIMEDOUT (timeoutMs negative: no limit), or an
    // errno value (EINVAL: the file was shrunk or its trailer written over).
    bool post(int& error);
    bool wait(int& error);
    int waitWithin(int timeoutMs);
    // The same, ending with ECANCELED once poke no longer holds pokeSeen.
    int waitWithin(int timeoutMs, const std::atomic<std::uint32_t>* poke, std::uint32_t pokeSeen);
    // The longest a post or a wait waits for the lock its count is kept under.
    static constexpr int CountLockMs = 1000;

private:
    SharedSegment() = default;
    static std::unique_ptr<SharedSegment> open(const std::string& key, std::size_t size, bool mayCreate,
                                               bool mayAttach, int& error, bool writable = true);
    bool adopt(int file, std::size_t size, int& error);
    bool build(int file, std::size_t size, int& error);
    bool markAndMap(std::size_t size, int& error);
    int takeByte(std::timed_mutex& threads, off_t byte, int timeoutMs);
    void letGoOfByte(std::timed_mutex& threads, off_t byte);
    bool changeCount(int change, bool& taken, std::uint32_t& count, int& error);

    std::string path;
    int fd = -1;
    bool creator = false;
    char* base = nullptr;
    std::size_t payloadSize = 0;
    std::size_t mappedSize = 0;
    int guardSlot = -1;
    bool writable = true;
    // This handle's id (see the memory's lock), 0 for a reading handle.
    std::uint32_t id = 0;
    // This process's threads take turns on this before the count's byte
    // lock, which belongs to the shared descriptor.
    std::timed_mutex countThreads;
};
