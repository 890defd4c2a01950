#include "net/RSync.h"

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

namespace {

constexpr char SignatureHead[3] = {0x71, 0x04, 0x00};
constexpr char DeltaHead[3] = {char(0x81), 0x04, 0x00};
constexpr qint64 SignatureHeaderSize = 7;
constexpr qint64 DeltaHeaderSize = 11;
constexpr qint64 EntrySize = 24;
constexpr int StrongSize = 20;
constexpr quint32 CopyKind = 0x800000;
constexpr quint32 KindBits = 0xC00000;
constexpr quint32 ValueBits = 0x3FFFFF;
// Large reads keep system calls rare; the window still moves byte by byte.
constexpr qint64 ReadChunk = 1 << 20;

// Byte value in -128..127 without relying on the signedness of char.
inline quint32 signedByte(char c)
{
    const int u = static_cast<unsigned char>(c);
    return quint32(u - ((u & 0x80) << 1));
}

inline void putBE32(char* p, quint32 v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

inline quint32 getBE32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | u[3];
}

inline void putOpWord(char* p, quint32 word)
{
    p[0] = char(word >> 16);
    p[1] = char(word >> 8);
    p[2] = char(word);
}

inline quint32 getOpWord(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) << 16 | quint32(u[1]) << 8 | u[2];
}

inline const CryptoPP::byte* bytes(const char* p)
{
    return reinterpret_cast<const CryptoPP::byte*>(p);
}

// A header field that is not there at all counts as a wrong length.
int checkSignatureHeader(const char* head, qint64 available, qint64 total, quint32* blocks)
{
    if (available < 1 || head[0] != SignatureHead[0])
        return SignatureBadMagic;
    if (available < 3 || head[1] != SignatureHead[1] || head[2] != SignatureHead[2])
        return SignatureBadVersion;
    if (available < SignatureHeaderSize)
        return SignatureBadLength;
    *blocks = getBE32(head + 3);
    if (*blocks == 0)
        return SignatureNoBlocks;
    if (total != SignatureHeaderSize + EntrySize * qint64(*blocks))
        return SignatureBadLength;
    return Success;
}

int checkDeltaHeader(const char* head, qint64 available, qint64 total, quint32* operations)
{
    if (available < 1 || head[0] != DeltaHead[0])
        return DeltaBadMagic;
    if (available < 3 || head[1] != DeltaHead[1] || head[2] != DeltaHead[2])
        return DeltaBadVersion;
    if (available < 7)
        return DeltaBadLength;
    *operations = getBE32(head + 3);
    if (*operations == 0)
        return DeltaNoOperations;
    if (available < DeltaHeaderSize || qint64(getBE32(head + 7)) + DeltaHeaderSize != total)
        return DeltaBadLength;
    return Success;
}

// Opens a signature or delta file and checks its header against its size.
int openChecked(QFile& file, QIODevice::OpenMode mode, qint64 headerSize,
                int (*check)(const char*, qint64, qint64, quint32*), quint32* count)
{
    if (!file.open(mode))
        return LocalFileUnusable;
    char head[DeltaHeaderSize]; // the longer of the two headers
    const qint64 got = std::max<qint64>(file.read(head, headerSize), 0);
    return check(head, got, file.size(), count);
}

void addSignatureEntries(RSync& r, const char* p, quint32 firstIndex, qint64 count)
{
    for (qint64 i = 0; i < count; ++i, p += EntrySize) {
        const QByteArray strong(p + 4, StrongSize);
        r.weakToStrong.insert(getBE32(p), strong);
        r.strongToIndex.insert(strong, int(firstIndex + quint32(i)));
    }
}

// Reads a source file whole blocks at a time and hands out each block's
// 24-byte signature entry; the caller decides where the entries go.
template <typename EntryOut>
int signBlocks(QFile& source, quint32 blocks, EntryOut&& out)
{
    CryptoPP::SHA1 sha;
    QByteArray buffer(ReadChunk, Qt::Uninitialized);
    char entry[EntrySize];
    qint64 left = blocks;
    while (left > 0) {
        const qint64 inChunk = std::min<qint64>(left, ReadChunk / RSync::BlockSize);
        const qint64 want = inChunk * RSync::BlockSize;
        // A file that shrinks while it is read cannot be described.
        if (source.read(buffer.data(), want) != want)
            return LocalFileUnusable;
        for (qint64 b = 0; b < inChunk; ++b) {
            const char* block = buffer.constData() + b * RSync::BlockSize;
            putBE32(entry, RSync::weakChecksum(block, RSync::BlockSize));
            sha.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(entry + 4), bytes(block), RSync::BlockSize);
            const int r = out(entry);
            if (r != Success)
                return r;
        }
        left -= inChunk;
    }
    return Success;
}

