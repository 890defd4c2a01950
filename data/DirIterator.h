#pragma once
#include <QDir>
#include <QDirIterator>

// The directory walker every walk of the program uses. Destroying it runs the
// listing to its end first.
class DirIterator : public QDirIterator {
public:
    using QDirIterator::QDirIterator;
    ~DirIterator();

    // Files, folders and drives, hidden and system entries included, "." and
    // ".." left out. System entries take in dangling links, FIFOs, sockets
    // and devices.
    static constexpr QDir::Filters walkFilter()
    {
        return QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    }
};
