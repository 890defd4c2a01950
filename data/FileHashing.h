#pragma once
#include <QByteArray>
#include <QString>

// Raw 20-byte SHA-1 of a whole file, read to its end; empty when the file
// cannot be read (missing, not a regular file, a read error). Not
// interruptible: long-running work uses FileHasher.
QByteArray sha1OfFile(const QString& path);
// The same of a regular file already open for reading (from its start),
// read through that descriptor alone, which it closes.
QByteArray sha1OfOpenFile(int openFile);
