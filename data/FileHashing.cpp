#include "data/FileHashing.h"

#include "platform/RegularFileReader.h"

#include <cryptopp/sha.h>
#include <vector>

namespace {
// Only the digest is seen, so the block is sized for speed: 4 KiB reads cost
// more in system calls than the hashing itself.
constexpr size_t blockSize = 64 * 1024;
}

namespace {

QByteArray sha1Of(RegularFileReader& file)
{
    if (!file.isOpen())
        return QByteArray();
    CryptoPP::SHA1 sha;
    std::vector<char> block(blockSize);
    for (;;) {
        const qint64 n = file.read(block.data(), qint64(block.size()));
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        sha.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()), size_t(n));
    }
    QByteArray digest(CryptoPP::SHA1::DIGESTSIZE, Qt::Uninitialized);
    sha.Final(reinterpret_cast<CryptoPP::byte*>(digest.data()));
    return digest;
}

} // namespace

QByteArray sha1OfFile(const QString& path)
{
    RegularFileReader file(path);
    return sha1Of(file);
}

QByteArray sha1OfOpenFile(int openFile)
{
    RegularFileReader file(openFile, 0);
    return sha1Of(file);
}
