#pragma once
#include "platform/FileSystem.h"

#include <QList>
#include <QString>

struct stat;

// A folder held open by a descriptor of its own, and what lies in it looked
// at, read and removed through that descriptor one name at a time, a link
// never followed: whatever the folder's path, or a name in it, leads to by
// now, nothing outside the folder is reached. A folder below is opened from
// its parent the same way and can be asked to be the very folder an earlier
// look found (device and inode), so one replaced meanwhile, by a link or by
// another folder, is never entered. Every call passes through FileSystem's
// descriptor seams.
class PinnedFolder {
public:
    PinnedFolder() = default;
    ~PinnedFolder();
    PinnedFolder(PinnedFolder&& other) noexcept;
    PinnedFolder& operator=(PinnedFolder&& other) noexcept;
    PinnedFolder(const PinnedFolder&) = delete;
    PinnedFolder& operator=(const PinnedFolder&) = delete;

    // The folder at path, its last name no link: 0, or the errno.
    int open(const QString& path);
    // The folder name inside this one, never through a link, into child: 0,
    // or the errno (ELOOP where a link stands, ENOTDIR another kind, EINVAL
    // for anything but one name: ".." never leads up). With
    // expected (a device other than 0) only that very folder: ESTALE when
    // another stands there now.
    int openChild(const QString& name, PinnedFolder* child, const FileSystem::Identity& expected = {}) const;

    // The same folder held by a descriptor of its own; not open (errno set)
    // when none can be had.
    PinnedFolder duplicate() const;

    bool isOpen() const { return fd >= 0; }
    const QString& path() const { return m_path; }
    // Device and inode of the folder held open.
    const FileSystem::Identity& identity() const { return id; }

    // The name inside as the disk has it: as written where something is
    // there, else the first (in byte order) that matches it without regard
    // to case. Empty with *error set (ENOENT: nothing matches) when there is
    // none to be had.
    QString nameOnDisk(const QString& name, int* error) const;
    // The entry itself, a link not followed: 0, or the errno.
    int look(const QString& name, struct stat* st) const;
    // A regular file for reading, never through a link: the descriptor for
    // the caller to close, or -1 with errno.
    int openFile(const QString& name) const;
    int list(QList<FileSystem::Listed>* out) const;
    // A file or a link itself (isFolder false), or an empty folder: 0, or
    // the errno.
    int remove(const QString& name, bool isFolder) const;

private:
    // Opens name in folder as a folder, never through a link, into out.
    static int pin(int folder, const QByteArray& name, const QString& path, const FileSystem::Identity& expected,
                   PinnedFolder* out);
    QString pathOf(const QString& name) const;
    void close();

    int fd = -1;
    QString m_path;
    FileSystem::Identity id;
};
