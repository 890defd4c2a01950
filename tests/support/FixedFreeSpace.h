#pragma once
#include "platform/VolumeInfo.h"

// Every volume reports the same free bytes, so a test can make any disk full.
class FixedFreeSpace : public VolumeInfo {
public:
    explicit FixedFreeSpace(qint64 bytes) : bytes(bytes) {}
    bool freeBytes(const QString&, qint64* free) override
    {
        *free = bytes;
        return true;
    }
    bool isFixed(const QString&) override { return true; }

private:
    qint64 bytes;
};
