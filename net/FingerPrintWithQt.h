#pragma once
#include "net/IFPGenerator.h"

// The characteristics of this machine, read through MachineFacts:
//   homePath        the home folder path
//   cpuName         the processor model name
//   memorySize      total memory in bytes, rounded up to whole GiB, decimal
//   macAddresses    the physical interfaces' addresses, sorted, concatenated
//   osVersion       distribution ID, a blank and VERSION_ID ("debian 12")
//   displayAdapter  the display cards' "vendor:device", sorted, blank-separated
//   computerAndUser host name, a blank, user name
// All texts UTF-8.
class FingerPrintWithQt : public IFPGenerator {
public:
    bool isAvailable() override;
    int homePath(char* buf, int size) override;
    int cpuName(char* buf, int size) override;
    int memorySize(char* buf, int size) override;
    int macAddresses(char* buf, int size) override;
    int osVersion(char* buf, int size) override;
    int displayAdapter(char* buf, int size) override;
    int computerAndUser(char* buf, int size) override;
};
