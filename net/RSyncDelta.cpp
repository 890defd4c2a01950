/*
 * Builds a delta of a file against a loaded signature: the blocks' weak and strong hashes are
 * copied into a BlockIndex, then buildDelta slides a block-sized window over the file, emitting a
 * copy where a window's weak checksum and SHA-1 digest both match a block, and literal runs
 * elsewhere. The operations go to an OpSink, either the object's delta buffer or a file watched by
 * a FreeSpaceGauge. Both entry points reserve a header, write the operations and then fill the
 * header in.
 */
#include "net/RSync.h"
#include "net/RSyncInternal.h"

#include "data/FileHashing.h"
#include "data/PathUtils.h"
#include "net/FreeSpaceGauge.h"
#include "net/NetLog.h"
#include "net/TransferResult.h"
#include "platform/FileReplacer.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cryptopp/sha.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace TransferResult;
using namespace rsyncinternal;

namespace {

// Flat copies of the two hashes for the sliding loop, built for one delta:
// a bit filter answers most windows without a memory miss, and each table
// answers with one probe instead of a chain of pointers.
class BlockIndex {
public:
    BlockIndex(const QHash<quint32, QByteArray>& weakToStrong, const QHash<QByteArray, int>& strongToIndex)
    {
        // The filter gets at least 16 bits per weak checksum, between 2^16 and 2^26 bits: 10000
        // checksums need 160000 bits, so filterBits stops at 18 and the filter holds 4096 words.
        filterBits = 16;
        while (filterBits < 26 && (qint64(1) << filterBits) < qint64(weakToStrong.size()) * 16)
            ++filterBits;
        filter.assign(size_t(1) << (filterBits - 6), 0);
        weakShift = 64 - tableBits(weakToStrong.size());
        // Open addressing with linear probing over a power-of-two table at least twice the
        // entries, so every probe reaches an empty slot.
        weak.assign(size_t(1) << (64 - weakShift), 0);
        for (auto it = weakToStrong.keyBegin(); it != weakToStrong.keyEnd(); ++it) {
            const quint32 slot = filterSlot(*it);
            filter[slot >> 6] |= quint64(1) << (slot & 63);
            size_t i = weakSlot(*it);
            while (weak[i] != 0)
                i = (i + 1) & (weak.size() - 1);
            // Bit 32 is set in each entry so that zero marks an empty slot even for a weak
            // checksum of 0.
            weak[i] = quint64(1) << 32 | *it;
        }
        strongShift = 64 - tableBits(strongToIndex.size());
        strong.assign(size_t(1) << (64 - strongShift), Entry{{}, -1});
        for (auto it = strongToIndex.cbegin(); it != strongToIndex.cend(); ++it) {
            // An index a copy cannot name (a foreign signature) never matches.
            if (it.key().size() != StrongSize || quint32(it.value()) > RSync::MaxBlockIndex)
                continue;
            size_t i = strongSlot(it.key().constData());
            while (strong[i].index >= 0)
                i = (i + 1) & (strong.size() - 1);
            std::memcpy(strong[i].digest, it.key().constData(), StrongSize);
            strong[i].index = it.value();
        }
    }
    bool hasWeak(quint32 w) const
    {
        const quint32 slot = filterSlot(w);
        if (!(filter[slot >> 6] >> (slot & 63) & 1))
            return false;
        const quint64 wanted = quint64(1) << 32 | w;
        for (size_t i = weakSlot(w); weak[i] != 0; i = (i + 1) & (weak.size() - 1))
            if (weak[i] == wanted)
                return true;
        return false;
    }
    // Block index of a digest, or -1.
    int find(const char* digest) const
    {
        for (size_t i = strongSlot(digest); strong[i].index >= 0; i = (i + 1) & (strong.size() - 1))
            if (std::memcmp(strong[i].digest, digest, StrongSize) == 0)
                return strong[i].index;
        return -1;
    }

private:
    struct Entry {
        char digest[StrongSize];
        qint32 index;
    };
    // At least 16 slots and at least twice the entries: 100 entries need 256 slots, 8 bits.
    static int tableBits(qint64 entries)
    {
        int bits = 4;
        while ((qint64(1) << bits) < entries * 2)
            ++bits;
        return bits;
    }
    quint32 filterSlot(quint32 w) const { return (w * 0x9E3779B1u) >> (32 - filterBits); }
    size_t weakSlot(quint32 w) const { return size_t((w * 0x9E3779B97F4A7C15ull) >> weakShift); }
    size_t strongSlot(const char* digest) const
    {
        quint64 h;
        std::memcpy(&h, digest, sizeof h);
        return size_t((h * 0x9E3779B97F4A7C15ull) >> strongShift);
    }
    int filterBits;
    int weakShift;
    int strongShift;
    std::vector<quint64> filter;
    std::vector<quint64> weak;
    std::vector<Entry> strong;
};

// Where the operations of a delta go: memory or a file.
class OpSink {
public:
    virtual ~OpSink() = default;
    virtual int literal(const char* data, qint64 length) = 0;
    virtual int copy(quint32 index) = 0;
};

class MemorySink : public OpSink {
public:
    explicit MemorySink(RSync& r) : rsync(r) {}
    int literal(const char* data, qint64 length) override
    {
        rsync.appendLiteralOp(data, length);
        return Success;
    }
    int copy(quint32 index) override
    {
        rsync.appendCopyOp(index);
        return Success;
    }

private:
    RSync& rsync;
};

class FileSink : public OpSink {
public:
    FileSink(RSync& r, QFile& f) : rsync(r), file(f), space(r.deltaPath, RSync::FreeSpaceMargin) {}
    int literal(const char* data, qint64 length) override
    {
        if (!space.allows(length))
            return NoFreeSpace;
        // Counts the three-byte operation word as well as the data.
        space.wrote(3 + length);
        return rsync.writeLiteralOp(file, data, length) ? Success : WriteFailed;
    }
    int copy(quint32 index) override
    {
        if (!space.take(3))
            return NoFreeSpace;
        return rsync.writeCopyOp(file, index) ? Success : WriteFailed;
    }

private:
    RSync& rsync;
    QFile& file;
    FreeSpaceGauge space;
};

int buildDelta(RSync& rsync, QFile& newer, OpSink& sink, quint32* operations)
{
    constexpr qint64 BlockSize = RSync::BlockSize;
    constexpr qint64 MaxLiteral = RSync::MaxLiteral;
    // The literal run and the window are both held in one buffer; it must
    // fit the longest literal, a window and a read.
    constexpr qint64 capacity = MaxLiteral + BlockSize + 4 * ReadChunk;
    // A literal is sent as soon as it reaches MaxLiteral, so lit..end never spans more than
    // MaxLiteral + BlockSize and a refill always has room for further reads.
    QByteArray storage(capacity, Qt::Uninitialized);
    char* const buf = storage.data();
    qint64 lit = 0;  // literal run: [lit, win)
    qint64 win = 0;  // window: [win, end)
    qint64 end = 0;
    qint64 len = 0;  // bytes held
    bool eof = false;

    auto refill = [&]() -> bool {
        // Moves the unsent literal and the window to the front, shifting every offset by lit;
        // bytes before lit have already gone to the sink.
        if (lit > 0) {
            std::memmove(buf, buf + lit, size_t(len - lit));
            win -= lit;
            end -= lit;
            len -= lit;
            lit = 0;
        }
        // Reads until the buffer is full or a read returns 0, which marks the end of file; a read
        // error fails the whole delta.
        while (len < capacity) {
            const qint64 got = newer.read(buf + len, capacity - len);
            if (got < 0)
                return false;
            if (got == 0) {
                eof = true;
                break;
            }
            len += got;
        }
        return true;
    };
    auto fillWindow = [&]() -> bool {
        while (len - win < BlockSize && !eof)
            if (!refill())
                return false;
        // The window is shorter than BlockSize only when the file ends within it.
        end = std::min(win + BlockSize, len);
        return true;
    };
    quint32 ops = 0;
    auto emitLiteral = [&](qint64 from, qint64 to) -> int {
        // Splits a long run into MaxLiteral pieces: 5000000 bytes become 4194303 and 805697, two
        // operations.
        for (qint64 p = from; p < to; p += MaxLiteral) {
            const int r = sink.literal(buf + p, std::min(MaxLiteral, to - p));
            if (r != Success)
                return r;
            ++ops;
        }
        return Success;
    };

    const BlockIndex index(rsync.weakToStrong, rsync.strongToIndex);
    CryptoPP::SHA1 sha;
    char digest[StrongSize];

    if (!fillWindow())
        return LocalFileUnusable;
    quint32 s = RSync::weakChecksum(buf + win, end - win);
    for (;;) {
        // The window reaches the last byte held: sliding needs the next byte, so more is read; if
        // none comes the loop ends and the window becomes the tail.
        if (end == len) {
            if (eof)
                break;
            if (!refill())
                return LocalFileUnusable;
            if (end == len)
                break;
        }
        bool matched = false;
        // The cheap weak test comes first; the SHA-1 of the window is taken only when it passes.
        if (index.hasWeak(s)) {
            sha.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest), bytes(buf + win), size_t(end - win));
            const int block = index.find(digest);
            if (block >= 0) {
                int r = emitLiteral(lit, win);
                if (r == Success)
                    r = sink.copy(quint32(block));
                if (r != Success)
                    return r;
                ++ops;
                // After a copy both the literal run and the window start right after the matched
                // block, and the new window's checksum is computed afresh.
                lit = win = end;
                if (!fillWindow())
                    return LocalFileUnusable;
                s = RSync::weakChecksum(buf + win, end - win);
                matched = true;
            }
        }
        if (!matched) {
            // Reached only with a byte past the window, so the window is a full BlockSize, as
            // rollChecksum assumes, and buf[end] is in range.
            s = RSync::rollChecksum(s, buf[win], buf[end]);
            ++win;
            ++end;
            if (win - lit >= MaxLiteral) {
                const int r = emitLiteral(lit, win);
                if (r != Success)
                    return r;
                lit = win;
            }
        }
    }
    // The last window travels as literal data, unexamined.
    const int r = emitLiteral(lit, end);
    if (r != Success)
        return r;
    // An empty file has no delta: a literal holds at least one byte, and the
    // patch step refuses a delta without operations.
    if (ops == 0)
        return DeltaNoOperations;
    *operations = ops;
    return Success;
}

