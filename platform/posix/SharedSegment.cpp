#include "platform/posix/SharedSegment.h"

#include "platform/posix/FutexWait.h"
#include "platform/posix/LockTries.h"
#include "platform/posix/MappingGuard.h"
#include "platform/posix/MonotonicDeadline.h"
#include "platform/posix/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <cstddef>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Behind the payload, at a cache-line boundary. Read and written through the
// descriptor: a peer may shrink the file, and the count must fail then even
// where the mapping's last page still holds it.
struct Trailer {
    std::uint64_t magic;
    std::uint64_t payloadSize;
    std::uint32_t count;
    // The memory's lock, changed on the mapping: 0 when free, else the
    // holder's handle id shifted left by one, the low bit set while others
    // sleep on it.
    std::uint32_t lockWord;
};

constexpr std::uint64_t SegmentMagic = 0x334d474553424e4eull; // "NNBSEGM3"
constexpr std::size_t TrailerAlignment = 64;

// Byte locks of the file: every writing handle's mark, the count's lock,
// and each writing handle's id: a byte of its own at IdBytes + id, locked
// while the handle lives, so the kernel tells whether the holder of the
// memory's lock is still there. Locks lie outside the file's bytes and stay
// whatever its size. Ids are drawn at random from 2^31, so a dead holder's
// id is practically never taken again by a live handle.
constexpr off_t MarkByte = 0;
constexpr off_t CountLockByte = 2;
constexpr off_t IdBytes = off_t(1) << 32;
constexpr std::uint32_t IdLimit = 0x7fffffffu;
// How long a waiter sleeps on a held lock before it looks whether the
// holder still lives.
constexpr int HolderCheckMs = 20;
// A file refused for its trailer is touched at most this often (see adopt).
constexpr int TouchGapMs = 300;

std::size_t trailerOffset(std::size_t payload)
{
    return (payload + TrailerAlignment - 1) / TrailerAlignment * TrailerAlignment;
}

std::size_t fileSize(std::size_t payload)
{
    return trailerOffset(payload) + sizeof(Trailer);
}

std::size_t countOffset(std::size_t payload)
{
    return trailerOffset(payload) + offsetof(Trailer, count);
}

std::size_t lockOffset(std::size_t payload)
{
    return trailerOffset(payload) + offsetof(Trailer, lockWord);
}

// Whether the handle with that id is still open somewhere.
bool idLives(int fd, std::uint32_t id)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = IdBytes + off_t(id);
    probe.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// A fresh id for a writing handle, its byte locked; 0 when none was had.
std::uint32_t claimId(int fd)
{
    std::uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
        seed = std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ std::uint32_t(getpid());
    for (int tries = 0; tries < 64; ++tries) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t id = 1 + (seed >> 1) % (IdLimit - 1);
        const int result = byteLock(fd, IdBytes + off_t(id), F_WRLCK);
        if (result == 0)
            return id;
        if (result != EAGAIN)
            return 0;
    }
    return 0;
}

