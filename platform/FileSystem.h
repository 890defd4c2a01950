#pragma once
#include <QDateTime>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <memory>

class FolderNames;
struct stat;

// The file-system primitives the sync layers rest on, with the semantics they
// expect of a desktop file system: names resolve without regard to letter
// case, moves never replace, files can be tested for being in use, and a copy
// to another volume can be cancelled.
//
// Every method takes paths as the program writes them and resolves them with
// resolve() first, so a name that differs from the one on disk only in case
// reaches the entry that is there instead of creating a second one.
//
// The class itself is the system implementation. Tests derive from it and
// install the subclass with setInstance() to inject failures.
class FileSystem {
public:
    // What one look at an entry found. Only "not there" (ENOENT, or ENOTDIR
    // where a folder on the way is now a file) is gone; any other failure
    // means the entry cannot be looked at: something may well be there.
    struct Attributes {
        bool exists = false;    // the entry itself is there (a dangling link counts), or may be
        bool directory = false; // a folder, or a link to one
        bool regular = false;   // a regular file, or a link to one
        bool link = false;      // a symbolic link
        // The errno of a look that failed for another reason than "not
        // there", the entry's or a link's target's: neither kind is known
        // then, and exists is set.
        int error = 0;
        qint64 size = -1;       // the entry's, or a link's target's
        qint64 modifiedNs = 0;  // likewise, since the epoch
        // The volume it (a link's target) lives on; 0 when not looked at.
        quint64 device = 0;
        bool cannotLook() const { return error != 0; }
    };
    // Whether a failed look's errno says the entry is not there.
    static bool isGone(int error) { return error == ENOENT || error == ENOTDIR; }
    // One name of a folder's listing, with the kind the listing itself
    // told where it did (no look of its own).
    struct Listed {
        QString name;
        enum class Kind { Unknown, Directory, Regular, Link, Other } kind = Kind::Unknown;
    };
    // Attributes the desktop keeps per entry that have no counterpart here.
    enum class Flag { Hidden, ReadOnly, System };
    enum class MoveResult { Moved, OtherDevice, Failed };
    struct Identity {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
    };
    // What tells one state of a file from a later one: a save changes the
    // size or the time, a save by rename the inode.
    struct Stamp {
        qint64 size = -1;
        qint64 modifiedNs = 0; // since the epoch
        Identity id;
        quint64 links = 0; // names the file has; no part of a comparison
        bool operator==(const Stamp& o) const
        {
            return size == o.size && modifiedNs == o.modifiedNs && id == o.id;
        }
        bool operator!=(const Stamp& o) const { return !(*this == o); }
    };

    // A stamp from one look's stat.
    static Stamp stampOf(const struct stat& st);

    FileSystem();
    virtual ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // The path on disk: every component that exists is taken as it is; one
    // that does not is matched without regard to case (caseFold), the first
    // match in byte order winning. The rest of the path stays as given from
    // the first component that matches nothing. The names a folder holds are
    // read once and kept current (FolderNames), so resolving many new names
    // in one folder does not read it again for each.
    virtual QString resolve(const QString& path);
    // Lets go of the folder names kept for resolve() (a burst of work such
    // as a sync pass has ended); they go by themselves after a quiet time.
    void letGoOfFolderNames();
    // How many names are kept so; -1 while a look-up is under way.
    qsizetype folderNamesKept();

    virtual Attributes attributes(const QString& path);
    // Reported as present on every existing entry; setting or clearing one
    // changes nothing, so the result (whether anything changed) is false.
    virtual bool hasFlag(const QString& path, Flag flag);
    virtual bool setFlag(const QString& path, Flag flag, bool on);
    // Device and inode, following links; false when the path cannot be read.
    virtual bool identity(const QString& path, Identity* id);
    // The entry itself (a link is not followed); false when there is none.
    virtual bool stamp(const QString& path, Stamp* out);
    // The same of what a link leads to (a folder reached through a link).
    virtual bool targetStamp(const QString& path, Stamp* out);
    // Whether the volume holding the path keeps a file's inode number from
    // one mount to the next (FAT and exFAT number them afresh); true when
    // that cannot be told.
    virtual bool keepsFileIds(const QString& path);
    // When the entry (a link's target) was last written, in UTC to the
    // millisecond as the rows keep it; invalid when it cannot be read.
    virtual QDateTime modifiedTime(const QString& path);
    // Names in a folder that do not come back the same from the file name
    // encoding (listings leave such entries out), each byte outside ASCII
    // written "\xNN". Empty when there are none or the folder cannot be read.
    virtual QStringList undecodableNames(const QString& folder);
    // Every name in a folder but "." and "..": 0 when the listing was read
    // whole, else the errno (ENOENT: the folder is not there); a listing cut
    // short by an error is no listing of the folder, whatever it held. With
    // stamp, the folder's targetStamp() as opened, taken before reading (its
    // size stays -1 when it could not be taken).
    virtual int listFolder(const QString& folder, QList<Listed>* out, Stamp* stamp = nullptr);
    // The target of a symbolic link as an absolute path; empty for anything else.
    virtual QString linkTarget(const QString& path);
    // False while any other descriptor has the file open, for folders and for
    // anything that is not a regular file; true where that cannot be known.
    // Asks openUnused, the one look a test that holds files overrides.
    bool canOpenExclusively(const QString& path);
    // The same look, saying why a file is not free: a file this user may not
    // read at all (or whose look or open fails for another reason than not
    // being there) is no file someone is using, and waiting ends nothing.
    enum class Use { Free, Held, Unreadable };
    Use use(const QString& path);
    // The same look, keeping the file it opened: a descriptor for reading
    // that the caller closes, *size the file's size as opened; -1 where
    // canOpenExclusively says false, with errno EACCES when the open itself
    // was refused to this user (permissions), EBUSY when another has it open,
    // or the errno of a look or open that failed otherwise (EIO, ...).
    // Reading from it, rather than opening the name again, reads the very
    // file that was found free.
    virtual int openUnused(const QString& path, qint64* size);

