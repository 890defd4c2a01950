#pragma once
#include "net/ICryptor.h"
#include "net/IKeyGenerator.h"

#include <cryptopp/secblock.h>
#include <memory>

// What one store or load call allocates, released (the blob wiped) on every
// way out of the call.
class CredentialScope {
public:
    std::unique_ptr<IKeyGenerator> keyGenerator;
    std::unique_ptr<ICryptor> cryptor;
    CryptoPP::SecByteBlock blob;
};
