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

// Byte value in -128..127 without relying on the signedness of char.
inline quint32 signedByte(char c)
{
    const int u = static_cast<unsigned char>(c);
    return quint32(u - ((u & 0x80) << 1));
}

inline void putOpWord(char* p, quint32 word)
{
    p[0] = char(word >> 16);
    p[1] = char(word >> 8);
    p[2] = char(word);
}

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