int openSource(QFile& source, quint32* blocks)
{
    if (!source.open(QIODevice::ReadOnly))
        return LocalFileUnusable;
    if (source.size() > RSync::MaxSourceSize)
        return SourceTooLarge;
    *blocks = quint32(source.size() / RSync::BlockSize);
    return Success;
}

int saveBytes(const QByteArray& data, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return OutputOpenFailed;
    const bool complete = file.write(data) == data.size() && file.flush();
    file.close();
    return complete ? Success : StreamSaveShort;
}

// Flat copies of the two hashes for the sliding loop, built for one delta:
// a bit filter answers most windows without a memory miss, and each table
// answers with one probe instead of a chain of pointers.
class BlockIndex {
public:
    BlockIndex(const QHash<quint32, QByteArray>& weakToStrong, const QHash<QByteArray, int>& strongToIndex)
    {
        filterBits = 16;
        while (filterBits < 26 && (qint64(1) << filterBits) < qint64(weakToStrong.size()) * 16)
            ++filterBits;
        filter.assign(size_t(1) << (filterBits - 6), 0);
        weakShift = 64 - tableBits(weakToStrong.size());
        weak.assign(size_t(1) << (64 - weakShift), 0);
        for (auto it = weakToStrong.keyBegin(); it != weakToStrong.keyEnd(); ++it) {
            const quint32 slot = filterSlot(*it);
            filter[slot >> 6] |= quint64(1) << (slot & 63);
            size_t i = weakSlot(*it);
            while (weak[i] != 0)
                i = (i + 1) & (weak.size() - 1);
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

// Where the operations of a delta come from. take() hands out up to max
// bytes (fewer at the end), or -1 when the source cannot be read.
class DeltaReader {
public:
    virtual ~DeltaReader() = default;
    virtual qint64 take(qint64 max, const char** data) = 0;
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

class MemoryReader : public DeltaReader {
public:
    explicit MemoryReader(const QByteArray& d) : data(d) {}
    qint64 take(qint64 max, const char** out) override
    {
        const qint64 n = std::min<qint64>(max, data.size() - pos);
        *out = data.constData() + pos;
        pos += n;
        return n;
    }

private:
    const QByteArray& data;
    qint64 pos = DeltaHeaderSize;
};

// Reads the delta file in large pieces; a piece always holds the longest
// literal, so every take() is one contiguous run.
class FileReader : public DeltaReader {
public:
    explicit FileReader(QFile& f) : file(f), buffer(capacity, Qt::Uninitialized) {}
    qint64 take(qint64 max, const char** out) override
    {
        if (held - pos < max) {
            std::memmove(buffer.data(), buffer.constData() + pos, size_t(held - pos));
            held -= pos;
            pos = 0;
            while (held < capacity) {
                const qint64 got = file.read(buffer.data() + held, capacity - held);
                if (got < 0)
                    return -1;
                if (got == 0)
                    break;
                held += got;
            }
        }
        const qint64 n = std::min(max, held - pos);
        *out = buffer.constData() + pos;
        pos += n;
        return n;
    }

private:
    static constexpr qint64 capacity = RSync::MaxLiteral + 4 * ReadChunk;
    QFile& file;
    QByteArray buffer;
    qint64 pos = 0;
    qint64 held = 0;
};

// Writes the rebuilt file: literal bytes as they come, and runs of basis
// blocks copied by the kernel from file to file, so they never pass through
// this process.
class PatchOutput {
public:
    PatchOutput(int basisFd, int patchFd) : basis(basisFd), patch(patchFd) {}

    bool write(const char* data, qint64 length)
    {
        while (length > 0) {
            const ssize_t n = ::write(patch, data, size_t(length));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            length -= n;
        }
        return true;
    }
    // Appends basis bytes [offset, offset + length): BasisBlockShort when the
    // basis ends first, WriteFailed when the patch file takes no more.
    int copy(qint64 offset, qint64 length)
    {
        while (length > 0 && kernelCopy) {
            loff_t from = offset;
            const ssize_t n = ::copy_file_range(basis, &from, patch, nullptr, size_t(std::min(length, CopyStep)), 0);
            if (n == 0)
                return BasisBlockShort;
            if (n < 0) {
                // Another file system or an old kernel, or a failure that the
                // plain copy below tells apart as a read or a write.
                kernelCopy = false;
                break;
            }
            offset += n;
            length -= n;
        }
        while (length > 0) {
            const ssize_t n = ::pread(basis, buffer, size_t(std::min<qint64>(length, sizeof buffer)), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return BasisBlockShort;
            if (!write(buffer, n))
                return WriteFailed;
            offset += n;
            length -= n;
        }
        return Success;
    }

private:
    static constexpr qint64 CopyStep = 64 * 1024 * 1024;
    int basis;
    int patch;
    bool kernelCopy = true;
    char buffer[64 * 1024]; // for copies the kernel cannot make
};

} // namespace

RSync::RSync(QObject* parent) : QObject(parent) {}

quint32 RSync::weakChecksum(const char* data, qint64 length)
{
    // Sums wrap in 32 bits and are cut to 16 at the end. Sixteen lanes of
    // running sums (each lane's total and its sum of partial totals) give
    // the weighted sum without the serial chain of the plain loop.
    const auto* x = reinterpret_cast<const qint8*>(data);
    constexpr int lanes = 16;
    quint32 sums[lanes] = {};
    quint32 partials[lanes] = {};
    const qint64 whole = length - length % lanes;
    for (qint64 i = 0; i < whole; i += lanes) {
        for (int k = 0; k < lanes; ++k)
            sums[k] += quint32(x[i + k]);
        for (int k = 0; k < lanes; ++k)
            partials[k] += sums[k];
    }
    quint32 a = 0;
    quint32 b = 0;
    for (int k = 0; k < lanes; ++k) {
        a += sums[k];
        b += lanes * partials[k] - quint32(k) * sums[k];
    }
    // Each further byte adds one to the weight of every byte before it.
    for (qint64 i = whole; i < length; ++i) {
        a += quint32(x[i]);
        b += a;
    }
    return (b & 0xFFFF) << 16 | (a & 0xFFFF);
}

quint32 RSync::rollChecksum(quint32 checksum, char out, char in)
{
    const quint32 a = (checksum - signedByte(out) + signedByte(in)) & 0xFFFF;
    const quint32 b = ((checksum >> 16) - quint32(BlockSize) * signedByte(out) + a) & 0xFFFF;
    return b << 16 | a;
}

void RSync::setSignature(const QByteArray& bytes)
{
    signature = bytes;
}

void RSync::setDelta(const QByteArray& bytes)
{
    delta = bytes;
}

void RSync::appendLiteralOp(const char* data, qint64 length)
{
    char word[3];
    putOpWord(word, quint32(length) & ValueBits);
    delta.append(word, 3);
    delta.append(data, length);
}

void RSync::appendCopyOp(quint32 index)
{
    char word[3];
    putOpWord(word, CopyKind | (index & ValueBits));
    delta.append(word, 3);
}

bool RSync::writeLiteralOp(QFile& file, const char* data, qint64 length)
{
    char word[3];
    putOpWord(word, quint32(length) & ValueBits);
    return file.write(word, 3) == 3 && file.write(data, length) == length;
}

bool RSync::writeCopyOp(QFile& file, quint32 index)
{
    char word[3];
    putOpWord(word, CopyKind | (index & ValueBits));
    return file.write(word, 3) == 3;
}

int RSync::createSignatureStream(const QString& path)
{
    sourcePath = path;
    signature = QByteArray(SignatureHead, 3);
    QFile source(path);
    quint32 blocks = 0;
    const int r = openSource(source, &blocks);
    if (r != Success)
        return r;
    signature.reserve(SignatureHeaderSize + EntrySize * qint64(blocks));
    char count[4];
    putBE32(count, blocks);
    signature.append(count, 4);
    return signBlocks(source, blocks, [this](const char* entry) {
        signature.append(entry, EntrySize);
        return int(Success);
    });
}

int RSync::saveSignatureStream()
{
    signaturePath = sourcePath + QStringLiteral(".signature");
    return saveBytes(signature, signaturePath);
}

int RSync::createSignatureFile(const QString& path, QString& name, QString& folder)
{
    sourcePath = path;
    name += QStringLiteral(".sig");
    folder += QLatin1Char('/') + name;
    signaturePath = folder;

    QFile out(signaturePath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return OutputOpenFailed;
    if (out.write(SignatureHead, 3) != 3)
        return WriteFailed;
    QFile source(path);
    quint32 blocks = 0;
    int r = openSource(source, &blocks);
    if (r != Success)
        return r;
    char count[4];
    putBE32(count, blocks);
    if (out.write(count, 4) != 4)
        return WriteFailed;
    FreeSpaceGauge space(signaturePath, FreeSpaceMargin);
    r = signBlocks(source, blocks, [&out, &space](const char* entry) {
        if (!space.take(EntrySize))
            return int(NoFreeSpace);
        return out.write(entry, EntrySize) == EntrySize ? int(Success) : int(WriteFailed);
    });
    if (r != Success)
        return r;
    return out.flush() ? Success : WriteFailed;
}

int RSync::loadSignatureStream()
{
    weakToStrong.clear();
    strongToIndex.clear();
    quint32 blocks = 0;
    const int r = checkSignatureHeader(signature.constData(), signature.size(), signature.size(), &blocks);
    if (r != Success)
        return r;
    weakToStrong.reserve(qsizetype(blocks));
    strongToIndex.reserve(qsizetype(blocks));
    addSignatureEntries(*this, signature.constData() + SignatureHeaderSize, 0, blocks);
    return Success;
}

int RSync::loadSignatureFile()
{
    weakToStrong.clear();
    strongToIndex.clear();
    QFile file(signaturePath);
    quint32 blocks = 0;
    const int r = openChecked(file, QIODevice::ReadOnly, SignatureHeaderSize, checkSignatureHeader, &blocks);
    if (r != Success)
        return r;
    weakToStrong.reserve(qsizetype(blocks));
    strongToIndex.reserve(qsizetype(blocks));
    constexpr qint64 entriesPerRead = ReadChunk / EntrySize;
    QByteArray buffer(entriesPerRead * EntrySize, Qt::Uninitialized);
    for (qint64 done = 0; done < blocks;) {
        const qint64 n = std::min<qint64>(entriesPerRead, blocks - done);
        if (file.read(buffer.data(), n * EntrySize) != n * EntrySize) {
            // Shorter than its size said a moment ago.
            weakToStrong.clear();
            strongToIndex.clear();
            return SignatureBadLength;
        }
        addSignatureEntries(*this, buffer.constData(), quint32(done), n);
        done += n;
    }
    return Success;
}

namespace {

int buildDelta(RSync& rsync, QFile& newer, OpSink& sink, quint32* operations)
{
    constexpr qint64 BlockSize = RSync::BlockSize;
    constexpr qint64 MaxLiteral = RSync::MaxLiteral;
    // The literal run and the window are both held in one buffer; it must
    // fit the longest literal, a window and a read.
    constexpr qint64 capacity = MaxLiteral + BlockSize + 4 * ReadChunk;
    QByteArray storage(capacity, Qt::Uninitialized);
    char* const buf = storage.data();
    qint64 lit = 0;  // literal run: [lit, win)
    qint64 win = 0;  // window: [win, end)
    qint64 end = 0;
    qint64 len = 0;  // bytes held
    bool eof = false;

    auto refill = [&]() -> bool {
        if (lit > 0) {
            std::memmove(buf, buf + lit, size_t(len - lit));
            win -= lit;
            end -= lit;
            len -= lit;
            lit = 0;
        }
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
        end = std::min(win + BlockSize, len);
        return true;
    };
    quint32 ops = 0;
    auto emitLiteral = [&](qint64 from, qint64 to) -> int {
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
        if (end == len) {
            if (eof)
                break;
            if (!refill())
                return LocalFileUnusable;
            if (end == len)
                break;
        }
        bool matched = false;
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
                lit = win = end;
                if (!fillWindow())
                    return LocalFileUnusable;
                s = RSync::weakChecksum(buf + win, end - win);
                matched = true;
            }
        }
        if (!matched) {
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
    folder += QLatin1Char('/') + QFileInfo(signatureFile).fileName() + QStringLiteral(".delta");
    deltaPath = folder;

    QFile out(deltaPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return OutputOpenFailed;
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
    if (!out.flush())
        return WriteFailed;
    char head[DeltaHeaderSize];
    writeDeltaHeader(head, operations, out.size() - DeltaHeaderSize);
    if (!out.seek(0) || out.write(head, DeltaHeaderSize) != DeltaHeaderSize || !out.flush())
        return WriteFailed;
    return Success;
}

namespace {

int applyDelta(RSync& rsync, DeltaReader& reader, quint32 operations, const QString& expectedHash)
{
    constexpr qint64 BlockSize = RSync::BlockSize;
    const QString& basisPath = rsync.basisPath;
    const QString& patchPath = rsync.patchPath;
    {
        QFile basis(basisPath);
        if (!basis.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return LocalFileUnusable;
        const qint64 basisSize = basis.size();
        QFile patchFile(patchPath);
        if (!patchFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return OutputOpenFailed;
        auto patch = std::make_unique<PatchOutput>(basis.handle(), patchFile.handle());
        FreeSpaceGauge space(patchPath, RSync::FreeSpaceMargin);
        // Consecutive copied blocks are copied as one run, once the next
        // operation shows where the run ends.
        qint64 runStart = 0;
        qint64 runLength = 0;
        auto endRun = [&](int result) {
            const int r = runLength > 0 ? patch->copy(runStart, runLength) : int(Success);
            runLength = 0;
            return r != Success ? r : result;
        };
        // Room for the next bytes; a pending run reaches the file before the
        // volume is asked, so the answer counts it.
        auto reserve = [&](qint64 bytes) {
            if (space.needsQuery(bytes)) {
                const int r = endRun(Success);
                if (r != Success)
                    return r;
            }
            return space.take(bytes) ? int(Success) : endRun(NoFreeSpace);
        };
        for (quint32 i = 0; i < operations; ++i) {
            const char* data = nullptr;
            const qint64 got = reader.take(3, &data);
            if (got < 0)
                return endRun(LocalFileUnusable);
            // The count promised more operations than the payload holds.
            if (got < 3)
                return endRun(DeltaBadLength);
            const quint32 word = getOpWord(data);
            const quint32 value = word & ValueBits;
            if (word & KindBits) {
                const qint64 offset = qint64(value) * BlockSize;
                if (offset + BlockSize > basisSize)
                    return endRun(BasisBlockShort);
                const int room = reserve(BlockSize);
                if (room != Success)
                    return room;
                if (runLength > 0 && offset == runStart + runLength) {
                    runLength += BlockSize;
                    continue;
                }
                const int r = endRun(Success);
                if (r != Success)
                    return r;
                runStart = offset;
                runLength = BlockSize;
            } else {
                const qint64 length = reader.take(value, &data);
                if (length < 0)
                    return endRun(LocalFileUnusable);
                const int room = reserve(length);
                if (room != Success)
                    return room;
                const int r = endRun(Success);
                if (r != Success)
                    return r;
                if (!patch->write(data, length))
                    return WriteFailed;
            }
        }
        const int r = endRun(Success);
        if (r != Success)
            return r;
    }

    rsync.resultHash = sha1OfFile(patchPath);
    const QString computed = QString::fromLatin1(rsync.resultHash.toHex());
    if (rsync.resultHash.isEmpty() || computed != expectedHash) {
        qCDebug(lcNet, "Server %s, Client %s", qUtf8Printable(expectedHash), qUtf8Printable(computed));
        return HashMismatch;
    }
    return FileReplacer::instance()->replace(patchPath, basisPath) ? Success : ReplaceFailed;
}

} // namespace

int RSync::applyPatchStream(const QString& basis, const QString& name, const QString& folder,
                            const QString& expectedHash)
{
    basisPath = basis;
    patchPath = folder + QLatin1Char('/') + name + QStringLiteral(".patch");
    quint32 operations = 0;
    const int r = checkDeltaHeader(delta.constData(), delta.size(), delta.size(), &operations);
    if (r != Success)
        return r;
    MemoryReader reader(delta);
    return applyDelta(*this, reader, operations, expectedHash);
}

int RSync::applyPatchFile(const QString& basis, const QString& deltaFile, const QString& folder,
                          const QString& expectedHash)
{
    basisPath = basis;
    patchPath = folder + QLatin1Char('/') + QFileInfo(deltaFile).fileName() + QStringLiteral(".patch");
    QFile file(deltaFile);
    quint32 operations = 0;
    const int r = openChecked(file, QIODevice::ReadOnly | QIODevice::Unbuffered, DeltaHeaderSize, checkDeltaHeader,
                              &operations);
    if (r != Success)
        return r;
    FileReader reader(file);
    return applyDelta(*this, reader, operations, expectedHash);
}
