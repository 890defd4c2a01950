// Makes the test build's two Ed25519 key pairs: "signer" (compiled into the
// updater) and "foreign" (a key the updater must refuse). Writes hex files
// <dir>/<name>.key and <dir>/<name>.pub, and the header that pins the
// signer's public key.
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/xed25519.h>

#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string hex(const CryptoPP::byte* data, size_t size)
{
    std::string out;
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(out), false);
    encoder.Put(data, size);
    encoder.MessageEnd();
    return out;
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::trunc);
    file << text;
    return bool(file);
}

std::string makePair(CryptoPP::RandomNumberGenerator& rng, const std::string& dir, const std::string& name)
{
    CryptoPP::ed25519::Signer signer(rng);
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    const std::string secret = hex(key.GetPrivateKeyBytePtr(), CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH);
    const std::string pub = hex(key.GetPublicKeyBytePtr(), CryptoPP::ed25519PrivateKey::PUBLIC_KEYLENGTH);
    if (!writeFile(dir + "/" + name + ".key", secret + "\n") || !writeFile(dir + "/" + name + ".pub", pub + "\n"))
        return std::string();
    return pub;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: nimbrel-keygen <key folder> <header>\n";
        return 2;
    }
    CryptoPP::AutoSeededRandomPool rng;
    const std::string signer = makePair(rng, argv[1], "signer");
    if (signer.empty() || makePair(rng, argv[1], "foreign").empty())
        return 1;
    return writeFile(argv[2], "#define NIMBREL_UPDATE_PUBKEY_HEX \"" + signer + "\"\n") ? 0 : 1;
}
