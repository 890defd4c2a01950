#pragma once
#include <QString>
#include <QVariantMap>

// Which local names the sync may create, which it never touches, and how long
// a local path may be.
bool isValidFileName(const QString& name);
QString sanitizeFileName(const QString& name);
bool isIgnoredName(const QString& name, bool isDir);
int maxPathLength(bool isDir);
// The most bytes one path component may take on disk (NAME_MAX).
int maxNameBytes();
// Whether a name, in the file name encoding, is longer than one component may
// be: counted in bytes, not characters, so 100 Korean letters (300 bytes) are
// too long where 255 ASCII letters are not.
bool isNameTooLong(const QString& name);
// Whether the sync leaves an entry of the sync folder out for good, given its
// path relative to the folder and its absolute path: a name refused or
// ignored, its own or a folder's above it; too long a path or name; a file of
// 4 GiB or more.
bool isLeftOutOfSync(const QString& relative, const QString& absolute, bool isDir, qint64 size);

// A name the service's history hands over, before it may name anything on
// disk: a valid file name, and never the shared-folder marker, which only
// the engine itself writes.
bool isValidHistoryName(const QString& name);
// The file name a history entry describes: "filename", then "." and
// "extension" when there is one.
QString historyEntryFileName(const QVariantMap& entry);
