#pragma once

// The machine characteristics a stored secret is bound to, one text each.
// Every text operation writes at most size - 1 bytes and a NUL into buf and
// returns 0, or -4 when its source cannot be read.
class IFPGenerator {
public:
    virtual ~IFPGenerator() = default;
    virtual bool isAvailable() = 0;
    virtual int homePath(char* buf, int size) = 0;
    virtual int cpuName(char* buf, int size) = 0;
    virtual int memorySize(char* buf, int size) = 0;
    virtual int macAddresses(char* buf, int size) = 0;
    virtual int osVersion(char* buf, int size) = 0;
    virtual int displayAdapter(char* buf, int size) = 0;
    virtual int computerAndUser(char* buf, int size) = 0;
};
