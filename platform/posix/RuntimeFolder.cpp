/*
 * Finds, keeps and uses the per-user runtime folder. resolve() builds the folder from the
 * environment, makes it and checks it with lstat; current() keeps that result under a mutex and
 * builds it again on request or when any of the three variables it came from changes. Opening goes
 * through openIn and openRegular, which refuse anything but a regular file of this user and, when
 * creating, clear such an entry through removeOddRuntimeEntry and try once more. The tagged-file
 * functions build on that with names made of a prefix, 32 hex digits and a suffix.
 */
#include "platform/posix/RuntimeFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Only absolute values count: an unset variable, an empty one or a relative path such as
// "run/user" all give empty, and every caller takes that as not set.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder()
{
    std::string home = environment("HOME");
    if (!home.empty())
        return home;
    // The password entry's strings must fit in 16384 bytes; when getpwuid_r fails or the entry's
    // home is not absolute, home stays empty.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        home = found->pw_dir;
    return home;
}

// Makes the missing folders of path, each private; false when one is missing
// and cannot be made.
bool makePath(const std::string& path)
{
    // Starts past the leading "/" so the root is no part: for "/home/u/.cache" it makes "/home",
    // "/home/u", then the whole path once find gives npos. A part that already exists counts as
    // made, and errno of a failed mkdir is left for the caller's message.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

std::string octal(unsigned mode)
{
    char text[8];
    // The mode is masked to 07777 before it comes here, so at most four digits and the terminator
    // fit in 8 bytes.
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Empty when the folder is ours alone; else why not.
std::string privacyProblem(const std::string& path)
{
    struct stat info;
    // lstat rather than stat, so a link to a good folder is reported as a link instead of being
    // judged by its target.
    if (lstat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "a link, not a folder";
    if (!S_ISDIR(info.st_mode))
        return "not a folder";
    if (info.st_uid != geteuid())
        return "owned by another user (uid " + std::to_string(info.st_uid) + ")";
    // Any bit other than 0700 fails, setuid and sticky bits included: 0750 gives "mode 0750, not
    // 0700".
    if ((info.st_mode & 07777) != 0700)
        return "mode " + octal(info.st_mode & 07777) + ", not 0700";
    return std::string();
}

// folder is empty exactly when problem is set; valid is false only before the first resolve.
struct Resolved {
    std::string runtimeDir, cacheHome, home; // what it was built from
    bool valid = false;
    std::string folder;
    std::string problem;
};

// resolvedLock guards resolved; current() hands out copies, so no caller holds the lock while
// using the result.
std::mutex resolvedLock;
Resolved resolved;

Resolved resolve()
{
    Resolved result;
    result.runtimeDir = environment("XDG_RUNTIME_DIR");
    result.cacheHome = environment("XDG_CACHE_HOME");
    result.home = environment("HOME");
    result.valid = true;
    std::string folder;
    // XDG_RUNTIME_DIR itself is used as it stands and never made; only the cache folder is made
    // when missing.
    if (!result.runtimeDir.empty()) {
        folder = result.runtimeDir + "/nimbrel";
    } else {
        std::string cache = result.cacheHome;
        if (cache.empty()) {
            const std::string home = homeFolder();
            if (home.empty()) {
                result.problem = "no runtime folder: XDG_RUNTIME_DIR is not set and there is no home folder";
                return result;
            }
            cache = home + "/.cache";
        }
        if (!makePath(cache)) {
            result.problem = "runtime folder under " + cache + ": " + std::strerror(errno);
            return result;
        }
        folder = cache + "/nimbrel-runtime";
    }
    // An existing entry is judged below, whoever made it.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        result.problem = "runtime folder " + folder + ": " + std::strerror(errno);
        return result;
    }
    // An entry that was already there (a link, another user's folder, a loose mode) fails here
    // rather than being used.
    const std::string problem = privacyProblem(folder);
    if (!problem.empty()) {
        result.problem = "runtime folder " + folder + ": " + problem;
        return result;
    }
    result.folder = folder;
    return result;
}

Resolved current(bool again)
{
    std::lock_guard<std::mutex> hold(resolvedLock);
    // A failed resolve is kept too, so it is not tried again until a forced call or a change of
    // XDG_RUNTIME_DIR, XDG_CACHE_HOME or HOME.
    if (again || !resolved.valid || resolved.runtimeDir != environment("XDG_RUNTIME_DIR")
        || resolved.cacheHome != environment("XDG_CACHE_HOME") || resolved.home != environment("HOME"))
        resolved = resolve();
    return resolved;
}

// The errors of an open that found something other than a regular file.
bool isOddEntryError(int error)
{
    // ELOOP is what O_NOFOLLOW gives for a link, EISDIR a folder opened for writing, ENXIO a
    // socket or a FIFO without a reader; EACCES counts as well, so a file this user may not open
    // is treated as odd.
    return error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES || error == ENODEV
        || error == EOPNOTSUPP;
}

// -1 with odd set when the name holds something other than a regular file
// of this user.
int openRegular(const std::string& path, int flags, bool& odd)
{
    odd = false;
    // O_NONBLOCK keeps an open of a FIFO from hanging; the 0600 mode applies only when O_CREAT
    // creates the file.
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        odd = isOddEntryError(errno);
        return -1;
    }
    struct stat info;
    // Checked on the open descriptor, so the judgement is of what was opened, not of whatever the
    // name leads to by now.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        odd = true;
        return -1;
    }
    return fd;
}

