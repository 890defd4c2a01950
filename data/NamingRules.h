#pragma once
#include <QString>

// Which local names the sync may create, which it never touches, and how long
// a local path may be.
bool isValidFileName(const QString& name);
QString sanitizeFileName(const QString& name);
bool isIgnoredName(const QString& name, bool isDir);
int maxPathLength(bool isDir);
