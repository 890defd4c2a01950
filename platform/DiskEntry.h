#pragma once
#include "platform/FileSystem.h"

#include <QDateTime>
#include <QString>
#include <optional>

// One entry of the disk with what one look at it through the file-system
// layer found, taken at the first question and kept until refresh(): the
// walks ask the disk through one place, where a look that fails for any
// reason but "not there" is told apart from one that found nothing.
class DiskEntry {
public:
    DiskEntry() = default;
    explicit DiskEntry(const QString& path) : m_path(path) {}
    // As a folder's listing gave it: the kind the listing told needs no look.
    DiskEntry(const QString& folder, const FileSystem::Listed& listed);

    const QString& filePath() const { return m_path; }
    QString fileName() const;
    // The folder that holds it.
    QString path() const;
    // The name's last suffix, without the dot.
    QString suffix() const;

    // The look: the entry (a link's target for kind, size and time).
    const FileSystem::Attributes& facts() const;
    // What a walk needs of a listed entry: the kind the listing told, or the
    // look's where it told none (links, other kinds, unknown).
    FileSystem::Attributes kind() const;
    // Something is there, or may be: a failed look is no absence.
    bool exists() const { return facts().exists; }
    bool cannotLook() const { return facts().cannotLook(); }
    int lookError() const { return facts().error; }
    bool isDir() const { return kind().directory; }
    bool isSymLink() const { return kind().link; }
    // 0 when nothing (or nothing that can be looked at) is there.
    qint64 size() const;
    // The volume it (a link's target) lives on, from the look; 0 when
    // nothing that can be looked at is there.
    quint64 device() const { return facts().device; }
    // When it (a link's target) was last written, in UTC to the millisecond;
    // invalid when that cannot be read.
    QDateTime modifiedUtc() const;
    // What the listing told of it, if it came from one.
    FileSystem::Listed::Kind listedKind() const { return m_listed; }
    // The next question looks again (the listing's kind still answers for
    // a plain file or folder).
    void refresh();

private:
    QString m_path;
    FileSystem::Listed::Kind m_listed = FileSystem::Listed::Kind::Unknown;
    mutable std::optional<FileSystem::Attributes> m_facts;
};
