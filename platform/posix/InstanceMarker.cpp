#include "platform/posix/InstanceMarker.h"

#include "platform/posix/LockTries.h"
#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// A holder just taking the lock binds its name a moment later, and one
// ending drops its name a moment before its lock: a later start looks for
// that long before it gives up on a held lock.
constexpr int PatienceMs = 5000;

// The folder the runtime folder lies in ($XDG_RUNTIME_DIR, or the cache
// folder): it names one user's session, and a cleaner empties what is
// inside it, not the folder itself.
std::string parentOf(const std::string& folder)
{
    const std::size_t slash = folder.rfind('/');
    return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

// Keeps the name within a socket address whatever the key's length.
unsigned long long hashOf(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// This user as the user namespace above this one knows it. A program the
// run starts in a user namespace of its own, where it is root, is that
// user's instance all the same: a start from outside, as the user, must
// find it under the same name. Where no mapping says otherwise (no user
// namespace of its own), the id itself.
unsigned long userAbove()
{
    const unsigned long own = geteuid();
    FILE* map = std::fopen("/proc/self/uid_map", "re");
    if (!map)
        return own;
    unsigned long inner = 0, outer = 0, count = 0;
    unsigned long found = own;
    while (std::fscanf(map, "%lu %lu %lu", &inner, &outer, &count) == 3) {
        if (own >= inner && own - inner < count) {
            found = outer + (own - inner);
            break;
        }
    }
    std::fclose(map);
    return found;
}

std::string nameFor(const std::string& key, const struct stat& lock, std::string* problem)
{
    // Without the runtime folder the command channel has nowhere to meet.
    const std::string folder = runtimeFolder();
    if (folder.empty()) {
        *problem = runtimeFolderProblem();
        return {};
    }
    struct stat session;
    const std::string parent = parentOf(folder);
    if (stat(parent.c_str(), &session) != 0) {
        *problem = parent + ": " + std::strerror(errno);
        return {};
    }
    // Abstract: no file, so nothing in any folder can take it away; the
    // kernel drops it with the last descriptor, however the holder ends.
    char name[sizeof(sockaddr_un::sun_path) - 1];
    const int length = std::snprintf(name, sizeof name, "nimbrel/%016llx/%lu/%llx/%llx/%llx/%llx", hashOf(key),
                                     userAbove(), static_cast<unsigned long long>(session.st_dev),
                                     static_cast<unsigned long long>(session.st_ino),
                                     static_cast<unsigned long long>(lock.st_dev),
                                     static_cast<unsigned long long>(lock.st_ino));
    if (length < 0 || std::size_t(length) >= sizeof name) {
        *problem = "instance marker name too long";
        return {};
    }
    return std::string(name, std::size_t(length));
}

struct Address {
    sockaddr_un addr = {};
    socklen_t size = 0;
    const sockaddr* where() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

Address addressOf(const std::string& name)
{
    Address address;
    address.addr.sun_family = AF_UNIX;
    std::memcpy(address.addr.sun_path + 1, name.data(), name.size());
    address.size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// The user id of the process listening on the name, or -1 when none
// answers (a socket bound but not listening is not ours).
uid_t holderOf(const Address& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return uid_t(-1);
    uid_t holder = uid_t(-1);
    if (connect(probe, address.where(), address.size) == 0) {
        ucred peer = {};
        socklen_t peerSize = sizeof peer;
        if (getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0)
            holder = peer.uid;
    }
    close(probe);
    return holder;
}

std::string heldBy(uid_t holder)
{
    if (holder == uid_t(-1))
        return "an unknown process";
    if (holder == geteuid())
        return "another process of this user";
    return "another user (" + std::to_string(holder) + ")";
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder a path lies in, made when it is missing as the program makes
// its data folder: the folder itself private, those above it as usual.
bool makeFolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = path.substr(0, slash);
    for (std::size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        const bool last = at == std::string::npos;
        if (mkdir(part.c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// A new lock file at path, locked before the name leads to it; never
// replaces what stands there (EEXIST). The descriptor, or -1 with errno.
int lockedNewFile(const std::string& path)
{
    if (!makeFolderOf(path))
        return -1;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Nameless until linked: a kill at any step leaves nothing behind.
    int file = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        if (flock(file, LOCK_EX | LOCK_NB) == 0
            && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return file;
        const int error = errno;
        close(file);
        if (error == EEXIST) {
            errno = error;
            return -1;
        }
    }
    // No nameless files here (or no /proc): a named one beside it.
    std::string temporary = path + ".XXXXXX";
    file = mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0)
        return -1;
    const bool linked = flock(file, LOCK_EX | LOCK_NB) == 0 && link(temporary.c_str(), path.c_str()) == 0;
    const int error = errno;
    unlink(temporary.c_str());
    if (!linked) {
        close(file);
        errno = error;
        return -1;
    }
    return file;
}

} // namespace

InstanceMarker::InstanceMarker(std::string markerKey, std::string lockFile)
    : key(std::move(markerKey)), lockPath(std::move(lockFile))
{
}

InstanceMarker::~InstanceMarker()
{
    release();
}

void InstanceMarker::release()
{
    // The name goes before the lock: a later start that finds the lock
    // held finds the name too, or waits for the lock to go.
    if (fd >= 0)
        close(fd);
    fd = -1;
    if (lockFd >= 0)
        close(lockFd);
    lockFd = -1;
}

std::string InstanceMarker::socketName(const std::string& key, const std::string& lockPath, std::string* problem)
{
    struct stat lock;
    if (lstat(lockPath.c_str(), &lock) != 0) {
        *problem = lockPath + ": " + std::strerror(errno);
        return {};
    }
    return nameFor(key, lock, problem);
}

InstanceMarker::State InstanceMarker::acquire()
{
    return take(PatienceMs, true);
}

InstanceMarker::State InstanceMarker::takeOver(int waitMs)
{
    return take(waitMs, false);
}

InstanceMarker::State InstanceMarker::take(int patienceMs, bool attach)
{
    if (current == State::Created)
        return current;
    reason.clear();
    handOverReason.clear();
    struct stat lock;
    Address address;
    // Opens the file at the name and finds its marker name; false, with
    // the reason set, when there is no file of ours or no name.
    const auto openLock = [&] {
        if (lockFd < 0) {
            // Never through a link, never blocking on whatever stands there.
            lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (lockFd < 0) {
                reason = "instance lock " + lockPath + ": " + std::strerror(errno);
                return false;
            }
        }
        if (fstat(lockFd, &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != geteuid()) {
            reason = "instance lock " + lockPath + ": not a regular file of this user";
            release();
            return false;
        }
        const std::string name = nameFor(key, lock, &reason);
        if (name.empty())
            return false;
        address = addressOf(name);
        return true;
    };
    if (!openLock())
        return current = State::Neither;

    // A held lock counts as a running instance only while a holder of this
    // user answers on the name; until then, and until the patience is
    // spent, the lock is tried again.
    uid_t holder = uid_t(-1);
    bool failed = false;
    const int taken = takeWithin(patienceMs, [&] {
        if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
            // The file may have lost its name after it was opened (removed,
            // and the holder took the name back with another): a lock on
            // it keeps nobody out, so the name's file is tried instead.
            struct stat named;
            if (lstat(lockPath.c_str(), &named) == 0 && sameFile(named, lock))
                return 0;
            release();
            if (!openLock()) {
                failed = true;
                return EIO;
            }
            return EWOULDBLOCK;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        // A name whose queue is full answers no more: the last holder that
        // did answer is the one to name.
        const uid_t answered = holderOf(address);
        if (answered != uid_t(-1))
            holder = answered;
        return attach && answered == geteuid() ? EALREADY : EWOULDBLOCK;
    });
    if (failed)
        return current = State::Neither;
    if (taken == EALREADY)
        return current = State::Attached;
    if (taken == ETIMEDOUT && !attach) {
        reason = "the instance holding " + lockPath + " did not end within "
            + (patienceMs % 1000 == 0 ? std::to_string(patienceMs / 1000) + " s" : std::to_string(patienceMs) + " ms");
        return current = State::Neither;
    }
    if (taken == ETIMEDOUT) {
        reason = "another instance holds " + lockPath + " but cannot be reached: "
            + (holder == uid_t(-1) ? std::string("nothing answers on its marker name (another network namespace "
                                                 "or another runtime folder?)")
                                   : "its marker name is held by " + heldBy(holder));
        return current = State::Neither;
    }
    if (taken != 0) {
        reason = "instance lock " + lockPath + ": " + std::strerror(taken);
        return current = State::Neither;
    }
    listenOn(lock);
    return current = State::Created;
}

// This process runs. Listening on the name lets later starts find it;
// anything standing in the way costs only that.
bool InstanceMarker::listenOn(const struct stat& lock)
{
    handOverReason.clear();
    std::string problem;
    const std::string name = nameFor(key, lock, &problem);
    if (name.empty()) {
        handOverReason = "instance marker: " + problem;
        return false;
    }
    const Address address = addressOf(name);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        handOverReason = std::string("instance marker: ") + std::strerror(errno);
        return false;
    }
    if (bind(socket, address.where(), address.size) == 0 && listen(socket, SOMAXCONN) == 0) {
        fd = socket;
        return true;
    }
    const int error = errno;
    close(socket);
    handOverReason = error == EADDRINUSE ? "instance marker: its name is held by " + heldBy(holderOf(address))
                                         : std::string("instance marker: ") + std::strerror(error);
    return false;
}

InstanceMarker::Kept InstanceMarker::keepName()
{
    if (current != State::Created || lockFd < 0)
        return Kept::Unsure;
    reason.clear();
    struct stat held;
    if (fstat(lockFd, &held) != 0) {
        reason = "instance lock: " + std::string(std::strerror(errno));
        return Kept::Unsure;
    }
    // A racing start may take the name between two looks: a few rounds,
    // each of which either ends or saw the name change under it.
    for (int round = 0; round < 3; ++round) {
        struct stat named;
        if (lstat(lockPath.c_str(), &named) == 0 && sameFile(named, held))
            return Kept::Held;
        int candidate = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (candidate < 0 && errno == ENOENT) {
            candidate = lockedNewFile(lockPath);
            if (candidate < 0 && errno == EEXIST)
                continue;
        }
        if (candidate < 0) {
            reason = "instance lock " + lockPath + ": " + std::strerror(errno);
            return Kept::Unsure;
        }
        struct stat found;
        if (fstat(candidate, &found) != 0 || !S_ISREG(found.st_mode) || found.st_uid != geteuid()) {
            close(candidate);
            reason = "instance lock " + lockPath + ": not a regular file of this user";
            return Kept::Unsure;
        }
        if (sameFile(found, held)) {
            close(candidate);
            return Kept::Held;
        }
        if (flock(candidate, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(candidate);
            if (error == EWOULDBLOCK) {
                reason = "another process holds the instance lock " + lockPath;
                return Kept::Lost;
            }
            reason = "instance lock " + lockPath + ": " + std::strerror(error);
            return Kept::Unsure;
        }
        // Held before it is looked for: a start that opens the name now
        // finds it taken, and the new marker name answers it in time.
        if (lstat(lockPath.c_str(), &named) != 0 || !sameFile(named, found)) {
            close(candidate);
            continue;
        }
        if (fd >= 0)
            close(fd);
        fd = -1;
        close(lockFd);
        lockFd = candidate;
        listenOn(found);
        return Kept::TakenBack;
    }
    reason = "instance lock " + lockPath + ": its name kept changing";
    return Kept::Unsure;
}

void InstanceMarker::dropWaitingProbes()
{
    if (current != State::Created || fd < 0)
        return;
    for (;;) {
        const int asker = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (asker < 0 && errno == EINTR)
            continue;
        if (asker < 0)
            return;
        close(asker);
    }
}
