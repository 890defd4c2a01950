/*
 * Walks the process's open descriptors as listed in /proc/self/fd and sets TCP_NODELAY on each
 * stream socket whose peer has the given port. remotePort reads that port through getpeername for
 * IPv4 and IPv6 peers, and gives 0 for any other family or on failure.
 */
#include "platform/SocketTuning.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint16 remotePort(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return 0;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    return 0;
}

} // namespace

void sendWithoutDelay(quint16 peerPort)
{
    DIR* fds = ::opendir("/proc/self/fd");
    // Without the listing, no connection is changed.
    if (!fds)
        return;
    const int listing = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not whole numbers, such as . and .., as well as the descriptor the
        // listing itself holds open.
        if (end == entry->d_name || *end != '\0' || fd == listing)
            continue;
        // Another thread may close and reuse the number meanwhile: whatever it
        // names now is checked again, and a non-TCP descriptor refuses the
        // option without harm.
        struct stat st;
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int type = 0;
        socklen_t size = sizeof(type);
        // Only stream sockets go on; a Unix stream socket gets 0 from remotePort.
        if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
            continue;
        if (remotePort(int(fd)) != peerPort)
            continue;
        // The result is not checked, so a failure leaves that connection as it was.
        const int on = 1;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ::closedir(fds);
}
