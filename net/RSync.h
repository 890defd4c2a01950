#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

class QFile;

// Block signatures, deltas and patches of single files, in the engine's own
// formats. Each step works either on buffers held by the object ("stream")
// or on files, and returns a TransferResult code (1 on success).
//
// The implementation is split by concern:
//   RSync.cpp           the rolling checksum and the encoding of delta operations
//   RSyncSignature.cpp  signatures: made from a file, saved and loaded
//   RSyncDelta.cpp      deltas: a file matched against a signature
//   RSyncPatch.cpp      patches: a delta applied to the basis file
// RSyncInternal.h holds the formats' constants and the helpers these files share.
class RSync : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 BlockSize = 1024;
    static constexpr qint64 MaxSourceSize = 2097152000;
    static constexpr qint64 FreeSpaceMargin = 524288000;
    static constexpr qint64 MaxLiteral = 4194303;     // 22-bit length of a literal
    static constexpr quint32 MaxBlockIndex = 0x3FFFFF; // 22-bit index of a copy

    explicit RSync(QObject* parent = nullptr);

    int createSignatureStream(const QString& path);
    int saveSignatureStream();
    int createSignatureFile(const QString& path, QString& name, QString& folder);
    int loadSignatureStream();
    int loadSignatureFile();
    int createDeltaStream(const QString& path);
    int saveDeltaStream();
    int createDeltaFile(const QString& path, const QString& signatureFile, QString& folder);
    int applyPatchStream(const QString& basis, const QString& name, const QString& folder,
                         const QString& expectedHash);
    int applyPatchFile(const QString& basis, const QString& deltaFile, const QString& folder,
                       const QString& expectedHash);

    // Hands the object a signature or a delta that was made elsewhere.
    void setSignature(const QByteArray& bytes);
    void setDelta(const QByteArray& bytes);

    // Bytes count as signed values whatever the platform's char is.
    static quint32 weakChecksum(const char* data, qint64 length);
    static quint32 rollChecksum(quint32 checksum, char out, char in);

    void appendLiteralOp(const char* data, qint64 length);
    void appendCopyOp(quint32 index);
    bool writeLiteralOp(QFile& file, const char* data, qint64 length);
    bool writeCopyOp(QFile& file, quint32 index);

    QString sourcePath;
    QString signaturePath;
    QString deltaSourcePath;
    QString basisPath;
    QString patchPath;
    QString deltaPath;
    QByteArray signature;
    QByteArray delta;
    QHash<QByteArray, int> strongToIndex;
    QHash<quint32, QByteArray> weakToStrong;
    QByteArray resultHash;

signals:
    void CompleteSignatureInStream(QByteArray arrSignature);
    void CompleteSignatureInFile(QString strPath);
    void CompleteDeltaInStream(QByteArray arrSignature);
    void CompleteDeltaInFile(QString strPath);
    void CompletePatchInStream(QByteArray arrPatch);
    void CompletePatchInFile(QString strPath);
    void RSyncFail(long errorCode);
    void Log(QString strLog);
};
