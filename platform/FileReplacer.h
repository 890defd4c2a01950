#pragma once
#include <QString>

// Puts a finished file in place of an existing one so that the existing file
// is never missing: either it still holds its old content or it holds the
// new one. The primitives are virtual so tests can make any step fail.
class FileReplacer {
public:
    virtual ~FileReplacer() = default;

    // Replaces target by source. On one file system this is a single
    // replacing rename; otherwise source is copied into a new file beside
    // target, which is then renamed onto target, and source is removed.
    // On failure target is untouched and source stays where it was.
    bool replace(const QString& source, const QString& target);

    // rename(2), replacing `to`; 0 on success, else the errno value.
    virtual int renameOver(const QString& from, const QString& to);
    // Copies source into a file created exclusively in folder; its path goes
    // to *created. A failed copy leaves no file behind.
    virtual bool copyToNewFile(const QString& source, const QString& folder, QString* created);
    virtual bool removeFile(const QString& path);

    static FileReplacer* instance();
    // Test seam: nullptr restores the system implementation.
    static void setInstance(FileReplacer* replacer);
};
