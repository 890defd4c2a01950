/*
 * Tests the RSync engine. It checks the weak and rolling checksums against a direct definition,
 * the byte layout of signatures and deltas, and round trips from signature through delta to patch,
 * in memory and on files. It also covers the result codes for malformed input, size limits, lack
 * of free space and failed swaps of the patched file. Helpers build seeded random data, big-endian
 * words and hand-made deltas, and opsOf reads a delta's operations back. ScriptedReplacer and the
 * volume classes are installed process-wide through setInstance, and cleanup clears them. Each
 * test works in its own folder, whose work subfolder receives the engine's output files.
 */
#include "net/RSync.h"
#include "net/TransferResult.h"
#include "platform/FileReplacer.h"
#include "platform/VolumeInfo.h"
#include "support/FixedFreeSpace.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <sys/stat.h>

namespace {

// Gives the same bytes for the same seed. The buffer is rounded up to a multiple of 4 so fillRange
// can fill whole 32-bit words, then cut back: a size of 1023 fills 1024 bytes (256 words) and
// keeps 1023.
QByteArray randomBytes(quint32 seed, qint64 size)
{
    QRandomGenerator gen(seed);
    QByteArray out((size + 3) & ~qint64(3), Qt::Uninitialized);
    gen.fillRange(reinterpret_cast<quint32*>(out.data()), out.size() / 4);
    out.truncate(size);
    return out;
}

// A failed check marks the test as failed but returns only from this helper.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(data), data.size());
}

// Returns an empty array when the file cannot be opened, so a missing file reads the same as an
// empty one.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// toHex yields lower-case digits, which upperCaseHashNeverMatches relies on.
QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Most significant byte first: 0x01020304 gives the bytes 01 02 03 04.
QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// The checksum straight from its definition: a = sum of x, b = sum of
// (L - i) * x, bytes signed, both cut to 16 bits.
quint32 definitionalWeak(const QByteArray& x)
{
    qint64 a = 0;
    qint64 b = 0;
    for (qint64 i = 0; i < x.size(); ++i) {
        // Bytes count as signed: 0xFF is -1 and 0x80 is -128. For "\x01\xFF": a = 1 - 1 = 0 and b
        // = 2*1 + 1*(-1) = 1, giving 0x00010000 = 65536.
        const int v = uchar(x[i]) < 128 ? uchar(x[i]) : uchar(x[i]) - 256;
        a += v;
        b += (x.size() - i) * v;
    }
    // Masking a negative qint64 keeps its two's-complement low 16 bits, so -128 becomes 0xFF80.
    return quint32(b & 0xFFFF) << 16 | quint32(a & 0xFFFF);
}

// The low three bytes of w, most significant first: one 24-bit operation word.
QByteArray opWord(quint32 w)
{
    return be32(w).mid(1);
}

QByteArray deltaOf(quint32 count, const QByteArray& payload)
{
    // An 11-byte header followed by the operations. The header holds three leading bytes, the
    // operation count and the payload length, both as big-endian 32-bit values.
    return QByteArray("\x81\x04\x00", 3) + be32(count) + be32(quint32(payload.size())) + payload;
}

// For a copy, value is a block index of the basis; for a literal, it is the number of bytes that
// follow the word.
struct Op {
    bool copy;
    quint32 value;
    bool operator==(const Op& o) const { return copy == o.copy && value == o.value; }
};

// Reads back the operations of a well-formed delta.
QList<Op> opsOf(const QByteArray& delta)
{
    QList<Op> ops;
    // Operations start after the 11-byte header. The loop stops when fewer than three bytes
    // remain, so trailing stray bytes are ignored.
    for (qint64 p = 11; p + 3 <= delta.size();) {
        const quint32 w = quint32(uchar(delta[p])) << 16 | quint32(uchar(delta[p + 1])) << 8 | uchar(delta[p + 2]);
        p += 3;
        // Either of the top two bits of the word marks a copy, and the value is always the low 22
        // bits.
        const bool copy = w & 0xC00000;
        ops.append({copy, w & 0x3FFFFF});
        if (!copy)
            p += w & 0x3FFFFF;
    }
    return ops;
}

