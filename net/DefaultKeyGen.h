#pragma once
#include "net/IKeyGenerator.h"

// The key generator for an unseeded store: SHA-256 of 32 bytes from the
// operating system's random source.
class DefaultKeyGen : public IKeyGenerator {
public:
    int generate(unsigned char* out) override;
    int notImplemented() override;
};
