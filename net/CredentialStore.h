#pragma once
#include <string>

class BaseStore;
class ICryptor;
class IFPGenerator;

// Keeps one secret in a BaseStore so that only this machine can read it
// back: the secret is encrypted under a fresh random key, and the key is kept
// only as seven shares, any five of which recover it, each masked with the
// digest of one machine characteristic.
enum credentialResult : int {
    CredentialDone = 0,
    CredentialNoKey = -1,           // no 32-byte key, or no memory for the blob
    CredentialStoreFailed = -2,     // an entry could not be written or read, or is malformed
    CredentialBufferTooSmall = -3,  // the needed size (with the NUL) is put into the length
    CredentialFactorFailed = -4,    // a machine characteristic could not be read
    CredentialCryptoError = -5,
    CredentialForeignMachine = -6,  // fewer than five characteristics match this machine
    CredentialDigestFailed = -7,
};

// Entries left under name: name (8 salt bytes, then the ciphertext),
// name + "_KS0".."_KS6" (masked key shares) and name + "_FP0".."_FP6"
// (check values of the characteristics).
int storeSecret(const void* data, int len, BaseStore* store, const char* name, const char* seed);
// *len is the capacity of buf; on success buf holds the secret and a NUL and
// *len is left alone.
int loadSecret(char* buf, int* len, BaseStore* store, const char* name, const char* seed);

int createCryptor(const char* seed, ICryptor** out);
bool createFPGenerator(IFPGenerator** out);

// The machine characteristics in the order their shares are stored.
enum { FactorCount = 7 };
using FactorOperation = int (IFPGenerator::*)(char* buf, int size);
FactorOperation factorOperation(int index);
// The operation's text, or an empty text when it fails (so a characteristic
// that fails the same way on store and load still matches).
std::string readFactor(IFPGenerator* generator, FactorOperation operation);

int sha256Digest(unsigned char* out32, const void* data, int len);
// XORs bytes 4..len-1 of a share record with the mask; the leading share
// number stays readable.
int maskShare(unsigned char* share, int len, const unsigned char* mask, int maskLen);
