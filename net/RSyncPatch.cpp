/*
 * Rebuilds a file from a basis file and a delta, either held in memory (delta) or read from a
 * delta file, then checks the result's SHA-1 and swaps it in for the basis. Both entry points
 * check the 11-byte header, pick a DeltaReader and call applyDelta. applyDelta decodes 3-byte
 * operation words and drives PatchOutput: literal bytes are written straight to the patch file,
 * and runs of adjacent copied blocks are merged and copied by offset from the basis. Free space is
 * reserved through FreeSpaceGauge before each operation's bytes reach the file, and the patch file
 * sits in the given folder with a .patch suffix.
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

// Operation words are 3 bytes, big-endian: the top two bits (KindBits) give the kind and the low
// 22 bits (ValueBits) a block index or a literal length; e.g. bytes 80 00 05 give 0x800005, a copy
// of block 5.
inline quint32 getOpWord(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return quint32(u[0]) << 16 | quint32(u[1]) << 8 | u[2];
}

// The delta header is 11 bytes: 3 bytes of magic and version, a 4-byte big-endian operation count
// and a 4-byte payload length that must equal total minus 11, e.g. 100 for a 111-byte delta. Each
// field is checked only once enough bytes are available, so a truncated header reports the first
// field it cannot confirm.
int checkDeltaHeader(const char* head, qint64 available, qint64 total, quint32* operations)
{
    if (available < 1 || head[0] != DeltaHead[0])
        return DeltaBadMagic;
    if (available < 3 || head[1] != DeltaHead[1] || head[2] != DeltaHead[2])
        return DeltaBadVersion;
    if (available < 7)
        return DeltaBadLength;
    *operations = getBE32(head + 3);
    // A delta with no operations is refused rather than producing an empty file.
    if (*operations == 0)
        return DeltaNoOperations;
    if (available < DeltaHeaderSize || qint64(getBE32(head + 7)) + DeltaHeaderSize != total)
        return DeltaBadLength;
    return Success;
}

// Where the operations of a delta come from. take() hands out up to max
// bytes (fewer at the end), or -1 when the source cannot be read.
class DeltaReader {
public:
    virtual ~DeltaReader() = default;
    virtual qint64 take(qint64 max, const char** data) = 0;
};

class MemoryReader : public DeltaReader {
public:
    // Holds a reference, so the QByteArray must outlive the reader; reading starts just past the
    // header, which has already been checked.
    explicit MemoryReader(const QByteArray& d) : data(d) {}
    qint64 take(qint64 max, const char** out) override
    {
        // Near the end n shrinks to what is left and then to 0, which applyDelta reports as
        // DeltaBadLength.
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
        // Refills only when fewer than max bytes remain: the unread tail moves to the front and
        // the rest of the buffer is filled until it is full or the file ends, so the returned
        // pointer always addresses one contiguous run.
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
    // Takes raw descriptors without owning them; the QFile objects in applyDelta keep them open
    // and close them.
    PatchOutput(int basisFd, int patchFd) : basis(basisFd), patch(patchFd) {}

    // Loops because ::write may accept only part of the bytes; an interrupted call is retried, and
    // a zero or failed write returns false.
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
        // The basis is read at an explicit offset through a local copy, so its descriptor position
        // never moves, while the patch is appended at its current position, the same one write()
        // uses, so literals and copies stay in order.
        while (length > 0 && kernelCopy) {
            loff_t from = offset;
            const ssize_t n = ::copy_file_range(basis, &from, patch, nullptr, size_t(std::min(length, CopyStep)), 0);
            // Zero bytes means the basis ended before the requested length.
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
        // Also finishes whatever the kernel copy left when it gave up, reading with pread at the
        // explicit offset, one buffer at a time. Once kernelCopy is false, later copies use only
        // this loop.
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
    // Caps each kernel call at 64 MiB.
    static constexpr qint64 CopyStep = 64 * 1024 * 1024;
    int basis;
    int patch;
    bool kernelCopy = true;
    char buffer[64 * 1024]; // for copies the kernel cannot make
};

// Returns the first failure code met. The result is hashed and replaced only after the inner scope
// has closed both files, so sha1OfFile sees the complete file.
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
        // Flushes any pending run; a failure of that copy wins over result, e.g.
        // endRun(NoFreeSpace) still copies the run and reports NoFreeSpace only if the copy
        // succeeded.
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
            // A word with either kind bit set is a copy; only a word with both bits clear is a
            // literal.
            if (word & KindBits) {
                const qint64 offset = qint64(value) * BlockSize;
                // The whole block must lie inside the basis, so a final partial block of the basis
                // can never be copied.
                if (offset + BlockSize > basisSize)
                    return endRun(BasisBlockShort);
                const int room = reserve(BlockSize);
                if (room != Success)
                    return room;
                // Copies of blocks 3, 4 and 5 leave runStart at 3*BlockSize and runLength at
                // 3*BlockSize, flushed with one copy call; a following block 9 ends that run and
                // starts a new one.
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
                // A literal's bytes follow its word directly in the delta.
                const qint64 length = reader.take(value, &data);
                if (length < 0)
                    return endRun(LocalFileUnusable);
                const int room = reserve(length);
                if (room != Success)
                    return room;
                // The pending run is written before the literal so that bytes land in delta order.
                const int r = endRun(Success);
                if (r != Success)
                    return r;
                if (!patch->write(data, length))
                    return WriteFailed;
            }
        }
        // The last run is still pending when the loop ends.
        const int r = endRun(Success);
        if (r != Success)
            return r;
    }

    // resultHash stays on rsync for the caller; an empty hash means the file could not be hashed
    // and counts as a mismatch.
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
    // In memory, the available bytes and the total size are both the array's size.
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
    // Unbuffered, because FileReader makes its own large reads.
    const int r = openChecked(file, QIODevice::ReadOnly | QIODevice::Unbuffered, DeltaHeaderSize, checkDeltaHeader,
                              &operations);
    if (r != Success)
        return r;
    FileReader reader(file);
    return applyDelta(*this, reader, operations, expectedHash);
}