    // Opens a regular file (a link to one is followed) for reading, never
    // blocking: the descriptor, *size its size as opened; -1 with errno for
    // anything else or a refused open. Every read of a file's content to
    // hash it begins here.
    virtual int openForReading(const QString& path, qint64* size);

    // One non-folder entry (a link is removed itself, never its target).
    virtual bool removeFile(const QString& path);
    // One empty folder.
    virtual bool removeDirectory(const QString& path);
    // One level; fails when anything of that name (in any case) is there.
    virtual bool makeDirectory(const QString& path);
    // A new empty file at path, made only where nothing is: an entry already
    // there (a link too, never followed) is someone else's and fails the call
    // with EEXIST. *made (when given) gets the new file's stamp.
    virtual bool createFileIfMissing(const QString& path, Stamp* made = nullptr);
    // Opens for a download's writes the file the engine made for it, and
    // nothing else: never through a link, never creating over or emptying
    // an entry. With made (its stamp as the engine made or last left it) the
    // open file must be that very file: the same device, inode, size and
    // time, and one link. Without (size -1) the file is made here, where
    // nothing is. Returns the descriptor (read and write with readToo, else
    // write only), or -1 with errno EEXIST when what stands at path is not
    // the engine's file, ENOENT when nothing does though made was given.
    virtual int openOwnFile(const QString& path, const Stamp& made, bool readToo);
    // Sets the modification time of an open file (ms since the epoch,
    // access time kept); false where the volume does not take it.
    virtual bool setOpenFileModified(int fd, qint64 msecs);
    // The stamp of an open file, one look at the descriptor (never its
    // name); false when it cannot be read.
    virtual bool openFileStamp(int fd, Stamp* out);
    // A read-only descriptor of the very file fd has open (never looked up
    // by its name, which may lead elsewhere by now), with a position of its
    // own: the writer's stays where it is. The caller closes it; -1 when it
    // cannot be had.
    virtual int reopenForReading(int fd);
    // The regular file at part holds the first bytes of the one at whole,
    // and no more than whole holds. Neither is read through a link.
    virtual bool isPrefixOf(const QString& part, const QString& whole);
    // Never through a link: a link is refused.
    virtual bool setPermissions(const QString& path, QFileDevice::Permissions permissions);
    // Never replaces an existing entry. A name that differs from the source's
    // only in case renames it.
    virtual MoveResult move(const QString& source, const QString& target);
    // The one replacing move: a regular file the engine wrote itself (a
    // download's temporary file) takes the place of target in one rename.
    // Anything else at source is refused.
    virtual bool replaceWithOwnFile(const QString& ownFile, const QString& target);
    // A regular file to a new target (never replacing one), in chunks that
    // stop when *cancel becomes true. Keeps the file's times and permission
    // bits; removes the partial target on failure or cancel.
    virtual bool copyFile(const QString& source, const QString& target,
                          const std::atomic<bool>* cancel = nullptr);

    // Below a folder held open (PinnedFolder): one name inside the open
    // folder, never followed if it is a link, so nothing outside that folder
    // is reached whatever its path leads to by now. path is the entry's path,
    // for seams and logs alone: nothing looks it up.
    // A folder inside, opened for a walk of its own: the descriptor, or -1
    // with errno (ELOOP or ENOTDIR where a link or another kind stands).
    // folder may be AT_FDCWD with an absolute name: then only its last
    // component is never followed.
    virtual int openFolderIn(int folder, const QByteArray& name, const QString& path);
    // The entry itself, a link not followed: 0, or the errno.
    virtual int lookIn(int folder, const QByteArray& name, const QString& path, struct stat* st);
    // A regular file inside for reading, never through a link and never
    // blocking: the descriptor, or -1 with errno.
    virtual int openFileIn(int folder, const QByteArray& name, const QString& path);
    // Every name of the open folder but "." and "..", with the kinds the
    // listing told: 0, or the errno of a listing not read whole (out empty).
    virtual int listIn(int folder, const QString& path, QList<Listed>* out);
    // One name inside: a file or a link itself, or an empty folder. 0, or
    // the errno.
    virtual int removeIn(int folder, const QByteArray& name, const QString& path, bool isFolder);

    static FileSystem* instance();
    // Test seam: nullptr restores the system implementation.
    static void setInstance(FileSystem* fs);

protected:
    // Every look at an entry's metadata passes here: 0, or the errno. A test
    // fails the looks of one path with any errno by overriding it.
    virtual int lookAt(const QByteArray& path, struct stat* st, bool follow);
    // Copies the data from one open descriptor to another; false on a read or
    // write error or when cancelled.
    virtual bool copyContents(int from, int to, const std::atomic<bool>* cancel);
    // Every name of an open folder but "." and "..", read from its start, as
    // resolve() reads a folder to match a name without regard to case: 0, or
    // the errno that cut the listing short (what was read stays in names).
    virtual int readNames(int folder, QList<QByteArray>* names);

private:
    // The entry of dir whose name folds as name does; empty when none does.
    QString findFolded(const QString& dir, const QString& name);
    // Whether anything is at the path (not followed), through lookAt.
    bool entryExists(const QByteArray& path);
    // The native path of an entry there as written, or else as resolved, and
    // its stat (lstat unless follow); empty with *error set when there is none.
    QByteArray statAsWritten(const QString& path, struct stat& st, bool follow, int* error);

    const std::unique_ptr<FolderNames> folderNames;
};
