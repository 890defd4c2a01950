/*
 * Wraps a raw descriptor and reads from it until the requested count or the end of the file. The
 * descriptor is either opened through FileSystem's openForReading, which also reports the size, or
 * handed over by the caller. One atomic function pointer can replace ::read for every reader at
 * once.
 */
#include "platform/RegularFileReader.h"

#include "platform/FileSystem.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<RegularFileReader::ReadFunction> readFunction{nullptr};
}

RegularFileReader::RegularFileReader(const QString& path)
{
    qint64 size = 0;
    const int d = FileSystem::instance()->openForReading(path, &size);
    if (d < 0)
        return;
    fd = d;
    fileSize = size;
}

// For -1 the given size is ignored, so a reader that is not open reports 0.
RegularFileReader::RegularFileReader(int openFile, qint64 size) : fd(openFile), fileSize(openFile >= 0 ? size : 0)
{
}

RegularFileReader::~RegularFileReader()
{
    if (fd >= 0)
        ::close(fd);
}

qint64 RegularFileReader::read(char* data, qint64 max)
{
    if (fd < 0)
        return -1;
    const ReadFunction raw = readFunction.load();
    qint64 got = 0;
    while (got < max) {
        const ssize_t n = raw ? raw(fd, data + got, size_t(max - got)) : ::read(fd, data + got, size_t(max - got));
        if (n < 0) {
            // An interrupted read is retried, and 0 bytes ends the loop: asking 100 bytes of a
            // file with 40 left returns 40.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

void RegularFileReader::setReadFunction(ReadFunction function)
{
    readFunction.store(function);
}
