/*
 * Turns factor texts from an IFPGenerator into per-factor SHA-256 digests, turns digests into
 * check values (a digest of each digest) for storing, and scores fresh digests against stored
 * checks. verify runs compute then compare; compare zeroes each failed stored slot, so
 * countNonEmpty afterwards counts only slots still matching.
 */
#include "net/FingerPrint.h"

#include "net/CredentialStore.h"
#include "net/IFPGenerator.h"

#include <cryptopp/misc.h>
#include <cstring>
#include <memory>

int FingerPrint::compute(FingerPrintRecord& record)
{
    IFPGenerator* created = nullptr;
    createFPGenerator(&created);
    // Owning the generator releases it on the early return too.
    std::unique_ptr<IFPGenerator> generator(created);
    for (int i = 0; i < FactorCount; ++i) {
        const std::string text = readFactor(generator.get(), factorOperation(i));
        // A failure stops here, with earlier slots filled and state unset.
        if (sha256Digest(record.values[i], text.data(), int(text.size())) != 0)
            return CredentialDigestFailed;
    }
    record.state = 0;
    return CredentialDone;
}

int FingerPrint::compare(FingerPrintRecord& current, FingerPrintRecord& stored)
{
    int matches = FactorCount;
    unsigned char check[32];
    for (int i = 0; i < FactorCount; ++i) {
        // Stored slots hold check values, so each fresh digest is hashed again first.
        if (sha256Digest(check, current.values[i], 32) != 0)
            return CredentialDigestFailed;
        const bool same = CryptoPP::VerifyBufsEqual(check, stored.values[i], 32);
        if (!same) {
            // With one of FactorCount slots failing, compare returns FactorCount - 1 and this slot
            // reads as empty.
            std::memset(stored.values[i], 0, 32);
            --matches;
        }
        current.mismatched[i] = stored.mismatched[i] = same ? 0 : 1;
    }
    return matches;
}

void FingerPrint::clear(FingerPrintRecord& record)
{
    CryptoPP::SecureWipeBuffer(reinterpret_cast<unsigned char*>(&record), sizeof record);
}

int FingerPrint::countNonEmpty(const FingerPrintRecord& record)
{
    static const unsigned char zero[32] = {};
    int count = 0;
    for (int i = 0; i < FactorCount; ++i)
        count += std::memcmp(record.values[i], zero, 32) != 0;
    return count;
}

int FingerPrint::makeCheckValues(const FingerPrintRecord& digests, FingerPrintRecord& checks)
{
    for (int i = 0; i < FactorCount; ++i)
        if (sha256Digest(checks.values[i], digests.values[i], 32) != 0)
            return CredentialDigestFailed;
    checks.state = 1;
    return CredentialDone;
}

int FingerPrint::verify(FingerPrintRecord& stored)
{
    FingerPrintRecord current{};
    const int rc = compute(current);
    // A nonzero code from compute is returned as is; otherwise the count of matching factors.
    return rc != 0 ? rc : compare(current, stored);
}
