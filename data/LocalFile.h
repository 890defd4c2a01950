#pragma once
#include <QFile>
#include <QString>
#include <atomic>

// A QFile whose removal, copy and rename work on whole trees, never replace
// an existing target, move across volumes by copying, and can be cancelled
// through a flag another thread sets (nullptr: not cancellable).
class LocalFile : public QFile {
    Q_OBJECT
public:
    using QFile::QFile;

    QString nativeFileName() const;
    bool exists() const;
    bool isReparsePoint() const;
    bool isDirectory() const;

    // A folder goes with everything in it; a link goes itself.
    bool remove();
    // Fails when anything is at the target. A cancelled or failed folder copy
    // leaves no partial target. Links inside a folder are followed.
    bool copy(const QString& target, const std::atomic<bool>* cancel = nullptr);
    static bool copy(const QString& source, const QString& target, const std::atomic<bool>* cancel = nullptr);
    // Fails when anything is at the target. Across volumes: copy, then remove
    // the source. On success the object names the target.
    bool rename(const QString& target, const std::atomic<bool>* cancel = nullptr);
    static bool rename(const QString& source, const QString& target, const std::atomic<bool>* cancel = nullptr);
};
