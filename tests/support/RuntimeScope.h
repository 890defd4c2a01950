#pragma once
// A runtime folder of the current test's own (instance marker, command
// channel): XDG_RUNTIME_DIR points at a fresh private folder, which started
// processes inherit.
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

inline void useFreshRuntimeFolder()
{
    static int counter = 0;
    const QString folder = testTempDir() + QStringLiteral("/runtime%1").arg(++counter);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
}

// Puts what a runtime file's name must never be taken for at path: a FIFO
// (entry "fifo"), an empty folder ("folder"), or else a link to linkTarget.
inline void plantOddEntry(const QString& path, const QString& entry, const QString& linkTarget)
{
    const QByteArray native = QFile::encodeName(path);
    if (entry == QLatin1String("fifo"))
        QCOMPARE(mkfifo(native.constData(), 0600), 0);
    else if (entry == QLatin1String("folder"))
        QCOMPARE(mkdir(native.constData(), 0700), 0);
    else
        QVERIFY(QFile::link(linkTarget, path));
}

// Random bytes over the last ones of a shared object's file, where its
// trailer lies, by a write or through a mapping of the file.
inline bool writeOverTrailer(const std::string& path, bool mapped)
{
    const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info = {};
    if (file < 0 || fstat(file, &info) != 0 || info.st_size < 24) {
        if (file >= 0)
            ::close(file);
        return false;
    }
    char bytes[24];
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    const off_t at = info.st_size - off_t(sizeof bytes);
    bool written = false;
    if (mapped) {
        void* memory = mmap(nullptr, std::size_t(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        if (memory != MAP_FAILED) {
            std::memcpy(static_cast<char*>(memory) + at, bytes, sizeof bytes);
            written = munmap(memory, std::size_t(info.st_size)) == 0;
        }
    } else {
        written = pwrite(file, bytes, sizeof bytes, at) == ssize_t(sizeof bytes);
    }
    ::close(file);
    return written;
}