// Creations and removals of every segment take turns on this lock, so a
// name never changes while one of them decides what it names.
class FolderLock {
public:
    FolderLock()
    {
        fd = openRuntimeFile("segment.lock", O_RDWR | O_CREAT);
        if (fd < 0) {
            error = errno;
            return;
        }
        // Held only for a moment by a live process; one that stopped while
        // holding it must not stop every create and removal for good.
        error = flockWithin(fd, WaitMs);
        if (error != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~FolderLock()
    {
        if (fd >= 0)
            close(fd); // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return fd >= 0; }
    int error = 0;
    static constexpr int WaitMs = 1000;

private:
    int fd = -1;
};

// Every handle's mark on its file; the kernel drops it with the handle's
// descriptor, however the process ends.
bool markHeld(int fd)
{
    const int result = byteLock(fd, MarkByte, F_RDLCK);
    errno = result;
    return result == 0;
}

// 1 while some handle holds the file, 0 when none does, -1 on error.
int isHeld(int fd)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = MarkByte;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
}

bool isWhole(int fd, std::size_t payload)
{
    struct stat info;
    return fstat(fd, &info) == 0 && std::size_t(info.st_size) >= fileSize(payload);
}

// Whether the file's trailer still says it is a segment of this size: any
// process of the user can write over it, and an attach then refuses the
// file, so it is made again as a removed one is.
bool soundHeader(int fd, std::size_t payload)
{
    Trailer trailer;
    return pread(fd, &trailer, sizeof trailer, off_t(trailerOffset(payload))) == ssize_t(sizeof trailer)
        && trailer.magic == SegmentMagic && trailer.payloadSize == payload;
}

bool sameFile(int fd, const std::string& path)
{
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev
        && mine.st_ino == named.st_ino;
}

} // namespace

std::unique_ptr<SharedSegment> SharedSegment::create(const std::string& key, std::size_t size, int& error)
{
    return open(key, size, true, false, error);
}

std::unique_ptr<SharedSegment> SharedSegment::attach(const std::string& key, std::size_t size, int& error)
{
    return open(key, size, false, true, error);
}

std::unique_ptr<SharedSegment> SharedSegment::attachForReading(const std::string& key, std::size_t size, int& error)
{
    return open(key, size, false, true, error, false);
}

std::unique_ptr<SharedSegment> SharedSegment::createOrAttach(const std::string& key, std::size_t size, int& error)
{
    return open(key, size, true, true, error);
}

std::unique_ptr<SharedSegment> SharedSegment::open(const std::string& key, std::size_t size, bool mayCreate,
                                                   bool mayAttach, int& error, bool writable)
{
    error = 0;
    if (key.empty() || key.find('/') != std::string::npos || size == 0) {
        error = EINVAL;
        return nullptr;
    }
    const std::string folder = runtimeFolder();
    if (folder.empty()) {
        error = ENOENT;
        return nullptr;
    }
    std::unique_ptr<SharedSegment> segment(new SharedSegment);
    segment->path = folder + '/' + key;
    segment->writable = writable;

    if (!mayCreate) {
        // A sender needs no folder lock: the name only ever moves from one
        // complete file to another.
        const int file = openRuntimeFile(key, writable ? O_RDWR : O_RDONLY);
        if (file < 0) {
            error = errno;
            return nullptr;
        }
        return segment->adopt(file, size, error) ? std::move(segment) : nullptr;
    }

    FolderLock folderLock;
    if (!folderLock.held()) {
        error = folderLock.error;
        return nullptr;
    }
    const int existing = openRuntimeFile(key, O_RDWR);
    if (existing >= 0) {
        // A file cut short or written over is no segment, whoever still
        // holds it: those holders find the name leads elsewhere and open it
        // again.
        const int held = isWhole(existing, size) && soundHeader(existing, size) ? isHeld(existing) : 0;
        if (held != 0) {
            if (held < 0 || !mayAttach) {
                error = held < 0 ? errno : EEXIST;
                close(existing);
                return nullptr;
            }
            return segment->adopt(existing, size, error) ? std::move(segment) : nullptr;
        }
        close(existing); // left over: replaced below
    } else if (errno != ENOENT) {
        error = errno;
        return nullptr;
    }

    // Built under a name of its own, then renamed into place complete.
    const std::string building = key + ".new";
    const std::string buildingPath = folder + '/' + building;
    // Left by a creator that died, or planted; we hold the folder lock.
    if (!removeOddRuntimeEntry(building)) {
        error = errno;
        return nullptr;
    }
    unlink(buildingPath.c_str());
    const int file = openRuntimeFile(building, O_RDWR | O_CREAT | O_EXCL);
    if (file < 0) {
        error = errno;
        return nullptr;
    }
    // A rename replaces a left-over file or a FIFO or link, not a folder.
    if (!segment->build(file, size, error) || !removeOddRuntimeEntry(key)
        || rename(buildingPath.c_str(), segment->path.c_str()) != 0) {
        if (!error)
            error = errno;
        unlink(buildingPath.c_str());
        return nullptr;
    }
    segment->creator = true;
    return segment;
}

// Takes over file (closing it on failure) as the handle of a live segment.
bool SharedSegment::adopt(int file, std::size_t size, int& error)
{
    fd = file;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = errno;
        return false;
    }
    // A short file would fault on first touch; another user's is not ours.
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || std::size_t(info.st_size) < fileSize(size)) {
        error = EINVAL;
        return false;
    }
    const int held = isHeld(fd);
    if (held <= 0) {
        error = held < 0 ? errno : ENOENT;
        return false;
    }
    if (!soundHeader(fd, size)) {
        // Its maker's name watch hears of a change of the file's times and
        // looks at it: a trailer written over through a mapping leaves no
        // other trace. Not again while the last change is fresh: the watch
        // tells only after a quiet moment, which a stream of refused
        // attaches must leave it.
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long sinceChangeMs = (now.tv_sec - info.st_ctim.tv_sec) * 1000LL
            + (now.tv_nsec - info.st_ctim.tv_nsec) / 1000000;
        if (sinceChangeMs < 0 || sinceChangeMs > TouchGapMs)
            futimens(fd, nullptr);
        error = EINVAL;
        return false;
    }
    return markAndMap(size, error);
}

