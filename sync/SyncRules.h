#pragma once
// Small rules of the engine that need none of its state: kept apart so each
// can be checked on its own.
#include <QDateTime>
#include <QFileInfo>
#include <QString>

class SyncItem;

// Whether an absolute path lies strictly inside the folder root (absolute
// too), checked component by component after cleaning; ".." anywhere in the
// path refuses it.
bool isStrictlyInside(const QString& root, const QString& path);

// Whether a listing entry still is what a row recorded: the same revision,
// or the same 40-digit hash in any letter case.
bool sameServerContent(const SyncItem& entry, const SyncItem& row);

// The name a conflict copy takes: the base (a folder's whole name, a file's
// name without its last suffix), "(" who "-" when ")" and a file's suffix.
// Who is made safe for a file name.
QString conflictName(const QString& fileName, bool isDir, const QString& who, const QDateTime& when);

// The engine's number for a history entry's action type; 20 for a type it
// does not know. Compared exactly: the service writes them in upper case.
int historyAction(const QString& acttype);

// The id a shared-folder marker holds. The marker is outside input: a link
// is not followed (it could show a file from anywhere), and text that cannot
// be an id comes back empty. False only when a plain marker file cannot be
// read.
bool readMarkerId(const QFileInfo& entry, QString& id);
