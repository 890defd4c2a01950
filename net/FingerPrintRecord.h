#pragma once
#include <cryptopp/misc.h>

// One digest (or check value) per machine characteristic and whether it
// matched. Zero-fill before use: FingerPrintRecord record{};
struct FingerPrintRecord {
    unsigned char values[7][32];
    unsigned char mismatched[7];  // 0 = this characteristic matched
    unsigned char state;          // 0 = digests of this machine, 1 = check values

    // The digests are the masks of the key shares.
    ~FingerPrintRecord() { CryptoPP::SecureWipeBuffer(values[0], sizeof values); }
};
