#pragma once
#include <QString>
#include <QtGlobal>
#include <sys/types.h>

// Reads one regular file through a raw descriptor. Opening never blocks and
// accepts only a regular file (a link to one is followed): a FIFO, socket or
// device met in the sync folder must not stall the thread that hashes it.
class RegularFileReader {
public:
    explicit RegularFileReader(const QString& path);
    // Takes over a descriptor already open on a regular file of that size,
    // and closes it; -1 gives a reader that is not open.
    RegularFileReader(int openFile, qint64 size);
    ~RegularFileReader();
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    bool isOpen() const { return fd >= 0; }
    // Size when opened.
    qint64 size() const { return fileSize; }
    // Up to max bytes, fewer only at the end of the file; -1 on a read error.
    qint64 read(char* data, qint64 max);

    // Test seam: replaces the raw read of every reader; nullptr restores it.
    using ReadFunction = ssize_t (*)(int fd, void* buf, size_t count);
    static void setReadFunction(ReadFunction function);

private:
    int fd = -1;
    qint64 fileSize = 0;
};
