/*
 * Holds an open folder descriptor together with the path it was opened by and its device and
 * inode, and does each operation relative to that descriptor through FileSystem::instance(). pin()
 * does all opening: it opens, reads the identity with fstat(), checks it against an expected one
 * and only then replaces what out held. Operations on a child first pass the name through
 * isOneName(), so they stay inside the pinned folder. The object owns its descriptor: a move hands
 * it on and leaves -1 behind, and the destructor closes it.
 */
#include "platform/PinnedFolder.h"

#include "platform/CaseFold.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// One name inside a folder: never a way up or across ("..", a slash).
bool isOneName(const QString& name)
{
    // A NUL is refused as well, since the encoded name would end there.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

PinnedFolder::~PinnedFolder()
{
    close();
}

PinnedFolder::PinnedFolder(PinnedFolder&& other) noexcept
    : fd(std::exchange(other.fd, -1)), m_path(std::move(other.m_path)), id(other.id)
{
}

PinnedFolder& PinnedFolder::operator=(PinnedFolder&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then take -1 from itself.
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
        m_path = std::move(other.m_path);
        id = other.id;
    }
    return *this;
}

void PinnedFolder::close()
{
    if (fd >= 0)
        ::close(fd);
    // Reset so a later close() or the destructor cannot close a number reused by another open.
    fd = -1;
}

int PinnedFolder::open(const QString& path)
{
    // AT_FDCWD resolves a relative path against the working directory; an empty expected identity
    // skips the check.
    return pin(AT_FDCWD, QFile::encodeName(path), path, {}, this);
}

int PinnedFolder::openChild(const QString& name, PinnedFolder* child, const FileSystem::Identity& expected) const
{
    if (!isOneName(name))
        return EINVAL;
    return pin(fd, QFile::encodeName(name), pathOf(name), expected, child);
}

int PinnedFolder::pin(int folder, const QByteArray& name, const QString& path, const FileSystem::Identity& expected,
                      PinnedFolder* out)
{
    const int opened = FileSystem::instance()->openFolderIn(folder, name, path);
    // Failures come back as errno values, 0 meaning success.
    if (opened < 0)
        return errno;
    struct stat st;
    if (::fstat(opened, &st) != 0) {
        const int error = errno;
        ::close(opened);
        return error;
    }
    const FileSystem::Identity found{quint64(st.st_dev), quint64(st.st_ino)};
    // A device of 0 in expected turns the check off. On a mismatch, for example when the name now
    // leads to another folder than the one expected, ESTALE is returned.
    if (expected.device != 0 && !(found == expected)) {
        ::close(opened);
        return ESTALE;
    }
    // out changes only after every check has passed, so a failed pin leaves it holding its old
    // folder.
    out->close();
    out->fd = opened;
    out->m_path = path;
    out->id = found;
    return 0;
}

PinnedFolder PinnedFolder::duplicate() const
{
    PinnedFolder copy;
    if (fd < 0) {
        errno = EBADF;
        return copy;
    }
    // A second descriptor on the same open folder, closed on exec. If fcntl() fails, copy stays
    // unopened with its errno.
    copy.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy.fd >= 0) {
        copy.m_path = m_path;
        copy.id = id;
    }
    return copy;
}

QString PinnedFolder::nameOnDisk(const QString& name, int* error) const
{
    struct stat st;
    *error = look(name, &st);
    if (*error != ENOENT)
        return *error == 0 ? name : QString();
    // Only a miss as written costs a listing.
    QList<FileSystem::Listed> names;
    *error = list(&names);
    if (*error != 0)
        return QString();
    const QString folded = caseFold(name);
    QByteArray best;
    for (const FileSystem::Listed& entry : std::as_const(names)) {
        const QByteArray raw = QFile::encodeName(entry.name);
        // Of the names that fold alike, the smallest in encoded bytes wins: for "readme", both
        // "Readme" and "README" match and "README" is kept, since 'E' sorts before 'e'.
        if (caseFold(entry.name) == folded && (best.isEmpty() || raw < best))
            best = raw;
    }
    *error = best.isEmpty() ? ENOENT : 0;
    return best.isEmpty() ? QString() : QFile::decodeName(best);
}

int PinnedFolder::look(const QString& name, struct stat* st) const
{
    if (!isOneName(name))
        return EINVAL;
    return FileSystem::instance()->lookIn(fd, QFile::encodeName(name), pathOf(name), st);
}

int PinnedFolder::openFile(const QString& name) const
{
    // Descriptor-returning calls report failure as -1 with errno, not as a returned code.
    if (!isOneName(name)) {
        errno = EINVAL;
        return -1;
    }
    return FileSystem::instance()->openFileIn(fd, QFile::encodeName(name), pathOf(name));
}

int PinnedFolder::list(QList<FileSystem::Listed>* out) const
{
    return FileSystem::instance()->listIn(fd, m_path, out);
}

int PinnedFolder::remove(const QString& name, bool isFolder) const
{
    if (!isOneName(name))
        return EINVAL;
    return FileSystem::instance()->removeIn(fd, QFile::encodeName(name), pathOf(name), isFolder);
}

QString PinnedFolder::pathOf(const QString& name) const
{
    // Avoids a double slash when the path ends in one: "/" and "etc" give "/etc".
    return m_path.endsWith(QLatin1Char('/')) ? m_path + name : m_path + QLatin1Char('/') + name;
}
