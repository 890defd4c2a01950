#pragma once
#include <string>

class BaseStore;
class IFPGenerator;

// Splits a key into seven shares, any five of which recover it, and stores
// each masked with the digest of one machine characteristic, beside that
// digest's own digest as a check value.
class SecureKeyStore {
public:
    explicit SecureKeyStore(BaseStore* store);
    virtual ~SecureKeyStore() = default;

    int store(const char* name, const unsigned char* key, int keyLen);
    int load(const char* name, unsigned char* out, unsigned outLen);
    void factorText(int index, std::string& text, IFPGenerator* generator);

private:
    BaseStore* baseStore;
};
