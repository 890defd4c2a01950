#pragma once
#include "net/BaseStore.h"

// Credential-store entries kept in the settings: the key is the entry name,
// the value the entry's bytes as lower-case hex text. Written entries become
// permanent with the next ConfigStore::save().
class BaseStoreQt : public BaseStore {
public:
    bool read(const char* name, unsigned char* buf, unsigned* len) override;
    bool write(const char* name, const char* data, int len) override;
};
