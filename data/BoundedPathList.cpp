#include "data/BoundedPathList.h"

#include <QFileInfo>

BoundedPathList::BoundedPathList(int capacity)
    : capacity(capacity)
{
}

void BoundedPathList::add(const QString& path)
{
    // Compared with the oldest path still kept, not the first ever added.
    if (!severalFolders && !paths.isEmpty()
        && QFileInfo(path).path() != QFileInfo(paths.first()).path())
        severalFolders = true;
    paths.append(path);
    if (paths.size() > capacity)
        paths.removeFirst();
    ++count;
}

void BoundedPathList::clear()
{
    paths.clear();
    count = 0;
    severalFolders = false;
}
