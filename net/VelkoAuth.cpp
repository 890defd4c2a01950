/*
 * Encrypts and decrypts small secrets with AES-256 in CFB mode. The AES key is SHA-256 of the
 * caller's key followed by the bytes setSeed stored. The IV is folded from SHA-256 of a random
 * 8-byte salt that opens each blob. Both directions use keyHash and deriveIv, so a blob opens only
 * under the same key and the same seed.
 */
#include "net/VelkoAuth.h"

#include "net/CredentialStore.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <exception>

using CryptoPP::SecByteBlock;

// With no seed set, only the key is hashed; changing the seed after saving gives every later
// decrypt a different AES key.
void VelkoAuth::keyHash(const unsigned char* key, unsigned keyLen, SecByteBlock& out) const
{
    CryptoPP::SHA256 hash;
    hash.Update(key, keyLen);
    hash.Update(seed.data(), seed.size());
    out.New(CryptoPP::SHA256::DIGESTSIZE);
    hash.Final(out.data());
}

// The 32-byte digest is folded to one 16-byte block: IV byte i is digest byte i XOR digest byte i
// + 16.
void VelkoAuth::deriveIv(const unsigned char* salt, SecByteBlock& iv)
{
    SecByteBlock h(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256().CalculateDigest(h.data(), salt, SaltSize);
    iv.New(CryptoPP::AES::BLOCKSIZE);
    for (unsigned i = 0; i < CryptoPP::AES::BLOCKSIZE; ++i)
        iv[i] = h[i] ^ h[i + 16];
}

int VelkoAuth::encrypt(const unsigned char* key, unsigned keyLen, const unsigned char* plain, int plainLen,
                       unsigned char* out, int outSize)
{
    // An outSize of 0 asks for the size needed: 20 plaintext bytes need 28.
    if (outSize == 0)
        return plainLen + SaltSize;
    if (plainLen < 0 || outSize < plainLen + SaltSize)
        return CredentialCryptoError;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        // The salt is written into out first, so deriveIv can read it back from there.
        rng.GenerateBlock(out, SaltSize);
        SecByteBlock aesKey, iv;
        keyHash(key, keyLen, aesKey);
        deriveIv(out, iv);
        // A copy, so the caller's plaintext may share memory with out.
        SecByteBlock text(plain, size_t(plainLen));
        CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(aesKey, aesKey.size(), iv);
        cipher.ProcessData(out + SaltSize, text.data(), text.size());
        return plainLen + SaltSize;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

int VelkoAuth::decrypt(const unsigned char* key, unsigned keyLen, const unsigned char* blob, unsigned blobLen,
                       unsigned char* out, int outSize)
{
    // A blob shorter than the salt is refused; one of exactly 8 bytes decrypts to 0 bytes.
    if (blobLen < unsigned(SaltSize))
        return CredentialStoreFailed;
    const int plainLen = int(blobLen - SaltSize);
    if (outSize == 0)
        return plainLen;
    if (outSize < plainLen)
        return CredentialCryptoError;
    try {
        SecByteBlock aesKey, iv;
        keyHash(key, keyLen, aesKey);
        deriveIv(blob, iv);
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher(aesKey, aesKey.size(), iv);
        cipher.ProcessData(out, blob + SaltSize, size_t(plainLen));
        return plainLen;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

void VelkoAuth::setSeed(const char* seed, int len)
{
    const size_t size = len > 0 ? size_t(len) : 0;
    // A null seed gives zero bytes of the same length.
    this->seed = SecByteBlock(reinterpret_cast<const CryptoPP::byte*>(seed), size);
}
