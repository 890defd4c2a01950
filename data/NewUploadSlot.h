#pragma once
#include <QString>

// The record of the one new file whose upload is in flight, in a small file
// of its own beside the database. A commit of its own for every new file
// would cost a transaction's locks and page writes; this costs a write before
// the body's last bytes leave, one when the answer names the file's id, and a
// truncation once the row holds it. The id tells, after a kill, whether the
// row went in: a record whose id has a row is spent.
//
// The file holds lines, each field percent-encoded so that no name can add a
// line: a header, the path, the SHA-1 in hex, then the id once known. What is
// cut short or malformed holds no record. The caller holds the database's
// mutex.
class NewUploadSlot {
public:
    struct Record {
        QString path;
        QString hash;
        QString id; // empty until the answer named it
    };

    explicit NewUploadSlot(const QString& filePath);
    ~NewUploadSlot();
    NewUploadSlot(const NewUploadSlot&) = delete;
    NewUploadSlot& operator=(const NewUploadSlot&) = delete;

    const QString& filePath() const { return path; }

    // What the file holds: record.path is empty when nothing (or nothing
    // whole) is there. False when it could not be read; a file not there is
    // an empty slot.
    bool read(Record& record);
    // Replaces whatever it held with a record of `filePath` and `hash`.
    bool write(const QString& filePath, const QString& hash);
    // Joins the id to the record just written.
    bool addId(const QString& id);
    bool clear();
    // Removes the file; true when it is not there afterwards.
    bool remove();

private:
    bool ensureOpen();
    bool writeAll(const QByteArray& bytes, qint64 at);

    QString path;
    int fd = -1;
    qint64 size = -1; // what the file holds as this object last wrote or saw it; -1 unknown
};
