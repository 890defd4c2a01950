#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

bool isPrivateFolder(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700;
}

} // namespace

std::string runtimeFolder()
{
    std::string folder = environment("XDG_RUNTIME_DIR");
    if (!folder.empty()) {
        folder += "/nimbrel";
    } else {
        folder = environment("TMPDIR");
        if (folder.empty())
            folder = "/tmp";
        folder += "/nimbrel-" + std::to_string(geteuid());
    }
    // An existing entry is judged below, whoever made it.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    return isPrivateFolder(folder) ? folder : std::string();
}

int openRuntimeFile(const std::string& name, int flags)
{
    const std::string folder = runtimeFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    const std::string path = folder + '/' + name;
    return open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

namespace {

bool randomHex(std::string& out)
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    out.clear();
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return true;
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string createRuntimeFile(const std::string& prefix, const std::string& suffix, const std::string& data)
{
    // A clash of 128 random bits means something else is wrong; a few tries
    // are plenty.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string tag;
        if (!randomHex(tag))
            return std::string();
        const std::string name = prefix + tag + suffix;
        const int fd = openRuntimeFile(name, O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        const bool written = writeAll(fd, data);
        const bool closed = close(fd) == 0;
        if (!written || !closed) {
            const int error = errno;
            removeRuntimeFile(name);
            errno = error;
            return std::string();
        }
        return name;
    }
    errno = EEXIST;
    return std::string();
}

bool removeRuntimeFile(const std::string& name)
{
    const std::string folder = runtimeFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    return unlink((folder + '/' + name).c_str()) == 0;
}
