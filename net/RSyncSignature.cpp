/*
 * Builds and loads block signatures. After a 7-byte header of 3 magic and version bytes and a
 * 4-byte block count, each whole block of the source gets a 24-byte entry: a 4-byte big-endian
 * weak checksum and a 20-byte SHA-1 digest. createSignatureStream collects the entries in
 * signature for saveSignatureStream to write out, while createSignatureFile streams them straight
 * to a file; both go through signBlocks. The load methods check the header against the data's size
 * and fill weakToStrong and strongToIndex, with each block's index being its position in the data.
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
    // The size must match the count exactly: 3 blocks need 7 + 3 * 24 = 79 bytes, and any byte
    // more or less gives SignatureBadLength.
    if (total != SignatureHeaderSize + EntrySize * qint64(*blocks))
        return SignatureBadLength;
    return Success;
}

// firstIndex lets a file be loaded in batches while the indices keep counting from the start of
// the file.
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
    // blocks comes from openSource as size / BlockSize, so a tail shorter than a block is never
    // read or signed.
    qint64 left = blocks;
    while (left > 0) {
        // Each read covers as many whole blocks as fit in ReadChunk; the last read covers fewer.
        const qint64 inChunk = std::min<qint64>(left, ReadChunk / RSync::BlockSize);
        const qint64 want = inChunk * RSync::BlockSize;
        // A file that shrinks while it is read cannot be described.
        if (source.read(buffer.data(), want) != want)
            return LocalFileUnusable;
        for (qint64 b = 0; b < inChunk; ++b) {
            const char* block = buffer.constData() + b * RSync::BlockSize;
            putBE32(entry, RSync::weakChecksum(block, RSync::BlockSize));
            sha.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(entry + 4), bytes(block), RSync::BlockSize);
            // entry is reused for the next block, so out must copy whatever it keeps before it
            // returns.
            const int r = out(entry);
            if (r != Success)
                return r;
        }
        left -= inChunk;
    }
    return Success;
}

} // namespace

int RSync::createSignatureStream(const QString& path)
{
    sourcePath = path;
    signature = QByteArray(SignatureHead, 3);
    QFile source(path);
    quint32 blocks = 0;
    const int r = openSource(source, &blocks);
    if (r != Success)
        return r;
    // Reserves the exact final size so the appends never reallocate.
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
    // Needs sourcePath from a create call; the file goes next to the source.
    signaturePath = sourcePath + QStringLiteral(".signature");
    return saveBytes(signature, signaturePath);
}

int RSync::createSignatureFile(const QString& path, QString& name, QString& folder)
{
    sourcePath = path;
    // name and folder are changed for the caller: name gains .sig, and folder becomes the full
    // signature path.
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
    // Each entry reserves its 24 bytes before it is written, so running out of room stops the file
    // with NoFreeSpace.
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
    // Cleared first so that a failed load leaves the maps empty rather than stale.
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
    // Each batch is a whole number of entries, 1048576 / 24 = 43690, so no entry is split across
    // reads.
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
