#pragma once
// The threads this process has now, as the system counts them: what looks
// held in the file system cost, whoever made them.
#include <QDir>

inline int threadsNow()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
