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

} // namespace

InstanceMarker::InstanceMarker(std::string markerKey) : key(std::move(markerKey)) {}

InstanceMarker::~InstanceMarker()
{
    if (fd >= 0)
        close(fd);
}

InstanceMarker::State InstanceMarker::acquire()
{
    if (current == State::Created)
        return current;
    reason.clear();
    // Without the runtime folder the command channel has nowhere to meet.
    const std::string folder = runtimeFolder();
    if (folder.empty()) {
        reason = runtimeFolderProblem();
        return current = State::Neither;
    }
    struct stat session;
    const std::string parent = parentOf(folder);
    if (stat(parent.c_str(), &session) != 0) {
        reason = parent + ": " + std::strerror(errno);
        return current = State::Neither;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Abstract: no file, so nothing in any folder can take it away; the
    // kernel drops it with the last descriptor, however the holder ends.
    char name[sizeof address.sun_path - 1];
    const int length = std::snprintf(name, sizeof name, "nimbrel/%s/%u/%llx/%llx", key.c_str(), unsigned(geteuid()),
                                     static_cast<unsigned long long>(session.st_dev),
                                     static_cast<unsigned long long>(session.st_ino));
    if (length < 0 || std::size_t(length) >= sizeof name) {
        reason = "instance marker name too long";
        return current = State::Neither;
    }
    std::memcpy(address.sun_path + 1, name, std::size_t(length));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        reason = std::string("instance marker: ") + std::strerror(errno);
        return current = State::Neither;
    }
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(length)))
        == 0) {
        fd = socket;
        return current = State::Created;
    }
    const int error = errno;
    close(socket);
    if (error == EADDRINUSE)
        return current = State::Attached;
    reason = std::string("instance marker: ") + std::strerror(error);
    return current = State::Neither;
}
