#pragma once
#include "net/FingerPrintRecord.h"

// Computes this machine's characteristic digests and compares them with
// stored check values.
class FingerPrint {
public:
    virtual ~FingerPrint() = default;

    // SHA-256 of each characteristic's text into record; 0 or -7.
    int compute(FingerPrintRecord& record);
    // How many of current's digests hash to stored's check values, or -7.
    // Flags both records; mismatched check values are zeroed.
    int compare(FingerPrintRecord& current, FingerPrintRecord& stored);

    void clear(FingerPrintRecord& record);
    int countNonEmpty(const FingerPrintRecord& record);
    int makeCheckValues(const FingerPrintRecord& digests, FingerPrintRecord& checks);
    int verify(FingerPrintRecord& stored);
};
