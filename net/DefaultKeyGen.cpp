/*
 * Fills a caller's buffer with a key made by digesting random bytes, and reports either the key
 * length or an error code.
 */
#include "net/DefaultKeyGen.h"

#include "net/CredentialStore.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <exception>

int DefaultKeyGen::generate(unsigned char* out)
{
    try {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::SecByteBlock random(CryptoPP::SHA256::DIGESTSIZE);
        rng.GenerateBlock(random, random.size());
        // out must hold at least 32 bytes; any Crypto++ exception becomes CredentialCryptoError.
        CryptoPP::SHA256().CalculateDigest(out, random, random.size());
        return CryptoPP::SHA256::DIGESTSIZE;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

// Always fails with CredentialCryptoError.
int DefaultKeyGen::notImplemented()
{
    return CredentialCryptoError;
}
