#include "platform/posix/SharedSegment.h"

#include "platform/posix/MonotonicDeadline.h"
#include "platform/posix/RuntimeFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Behind the payload, at a cache-line boundary.
struct Trailer {
    std::uint64_t magic;
    std::uint64_t payloadSize;
    pthread_mutex_t mutex;
    sem_t count;
};

constexpr std::uint64_t SegmentMagic = 0x314d474553424e4eull; // "NNBSEGM1"
constexpr std::size_t TrailerAlignment = 64;

std::size_t trailerOffset(std::size_t payload)
{
    return (payload + TrailerAlignment - 1) / TrailerAlignment * TrailerAlignment;
}

std::size_t fileSize(std::size_t payload)
{
    return trailerOffset(payload) + sizeof(Trailer);
}

Trailer* trailerOf(char* base, std::size_t payload)
{
    return reinterpret_cast<Trailer*>(base + trailerOffset(payload));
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
        // holding it must not stop every create and removal for good. flock
        // has no timed form, so the wait is tries with a growing pause.
        int result;
        int pauseUs = 200;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
        while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                errno = ETIMEDOUT;
                break;
            }
            usleep(useconds_t(pauseUs));
            pauseUs = std::min(pauseUs * 2, 20000);
        }
        if (result != 0) {
            error = errno;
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
    struct flock mark = {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// 1 while some handle holds the file, 0 when none does, -1 on error.
int isHeld(int fd)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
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
        const int held = isHeld(existing);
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
    if (!markAndMap(size, error))
        return false;
    const Trailer* trailer = trailerOf(base, size);
    if (trailer->magic != SegmentMagic || trailer->payloadSize != size) {
        error = EINVAL;
        return false;
    }
    return true;
}

bool SharedSegment::markAndMap(std::size_t size, int& error)
{
    // A reading handle leaves no mark: the segment lives by its writers
    // alone, so a reader that keeps its view sees them go.
    if (writable && !markHeld(fd)) {
        error = errno;
        return false;
    }
    void* memory = mmap(nullptr, fileSize(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        error = errno;
        return false;
    }
    base = static_cast<char*>(memory);
    mappedSize = fileSize(size);
    payloadSize = size;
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
    if (!markAndMap(size, error))
        return false;
    Trailer* trailer = trailerOf(base, size);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int result = pthread_mutex_init(&trailer->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        error = result;
        return false;
    }
    if (sem_init(&trailer->count, 1, 0) != 0) {
        error = errno;
        return false;
    }
    trailer->payloadSize = size;
    trailer->magic = SegmentMagic;
    return true;
}

SharedSegment::~SharedSegment()
{
    if (creator) {
        FolderLock folderLock;
        if (folderLock.held() && sameFile(fd, path))
            unlink(path.c_str());
    }
    if (base)
        munmap(base, mappedSize);
    if (fd >= 0)
        close(fd);
}

bool SharedSegment::heldByOthers() const
{
    return fd >= 0 && isHeld(fd) == 1;
}

bool SharedSegment::stillNamed() const
{
    return fd >= 0 && sameFile(fd, path);
}

bool SharedSegment::lock()
{
    pthread_mutex_t* mutex = &trailerOf(base, payloadSize)->mutex;
    int result = pthread_mutex_lock(mutex);
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(mutex);
    return result == 0;
}

int SharedSegment::lockWithin(int timeoutMs)
{
    if (timeoutMs < 0)
        return lock() ? 0 : EINVAL;
    const timespec deadline = monotonicDeadline(timeoutMs);
    pthread_mutex_t* mutex = &trailerOf(base, payloadSize)->mutex;
    int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(mutex);
    return result;
}

void SharedSegment::unlock()
{
    pthread_mutex_unlock(&trailerOf(base, payloadSize)->mutex);
}

bool SharedSegment::post(int& error)
{
    if (sem_post(&trailerOf(base, payloadSize)->count) == 0)
        return true;
    error = errno;
    return false;
}

bool SharedSegment::wait(int& error)
{
    while (sem_wait(&trailerOf(base, payloadSize)->count) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}
