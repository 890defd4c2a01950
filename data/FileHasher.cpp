#include "data/FileHasher.h"

#include "platform/RegularFileReader.h"

#include <QEventLoop>
#include <QThread>
#include <cryptopp/sha.h>

namespace {

constexpr qint64 chunkSize = 4096;

// The pause of a yield spares the machine during a long hash; a file this
// small is done in well under a millisecond of reading, so the pause would
// only cost (a first sync up meets a thousand such files, one pause or more
// each). Its events are still processed at every yield.
constexpr qint64 pauseFrom = 1024 * 1024;

QByteArray finish(CryptoPP::SHA1& sha)
{
    QByteArray digest(CryptoPP::SHA1::DIGESTSIZE, Qt::Uninitialized);
    sha.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest;
}

} // namespace

FileHasher::FileHasher(std::atomic<bool>* cancelFlag)
    : flag(cancelFlag ? cancelFlag : &ownFlag)
{
}

void FileHasher::reset()
{
    flag->store(false, std::memory_order_relaxed);
}

void FileHasher::cancel()
{
    flag->store(true, std::memory_order_relaxed);
}

bool FileHasher::cancelled() const
{
    return flag->load(std::memory_order_relaxed);
}

QByteArray FileHasher::hash(const QString& path, qint64 maxBytes, qint64 yieldEvery)
{
    RegularFileReader file(path);
    return hash(file, maxBytes, yieldEvery);
}

QByteArray FileHasher::hash(RegularFileReader& file, qint64 maxBytes, qint64 yieldEvery)
{
    if (!file.isOpen())
        return QByteArray();
    if (maxBytes == -1)
        maxBytes = file.size();
    CryptoPP::SHA1 sha;
    if (maxBytes <= 0)
        return finish(sha);
    if (cancelled())
        return QByteArray();

    QEventLoop events;
    const bool pause = maxBytes >= pauseFrom;
    char chunk[chunkSize];
    qint64 done = 0;
    for (qint64 n = 1;; ++n) {
        const qint64 want = qMin(chunkSize, maxBytes - done);
        const qint64 got = file.read(chunk, want);
        if (got < 0)
            return QByteArray();
        sha.Update(reinterpret_cast<const CryptoPP::byte*>(chunk), size_t(got));
        if (yieldEvery <= 1 || n % yieldEvery == yieldEvery - 1) {
            if (pause)
                QThread::msleep(1);
            events.processEvents();
        }
        // Counting what was asked for, not what came, ends a file that
        // shrinks under us after the planned chunks with what it held.
        done += want;
        if (done >= maxBytes)
            return finish(sha);
        if (cancelled())
            return QByteArray();
    }
}

QString FileHasher::hashHex(const QString& path, qint64 maxBytes, qint64 yieldEvery)
{
    return QString::fromLatin1(hash(path, maxBytes, yieldEvery).toHex());
}

QString FileHasher::hashHex(RegularFileReader& file, qint64 maxBytes, qint64 yieldEvery)
{
    return QString::fromLatin1(hash(file, maxBytes, yieldEvery).toHex());
}
