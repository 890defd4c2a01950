#pragma once
#include "net/IKeyGenerator.h"

#include <cryptopp/secblock.h>

// The key generator for a seeded store: SHA-256 of random bytes followed by
// the seed.
class KeyGenWithSeed : public IKeyGenerator {
public:
    explicit KeyGenWithSeed(const char* seed);
    int generate(unsigned char* out) override;
    int notImplemented() override;

private:
    CryptoPP::SecByteBlock seed;
};
