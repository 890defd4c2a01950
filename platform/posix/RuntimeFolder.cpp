#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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