int openIn(const std::string& folder, const std::string& name, int flags)
{
    // No usable folder: ENOENT without touching the filesystem.
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string path = folder + '/' + name;
    bool odd = false;
    int fd = openRegular(path, flags, odd);
    // Only a creation removes an odd entry and tries once more; a plain open just reports it as
    // absent.
    if (fd < 0 && odd && (flags & O_CREAT) && removeOddRuntimeEntry(name))
        fd = openRegular(path, flags, odd);
    if (fd < 0 && odd)
        errno = ENOENT; // a refused entry counts as none
    return fd;
}

} // namespace

std::string runtimeFolder()
{
    return current(false).folder;
}

std::string runtimeFolderProblem()
{
    return current(false).problem;
}

int openRuntimeFile(const std::string& name, int flags)
{
    // A "/" would let the name reach outside the folder.
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    int fd = openIn(current(false).folder, name, flags);
    // The folder itself may have gone since it was resolved: once more,
    // afresh, before a creation fails.
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT))
        fd = openIn(current(true).folder, name, flags);
    return fd;
}

bool removeOddRuntimeEntry(const std::string& name)
{
    const std::string folder = runtimeFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos)
        return false;
    const std::string path = folder + '/' + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISREG(info.st_mode) && info.st_uid == geteuid())
        return true;
    // The folder is ours alone (0700): only this user or root put it there.
    return (S_ISDIR(info.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) == 0 || errno == ENOENT;
}

namespace {

// A created file's name tag: random bytes as lower-case hex digits.
constexpr std::size_t TagBytes = 16;

bool isTag(const std::string& text)
{
    // Only lower-case digits, as randomHex writes them.
    return text.size() == 2 * TagBytes
        && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool randomHex(std::string& out)
{
    unsigned char bytes[TagBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted, so it is called until all
        // 16 are had; any other error fails.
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
        // High half first: the byte 0x3c becomes "3c".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return true;
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // A short write continues where it stopped; EINTR is tried again, any other error fails
        // with errno set.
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
        // O_EXCL makes any existing name, even a regular file of ours, a clash that draws a new
        // tag.
        const int fd = openRuntimeFile(name, O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        const bool written = writeAll(fd, data);
        // A failed close can report a write that did not reach the file, so it counts as a failure
        // too.
        const bool closed = close(fd) == 0;
        if (!written || !closed) {
            // Kept because the unlink in removeRuntimeFile can overwrite errno.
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

std::vector<std::string> createdRuntimeFiles(const std::string& prefix, const std::string& suffix)
{
    std::vector<std::string> names;
    const std::string folder = runtimeFolder();
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!dir)
        return names;
    // A name of any other length is skipped before its parts are compared.
    const std::size_t length = prefix.size() + 2 * TagBytes + suffix.size();
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != length || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(length - suffix.size(), suffix.size(), suffix) != 0
            || !isTag(name.substr(prefix.size(), 2 * TagBytes)))
            continue;
        struct stat info;
        // Judged relative to the open folder without following links, so a link with a matching
        // name is not listed.
        if (fstatat(dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
            && info.st_uid == geteuid())
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool removeRuntimeFile(const std::string& name)
{
    const std::string folder = runtimeFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    // On failure errno is unlink's.
    return unlink((folder + '/' + name).c_str()) == 0;
}
