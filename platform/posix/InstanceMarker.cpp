#include "platform/posix/InstanceMarker.h"

#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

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
    const int file = openRuntimeFile(key + ".lock", O_RDWR | O_CREAT);
    if (file < 0) {
        const std::string problem = runtimeFolderProblem();
        reason = problem.empty() ? runtimeFolder() + '/' + key + ".lock: " + std::strerror(errno) : problem;
        return current = State::Neither;
    }
    int result;
    do {
        result = flock(file, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        fd = file;
        return current = State::Created;
    }
    const int error = errno;
    close(file);
    if (error == EWOULDBLOCK)
        return current = State::Attached;
    reason = std::strerror(error);
    return current = State::Neither;
}
