#pragma once

// Serialises the making of requests; not recursive.
class IPipwellLock {
public:
    virtual ~IPipwellLock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};