bool SharedSegment::markAndMap(std::size_t size, int& error)
{
    // A reading handle leaves no mark: the segment lives by its writers
    // alone, so a reader that keeps its view sees them go.
    payloadSize = size;
    if (writable) {
        if (!markHeld(fd)) {
            error = errno;
            return false;
        }
        id = claimId(fd);
        if (id == 0) {
            error = errno ? errno : EAGAIN;
            return false;
        }
    }
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* memory = mmap(nullptr, fileSize(size), protection, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        error = errno;
        return false;
    }
    // Never touched unguarded: a peer may cut the file short at any time.
    guardSlot = MappingGuard::watch(memory, fileSize(size), protection);
    if (guardSlot < 0) {
        munmap(memory, fileSize(size));
        error = ENOMEM;
        return false;
    }
    base = static_cast<char*>(memory);
    mappedSize = fileSize(size);
    return true;
}

// Sizes, marks and initialises a new file (closing it on failure).
bool SharedSegment::build(int file, std::size_t size, int& error)
{
    fd = file;
    if (ftruncate(fd, off_t(fileSize(size))) != 0) {
        error = errno;
        return false;
    }
    Trailer trailer = {};
    trailer.magic = SegmentMagic;
    trailer.payloadSize = size;
    if (pwrite(fd, &trailer, sizeof trailer, off_t(trailerOffset(size))) != ssize_t(sizeof trailer)) {
        error = errno ? errno : EIO;
        return false;
    }
    return markAndMap(size, error);
}

SharedSegment::~SharedSegment()
{
    if (creator) {
        FolderLock folderLock;
        if (folderLock.held() && sameFile(fd, path))
            unlink(path.c_str());
    }
    // Left mapped when a fault's handler may still map over it.
    if (base && MappingGuard::forget(guardSlot))
        munmap(base, mappedSize);
    if (fd >= 0)
        close(fd);
}

bool SharedSegment::broken() const
{
    return base && MappingGuard::broken(guardSlot);
}

bool SharedSegment::copyOut(std::size_t offset, void* out, std::size_t bytes) const
{
    if (!base)
        return false;
    if (offset > payloadSize || bytes > payloadSize - offset)
        return false;
    std::memcpy(out, base + offset, bytes);
    return !broken();
}

bool SharedSegment::copyIn(std::size_t offset, const void* bytes, std::size_t count)
{
    if (!base || !writable || offset > payloadSize || count > payloadSize - offset)
        return false;
    std::memcpy(base + offset, bytes, count);
    return !broken();
}

bool SharedSegment::heldByOthers() const
{
    return fd >= 0 && isHeld(fd) == 1;
}

bool SharedSegment::stillNamed() const
{
    return fd >= 0 && !broken() && sameFile(fd, path) && isWhole(fd, payloadSize) && soundHeader(fd, payloadSize);
}

bool SharedSegment::intact() const
{
    return fd >= 0 && isWhole(fd, payloadSize);
}

bool SharedSegment::read(std::size_t offset, void* out, std::size_t bytes) const
{
    if (offset > payloadSize || bytes > payloadSize - offset)
        return false;
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pread(fd, static_cast<char*>(out) + done, bytes - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // a file cut short ends the read early
        done += std::size_t(n);
    }
    return true;
}

