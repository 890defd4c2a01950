#pragma once
// Helpers that several of RSync's files share. Private to the implementation:
// nothing outside net/RSync*.cpp includes this.
#include "net/RSync.h"
#include "net/TransferResult.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cryptopp/config.h>

namespace rsyncinternal {

using namespace TransferResult;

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

inline const CryptoPP::byte* bytes(const char* p)
{
    return reinterpret_cast<const CryptoPP::byte*>(p);
}

// Opens a signature or delta file and checks its header against its size.
inline int openChecked(QFile& file, QIODevice::OpenMode mode, qint64 headerSize,
                       int (*check)(const char*, qint64, qint64, quint32*), quint32* count)
{
    if (!file.open(mode))
        return LocalFileUnusable;
    char head[DeltaHeaderSize]; // the longer of the two headers
    const qint64 got = std::max<qint64>(file.read(head, headerSize), 0);
    return check(head, got, file.size(), count);
}

inline int openSource(QFile& source, quint32* blocks)
{
    if (!source.open(QIODevice::ReadOnly))
        return LocalFileUnusable;
    if (source.size() > RSync::MaxSourceSize)
        return SourceTooLarge;
    *blocks = quint32(source.size() / RSync::BlockSize);
    return Success;
}

inline int saveBytes(const QByteArray& data, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return OutputOpenFailed;
    const bool complete = file.write(data) == data.size() && file.flush();
    file.close();
    return complete ? Success : StreamSaveShort;
}

} // namespace rsyncinternal
