#pragma once
#include "data/BoundedPathList.h"

#include <QMetaType>
#include <QString>

#include <array>

// The outcome of one sync pass, handed by value across threads.
class SyncResult {
public:
    SyncResult();

    // Resets the code and the lists; path and flag stay.
    void clear();
    void setError(int code, const QString& path, bool flag);
    void setCode(int code);

    // A path the list still keeps is not added, nor counted, again.
    void addLongNameFolder(const QString& path);
    void addLongNameFile(const QString& path);
    void addBlockedFile(const QString& path);

    int code = 0;
    QString path;
    bool flag = false; // path names a folder
    // 0 folders added, 1 files added, 2 folder renames, 3 file renames (old
    // and new path per change), 4 files modified, 5 folders deleted, 6 files
    // deleted, 7 folders and 8 files with too long paths, 9 blocked files.
    std::array<BoundedPathList, 10> lists;
};

Q_DECLARE_METATYPE(SyncResult)
