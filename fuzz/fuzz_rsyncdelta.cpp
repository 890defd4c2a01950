// Deltas as any bytes, applied to a fixed basis file. A delta the format
// allows must rebuild exactly what it describes; any other must leave the
// basis untouched.
#include "FuzzSupport.h"
#include "net/RSync.h"
#include "net/TransferResult.h"
#include "platform/VolumeInfo.h"

#include <algorithm>

namespace {

constexpr qsizetype Block = RSync::BlockSize;
constexpr qsizetype DeltaHeader = 11;

// The format is under test here, not the disk.
class RoomyVolume : public VolumeInfo {
public:
    bool freeBytes(const QString&, qint64* bytes) override
    {
        *bytes = qint64(1) << 40;
        return true;
    }
    bool isFixed(const QString&) override { return true; }
};

struct Basis {
    Basis()
    {
        static RoomyVolume volume;
        VolumeInfo::setInstance(&volume);
        // A refused hash is logged; at fuzzing speed that is a flood.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        folder = fuzz::scratchDir();
        path = folder + QStringLiteral("/basis");
        fuzz::writeFile(path, bytes);
    }
    // Three whole blocks and a partial one.
    const QByteArray bytes = fuzz::patternBytes(1, 3 * Block + 500);
    QString folder;
    QString path;
};

const Basis& basis()
{
    static const Basis file;
    return file;
}

// The file a delta describes, read straight from the format; false when the
// delta cannot be applied to basis.
bool describedFile(const QByteArray& delta, const QByteArray& basis, QByteArray* out)
{
    if (delta.size() < DeltaHeader || !delta.startsWith(QByteArray("\x81\x04\x00", 3)))
        return false;
    const quint32 operations = fuzz::be32(delta, 3);
    if (operations == 0 || qint64(fuzz::be32(delta, 7)) + DeltaHeader != delta.size())
        return false;
    qsizetype at = DeltaHeader;
    for (quint32 i = 0; i < operations; ++i) {
        if (delta.size() - at < 3)
            return false;
        const quint32 word = fuzz::be24(delta, at);
        const qsizetype value = word & RSync::MaxBlockIndex;
        at += 3;
        if (word & 0xC00000) {
            if (value * Block + Block > basis.size())
                return false;
            out->append(basis.mid(value * Block, Block));
        } else {
            // A literal cut short by the end of the delta keeps what is there.
            const qsizetype length = std::min(value, delta.size() - at);
            out->append(delta.mid(at, length));
            at += length;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray delta = fuzz::inputBytes(data, size);
    const Basis& file = basis();
    QByteArray expected;
    const bool applies = describedFile(delta, file.bytes, &expected);
    const QString hash = applies ? QString::fromLatin1(fuzz::sha1(expected).toHex()) : QStringLiteral("none");

    RSync rsync;
    rsync.setDelta(delta);
    const int result = rsync.applyPatchStream(file.path, QStringLiteral("p"), file.folder, hash);
    if (!applies) {
        FUZZ_CHECK(result != TransferResult::Success);
        FUZZ_CHECK(fuzz::readFile(file.path) == file.bytes);
        return 0;
    }
    FUZZ_CHECK(result == TransferResult::Success);
    FUZZ_CHECK(fuzz::readFile(file.path) == expected);
    fuzz::writeFile(file.path, file.bytes);
    return 0;
}
