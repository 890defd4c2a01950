#include "platform/FileSystem.h"

#include "platform/CaseFold.h"
#include "platform/FolderNames.h"
#include "platform/ReplaceableInstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// A lease holder is sent SIGIO when another process opens its file, and that
// signal ends the process by default.
void ignoreLeaseBreakSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGIO, &sa, nullptr);
    });
}

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

ReplaceableInstance<FileSystem> current;

// A folder there as written, as walks list them, opens at once: resolve()
// would only have looked at it first to say so. nullptr with errno set when
// neither it nor its resolved name opens.
DIR* openFolder(FileSystem* fs, const QString& folder)
{
    DIR* d = ::opendir(native(folder).constData());
    if (d || errno != ENOENT || folder.isEmpty())
        return d;
    const QString disk = fs->resolve(folder);
    if (disk == folder) {
        errno = ENOENT;
        return nullptr;
    }
    return ::opendir(native(disk).constData());
}

} // namespace

FileSystem::FileSystem()
    : folderNames(std::make_unique<FolderNames>([this](int folder, QList<QByteArray>* names) {
          return readNames(folder, names);
      }))
{
}

FileSystem::~FileSystem() = default;

int FileSystem::lookAt(const QByteArray& path, struct stat* st, bool follow)
{
    return (follow ? ::stat(path.constData(), st) : ::lstat(path.constData(), st)) == 0 ? 0 : errno;
}

bool FileSystem::entryExists(const QByteArray& path)
{
    struct stat st;
    const int error = lookAt(path, &st, false);
    errno = error;
    return error == 0;
}

namespace {

// A listing of an open folder from its beginning, on a description of its
// own; nullptr with errno set when it cannot be had.
DIR* listingOf(int folder)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return d;
}

} // namespace

// Walks ask of every entry they list, each there as written: the look-up
// resolve() would begin with is the answer, so only a miss is matched by case.
QByteArray FileSystem::statAsWritten(const QString& path, struct stat& st, bool follow, int* error)
{
    QByteArray p = native(path);
    *error = lookAt(p, &st, follow);
    if (*error == 0)
        return p;
    if (path.isEmpty() || *error != ENOENT)
        return QByteArray();
    const QString disk = resolve(path);
    if (disk == path)
        return QByteArray();
    p = native(disk);
    *error = lookAt(p, &st, follow);
    return *error == 0 ? p : QByteArray();
}

int FileSystem::readNames(int folder, QList<QByteArray>* names)
{
    names->clear();
    DIR* d = listingOf(folder);
    if (!d)
        return errno;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            error = errno;
            break;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        names->append(QByteArray(name));
    }
    ::closedir(d);
    return error;
}

QString FileSystem::findFolded(const QString& dir, const QString& name)
{
    const QByteArray found = folderNames->match(native(dir.isEmpty() ? QStringLiteral(".") : dir), caseFold(name));
    return found.isEmpty() ? QString() : QFile::decodeName(found);
}

void FileSystem::letGoOfFolderNames()
{
    folderNames->letGo();
}

qsizetype FileSystem::folderNamesKept()
{
    return folderNames->keptNames();
}

QString FileSystem::resolve(const QString& path)
{
    if (path.isEmpty() || entryExists(native(path)) || errno != ENOENT)
        return path;
    const QStringList parts = path.split(QLatin1Char('/'));
    // Only what lies below the deepest folder that exists as written needs
    // matching; usually that is the last name alone.
    qsizetype first = parts.size() - 1;
    QString out = parts.mid(0, first).join(QLatin1Char('/'));
    while (first > 0 && !out.isEmpty() && !entryExists(native(out))) {
        if (errno != ENOENT)
            return path;
        --first;
        out = parts.mid(0, first).join(QLatin1Char('/'));
    }
    for (qsizetype i = first; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        // The folder this component lives in, as resolved so far.
        const QString dir = i == 0 ? QString() : (out.isEmpty() ? QStringLiteral("/") : out);
        if (i > 0)
            out += QLatin1Char('/');
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            out += part;
            continue;
        }
        // The first one is known to be missing as written.
        const QString exact = out + part;
        if (i > first && entryExists(native(exact))) {
            out = exact;
            continue;
        }
        const QString found = i == first || errno == ENOENT ? findFolded(dir, part) : QString();
        if (found.isEmpty()) {
            out += parts.mid(i).join(QLatin1Char('/'));
            break;
        }
        out += found;
    }
    return out;
}

