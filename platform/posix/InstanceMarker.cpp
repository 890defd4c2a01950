#include "platform/posix/InstanceMarker.h"

#include "platform/posix/LockTries.h"
#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    const int length = std::snprintf(name, sizeof name, "nimbrel/%016llx/%u/%llx/%llx/%llx/%llx", hashOf(key),
                                     unsigned(geteuid()), static_cast<unsigned long long>(session.st_dev),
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
    if (current == State::Created)
        return current;
    reason.clear();
    handOverReason.clear();
    if (lockFd < 0) {
        // Never through a link, never blocking on whatever stands there.
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (lockFd < 0) {
            reason = "instance lock " + lockPath + ": " + std::strerror(errno);
            return current = State::Neither;
        }
    }
    struct stat lock;
    if (fstat(lockFd, &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != geteuid()) {
        reason = "instance lock " + lockPath + ": not a regular file of this user";
        release();
        return current = State::Neither;
    }
    const std::string name = nameFor(key, lock, &reason);
    if (name.empty())
        return current = State::Neither;
    const Address address = addressOf(name);

    // A held lock counts as a running instance only while a holder of this
    // user answers on the name; until then, and until the patience is
    // spent, the lock is tried again.
    uid_t holder = uid_t(-1);
    const int taken = takeWithin(PatienceMs, [&] {
        if (flock(lockFd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        // A name whose queue is full answers no more: the last holder that
        // did answer is the one to name.
        const uid_t answered = holderOf(address);
        if (answered != uid_t(-1))
            holder = answered;
        return answered == geteuid() ? EALREADY : EWOULDBLOCK;
    });
    if (taken == EALREADY)
        return current = State::Attached;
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

    // This process runs. Listening on the name lets later starts find it;
    // anything standing in the way costs only that.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        handOverReason = std::string("instance marker: ") + std::strerror(errno);
        return current = State::Created;
    }
    if (bind(socket, address.where(), address.size) == 0 && listen(socket, SOMAXCONN) == 0) {
        fd = socket;
        return current = State::Created;
    }
    const int error = errno;
    close(socket);
    handOverReason = error == EADDRINUSE ? "instance marker: its name is held by " + heldBy(holderOf(address))
                                         : std::string("instance marker: ") + std::strerror(error);
    return current = State::Created;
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
