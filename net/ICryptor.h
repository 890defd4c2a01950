#pragma once

// Encrypts a secret under a key into a salted blob and back.
class ICryptor {
public:
    virtual ~ICryptor() = default;
    // With outSize 0 returns the blob size (plainLen + 8) and does nothing
    // else; otherwise writes the blob into out and returns its size, or -5.
    virtual int encrypt(const unsigned char* key, unsigned keyLen, const unsigned char* plain, int plainLen,
                        unsigned char* out, int outSize) = 0;
    // With outSize 0 returns the plaintext size (blobLen - 8); otherwise
    // writes the plaintext into out and returns its size, or -5. A blob too
    // short to hold its salt gives -2 either way.
    virtual int decrypt(const unsigned char* key, unsigned keyLen, const unsigned char* blob, unsigned blobLen,
                        unsigned char* out, int outSize) = 0;
    // Keeps a copy of len seed bytes (zeros when seed is null) that later key
    // hashes include.
    virtual void setSeed(const char* seed, int len) = 0;
};