// Makes chosen steps of putting a file in place fail; can also pretend the
// two files are on different file systems.
class ScriptedReplacer : public FileReplacer {
public:
    // Makes the first rename report EXDEV, which steers the engine onto its copy path.
    bool crossDevice = false;
    // "rename" fails every rename, "copy" fails copyToNewFile, and "finalRename" fails the second
    // rename.
    QString failStep;
    int renames = 0;
    // Counts calls so that a scripted failure lands on the intended rename; calls that are not
    // scripted to fail go to the base class.
    int renameOver(const QString& from, const QString& to) override
    {
        ++renames;
        if (failStep == QLatin1String("rename"))
            return EIO;
        if (crossDevice && renames == 1)
            return EXDEV;
        if (failStep == QLatin1String("finalRename") && renames == 2)
            return EIO;
        return FileReplacer::renameOver(from, to);
    }
    bool copyToNewFile(const QString& source, const QString& folder, QString* created) override
    {
        if (failStep == QLatin1String("copy"))
            return false;
        return FileReplacer::copyToNewFile(source, folder, created);
    }
};

// A volume whose free space is what the file being asked about has not yet
// taken of a fixed total.
class WrittenFileVolume : public VolumeInfo {
public:
    explicit WrittenFileVolume(qint64 total) : total(total) {}
    // Free space shrinks as the queried file grows: with a total of margin + 5 KiB, a 5 KiB file
    // leaves exactly the margin.
    bool freeBytes(const QString& path, qint64* bytes) override
    {
        ++queries;
        *bytes = total - QFileInfo(path).size();
        return true;
    }
    bool isFixed(const QString&) override { return true; }
    int queries = 0;

private:
    qint64 total;
};

} // namespace

// Needed so QList<Op> can be used as a QTest data column.
Q_DECLARE_METATYPE(QList<Op>)

class TestRSync : public QObject {
    Q_OBJECT

    QString dir;
    QString path(const QString& name) const { return dir + QLatin1Char('/') + name; }

private slots:
    void init()
    {
        // One folder per test function and, for data rows, per hash of the row tag, so rows never
        // share files. It is cleared first so leftovers from an earlier run cannot affect the
        // checks.
        dir = testTempDir() + QLatin1Char('/') + QString::fromLatin1(QTest::currentTestFunction());
        if (QTest::currentDataTag())
            dir += QLatin1Char('-') + QString::number(qHash(QByteArray(QTest::currentDataTag())));
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/work")));
    }
    void cleanup()
    {
        // Restores the real replacer and volume so scripted behaviour never leaks into the next
        // test.
        FileReplacer::setInstance(nullptr);
        VolumeInfo::setInstance(nullptr);
        QDir(dir).removeRecursively();
    }

