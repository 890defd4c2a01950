/*
 * Implements the credential calls. storeSecret encrypts a secret under a new 32-byte key and
 * passes the key to SecureKeyStore. loadSecret first recovers the key through SecureKeyStore and
 * then decrypts the stored blob. Both calls hold their generator, cryptor and blob in a
 * CredentialScope, so these are released on each return or exception. The remaining helpers choose
 * and read machine characteristics, hash with SHA-256 and mask share records.
 */
#include "net/CredentialStore.h"

#include "net/BaseStore.h"
#include "net/CredentialScope.h"
#include "net/DefaultKeyGen.h"
#include "net/FingerPrintWithQt.h"
#include "net/KeyGenWithSeed.h"
#include "net/SecureKeyStore.h"
#include "net/VelkoAuth.h"

#include <cryptopp/sha.h>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr int KeySize = 32;
constexpr int MaxSeed = 256;

} // namespace

int createCryptor(const char* seed, ICryptor** out)
{
    *out = new VelkoAuth;
    if (seed)
        (*out)->setSeed(seed, int(strnlen(seed, MaxSeed)));
    return CredentialDone;
}

bool createFPGenerator(IFPGenerator** out)
{
    *out = new FingerPrintWithQt;
    return (*out)->isAvailable();
}

int storeSecret(const void* data, int len, BaseStore* store, const char* name, const char* seed)
{
    try {
        CredentialScope scope;
        if (seed)
            scope.keyGenerator.reset(new KeyGenWithSeed(seed));
        else
            scope.keyGenerator.reset(new DefaultKeyGen);
        // The block has one spare byte beyond KeySize; any generator result other than 32 counts
        // as no key.
        CryptoPP::SecByteBlock key(nullptr, KeySize + 1);
        if (scope.keyGenerator->generate(key) != KeySize)
            return CredentialNoKey;

        ICryptor* cryptor = nullptr;
        int rc = createCryptor(seed, &cryptor);
        scope.cryptor.reset(cryptor);
        if (rc != 0)
            return rc;
        const auto* plain = static_cast<const unsigned char*>(data);
        // The first pass, with no output buffer, only reports the ciphertext size; the second pass
        // fills a blob allocated to exactly that size.
        int size = cryptor->encrypt(key, KeySize, plain, len, nullptr, 0);
        try {
            scope.blob.CleanNew(size_t(size > 0 ? size : 0));
        } catch (const std::bad_alloc&) {
            return CredentialNoKey;
        }
        size = cryptor->encrypt(key, KeySize, plain, len, scope.blob, size);
        if (size < 1)
            return size;
        if (!store->write(name, reinterpret_cast<const char*>(scope.blob.data()), size))
            return CredentialStoreFailed;
        // The blob is written before the key shares, and the outcome of storing the shares is the
        // call's result.
        return SecureKeyStore(store).store(name, key, KeySize);
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

int loadSecret(char* buf, int* len, BaseStore* store, const char* name, const char* seed)
{
    try {
        CredentialScope scope;
        CryptoPP::SecByteBlock key(nullptr, KeySize + 1);
        int rc = SecureKeyStore(store).load(name, key, KeySize);
        if (rc != 0)
            return rc;

        unsigned size = 0;
        // There are two reads: the first gets the entry's byte count, and the second copies into a
        // blob of that size.
        if (!store->read(name, nullptr, &size))
            return CredentialStoreFailed;
        try {
            scope.blob.CleanNew(size);
        } catch (const std::bad_alloc&) {
            return CredentialNoKey;
        }
        if (!store->read(name, scope.blob, &size))
            return CredentialStoreFailed;

        ICryptor* cryptor = nullptr;
        rc = createCryptor(seed, &cryptor);
        scope.cryptor.reset(cryptor);
        if (rc != 0)
            return rc;
        // Negative for a blob too short to hold its salt.
        const int n = cryptor->decrypt(key, KeySize, scope.blob, size, nullptr, 0);
        if (n < 0)
            return n;
        // Room for the NUL is needed too: a 10-byte secret with *len 10 sets *len to 11 and fails.
        if (n >= *len) {
            *len = n + 1;
            return CredentialBufferTooSmall;
        }
        rc = cryptor->decrypt(key, KeySize, scope.blob, size, reinterpret_cast<unsigned char*>(buf), *len);
        if (rc < 0)
            return rc;
        buf[n] = '\0';
        return CredentialDone;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

FactorOperation factorOperation(int index)
{
    // Indexes 1 to 6 choose their characteristic; 0, and every other value, gives homePath.
    switch (index) {
    case 1: return &IFPGenerator::cpuName;
    case 2: return &IFPGenerator::memorySize;
    case 3: return &IFPGenerator::macAddresses;
    case 4: return &IFPGenerator::osVersion;
    case 5: return &IFPGenerator::displayAdapter;
    case 6: return &IFPGenerator::computerAndUser;
    default: return &IFPGenerator::homePath;
    }
}

std::string readFactor(IFPGenerator* generator, FactorOperation operation)
{
    // The buffer is zero-filled, so the text ends at the first NUL the operation leaves.
    char buffer[4096] = {};
    if ((generator->*operation)(buffer, sizeof buffer) != 0)
        return std::string();
    return std::string(buffer);
}

int sha256Digest(unsigned char* out32, const void* data, int len)
{
    if (len < 0)
        return CredentialDigestFailed;
    try {
        // Copied first so out32 may be the input.
        const CryptoPP::SecByteBlock input(static_cast<const CryptoPP::byte*>(data), size_t(len));
        CryptoPP::SHA256().CalculateDigest(out32, input, input.size());
        return CredentialDone;
    } catch (const std::exception&) {
        return CredentialDigestFailed;
    }
}

int maskShare(unsigned char* share, int len, const unsigned char* mask, int maskLen)
{
    // Mask bytes repeat by position: with a 32-byte mask, byte 36 uses mask[4]. Applying the same
    // mask again restores the share.
    for (int i = 4; i < len; ++i)
        share[i] ^= mask[i % maskLen];
    return CredentialDone;
}
