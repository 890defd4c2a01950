/*
 * Wraps a file as a read-only upload body of fixed length, feeding each in-order read to a SHA-1.
 * A seek back to 0 restarts the hash, and a read at any other gap leaves sentHash empty. When the
 * read that reaches the end takes its bytes, beforeBodyEnds may veto it.
 */
#include "net/UploadSource.h"

UploadSource::UploadSource(const QString& path) : file(path) {}

UploadSource::~UploadSource()
{
    close();
}

bool UploadSource::open(OpenMode mode)
{
    // Accepts only ReadOnly, with or without Unbuffered; ReadWrite or Text fails.
    if ((mode & ~Unbuffered) != ReadOnly || !file.open(QIODevice::ReadOnly))
        return false;
    length = file.size();
    at = 0;
    hashedTo = 0;
    outOfOrder = false;
    hasher.Restart();
    // Unbuffered: every read reaches readData at the position it names.
    return QIODevice::open(ReadOnly | Unbuffered);
}

void UploadSource::close()
{
    if (isOpen())
        QIODevice::close();
    file.close();
}

bool UploadSource::seek(qint64 pos)
{
    if (pos < 0 || pos > length || !file.seek(pos) || !QIODevice::seek(pos))
        return false;
    if (pos == 0) {
        // The network stack sends the body again from its start.
        hasher.Restart();
        hashedTo = 0;
        outOfOrder = false;
    }
    at = pos;
    return true;
}

qint64 UploadSource::readData(char* data, qint64 maxSize)
{
    // Stops at the length fixed at open: with length 100, at 98 and maxSize 10, wanted is 2.
    const qint64 wanted = std::min(maxSize, length - at);
    if (wanted <= 0)
        return 0;
    const qint64 n = file.read(data, wanted);
    if (n <= 0)
        return n;
    // Only a read that starts where hashing stopped feeds the hasher; any other read sets
    // outOfOrder until seek(0).
    if (at == hashedTo) {
        hasher.Update(reinterpret_cast<const CryptoPP::byte*>(data), size_t(n));
        hashedTo += n;
    } else {
        outOfOrder = true;
    }
    at += n;
    if (at == length && beforeBodyEnds) {
        const QByteArray whole = sentHash();
        // An empty hash (out of order) skips the check.
        if (!whole.isEmpty() && !beforeBodyEnds(whole))
            return -1;
    }
    return n;
}

QByteArray UploadSource::sentHash()
{
    if (outOfOrder || hashedTo != length)
        return QByteArray();
    QByteArray digest(CryptoPP::SHA1::DIGESTSIZE, Qt::Uninitialized);
    // Finalizing a copy leaves hasher untouched, so sentHash can be called again.
    CryptoPP::SHA1 copy(hasher);
    copy.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest;
}
