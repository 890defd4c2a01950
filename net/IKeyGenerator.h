#pragma once

// Makes the random 32-byte key a secret is encrypted under.
class IKeyGenerator {
public:
    virtual ~IKeyGenerator() = default;
    // Writes a 32-byte key into out and returns 32, or -5.
    virtual int generate(unsigned char* out) = 0;
    virtual int notImplemented() = 0;
};
