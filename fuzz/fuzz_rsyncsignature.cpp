// Signatures as any bytes, handed to the delta engine and used to describe a
// fixed newer file. Whatever the signature says, a delta made from it must
// rebuild that file from the blocks the signature names.
#include "FuzzSupport.h"
#include "net/RSync.h"
#include "net/TransferResult.h"

namespace {

constexpr qsizetype Block = RSync::BlockSize;
constexpr qsizetype SignatureHeader = 7;
constexpr qsizetype Entry = 24;
constexpr qsizetype DeltaHeader = 11;

struct Newer {
    Newer()
    {
        // Blocks of a basis moved, repeated and set apart by odd gaps, so that
        // a signature of that basis matches at uneven offsets.
        const QByteArray basis = fuzz::patternBytes(1, 3 * Block + 200);
        bytes = basis.mid(0, Block) + fuzz::patternBytes(2, 17) + basis.mid(Block, Block) + basis.mid(0, Block)
              + basis.mid(2 * Block, Block) + fuzz::patternBytes(3, 300);
        path = fuzz::scratchDir() + QStringLiteral("/newer");
        fuzz::writeFile(path, bytes);
    }
    QByteArray bytes;
    QString path;
};

const Newer& newer()
{
    static const Newer file;
    return file;
}

void checkDescribesNewer(const QByteArray& delta, const QByteArray& signature, const QByteArray& target)
{
    FUZZ_CHECK(delta.size() >= DeltaHeader && delta.startsWith(QByteArray("\x81\x04\x00", 3)));
    FUZZ_CHECK(qint64(fuzz::be32(delta, 7)) + DeltaHeader == delta.size());
    const quint32 blocks = fuzz::be32(signature, 3);
    quint32 operations = 0;
    qsizetype at = DeltaHeader;
    qsizetype rebuilt = 0;
    while (at < delta.size()) {
        FUZZ_CHECK(delta.size() - at >= 3);
        const quint32 word = fuzz::be24(delta, at);
        const quint32 value = word & RSync::MaxBlockIndex;
        at += 3;
        ++operations;
        if (word & 0xC00000) {
            FUZZ_CHECK((word & 0xC00000) == 0x800000 && value < blocks);
            FUZZ_CHECK(rebuilt + Block <= target.size());
            const QByteArray digest = signature.mid(SignatureHeader + Entry * value + 4, 20);
            FUZZ_CHECK(digest == fuzz::sha1(target.mid(rebuilt, Block)));
            rebuilt += Block;
        } else {
            FUZZ_CHECK(value > 0 && value <= delta.size() - at);
            FUZZ_CHECK(delta.mid(at, value) == target.mid(rebuilt, value));
            at += value;
            rebuilt += value;
        }
    }
    FUZZ_CHECK(rebuilt == target.size());
    FUZZ_CHECK(operations == fuzz::be32(delta, 3));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray signature = fuzz::inputBytes(data, size);
    RSync rsync;
    rsync.setSignature(signature);
    const int made = rsync.createDeltaStream(newer().path);
    if (made == TransferResult::Success) {
        checkDescribesNewer(rsync.delta, signature, newer().bytes);
        return 0;
    }
    // A refused signature is refused for the reason loading it gives.
    RSync loader;
    loader.setSignature(signature);
    const int loaded = signature.isEmpty() ? int(TransferResult::NoSignatureInMemory) : loader.loadSignatureStream();
    FUZZ_CHECK(made == loaded && loaded != TransferResult::Success);
    FUZZ_CHECK(rsync.delta.isEmpty());
    return 0;
}