// The three bytes of DeltaHead, then the operation count and the payload length as big-endian
// 32-bit values at offsets 3 and 7.
void writeDeltaHeader(char* head, quint32 operations, qint64 payload)
{
    std::memcpy(head, DeltaHead, 3);
    putBE32(head + 3, operations);
    putBE32(head + 7, quint32(payload));
}

int deltaOfFile(RSync& rsync, const QString& path, OpSink& sink, quint32* operations)
{
    // The same size limit as a signature's source, which also keeps the
    // payload length within its 32 bits.
    QFile newer(path);
    quint32 blocks = 0;
    // openSource opens and checks the file; its block count is not needed here, and any error code
    // it returns is passed on unchanged.
    const int r = openSource(newer, &blocks);
    return r == Success ? buildDelta(rsync, newer, sink, operations) : r;
}

} // namespace

int RSync::createDeltaStream(const QString& path)
{
    deltaSourcePath = path;
    if (signature.isEmpty())
        return NoSignatureInMemory;
    delta.clear();
    int r = loadSignatureStream();
    if (r != Success)
        return r;
    // Placeholder header bytes, overwritten by writeDeltaHeader once the operation count and
    // payload length are known.
    delta = QByteArray(DeltaHeaderSize, '0');
    MemorySink sink(*this);
    quint32 operations = 0;
    r = deltaOfFile(*this, path, sink, &operations);
    if (r != Success) {
        delta.clear();
        return r;
    }
    writeDeltaHeader(delta.data(), operations, delta.size() - DeltaHeaderSize);
    return Success;
}

