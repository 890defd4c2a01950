#include "net/KeyGenWithSeed.h"

#include "net/CredentialStore.h"

#include <algorithm>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cstring>
#include <exception>

KeyGenWithSeed::KeyGenWithSeed(const char* seed)
    : seed(reinterpret_cast<const CryptoPP::byte*>(seed), seed ? std::strlen(seed) : 0)
{
}

int KeyGenWithSeed::generate(unsigned char* out)
{
    try {
        CryptoPP::AutoSeededRandomPool rng;
        // Never fewer random bytes than the key has: a short (or empty) seed
        // must not make the key guessable.
        CryptoPP::SecByteBlock random(std::max<size_t>(seed.size(), CryptoPP::SHA256::DIGESTSIZE));
        rng.GenerateBlock(random, random.size());
        CryptoPP::SHA256 hash;
        hash.Update(random, random.size());
        hash.Update(seed, seed.size());
        hash.Final(out);
        return CryptoPP::SHA256::DIGESTSIZE;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

int KeyGenWithSeed::notImplemented()
{
    return CredentialCryptoError;
}
