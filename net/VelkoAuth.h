#pragma once
#include "net/ICryptor.h"

#include <cryptopp/secblock.h>

// AES-256 in CFB mode under SHA-256 of the key (and the seed, if any); the
// blob starts with an 8-byte random salt the IV is derived from. There is no
// integrity check: a wrong key yields wrong bytes.
class VelkoAuth : public ICryptor {
public:
    int encrypt(const unsigned char* key, unsigned keyLen, const unsigned char* plain, int plainLen,
                unsigned char* out, int outSize) override;
    int decrypt(const unsigned char* key, unsigned keyLen, const unsigned char* blob, unsigned blobLen,
                unsigned char* out, int outSize) override;
    void setSeed(const char* seed, int len) override;

    static constexpr int SaltSize = 8;

private:
    void keyHash(const unsigned char* key, unsigned keyLen, CryptoPP::SecByteBlock& out) const;
    static void deriveIv(const unsigned char* salt, CryptoPP::SecByteBlock& iv);

    CryptoPP::SecByteBlock seed;  // empty when none was set
};
