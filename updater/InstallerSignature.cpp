#include "updater/InstallerSignature.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray magic = QByteArrayLiteral("NBSIG1");

QByteArray sha256(const QByteArray& data)
{
    QByteArray digest(CryptoPP::SHA256::DIGESTSIZE, Qt::Uninitialized);
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(data.constData()), data.size());
    return digest;
}

bool readAll(int fd, QByteArray& out)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out.resize(st.st_size);
    qint64 done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

QByteArray InstallerSignature::trailerFor(const QByteArray& content, const QByteArray& secretKey)
{
    if (secretKey.size() != int(CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH))
        return QByteArray();
    CryptoPP::ed25519::Signer signer(reinterpret_cast<const CryptoPP::byte*>(secretKey.constData()));
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    const QByteArray publicKey(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()),
                               CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH);
    QByteArray signature(int(signer.SignatureLength()), Qt::Uninitialized);
    CryptoPP::AutoSeededRandomPool rng;
    signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(content.constData()), content.size(),
                       reinterpret_cast<CryptoPP::byte*>(signature.data()));
    QByteArray trailer = magic + sha256(publicKey) + signature;
    const quint32 length = trailerLength;
    for (int i = 0; i < 4; ++i)
        trailer += char((length >> (8 * i)) & 0xff);
    return trailer;
}

bool InstallerSignature::verify(int fd, const QByteArray& publicKey)
{
    if (publicKey.size() != int(CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH))
        return false;
    QByteArray file;
    if (!readAll(fd, file) || file.size() < trailerLength)
        return false;
    const QByteArray trailer = file.right(trailerLength);
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length |= quint32(quint8(trailer.at(trailerLength - 4 + i))) << (8 * i);
    if (length != quint32(trailerLength) || !trailer.startsWith(magic))
        return false;
    if (trailer.mid(magic.size(), 32) != sha256(publicKey))
        return false;
    const QByteArray signature = trailer.mid(magic.size() + 32, 64);
    CryptoPP::ed25519::Verifier verifier(reinterpret_cast<const CryptoPP::byte*>(publicKey.constData()));
    return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(file.constData()),
                                  file.size() - trailerLength,
                                  reinterpret_cast<const CryptoPP::byte*>(signature.constData()),
                                  signature.size());
}
