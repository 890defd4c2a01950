#pragma once

// Named byte entries the credential store keeps its blob, key shares and
// check values in.
class BaseStore {
public:
    // With buf null puts the entry's byte count into *len; otherwise copies
    // the bytes when *len is large enough and puts their count into *len.
    // A missing entry has zero bytes.
    virtual bool read(const char* name, unsigned char* buf, unsigned* len) = 0;
    virtual bool write(const char* name, const char* data, int len) = 0;

protected:
    // Stores are value objects owned by their users, never deleted through
    // this interface.
    ~BaseStore() = default;
};
