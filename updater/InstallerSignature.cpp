/*
 * Makes and checks the signature trailer. Both trailerFor overloads go through signedTrailer,
 * which derives the public key from the secret, signs through a caller-given lambda and assembles
 * the trailer. One lambda signs a whole buffer; the other streams the file through FdStreamBuf.
 * verify reads the trailer from the file's end and checks its length field, magic and key hash. It
 * then streams every byte before the trailer through FdStreamBuf into the Ed25519 verifier. All
 * reads use pread, so no descriptor's offset moves.
 */
#include "updater/InstallerSignature.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <cerrno>
#include <istream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// verify rejects any trailer that does not begin with these six bytes.
const QByteArray magic = QByteArrayLiteral("NBSIG1");

// The trailer stores this 32-byte digest of the key, not the key itself; verify compares it with
// the digest of the key it was given.
QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(CryptoPP::SHA256::DIGESTSIZE, Qt::Uninitialized);
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(data.constData()), data.size());
    return digest;
}

// The first length bytes of a file as a stream, read with pread in pieces
// so memory stays flat whatever the file's size; the descriptor's offset is
// left alone. It seeks, since signing reads the message twice.
class FdStreamBuf : public std::streambuf {
public:
    // length caps what the stream yields; verify passes the file size minus the trailer, so the
    // trailer is never part of the signed bytes.
    FdStreamBuf(int fd, qint64 length) : fd(fd), length(length) {}
    // Every byte up to length was read.
    bool complete() const { return offset == length && !failed; }

protected:
    // offset is the file position just past the buffered bytes. A failed or short read sets
    // failed, so complete() reports false even though the reader only sees end of stream.
    int_type underflow() override
    {
        if (offset >= length || failed)
            return traits_type::eof();
        // For example, with length 150000 and offset 131072, want is min(65536, 18928) = 18928, so
        // a read never passes length.
        const size_t want = size_t(qMin<qint64>(qint64(sizeof buffer), length - offset));
        ssize_t n;
        do {
            n = pread(fd, buffer, want, off_t(offset));
        } while (n < 0 && errno == EINTR);
        // A zero return means the file ended before length, which also counts as failure.
        if (n <= 0) {
            failed = true;
            return traits_type::eof();
        }
        offset += n;
        setg(buffer, buffer, buffer + n);
        return traits_type::to_int_type(buffer[0]);
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        // The logical position is offset minus the bytes still unread in the buffer; offset 65536
        // with 1000 unread gives 64536.
        const qint64 current = offset - (egptr() - gptr());
        // end means length, not the file's real size.
        const qint64 base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? current : length;
        return seekpos(pos_type(off_type(base + off)), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        // Positions outside 0..length fail. A valid one empties the buffer, so the next underflow
        // reads from the new offset.
        if (off_type(pos) < 0 || off_type(pos) > length)
            return pos_type(off_type(-1));
        offset = off_type(pos);
        setg(buffer, buffer, buffer);
        return pos;
    }

private:
    int fd;
    qint64 length;
    qint64 offset = 0;
    bool failed = false;
    char buffer[64 * 1024];
};

// Reads exactly size bytes at offset at, retrying after EINTR and after short reads; false on an
// error or an early end of file.
bool readAt(int fd, char* out, qint64 size, qint64 at)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out + done, size_t(size - done), off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// -1 for anything but a regular file, so pipes and devices are refused before any reading.
qint64 regularFileSize(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? qint64(st.st_size) : -1;
}

} // namespace

namespace {

// The trailer for a signature that sign(signer, rng, out) makes with the
// Ed25519 secret key (32 bytes); empty for a key of the wrong size or when
// sign fails.
template <typename Sign>
QByteArray signedTrailer(const QByteArray& secretKey, Sign sign)
{
    // A key of the wrong size gives an empty trailer before the signer ever sees it.
    if (secretKey.size() != int(CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH))
        return QByteArray();
    CryptoPP::ed25519::Signer signer(reinterpret_cast<const CryptoPP::byte*>(secretKey.constData()));
    // The signer's private key also holds the public key derived from the secret; that public key
    // is what gets hashed into the trailer.
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    const QByteArray publicKey(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()),
                               CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH);
    QByteArray signature(int(signer.SignatureLength()), Qt::Uninitialized);
    CryptoPP::AutoSeededRandomPool rng;
    if (!sign(signer, rng, reinterpret_cast<CryptoPP::byte*>(signature.data())))
        return QByteArray();
    // That makes 6 + 32 + 64 = 102 bytes so far. The loop appends trailerLength (106) lowest byte
    // first: 6A 00 00 00.
    QByteArray trailer = magic + sha256(publicKey) + signature;
    const quint32 length = InstallerSignature::trailerLength;
    for (int i = 0; i < 4; ++i)
        trailer += char((length >> (8 * i)) & 0xff);
    return trailer;
}

} // namespace

QByteArray InstallerSignature::trailerFor(const QByteArray& content, const QByteArray& secretKey)
{
    // The whole buffer is signed in memory, so this lambda always reports success.
    return signedTrailer(secretKey, [&](const CryptoPP::ed25519::Signer& signer, CryptoPP::RandomNumberGenerator& rng,
                                        CryptoPP::byte* out) {
        signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(content.constData()), size_t(content.size()),
                           out);
        return true;
    });
}

QByteArray InstallerSignature::trailerFor(int fd, const QByteArray& secretKey)
{
    // A descriptor that is not a regular file yields an empty trailer before any signing.
    const qint64 size = regularFileSize(fd);
    if (size < 0)
        return QByteArray();
    return signedTrailer(secretKey, [&](const CryptoPP::ed25519::Signer& signer, CryptoPP::RandomNumberGenerator& rng,
                                        CryptoPP::byte* out) {
        // Built inside the lambda, so reading starts at offset 0. complete() makes a short read
        // yield an empty trailer instead of a signature over part of the file.
        FdStreamBuf content(fd, size);
        std::istream stream(&content);
        signer.SignStream(rng, stream, out);
        return content.complete();
    });
}

bool InstallerSignature::verify(int fd, const QByteArray& publicKey)
{
    if (publicKey.size() != int(CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH))
        return false;
    const qint64 size = regularFileSize(fd);
    // Anything shorter than 106 bytes cannot hold a trailer; a file of exactly 106 bytes has empty
    // signed content.
    if (size < trailerLength)
        return false;
    QByteArray trailer(trailerLength, Qt::Uninitialized);
    if (!readAt(fd, trailer.data(), trailerLength, size - trailerLength))
        return false;
    // Little-endian decode of the last four bytes: 6A 00 00 00 gives 106.
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length |= quint32(quint8(trailer.at(trailerLength - 4 + i))) << (8 * i);
    if (length != quint32(trailerLength) || !trailer.startsWith(magic))
        return false;
    // A trailer made with another key fails here, before any content is streamed.
    if (trailer.mid(magic.size(), 32) != sha256(publicKey))
        return false;
    // The signature is the 64 bytes at offset 38, right after the magic and the key hash.
    const QByteArray signature = trailer.mid(magic.size() + 32, 64);
    CryptoPP::ed25519::Verifier verifier(reinterpret_cast<const CryptoPP::byte*>(publicKey.constData()));
    // Streamed: an installer of any size costs one buffer of memory.
    FdStreamBuf content(fd, size - trailerLength);
    std::istream stream(&content);
    const bool valid = verifier.VerifyStream(stream, reinterpret_cast<const CryptoPP::byte*>(signature.constData()),
                                             size_t(signature.size()));
    // Both must hold, because a read error ends the stream early and the verifier would then have
    // seen only a prefix.
    return valid && content.complete();
}