    void weakChecksum_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("empty") << QByteArray() << 0u;
        QTest::newRow("0x01 0xFF") << QByteArray("\x01\xFF", 2) << 65536u;
        // -128 in both sums: a = b = 0xFF80.
        QTest::newRow("0x80 is negative") << QByteArray("\x80", 1) << 0xFF80FF80u;
        // a = 127 + 127 = 254 and b = 2*127 + 1*127 = 381 = 3*127.
        QTest::newRow("0x7F is positive") << QByteArray("\x7F\x7F", 2) << ((3u * 127) << 16 | 254u);
        // The random sizes sit around 16 and the 1024-byte block size; the expected values come
        // from definitionalWeak.
        for (const int size : {15, 16, 1000, 1024, 4099}) {
            const QByteArray data = randomBytes(quint32(size), size);
            QTest::addRow("random %d bytes", size) << data << definitionalWeak(data);
        }
    }
    void weakChecksum()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint32, expected);
        QCOMPARE(RSync::weakChecksum(bytes.constData(), bytes.size()), expected);
    }

    // Starts from the checksum of the first window, then at each step rolls out data[i] and rolls
    // in data[i + w]. Each result must equal a fresh checksum of the window starting at i + 1; the
    // bound i + w < size keeps data[i + w] in range.
    void rollingMatchesRecomputation()
    {
        const QByteArray data = randomBytes(7, 40000);
        const qint64 w = RSync::BlockSize;
        quint32 s = RSync::weakChecksum(data.constData(), w);
        for (qint64 i = 0; i + w < data.size(); ++i) {
            s = RSync::rollChecksum(s, data[i], data[i + w]);
            if (s != RSync::weakChecksum(data.constData() + i + 1, w))
                QFAIL(qPrintable(QStringLiteral("rolled checksum differs at offset %1").arg(i + 1)));
        }
    }

    // 2500 bytes give two whole 1024-byte blocks, and the 452-byte tail gets no entry. The
    // signature is a 7-byte header ending in the count 2, then one 24-byte entry per block: a
    // 4-byte big-endian weak checksum and a 20-byte SHA-1. That makes 7 + 2*24 = 55 bytes.
    void signatureOf2500Bytes()
    {
        const QByteArray data = randomBytes(1, 2500);
        writeFile(path("src"), data);

        RSync stream;
        QCOMPARE(stream.createSignatureStream(path("src")), 1);
        const QByteArray sig = stream.signature;
        QCOMPARE(sig.size(), 55);
        QCOMPARE(sig.left(7), QByteArray("\x71\x04\x00\x00\x00\x00\x02", 7));
        for (int i = 0; i < 2; ++i) {
            const QByteArray block = data.mid(i * 1024, 1024);
            QCOMPARE(sig.mid(7 + 24 * i, 4), be32(RSync::weakChecksum(block.constData(), 1024)));
            QCOMPARE(sig.mid(11 + 24 * i, 20), QCryptographicHash::hash(block, QCryptographicHash::Sha1));
        }
        QCOMPARE(stream.saveSignatureStream(), 1);
        // The saved stream goes beside the source with a ".signature" suffix.
        QCOMPARE(stream.signaturePath, path("src.signature"));
        QCOMPARE(readFile(path("src.signature")), sig);

        RSync file;
        QString name = QStringLiteral("src");
        QString folder = path("work");
        // Both name and folder are rewritten in place: name gains ".sig", and folder becomes the
        // full path of the written file in the work folder.
        QCOMPARE(file.createSignatureFile(path("src"), name, folder), 1);
        QCOMPARE(name, QStringLiteral("src.sig"));
        QCOMPARE(folder, path("work/src.sig"));
        QCOMPARE(file.signaturePath, folder);
        QCOMPARE(readFile(folder), sig);
        // Loading the file back indexes both blocks by their strong hash.
        QCOMPARE(file.loadSignatureFile(), 1);
        QCOMPARE(file.strongToIndex.size(), 2);
    }

    // With 1023 bytes there is no whole block, so the count is zero and loading refuses the
    // signature.
    void shortFileHasNoBlocks()
    {
        writeFile(path("small"), randomBytes(2, 1023));
        RSync r;
        QCOMPARE(r.createSignatureStream(path("small")), 1);
        QCOMPARE(r.signature, QByteArray("\x71\x04\x00\x00\x00\x00\x00", 7));
        QCOMPARE(r.loadSignatureStream(), int(TransferResult::SignatureNoBlocks));
    }

    void sourceOverLimit()
    {
        QFile big(path("big"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // Sparse, so one byte over MaxSourceSize costs almost no disk space.
        QVERIFY(big.resize(RSync::MaxSourceSize + 1)); // sparse
        big.close();
        RSync r;
        QCOMPARE(r.createSignatureStream(path("big")), int(TransferResult::SourceTooLarge));
        QString name = QStringLiteral("big");
        QString folder = path("work");
        QCOMPARE(r.createSignatureFile(path("big"), name, folder), int(TransferResult::SourceTooLarge));
        // The newer file of a delta has the same limit.
        writeFile(path("basis"), randomBytes(3, 2048));
        QCOMPARE(r.createSignatureStream(path("basis")), 1);
        QCOMPARE(r.createDeltaStream(path("big")), int(TransferResult::SourceTooLarge));
    }

    void deltaAgainstOwnSignature_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<Op>>("ops");
        const QByteArray a = randomBytes(4, 1024), b = randomBytes(5, 1024), c = randomBytes(6, 1024);
        // The rows expect the final block to go out as a 1024-byte literal even though the
        // signature lists it; only the earlier blocks become copies.
        QTest::newRow("three different blocks")
            << a + b + c << QList<Op>{{true, 0}, {true, 1}, {false, 1024}};
        // With two identical blocks, the index keeps the later one, so both copies name block 1.
        QTest::newRow("equal blocks refer to the later one")
            << a + a + c << QList<Op>{{true, 1}, {true, 1}, {false, 1024}};
    }
    void deltaAgainstOwnSignature()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<Op>, ops);
        writeFile(path("f"), content);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("f")), 1);
        QCOMPARE(r.createDeltaStream(path("f")), 1);
        const QByteArray delta = r.delta;
        QCOMPARE(delta.left(7), QByteArray("\x81\x04\x00\x00\x00\x00\x03", 7));
        // Payload length: three 3-byte operation words plus the 1024 literal bytes, which is 1033;
        // the total is the 11-byte header plus that.
        QCOMPARE(delta.mid(7, 4), be32(3 + 3 + 3 + 1024));
        QCOMPARE(delta.size(), 11 + 3 + 3 + 3 + 1024);
        QCOMPARE(opsOf(delta), ops);
        QCOMPARE(delta.right(1024), content.right(1024));

        QCOMPARE(r.saveSignatureStream(), 1);
        QString folder = path("work");
        QCOMPARE(r.createDeltaFile(path("f"), r.signaturePath, folder), 1);
        // The delta file is named after the signature file with ".delta" added, placed in the work
        // folder.
        QCOMPARE(folder, path("work/f.signature.delta"));
        QCOMPARE(readFile(folder), delta);
    }

    void roundTrip_data()
    {
        QTest::addColumn<bool>("fileForm");
        QTest::newRow("stream") << false;
        QTest::newRow("file") << true;
    }
    void roundTrip()
    {
        QFETCH(bool, fileForm);
        // The edits cover an insertion, a deletion, a rewrite, a moved copy and an append. The
        // delta must stay under a tenth of the newer file's size, which is only possible if most
        // blocks were matched.
        const QByteArray basis = randomBytes(10, 300 * 1024 + 517);
        QByteArray newer = basis;
        newer.insert(5000, randomBytes(11, 333));          // insertion
        newer.remove(40000, 2100);                         // deletion
        newer.replace(100000, 700, randomBytes(12, 700));  // rewrite
        newer.insert(200001, basis.mid(10000, 4096));      // a moved copy
        newer.append(randomBytes(13, 3000));
        writeFile(path("basis"), basis);
        writeFile(path("newer"), newer);
        const QString work = path("work");

        RSync r;
        int result = 0;
        if (fileForm) {
            QString name = QStringLiteral("basis");
            QString sigFolder = work;
            QCOMPARE(r.createSignatureFile(path("basis"), name, sigFolder), 1);
            QString deltaFile = work;
            QCOMPARE(r.createDeltaFile(path("newer"), sigFolder, deltaFile), 1);
            QCOMPARE(deltaFile, path("work/basis.sig.delta"));
            QVERIFY(QFileInfo(deltaFile).size() < newer.size() / 10);
            // The patch is built in the work folder and named after the delta file with ".patch"
            // added. It then replaces the basis, and the signature and delta are removed by hand
            // so the work folder can be checked for emptiness.
            result = r.applyPatchFile(path("basis"), deltaFile, work, sha1Hex(newer));
            QCOMPARE(r.patchPath, path("work/basis.sig.delta.patch"));
            QVERIFY(QFile::remove(sigFolder));
            QVERIFY(QFile::remove(deltaFile));
        } else {
            QCOMPARE(r.createSignatureStream(path("basis")), 1);
            QCOMPARE(r.createDeltaStream(path("newer")), 1);
            QVERIFY(r.delta.size() < newer.size() / 10);
            // In stream form, the patch name is the given name with ".patch" added.
            result = r.applyPatchStream(path("basis"), QStringLiteral("b"), work, sha1Hex(newer));
            QCOMPARE(r.patchPath, path("work/b.patch"));
        }
        QCOMPARE(result, 1);
        QCOMPARE(r.basisPath, path("basis"));
        // resultHash holds raw SHA-1 bytes, while the expected hash is passed as lower-case hex.
        QCOMPARE(r.resultHash.toHex(), sha1Hex(newer).toLatin1());
        QVERIFY(readFile(path("basis")) == newer);
        // No patch or temporary file may remain once the swap is done.
        QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The delta format cannot say "empty": the engine makes no delta its
    // own patch step would refuse.
    void emptyNewerFileHasNoDelta()
    {
        writeFile(path("basis"), randomBytes(42, 4096));
        writeFile(path("empty"), QByteArray());
        RSync r;
        QCOMPARE(r.createSignatureStream(path("basis")), 1);
        // Both forms give DeltaNoOperations, and the in-memory delta stays empty.
        QCOMPARE(r.createDeltaStream(path("empty")), int(TransferResult::DeltaNoOperations));
        QVERIFY(r.delta.isEmpty());
        QCOMPARE(r.saveSignatureStream(), 1);
        QString folder = path("work");
        QCOMPARE(r.createDeltaFile(path("empty"), r.signaturePath, folder), int(TransferResult::DeltaNoOperations));
        QCOMPARE(readFile(folder), QByteArray(11, '0')); // left as a failed delta is left
    }

    // One table for malformed input. Rows name a signature ("sig"), which is
    // loaded, or a delta, which is applied to a 3000-byte basis whose content
    // must survive. Each row runs on memory and on a file.
    void malformedInput_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("code");
        const QString sig = QStringLiteral("sig");
        const QString del = QStringLiteral("delta");
        // A signature header up to its count; rows then append a big-endian count and entries.
        const QByteArray h = QByteArray("\x71\x04\x00", 3);
        // The length of one signature entry; its content never matters for these rows.
        const QByteArray entry(24, 'e');
        QTest::newRow("sig empty") << sig << QByteArray() << 4096;
        QTest::newRow("sig wrong magic") << sig << QByteArray("\x70\x04\x00\x00\x00\x00\x01", 7) + entry << 4096;
        QTest::newRow("sig magic only") << sig << QByteArray("\x71", 1) << 4098;
        QTest::newRow("sig version 5") << sig << QByteArray("\x71\x05\x00\x00\x00\x00\x01", 7) + entry << 4098;
        QTest::newRow("sig version high byte") << sig << QByteArray("\x71\x04\x01\x00\x00\x00\x01", 7) + entry << 4098;
        QTest::newRow("sig count missing") << sig << h << 4100;
        QTest::newRow("sig count cut short") << sig << h + QByteArray(2, 0) << 4100;
        QTest::newRow("sig count 0") << sig << h + be32(0) << 4099;
        QTest::newRow("sig count 0 with entries") << sig << h + be32(0) + entry << 4099;
        QTest::newRow("sig count 1, no entry") << sig << h + be32(1) << 4100;
        QTest::newRow("sig entry one byte short") << sig << h + be32(1) + entry.left(23) << 4100;
        QTest::newRow("sig one byte extra") << sig << h + be32(1) + entry + "x" << 4100;
        QTest::newRow("sig count 2, one entry") << sig << h + be32(2) + entry << 4100;
        QTest::newRow("sig count max") << sig << h + be32(0xFFFFFFFF) + entry << 4100;
        // 7 + 24 * 0x20000001 is 31 when cut to 32 bits.
        QTest::newRow("sig count whose size wraps") << sig << h + be32(0x20000001) + entry << 4100;

        // A copy of block 0 with kind bits 10.
        const QByteArray copy0 = opWord(0x800000);
        QTest::newRow("delta empty") << del << QByteArray() << 4097;
        QTest::newRow("delta wrong magic") << del << QByteArray("\x80\x04\x00", 3) + be32(1) + be32(3) + copy0 << 4097;
        QTest::newRow("delta magic only") << del << QByteArray("\x81", 1) << 4117;
        QTest::newRow("delta version 3") << del << QByteArray("\x81\x03\x00", 3) + be32(1) + be32(3) + copy0 << 4117;
        QTest::newRow("delta count cut short") << del << QByteArray("\x81\x04\x00\x00\x00", 5) << 4116;
        QTest::newRow("delta count 0") << del << deltaOf(0, copy0) << 4115;
        QTest::newRow("delta count 0, no length") << del << QByteArray("\x81\x04\x00", 3) + be32(0) << 4115;
        QTest::newRow("delta length missing") << del << QByteArray("\x81\x04\x00", 3) + be32(1) << 4116;
        // The length field must equal the bytes after the 11-byte header, which is 3 here, so both
        // 2 and 0xFFFFFFFF disagree.
        QTest::newRow("delta length too small")
            << del << QByteArray("\x81\x04\x00", 3) + be32(1) + be32(2) + copy0 << 4116;
        QTest::newRow("delta length too large")
            << del << QByteArray("\x81\x04\x00", 3) + be32(1) + be32(0xFFFFFFFF) + copy0 << 4116;
        // Our rule: a count beyond the operations present is a wrong length.
        QTest::newRow("delta count beyond operations") << del << deltaOf(2, copy0) << 4116;
        // Two bytes are too few for a second operation word.
        QTest::newRow("delta stray bytes for an operation") << del << deltaOf(2, copy0 + "\x80\x00") << 4116;
        // The 3000-byte basis has two whole blocks, 0 and 1, so index 3 lies past its end. Index 2
        // would reach only into the 952-byte tail, which no signature ever lists.
        QTest::newRow("delta copy past the end") << del << deltaOf(1, opWord(0x800000 | 3)) << 4120;
        QTest::newRow("delta copy of the partial last block") << del << deltaOf(1, opWord(0x800000 | 2)) << 4120;
        QTest::newRow("delta copy of the largest index") << del << deltaOf(1, opWord(0xBFFFFF)) << 4120;
        // Kind bits 11 read as a copy; the value stays 22 bits.
        QTest::newRow("delta kind 11 past the end") << del << deltaOf(1, opWord(0xC00005)) << 4120;
        // A literal cut short writes what is there; the hash check decides.
        QTest::newRow("delta literal longer than the delta") << del << deltaOf(1, opWord(100) + "0123456789") << 4153;
        // Only the first of the two operations is counted; like the row above, it ends with the
        // hash check's code.
        QTest::newRow("delta count below operations") << del << deltaOf(1, copy0 + opWord(0x800001)) << 4153;
    }
    void malformedInput()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(int, code);
        const QByteArray basis = randomBytes(20, 3000);
        writeFile(path("basis"), basis);
        writeFile(path("input"), bytes);
        // Whatever a row makes of the basis, it is never this.
        const QString expected = sha1Hex(basis.left(2048));

        RSync mem;
        RSync file;
        if (kind == QLatin1String("sig")) {
            // The same bytes are loaded once from memory and once from the input file, and both
            // must give the same code.
            mem.setSignature(bytes);
            QCOMPARE(mem.loadSignatureStream(), code);
            file.signaturePath = path("input");
            QCOMPARE(file.loadSignatureFile(), code);
            // A failed load leaves nothing to match against.
            QVERIFY(file.weakToStrong.isEmpty() && file.strongToIndex.isEmpty());
            // A bad non-empty signature makes delta creation fail with the same code, since that
            // step loads the signature first.
            if (!bytes.isEmpty()) // an empty signature is no signature
                QCOMPARE(mem.createDeltaStream(path("basis")), code);
            return;
        }
        mem.setDelta(bytes);
        QCOMPARE(mem.applyPatchStream(path("basis"), QStringLiteral("p"), path("work"), expected), code);
        QCOMPARE(file.applyPatchFile(path("basis"), path("input"), path("work"), expected), code);
        // No malformed delta may change the basis.
        QVERIFY(readFile(path("basis")) == basis);
        // Mirrors the header checks: at least 11 bytes, the expected leading three bytes, a
        // nonzero count, and a length field equal to the bytes after the header.
        const bool headerSound = bytes.size() >= 11 && bytes.startsWith(QByteArray("\x81\x04\x00", 3)) &&
                                 bytes.mid(3, 4) != be32(0) && be32(quint32(bytes.size() - 11)) == bytes.mid(7, 4);
        if (!headerSound) // refused before any file is opened
            QCOMPARE(QDir(path("work")).entryList(QDir::Files), QStringList());
    }

    void upperCaseHashNeverMatches()
    {
        const QByteArray data = randomBytes(21, 5000);
        writeFile(path("f"), data);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("f")), 1);
        QCOMPARE(r.createDeltaStream(path("f")), 1);
        // The computed hash is compared as lower-case hex text, so an upper-case hash always
        // fails. The patch file stays in the work folder and the original stays as it was.
        QCOMPARE(r.applyPatchStream(path("f"), QStringLiteral("p"), path("work"), sha1Hex(data).toUpper()),
                 int(TransferResult::HashMismatch));
        QVERIFY(QFile::exists(path("work/p.patch")));
        QVERIFY(readFile(path("f")) == data);
    }

    void literalSplitAtLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<Op>>("ops");
        const quint32 max = quint32(RSync::MaxLiteral);
        // The basis never matches the newer file, so everything becomes literal. The first literal
        // is cut at MaxLiteral and the remaining 1024 + 100 = 1124 bytes follow as a second
        // literal.
        QTest::newRow("cut while sliding") << qint64(max) + 1024 + 100 << QList<Op>{{false, max}, {false, 1124}};
        QTest::newRow("cut at the end") << qint64(max) + 500 << QList<Op>{{false, max}, {false, 500}};
        QTest::newRow("exactly the limit") << qint64(max) << QList<Op>{{false, max}};
    }
    void literalSplitAtLimit()
    {
        QFETCH(qint64, size);
        QFETCH(QList<Op>, ops);
        const QByteArray newer = randomBytes(30, size);
        writeFile(path("newer"), newer);
        writeFile(path("basis"), randomBytes(31, 1024));
        RSync r;
        QCOMPARE(r.createSignatureStream(path("basis")), 1);
        QCOMPARE(r.createDeltaStream(path("newer")), 1);
        QCOMPARE(opsOf(r.delta), ops);
        QCOMPARE(r.saveSignatureStream(), 1);
        QString folder = path("work");
        QCOMPARE(r.createDeltaFile(path("newer"), r.signaturePath, folder), 1);
        QVERIFY(readFile(folder) == r.delta);
        // The patch replays both literals onto the unrelated basis, which then holds the newer
        // file.
        QCOMPARE(r.applyPatchStream(path("basis"), QStringLiteral("p"), path("work"), sha1Hex(newer)), 1);
        QVERIFY(readFile(path("basis")) == newer);
    }

    void noFreeSpace()
    {
        const QByteArray basis = randomBytes(40, 4096);
        writeFile(path("basis"), basis);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("basis")), 1);
        QCOMPARE(r.saveSignatureStream(), 1);
        QCOMPARE(r.createDeltaStream(path("basis")), 1);
        // With free space fixed at the margin, every writing step must refuse.
        FixedFreeSpace full(RSync::FreeSpaceMargin);
        VolumeInfo::setInstance(&full);
        QString name = QStringLiteral("basis");
        QString folder = path("work");
        QCOMPARE(r.createSignatureFile(path("basis"), name, folder), int(TransferResult::NoFreeSpace));
        // The 4096-byte basis gives a header with the count 4, but no entry is written.
        QCOMPARE(readFile(folder), QByteArray("\x71\x04\x00\x00\x00\x00\x04", 7));
        // Reset, because the previous call rewrote folder to the file's path.
        folder = path("work");
        QCOMPARE(r.createDeltaFile(path("basis"), path("basis.signature"), folder), int(TransferResult::NoFreeSpace));
        // The same leftover as a delta refused for having no operations.
        QCOMPARE(readFile(folder), QByteArray(11, '0'));
        QCOMPARE(r.applyPatchStream(path("basis"), QStringLiteral("p"), path("work"), sha1Hex(basis)),
                 int(TransferResult::NoFreeSpace));
        QVERIFY(readFile(path("basis")) == basis);
    }

    // The patch asks the volume rarely, yet refuses at the operation a query
    // per operation would: here the volume has room for five blocks.
    void noFreeSpaceMidway()
    {
        // The volume leaves room for 5 KiB beyond the margin, so the sixth 1024-byte block is
        // refused. The patch file keeps exactly the first five blocks, and at most two volume
        // queries are allowed for all of this.
        const QByteArray basis = randomBytes(41, 8 * 1024);
        writeFile(path("basis"), basis);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("basis")), 1);
        QCOMPARE(r.createDeltaStream(path("basis")), 1); // seven copies, then the last block as a literal
        WrittenFileVolume volume(RSync::FreeSpaceMargin + 5 * 1024);
        VolumeInfo::setInstance(&volume);
        QCOMPARE(r.applyPatchStream(path("basis"), QStringLiteral("p"), path("work"), sha1Hex(basis)),
                 int(TransferResult::NoFreeSpace));
        QVERIFY(readFile(path("work/p.patch")) == basis.left(5 * 1024));
        QVERIFY(volume.queries <= 2);
        QVERIFY(readFile(path("basis")) == basis);
    }

    void swapFailureKeepsOriginal_data()
    {
        QTest::addColumn<bool>("crossDevice");
        QTest::addColumn<QString>("failStep");
        QTest::newRow("one file system, rename fails") << false << QStringLiteral("rename");
        QTest::newRow("two file systems, copy fails") << true << QStringLiteral("copy");
        QTest::newRow("two file systems, final rename fails") << true << QStringLiteral("finalRename");
        QTest::newRow("two file systems, success") << true << QString();
    }
    void swapFailureKeepsOriginal()
    {
        QFETCH(bool, crossDevice);
        QFETCH(QString, failStep);
        const QByteArray basis = randomBytes(50, 9000);
        QByteArray newer = basis;
        newer.replace(3000, 10, "0123456789");
        // The original sits alone in its own folder, so the test can check that nothing is ever
        // left beside it.
        QVERIFY(QDir().mkpath(path("orig")));
        writeFile(path("orig/file"), basis);
        writeFile(path("newer"), newer);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("orig/file")), 1);
        QCOMPARE(r.createDeltaStream(path("newer")), 1);

        ScriptedReplacer replacer;
        replacer.crossDevice = crossDevice;
        replacer.failStep = failStep;
        FileReplacer::setInstance(&replacer);
        const int result = r.applyPatchStream(path("orig/file"), QStringLiteral("p"), path("work"), sha1Hex(newer));
        const QStringList origFolder = QDir(path("orig")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Whatever the outcome, no temporary or backup file remains beside the original.
        QCOMPARE(origFolder, QStringList{QStringLiteral("file")});
        if (failStep.isEmpty()) {
            QCOMPARE(result, 1);
            QVERIFY(readFile(path("orig/file")) == newer);
            // On success the patch file has been moved away from the work folder.
            QVERIFY(!QFile::exists(path("work/p.patch")));
            return;
        }
        // On any scripted failure the original keeps its old content, and the patch with the new
        // content stays in the work folder.
        QCOMPARE(result, int(TransferResult::ReplaceFailed));
        QVERIFY(readFile(path("orig/file")) == basis);
        QVERIFY(readFile(path("work/p.patch")) == newer);
    }

    void swapAcrossFileSystems()
    {
        struct stat shm, tmp;
        // Runs only when /dev/shm exists and lies on a different device from the test folder, so
        // the swap really crosses file systems.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(dir).constData(), &tmp) != 0)
            QSKIP("no /dev/shm");
        if (shm.st_dev == tmp.st_dev)
            QSKIP("/dev/shm and the test folder are one file system");
        // Removed together with its contents when the test returns.
        QTemporaryDir work(QStringLiteral("/dev/shm/nimbrel-rsync-XXXXXX"));
        QVERIFY(work.isValid());
        const QByteArray basis = randomBytes(60, 20000);
        QByteArray newer = basis;
        newer.insert(7000, "inserted");
        writeFile(path("file"), basis);
        writeFile(path("newer"), newer);
        RSync r;
        QCOMPARE(r.createSignatureStream(path("file")), 1);
        QCOMPARE(r.createDeltaStream(path("newer")), 1);
        QCOMPARE(r.applyPatchStream(path("file"), QStringLiteral("p"), work.path(), sha1Hex(newer)), 1);
        QVERIFY(readFile(path("file")) == newer);
        QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // Only the replaced file and the newer file remain in the test folder, and the temporary
        // folder must be empty.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{"file", "newer"}));
    }
};

QTEST_GUILESS_MAIN(TestRSync)
#include "tst_rsync.moc"
