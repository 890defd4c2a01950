#include "platform/posix/InstanceMarker.h"

#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// The folder the runtime folder lies in ($XDG_RUNTIME_DIR, or the cache
// folder): it names one user's session, and a cleaner empties what is
// inside it, not the folder itself.
std::string parentOf(const std::string& folder)
{
    const std::size_t slash = folder.rfind('/');
    return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

// The user id of the process listening on the name, or -1 when none
// answers (a socket bound but not listening is not ours).
uid_t holderOf(const sockaddr* where, socklen_t size)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return uid_t(-1);
    uid_t holder = uid_t(-1);
    if (connect(probe, where, size) == 0) {
        ucred peer = {};
        socklen_t peerSize = sizeof peer;
        if (getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0)
            holder = peer.uid;
    }
    close(probe);
    return holder;
}

} // namespace

InstanceMarker::InstanceMarker(std::string markerKey) : key(std::move(markerKey)) {}

InstanceMarker::~InstanceMarker()
{
    if (fd >= 0)
        close(fd);
}

std::string InstanceMarker::socketName(const std::string& key, std::string* problem)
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
    const int length = std::snprintf(name, sizeof name, "nimbrel/%s/%u/%llx/%llx", key.c_str(), unsigned(geteuid()),
                                     static_cast<unsigned long long>(session.st_dev),
                                     static_cast<unsigned long long>(session.st_ino));
    if (length < 0 || std::size_t(length) >= sizeof name) {
        *problem = "instance marker name too long";
        return {};
    }
    return std::string(name, std::size_t(length));
}

InstanceMarker::State InstanceMarker::acquire()
{
    if (current == State::Created)
        return current;
    reason.clear();
    const std::string name = socketName(key, &reason);
    if (name.empty())
        return current = State::Neither;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        reason = std::string("instance marker: ") + std::strerror(errno);
        return current = State::Neither;
    }
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Listening lets a second start ask who holds the name.
    if (bind(socket, where, size) == 0 && listen(socket, SOMAXCONN) == 0) {
        fd = socket;
        return current = State::Created;
    }
    const int error = errno;
    close(socket);
    if (error != EADDRINUSE) {
        reason = std::string("instance marker: ") + std::strerror(error);
        return current = State::Neither;
    }
    // Abstract names belong to no one: any local user can bind ours first.
    // Only a holder of this user counts as the first instance.
    const uid_t holder = holderOf(where, size);
    if (holder == geteuid())
        return current = State::Attached;
    reason = holder == uid_t(-1) ? std::string("instance marker: its name is held by an unknown process")
                                 : "instance marker: its name is held by another user (" + std::to_string(holder) + ")";
    return current = State::Neither;
}

void InstanceMarker::dropWaitingProbes()
{
    if (current != State::Created)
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