FileSystem::Attributes FileSystem::attributes(const QString& path)
{
    Attributes a;
    struct stat st;
    int error = 0;
    const QByteArray p = statAsWritten(path, st, false, &error);
    if (p.isEmpty()) {
        if (!isGone(error)) {
            a.exists = true;
            a.error = error;
        }
        return a;
    }
    a.exists = true;
    a.link = S_ISLNK(st.st_mode);
    // A link whose target cannot be reached stands for what it led to: that
    // is not gone while the link is there, only out of reach.
    if (a.link) {
        error = lookAt(p, &st, true);
        if (error != 0) {
            a.error = error;
            return a;
        }
    }
    a.directory = S_ISDIR(st.st_mode);
    a.regular = S_ISREG(st.st_mode);
    a.size = qint64(st.st_size);
    a.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    a.device = quint64(st.st_dev);
    return a;
}

bool FileSystem::hasFlag(const QString& path, Flag)
{
    return attributes(path).exists;
}

bool FileSystem::setFlag(const QString&, Flag, bool)
{
    return false;
}

bool FileSystem::identity(const QString& path, Identity* id)
{
    struct stat st;
    int error = 0;
    if (statAsWritten(path, st, true, &error).isEmpty())
        return false;
    id->device = quint64(st.st_dev);
    id->inode = quint64(st.st_ino);
    return true;
}

FileSystem::Stamp FileSystem::stampOf(const struct stat& st)
{
    Stamp out;
    out.size = qint64(st.st_size);
    out.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.id.device = quint64(st.st_dev);
    out.id.inode = quint64(st.st_ino);
    out.links = quint64(st.st_nlink);
    return out;
}

bool FileSystem::stamp(const QString& path, Stamp* out)
{
    struct stat st;
    int error = 0;
    if (statAsWritten(path, st, false, &error).isEmpty())
        return false;
    *out = stampOf(st);
    return true;
}

bool FileSystem::targetStamp(const QString& path, Stamp* out)
{
    struct stat st;
    int error = 0;
    if (statAsWritten(path, st, true, &error).isEmpty())
        return false;
    *out = stampOf(st);
    return true;
}

bool FileSystem::keepsFileIds(const QString& path)
{
    struct statfs fs;
    if (::statfs(native(resolve(path)).constData(), &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:     // vfat, msdos
    case 0x2011BAB0UL: // exfat
    case 0x65735546UL: // fuse (exfat and others number files as they meet them)
        return false;
    default:
        return true;
    }
}

QDateTime FileSystem::modifiedTime(const QString& path)
{
    // Walks ask this of entries there as written, as with attributes(). Read
    // as UTC: a conversion to local time costs more than the look itself.
    struct stat st;
    int error = 0;
    if (statAsWritten(path, st, true, &error).isEmpty())
        return {};
    const qint64 msecs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

QStringList FileSystem::undecodableNames(const QString& folder)
{
    QStringList names;
    DIR* d = openFolder(this, folder);
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const QByteArray raw(e->d_name);
        if (QFile::encodeName(QFile::decodeName(raw)) == raw)
            continue;
        QString shown;
        for (const char c : raw) {
            const uchar b = uchar(c);
            if (b >= 0x20 && b < 0x7f)
                shown += QLatin1Char(c);
            else
                shown += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
        }
        names << shown;
    }
    ::closedir(d);
    return names;
}

namespace {

// A descriptor just opened for reading, kept only when it is a regular file:
// the descriptor with *size its size, or -1 with errno (EINVAL for another
// kind; an fd of -1 passes its own errno on).
int regularOnly(int fd, qint64* size)
{
    if (fd < 0)
        return -1;
    struct stat st;
    const bool looked = ::fstat(fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode)) {
        const int error = looked ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *size = qint64(st.st_size);
    return fd;
}

// Every name of an open folder's listing but "." and "..", with the kinds it
// told: 0, or the errno that cut it short (out emptied then).
int readListing(DIR* d, QList<FileSystem::Listed>* out)
{
    using Listed = FileSystem::Listed;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        Listed listed;
        listed.name = QFile::decodeName(name);
        switch (e->d_type) {
        case DT_DIR:
            listed.kind = Listed::Kind::Directory;
            break;
        case DT_REG:
            listed.kind = Listed::Kind::Regular;
            break;
        case DT_LNK:
            listed.kind = Listed::Kind::Link;
            break;
        case DT_UNKNOWN:
            break;
        default:
            listed.kind = Listed::Kind::Other;
            break;
        }
        out->append(listed);
    }
    const int error = errno;
    if (error != 0)
        out->clear();
    return error;
}

} // namespace

int FileSystem::listFolder(const QString& folder, QList<Listed>* out, Stamp* stamp)
{
    out->clear();
    DIR* d = openFolder(this, folder);
    if (!d)
        return errno;
    // The open folder's own look costs no walk of its path.
    struct stat st;
    if (stamp)
        *stamp = ::fstat(::dirfd(d), &st) == 0 ? stampOf(st) : Stamp();
    const int error = readListing(d, out);
    ::closedir(d);
    return error;
}

