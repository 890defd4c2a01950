#pragma once
#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <cryptopp/sha.h>
#include <functional>

// The body of an upload: the file read once, in order, as the request goes
// out, hashed on the way, so the SHA-1 is that of exactly the bytes sent,
// whatever the file holds by the time the reply comes. Its length is fixed
// when it opens, so a file that grows meanwhile still sends what the request
// declared.
class UploadSource : public QIODevice {
public:
    explicit UploadSource(const QString& path);
    ~UploadSource() override;

    // Read-only; false when the file cannot be opened.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return length; }
    bool seek(qint64 pos) override;

    // Raw SHA-1 of the bytes sent, once all of them were read in order from
    // the start (a resend starts over); empty otherwise.
    QByteArray sentHash();

    // Given the whole body's SHA-1 once the read that ends the body has
    // taken its bytes from the file, before they are handed on (the
    // receiver cannot have the whole body yet); false fails that read, so
    // the body never ends. Not asked for a body read out of order.
    std::function<bool(const QByteArray& sha1)> beforeBodyEnds;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile file;
    qint64 length = 0;
    qint64 at = 0;       // where the next read starts
    qint64 hashedTo = 0; // bytes fed to the hasher, from the start
    bool outOfOrder = false;
    CryptoPP::SHA1 hasher;
};
