/*
 * Keeps the record of one upload in flight in a small file, through one descriptor that is opened
 * on first need. write truncates whatever is there and puts the header, path and hash at offset 0;
 * addId appends the id at the length last known; clear truncates; remove closes and unlinks. The
 * cached size ties these together: open and read set it from the disk, writes move it forward, and
 * a failed write or truncation makes it -1, so the next write truncates first. read accepts only a
 * whole record of three or four lines.
 */
#include "data/NewUploadSlot.h"

#include "data/DataLog.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first line of every record; read treats a file whose first line differs as holding no
// record.
const QByteArray header = QByteArrayLiteral("nimbrel new upload 1");
// A path of the longest names the service takes, each byte encoded, fits
// with room to spare; anything longer is not a record of ours.
constexpr qint64 maxBytes = 64 * 1024;

// Percent-encoding turns a newline into %0A, so each field stays one line: "a b\n" is written as
// "a%20b%0A" followed by a real newline.
QByteArray encoded(const QString& field)
{
    return field.toUtf8().toPercentEncoding() + '\n';
}

bool isSha1Hex(const QString& text)
{
    if (text.size() != 40)
        return false;
    for (const QChar c : text) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

} // namespace

NewUploadSlot::NewUploadSlot(const QString& filePath) : path(filePath) {}

NewUploadSlot::~NewUploadSlot()
{
    if (fd >= 0)
        ::close(fd);
}

bool NewUploadSlot::ensureOpen()
{
    if (fd >= 0)
        return true;
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps a FIFO there from blocking
    // the open; the fstat below then refuses anything but a regular file.
    const int opened = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (opened < 0) {
        qCWarning(lcData, "upload slot: open failed (%d)", errno);
        return false;
    }
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        qCWarning(lcData, "upload slot: not a regular file");
        ::close(opened);
        return false;
    }
    fd = opened;
    size = info.st_size;
    return true;
}

bool NewUploadSlot::writeAll(const QByteArray& bytes, qint64 at)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // pwrite may write less than asked, so the loop goes on from where it stopped; a return of
        // 0 counts as failure so the loop cannot spin.
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            qCWarning(lcData, "upload slot: write failed (%d)", n < 0 ? errno : 0);
            size = -1; // part of it may be there
            return false;
        }
        done += n;
    }
    size = std::max<qint64>(size, at + done);
    return true;
}

bool NewUploadSlot::read(Record& record)
{
    record = Record();
    if (fd < 0) {
        struct stat info {};
        // Looks before opening because ensureOpen creates the file, and reading a missing slot
        // must not make one.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT)
            return true;
        if (!ensureOpen())
            return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        qCWarning(lcData, "upload slot: look failed (%d)", errno);
        return false;
    }
    size = info.st_size;
    if (size == 0)
        return true;
    if (size > maxBytes) {
        qCWarning(lcData, "upload slot: %lld bytes, no record", qint64(size));
        return true;
    }
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(size - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qCWarning(lcData, "upload slot: read failed (%d)", errno);
            return false;
        }
        if (n == 0)
            break; // shrunk under us: what is whole counts
        got += n;
    }
    bytes.truncate(qsizetype(got));
    // Only whole lines: the last may have been cut off.
    QByteArrayList lines = bytes.left(bytes.lastIndexOf('\n') + 1).split('\n');
    lines.removeLast();
    if (lines.size() < 3 || lines.size() > 4 || lines.at(0) != header) {
        qCWarning(lcData, "upload slot: no whole record");
        return true;
    }
    const QString filePath = QString::fromUtf8(QByteArray::fromPercentEncoding(lines.at(1)));
    const QString hash = QString::fromUtf8(QByteArray::fromPercentEncoding(lines.at(2)));
    if (!filePath.startsWith(QLatin1Char('/')) || !isSha1Hex(hash)) {
        qCWarning(lcData, "upload slot: no whole record");
        return true;
    }
    record.path = filePath;
    record.hash = hash;
    if (lines.size() == 4)
        record.id = QString::fromUtf8(QByteArray::fromPercentEncoding(lines.at(3)));
    return true;
}

bool NewUploadSlot::write(const QString& filePath, const QString& hash)
{
    if (!ensureOpen())
        return false;
    // What a write that could not be followed by a truncation left behind
    // would read as part of this record.
    if (size != 0 && !clear())
        return false;
    return writeAll(header + '\n' + encoded(filePath) + encoded(hash), 0);
}

bool NewUploadSlot::addId(const QString& id)
{
    // Needs a record already on disk: a size of 0 means there is nothing to join to, and -1 means
    // the end is unknown.
    if (!ensureOpen() || size <= 0)
        return false;
    return writeAll(encoded(id), size);
}

bool NewUploadSlot::clear()
{
    if (!ensureOpen())
        return false;
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
            qCWarning(lcData, "upload slot: truncate failed (%d)", errno);
            size = -1;
            return false;
        }
    }
    size = 0;
    return true;
}

bool NewUploadSlot::remove()
{
    // Closing first drops the cached size, so a later call reopens, and so recreates, the file.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
        size = -1;
    }
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    qCWarning(lcData, "upload slot: remove failed (%d)", errno);
    return false;
}
