/*
 * Splits a key into FactorCount shares with Crypto++ secret sharing, any Threshold of which
 * rebuild it. Each share is stored in baseStore as name_KS<i>, after being passed to maskShare
 * with a SHA-256 digest of one machine factor, and the SHA-256 of that digest is stored as
 * name_FP<i>. load computes the current FingerPrint, compares it with the stored digests and
 * returns CredentialForeignMachine when compare reports fewer than Threshold. It then passes each
 * share to maskShare with the current values and recovers the key from the first five shares that
 * are not marked mismatched.
 */
#include "net/SecureKeyStore.h"

#include "net/BaseStore.h"
#include "net/CredentialStore.h"
#include "net/FingerPrint.h"
#include "net/IFPGenerator.h"

#include <array>
#include <cryptopp/channels.h>
#include <cryptopp/filters.h>
#include <cryptopp/ida.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <exception>
#include <memory>
#include <vector>

using CryptoPP::SecByteBlock;

namespace {

constexpr int Threshold = 5;
constexpr int ShareHeader = 4;  // big-endian share number
constexpr int MaskSize = 32;

// e.g. entryName("k", "_KS", 2) gives "k_KS2".
std::string entryName(const char* name, const char* kind, int index)
{
    return std::string(name) + kind + std::to_string(index);
}

} // namespace

SecureKeyStore::SecureKeyStore(BaseStore* store) : baseStore(store) {}

void SecureKeyStore::factorText(int index, std::string& text, IFPGenerator* generator)
{
    text = readFactor(generator, factorOperation(index));
}

int SecureKeyStore::store(const char* name, const unsigned char* key, int keyLen)
{
    try {
        // Each share buffer is zeroed and four times the key length; if share 0 turns out longer,
        // store returns CredentialCryptoError after pumping.
        const size_t room = 4 * size_t(keyLen > 0 ? keyLen : 0);
        std::array<SecByteBlock, FactorCount> records;
        std::vector<std::unique_ptr<CryptoPP::ArraySink>> sinks;
        CryptoPP::AutoSeededRandomPool rng;
        // Passed to SecretSharing as its output; once the loop below has added routes, it sends
        // share channel i to sinks[i].
        auto* channels = new CryptoPP::ChannelSwitch;
        CryptoPP::StringSource source(key, size_t(keyLen), false,
                                      new CryptoPP::SecretSharing(rng, Threshold, FactorCount, channels, true));
        for (int i = 0; i < FactorCount; ++i) {
            records[i].CleanNew(room);
            sinks.emplace_back(new CryptoPP::ArraySink(records[i], room));
            const std::string channel = CryptoPP::WordToString<CryptoPP::word32>(CryptoPP::word32(i));
            // Each share begins with its 4-byte channel number, the ShareHeader that load reads
            // back to route the share.
            sinks[i]->Put(reinterpret_cast<const CryptoPP::byte*>(channel.data()), channel.size());
            channels->AddRoute(channel, *sinks[i], CryptoPP::DEFAULT_CHANNEL);
        }
        source.PumpAll();
        // Share 0's length is used for every share that is masked and written.
        const CryptoPP::lword length = sinks[0]->TotalPutLength();
        if (length > room)
            return CredentialCryptoError;

        IFPGenerator* created = nullptr;
        createFPGenerator(&created);
        std::unique_ptr<IFPGenerator> generator(created);
        SecByteBlock mask(MaskSize), check(MaskSize);
        for (int i = 0; i < FactorCount; ++i) {
            std::string text;
            factorText(i, text, generator.get());
            // mask is the SHA-256 of the factor text and check is the SHA-256 of mask, so only
            // check is stored and mask can be derived again from the same factor.
            if (sha256Digest(mask, text.data(), int(text.size())) != 0 ||
                sha256Digest(check, mask, MaskSize) != 0)
                return CredentialDigestFailed;
            maskShare(records[i], int(length), mask, MaskSize);
            if (!baseStore->write(entryName(name, "_KS", i).c_str(),
                                  reinterpret_cast<const char*>(records[i].data()), int(length)) ||
                !baseStore->write(entryName(name, "_FP", i).c_str(),
                                  reinterpret_cast<const char*>(check.data()), MaskSize))
                return CredentialStoreFailed;
        }
        return CredentialDone;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}

int SecureKeyStore::load(const char* name, unsigned char* out, unsigned outLen)
{
    try {
        FingerPrint fingerPrint;
        FingerPrintRecord current{};
        FingerPrintRecord stored{};
        int rc = fingerPrint.compute(current);
        if (rc != 0)
            return rc;
        for (int i = 0; i < FactorCount; ++i) {
            unsigned len = MaskSize;
            // Fills stored.values with the saved check digests, up to MaskSize bytes each.
            if (!baseStore->read(entryName(name, "_FP", i).c_str(), stored.values[i], &len))
                return CredentialStoreFailed;
        }
        rc = fingerPrint.compare(current, stored);
        // Negative values are errors from compare; otherwise rc is weighed against Threshold.
        if (rc < 0)
            return rc;
        if (rc < Threshold)
            return CredentialForeignMachine;

        std::array<SecByteBlock, FactorCount> records;
        for (int i = 0; i < FactorCount; ++i) {
            const std::string entry = entryName(name, "_KS", i);
            unsigned size = 0;
            // The first read, given nullptr, asks only for the size; the second fills a zeroed
            // buffer of that size, which is then cut to what was read.
            if (!baseStore->read(entry.c_str(), nullptr, &size))
                return CredentialStoreFailed;
            records[i].CleanNew(size);
            if (!baseStore->read(entry.c_str(), records[i], &size))
                return CredentialStoreFailed;
            records[i].resize(size);
            // Records no longer than the header are left as they are.
            if (size > unsigned(ShareHeader))
                maskShare(records[i], int(size), current.values[i], MaskSize);
        }

        // Recover from the first five shares whose characteristic matched;
        // the others were unmasked with the wrong digest.
        CryptoPP::SecretRecovery recovery(Threshold, new CryptoPP::ArraySink(out, outLen), true);
        std::vector<std::unique_ptr<CryptoPP::StringSource>> sources;
        size_t firstLength = 0;
        // Stops at five shares: if share 1 is mismatched, shares 0, 2, 3, 4 and 5 are used, when
        // that many exist.
        for (int i = 0; i < FactorCount && int(sources.size()) < Threshold; ++i) {
            if (current.mismatched[i])
                continue;
            if (sources.empty())
                firstLength = records[i].size();
            sources.emplace_back(new CryptoPP::StringSource(records[i], records[i].size(), false));
            CryptoPP::StringSource& share = *sources.back();
            // Takes the 4-byte channel number off the front before attaching, so only the share
            // body reaches recovery, routed by that channel.
            share.Pump(ShareHeader);
            std::string channel(ShareHeader, '\0');
            channel.resize(share.Get(reinterpret_cast<CryptoPP::byte*>(&channel[0]), ShareHeader));
            share.Attach(new CryptoPP::ChannelSwitch(recovery, channel));
        }
        // step is the first share's body length, or 1 when it has no body.
        const CryptoPP::lword step = firstLength > size_t(ShareHeader) ? firstLength - ShareHeader : 1;
        // Pumping every source by the same step feeds recovery matching pieces of each share; the
        // PumpAll calls then end each message so recovery writes the key into out.
        while (sources[0]->Pump(step))
            for (size_t s = 1; s < sources.size(); ++s)
                sources[s]->Pump(step);
        for (auto& share : sources)
            share->PumpAll();
        return CredentialDone;
    } catch (const std::exception&) {
        return CredentialCryptoError;
    }
}