int RSync::saveDeltaStream()
{
    deltaSourcePath += QStringLiteral(".delta");
    return saveBytes(delta, deltaSourcePath);
}

int RSync::createDeltaFile(const QString& path, const QString& signatureFile, QString& folder)
{
    signaturePath = signatureFile;
    // folder is an output too: it comes back as the delta file's path, the signature file's name
    // plus ".delta" inside the given folder.
    folder += QLatin1Char('/') + QFileInfo(signatureFile).fileName() + QStringLiteral(".delta");
    deltaPath = folder;

    QFile out(deltaPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return OutputOpenFailed;
    // Reserves the header so the operations can follow at once; the real header is written over it
    // at the end.
    if (out.write(QByteArray(DeltaHeaderSize, '0')) != DeltaHeaderSize)
        return WriteFailed;
    int r = loadSignatureFile();
    if (r != Success)
        return r;
    FileSink sink(*this, out);
    quint32 operations = 0;
    r = deltaOfFile(*this, path, sink, &operations);
    if (r != Success)
        return r;
    // Flushed first, so out.size() includes every operation written and the payload length comes
    // out right.
    if (!out.flush())
        return WriteFailed;
    char head[DeltaHeaderSize];
    writeDeltaHeader(head, operations, out.size() - DeltaHeaderSize);
    if (!out.seek(0) || out.write(head, DeltaHeaderSize) != DeltaHeaderSize || !out.flush())
        return WriteFailed;
    return Success;
}
