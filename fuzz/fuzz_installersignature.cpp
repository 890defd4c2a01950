// Installers as any bytes: the input signed with a fixed test key verifies,
// and no one-bit change, cut or added byte of the signed file, nor another
// signer's key, does. The input as it stands is checked too (it must only
// not crash). Files are anonymous memory files: nothing reaches the disk.
#include "FuzzSupport.h"
#include "updater/InstallerSignature.h"

#include <cryptopp/xed25519.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Fixed key pairs from fixed secrets, so every run signs alike.
struct KeyPair {
    explicit KeyPair(quint32 seed) : secret(fuzz::patternBytes(seed, CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH))
    {
        const CryptoPP::ed25519::Signer signer(reinterpret_cast<const CryptoPP::byte*>(secret.constData()));
        const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
        publicKey = QByteArray(reinterpret_cast<const char*>(key.GetPublicKeyBytePtr()),
                               CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH);
    }
    QByteArray secret;
    QByteArray publicKey;
};

const KeyPair& signer()
{
    static const KeyPair keys(11);
    return keys;
}

const KeyPair& foreigner()
{
    static const KeyPair keys(12);
    return keys;
}

bool verifies(const QByteArray& file, const QByteArray& publicKey)
{
    const int fd = memfd_create("installer", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, file.constData(), size_t(file.size())) == file.size());
    const bool ok = InstallerSignature::verify(fd, publicKey);
    // The check reads from the start without moving the offset.
    FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == file.size());
    close(fd);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray content = fuzz::inputBytes(data, size);
    verifies(content, signer().publicKey);

    const QByteArray trailer = InstallerSignature::trailerFor(content, signer().secret);
    FUZZ_CHECK(trailer.size() == InstallerSignature::trailerLength);
    const QByteArray signedFile = content + trailer;
    FUZZ_CHECK(verifies(signedFile, signer().publicKey));
    FUZZ_CHECK(!verifies(signedFile, foreigner().publicKey));
    FUZZ_CHECK(!verifies(signedFile, signer().publicKey.left(31)));

    // The input picks the bit to change, the bytes to cut and the byte to add.
    const quint32 pick = size >= 4 ? fuzz::be32(content, 0) : quint32(size) * 2654435761u;
    QByteArray changed = signedFile;
    const qsizetype bit = qsizetype(pick % quint32(signedFile.size() * 8));
    changed[bit / 8] = char(changed.at(bit / 8) ^ (1 << (bit % 8)));
    FUZZ_CHECK(!verifies(changed, signer().publicKey));
    const qsizetype cut = 1 + qsizetype((pick >> 8) % quint32(signedFile.size()));
    FUZZ_CHECK(!verifies(signedFile.chopped(cut), signer().publicKey));
    FUZZ_CHECK(!verifies(signedFile + char(pick >> 24), signer().publicKey));
    // A trailer made for other content.
    FUZZ_CHECK(!verifies(content + char(pick) + trailer, signer().publicKey));
    return 0;
}
