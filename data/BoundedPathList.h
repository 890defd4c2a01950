#pragma once
#include <QStringList>

// The newest few paths of one kind that a sync pass touched, with a count of
// all of them and whether they lie in more than one folder, so a notice can
// speak of a large pass without holding every path.
class BoundedPathList {
public:
    explicit BoundedPathList(int capacity);

    void add(const QString& path);
    void clear();

    QStringList paths; // oldest first, at most capacity entries
    int capacity;
    int count = 0;     // every add since construction or clear
    bool severalFolders = false;
};