bool SharedSegment::write(std::size_t offset, const void* bytes, std::size_t count)
{
    if (!writable || offset > payloadSize || count > payloadSize - offset || !intact())
        return false;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(bytes) + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool SharedSegment::lock()
{
    return lockWithin(-1) == 0;
}

// A futex lock on the mapping: free of system calls while nobody else holds
// it. A waiter sleeps in short slices and, between them, takes the lock over
// from a holder whose handle is gone (a process that died holding it); a
// holder that lives but never lets go (stopped) makes a limited wait time
// out. On a file cut short the word reads as free on the zero pages: the
// lock is had, and the handle shows broken.
int SharedSegment::lockWithin(int timeoutMs)
{
    if (!writable || !base)
        return EBADF;
    auto* word = reinterpret_cast<std::uint32_t*>(base + lockOffset(payloadSize));
    const std::uint32_t mine = id << 1;
    std::uint32_t seen = 0;
    if (__atomic_compare_exchange_n(word, &seen, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        seen = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (seen == 0) {
            // Taken as contended: its release wakes whoever else sleeps.
            if (__atomic_compare_exchange_n(word, &seen, mine | 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return 0;
            continue;
        }
        if (!(seen & 1u)) {
            if (!__atomic_compare_exchange_n(word, &seen, seen | 1u, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                continue;
            seen |= 1u;
        }
        const auto now = std::chrono::steady_clock::now();
        if (timeoutMs >= 0 && now >= deadline)
            return ETIMEDOUT;
        auto sliceEnd = now + std::chrono::milliseconds(HolderCheckMs);
        if (timeoutMs >= 0 && deadline < sliceEnd)
            sliceEnd = deadline;
        const timespec until = monotonicDeadline(int(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(sliceEnd - now).count())));
        const int slept = sleep(lockOffset(payloadSize), seen, &until);
        if (slept != ETIMEDOUT)
            continue;
        // Another thread of this process holds it through this handle: it
        // lives. A holder whose id no longer lives died holding the lock.
        const std::uint32_t holder = seen >> 1;
        if (holder != id && !idLives(fd, holder)
            && __atomic_compare_exchange_n(word, &seen, mine | 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return 0;
    }
}

void SharedSegment::unlock()
{
    if (!writable || !base)
        return;
    auto* word = reinterpret_cast<std::uint32_t*>(base + lockOffset(payloadSize));
    if (__atomic_exchange_n(word, 0u, __ATOMIC_RELEASE) & 1u)
        wake(lockOffset(payloadSize));
}

int SharedSegment::takeByte(std::timed_mutex& threads, off_t byte, int timeoutMs)
{
    if (!writable)
        return EBADF;
    // The byte lock belongs to the descriptor, which this process's threads
    // share: they take turns on the handle's own mutex first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (timeoutMs < 0)
        threads.lock();
    else if (!threads.try_lock_until(deadline))
        return ETIMEDOUT;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int result = byteLockWithin(fd, byte, timeoutMs < 0 ? -1 : int(std::max<long long>(0, left.count())));
    if (result != 0)
        threads.unlock();
    return result;
}

void SharedSegment::letGoOfByte(std::timed_mutex& threads, off_t byte)
{
    byteLock(fd, byte, F_UNLCK);
    threads.unlock();
}

// The count changes under a lock of its own: a holder of the memory's lock
// may post.
bool SharedSegment::changeCount(int change, bool& taken, std::uint32_t& count, int& error)
{
    taken = false;
    count = 0;
    if (const int failed = takeByte(countThreads, CountLockByte, CountLockMs)) {
        error = failed;
        return false;
    }
    // Read with the trailer it lies in: a count in a trailer written over is
    // no count, and taking it would run the receiver round for nothing.
    const off_t at = off_t(countOffset(payloadSize));
    Trailer trailer;
    bool ok = intact()
        && pread(fd, &trailer, sizeof trailer, off_t(trailerOffset(payloadSize))) == ssize_t(sizeof trailer)
        && trailer.magic == SegmentMagic && trailer.payloadSize == payloadSize;
    count = ok ? trailer.count : 0;
    if (ok && (change > 0 || count > 0)) {
        count += std::uint32_t(change);
        ok = pwrite(fd, &count, sizeof count, at) == ssize_t(sizeof count);
        taken = ok;
    }
    letGoOfByte(countThreads, CountLockByte);
    if (!ok)
        error = EINVAL;
    return ok;
}

bool SharedSegment::wake(std::size_t offset)
{
    return base && writable && offset + sizeof(unsigned) <= mappedSize && FutexWait::wakeShared(base + offset);
}

int SharedSegment::sleep(std::size_t offset, unsigned seen, const timespec* deadline,
                         const std::atomic<std::uint32_t>* poke, std::uint32_t pokeSeen)
{
    if (!base || !writable || offset + sizeof(unsigned) > mappedSize)
        return EBADF;
    return FutexWait::sleep(base + offset, seen, poke, pokeSeen, deadline);
}

bool SharedSegment::post(int& error)
{
    bool added = false;
    std::uint32_t count = 0;
    if (!changeCount(1, added, count, error))
        return false;
    wake(countOffset(payloadSize));
    return true;
}

bool SharedSegment::wait(int& error)
{
    const int result = waitWithin(-1);
    error = result;
    return result == 0;
}

int SharedSegment::waitWithin(int timeoutMs)
{
    return waitWithin(timeoutMs, nullptr, 0);
}

int SharedSegment::waitWithin(int timeoutMs, const std::atomic<std::uint32_t>* poke, std::uint32_t pokeSeen)
{
    const timespec deadline = timeoutMs >= 0 ? monotonicDeadline(timeoutMs) : timespec{};
    for (;;) {
        bool taken = false;
        std::uint32_t seen = 0;
        int error = 0;
        if (!changeCount(-1, taken, seen, error))
            return error;
        if (taken)
            return 0;
        // The kernel sleeps only while the word still holds what was read,
        // so a post between the look above and the sleep is not lost.
        const int slept = sleep(countOffset(payloadSize), seen, timeoutMs >= 0 ? &deadline : nullptr, poke, pokeSeen);
        if (slept == ETIMEDOUT || slept == ECANCELED)
            return slept;
        if (slept != 0 && slept != EAGAIN && slept != EINTR)
            return slept;
    }
}
