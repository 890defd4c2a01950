#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>

class RegularFileReader;

// Chunked SHA-1 of a file that another thread can cancel. Every few chunks it
// sleeps 1 ms and runs the calling thread's pending events once, so a long
// hash neither starves the machine nor deafens its thread; callers must be
// ready for their own slots and timers to run in the middle of a hash.
// An empty result means no digest (unreadable or cancelled).
class FileHasher {
public:
    // With cancelFlag the hasher shares its owner's stop flag (which must
    // outlive it); without, it keeps its own.
    explicit FileHasher(std::atomic<bool>* cancelFlag = nullptr);
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    void reset();
    // Safe from any thread; takes effect after at most one chunk and one yield.
    void cancel();

    // maxBytes -1 hashes the whole file; yieldEvery 1 or less yields after
    // every chunk, n after chunks n-1, 2n-1, ...
    QByteArray hash(const QString& path, qint64 maxBytes, qint64 yieldEvery);
    QString hashHex(const QString& path, qint64 maxBytes, qint64 yieldEvery);
    // The same of a file already open (read from where it stands).
    QByteArray hash(RegularFileReader& file, qint64 maxBytes, qint64 yieldEvery);
    QString hashHex(RegularFileReader& file, qint64 maxBytes, qint64 yieldEvery);

private:
    bool cancelled() const;

    std::atomic<bool> ownFlag{false};
    std::atomic<bool>* flag;
};
