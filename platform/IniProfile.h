#pragma once
#include <QString>

// Profile strings: single values in sections of an INI file such as a folder's
// desktop.ini. Sections and keys match without regard to case. A write changes
// only the one line it owns (or adds it); every other line stays byte for byte
// in the file's own encoding and line ends.

// The value, blanks trimmed and one pair of enclosing double quotes removed;
// empty when the file, the section or the key is missing.
QString readProfileString(const QString& file, const QString& section, const QString& key);
// Creates the file, the section or the key as needed; false when the file
// cannot be read or written.
bool writeProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value);