int FileSystem::openFolderIn(int folder, const QByteArray& name, const QString&)
{
    return ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

int FileSystem::lookIn(int folder, const QByteArray& name, const QString&, struct stat* st)
{
    return ::fstatat(folder, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FileSystem::openFileIn(int folder, const QByteArray& name, const QString&)
{
    ignoreLeaseBreakSignal();
    qint64 size = 0;
    return regularOnly(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                       &size);
}

int FileSystem::listIn(int folder, const QString&, QList<Listed>* out)
{
    out->clear();
    DIR* d = listingOf(folder);
    if (!d)
        return errno;
    const int error = readListing(d, out);
    ::closedir(d);
    return error;
}

int FileSystem::removeIn(int folder, const QByteArray& name, const QString&, bool isFolder)
{
    return ::unlinkat(folder, name.constData(), isFolder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

QString FileSystem::linkTarget(const QString& path)
{
    const QString disk = resolve(path);
    const QByteArray p = native(disk);
    QByteArray buf(4096, '\0');
    const ssize_t n = ::readlink(p.constData(), buf.data(), size_t(buf.size()));
    if (n <= 0 || n >= buf.size())
        return QString();
    const QString target = QFile::decodeName(buf.left(n));
    if (target.startsWith(QLatin1Char('/')))
        return target;
    return QDir::cleanPath(QFileInfo(disk).absolutePath() + QLatin1Char('/') + target);
}

bool FileSystem::canOpenExclusively(const QString& path)
{
    return use(path) == Use::Free;
}

FileSystem::Use FileSystem::use(const QString& path)
{
    qint64 size = 0;
    // An answer that sets no errno is taken as held, as it always was.
    errno = 0;
    const int fd = openUnused(path, &size);
    if (fd < 0) {
        // Only another's open (or no regular file, or none at all) is a
        // file held; any other refusal is a file nobody can be waited for.
        const int error = errno;
        return error == 0 || error == EBUSY || error == EINVAL || isGone(error) ? Use::Held : Use::Unreadable;
    }
    ::close(fd);
    return Use::Free;
}

int FileSystem::openUnused(const QString& path, qint64* size)
{
    // The hash checker asks this of every file it lists.
    struct stat st;
    int error = 0;
    const QByteArray p = statAsWritten(path, st, true, &error);
    if (p.isEmpty()) {
        errno = error;
        return -1;
    }
    // Opening a device or FIFO can have side effects; look first.
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    ignoreLeaseBreakSignal();
    const int fd = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EPERM)
            errno = EACCES;
        return -1;
    }
    bool free = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A write lease is refused while anyone else has the file open.
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            free = true;
        } else {
            // Not the owner, or a file system without leases: no way to tell.
            free = errno != EAGAIN && errno != EBUSY;
        }
    }
    if (!free) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    *size = qint64(st.st_size);
    return fd;
}

int FileSystem::openForReading(const QString& path, qint64* size)
{
    const QByteArray p = native(path);
    if (p.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    return regularOnly(::open(p.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), size);
}

bool FileSystem::removeFile(const QString& path)
{
    return ::unlink(native(resolve(path)).constData()) == 0;
}

bool FileSystem::removeDirectory(const QString& path)
{
    return ::rmdir(native(resolve(path)).constData()) == 0;
}

bool FileSystem::makeDirectory(const QString& path)
{
    const QByteArray p = native(resolve(path));
    if (entryExists(p)) {
        errno = EEXIST;
        return false;
    }
    return ::mkdir(p.constData(), 0777) == 0;
}

bool FileSystem::createFileIfMissing(const QString& path, Stamp* made)
{
    // One open and one look at the descriptor: a placeholder is made for
    // every new file of a first sync.
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (made)
        *made = known ? stampOf(st) : Stamp();
    return true;
}

int FileSystem::openOwnFile(const QString& path, const Stamp& made, bool readToo)
{
    const bool create = made.size < 0;
    const int access = readToo ? O_RDWR : O_WRONLY;
    // Non-blocking only so that a FIFO at that name cannot hang the open.
    const int flags = access | (create ? O_CREAT | O_EXCL : 0) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const int fd = ::open(native(resolve(path)).constData(), flags, 0666);
    if (fd < 0) {
        // A link, a folder or a device at the name is someone else's entry.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == ETXTBSY)
            errno = EEXIST;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // A second link makes the data someone else's too; another inode, size
    // or time means a save in place or by rename since the engine left it.
    const bool own = S_ISREG(st.st_mode) && st.st_nlink == 1 && (create || stampOf(st) == made);
    if (!own) {
        ::close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

bool FileSystem::setOpenFileModified(int fd, qint64 msecs)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(msecs / 1000), long(msecs % 1000) * 1000000}};
    return ::futimens(fd, times) == 0;
}

bool FileSystem::openFileStamp(int fd, Stamp* out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    *out = stampOf(st);
    return true;
}

int FileSystem::reopenForReading(int fd)
{
    struct stat held;
    if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode))
        return -1;
    // The descriptor's own entry, not the name: a write-only descriptor
    // cannot be read, and a duplicate would share (and move) its position.
    const QByteArray own = "/proc/self/fd/" + QByteArray::number(fd);
    const int copy = ::open(own.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (copy < 0)
        return -1;
    struct stat st;
    if (::fstat(copy, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
        ::close(copy);
        return -1;
    }
    return copy;
}

bool FileSystem::isPrefixOf(const QString& part, const QString& whole)
{
    const int a = ::open(native(resolve(part)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (a < 0)
        return false;
    const int b = ::open(native(resolve(whole)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (b < 0) {
        ::close(a);
        return false;
    }
    struct stat sa;
    struct stat sb;
    bool same = ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)
                && sa.st_size <= sb.st_size;
    constexpr size_t chunk = 64 * 1024;
    std::vector<char> left(chunk);
    std::vector<char> right(chunk);
    for (qint64 rest = same ? qint64(sa.st_size) : 0; rest > 0;) {
        const size_t want = size_t(std::min<qint64>(rest, qint64(chunk)));
        const ssize_t n = ::read(a, left.data(), want);
        // The part may shrink meanwhile; what it then holds is no proof.
        if (n <= 0 || ::read(b, right.data(), size_t(n)) != n || std::memcmp(left.data(), right.data(), size_t(n)) != 0) {
            same = false;
            break;
        }
        rest -= n;
    }
    ::close(a);
    ::close(b);
    return same;
}

bool FileSystem::setPermissions(const QString& path, QFileDevice::Permissions permissions)
{
    const QString disk = resolve(path);
    struct stat st;
    if (::lstat(native(disk).constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    return QFile::setPermissions(disk, permissions);
}

FileSystem::MoveResult FileSystem::move(const QString& source, const QString& target)
{
    const QString from = resolve(source);
    QString to = resolve(target);
    const QByteArray s = native(from);
    if (entryExists(native(to))) {
        const QString name = QFileInfo(target).fileName();
        // Only a change of case of the source's own name may proceed.
        if (to != from || QFileInfo(to).fileName() == name) {
            errno = EEXIST;
            return MoveResult::Failed;
        }
        to = QFileInfo(to).path() + QLatin1Char('/') + name;
    }
    const QByteArray t = native(to);
    if (::renameat2(AT_FDCWD, s.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return MoveResult::Moved;
    if (errno == EXDEV)
        return MoveResult::OtherDevice;
    if (errno != EINVAL && errno != ENOSYS)
        return MoveResult::Failed;

    // A file system without no-replace renames: a hard link cannot replace
    // anything either. Folders (and file systems without hard links) fall
    // back to a rename after a check.
    struct stat st;
    if (::lstat(s.constData(), &st) != 0)
        return MoveResult::Failed;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(s.constData(), t.constData()) == 0) {
            if (::unlink(s.constData()) == 0)
                return MoveResult::Moved;
            const int err = errno;
            ::unlink(t.constData());
            errno = err;
            return MoveResult::Failed;
        }
        if (errno == EXDEV)
            return MoveResult::OtherDevice;
        if (errno != EPERM && errno != EOPNOTSUPP)
            return MoveResult::Failed;
    }
    if (entryExists(t)) {
        errno = EEXIST;
        return MoveResult::Failed;
    }
    if (::rename(s.constData(), t.constData()) == 0)
        return MoveResult::Moved;
    return errno == EXDEV ? MoveResult::OtherDevice : MoveResult::Failed;
}

bool FileSystem::replaceWithOwnFile(const QString& ownFile, const QString& target)
{
    const QByteArray from = native(resolve(ownFile));
    struct stat st;
    if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::rename(from.constData(), native(resolve(target)).constData()) == 0;
}

bool FileSystem::copyFile(const QString& source, const QString& target, const std::atomic<bool>* cancel)
{
    const QByteArray s = native(resolve(source));
    const QByteArray t = native(resolve(target));
    if (entryExists(t)) {
        errno = EEXIST;
        return false;
    }
    const int in = ::open(s.constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyContents(in, out, cancel);
    if (ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::futimens(out, times) == 0 && ::fchmod(out, st.st_mode & 0777) == 0;
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        const int err = errno;
        ::unlink(t.constData());
        errno = err;
    }
    return ok;
}

bool FileSystem::copyContents(int from, int to, const std::atomic<bool>* cancel)
{
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->load()) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t n = ::read(from, buf.data(), size_t(buf.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!writeAll(to, buf.constData(), n))
            return false;
    }
}

FileSystem* FileSystem::instance()
{
    return current.get();
}

void FileSystem::setInstance(FileSystem* fs)
{
    current.set(fs);
}
