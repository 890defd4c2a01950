#pragma once
#include "platform/FileSystem.h"

#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <functional>

// A folder on a mount whose server does not answer: every look at it or at
// anything below it (attributes, listing, lookAt, opening) waits until
// release(), as a look into a hung network mount waits in the system.
// Installed through FileSystem::setInstance.
class HungFolder : public FileSystem {
public:
    explicit HungFolder(const QString& folder) : folders{folder} {}
    // Several such folders, each a mount of its own.
    explicit HungFolder(const QStringList& folders) : folders(folders) {}
    ~HungFolder() override { release(); }

    void release() { gate.release(1 << 20); }
    // Looks that are waiting, or have waited.
    int held() const { return entered; }
    // Called on the looking thread when a look first waits.
    std::function<void()> onHeld;

    Attributes attributes(const QString& path) override
    {
        hold(path);
        return FileSystem::attributes(path);
    }
    int listFolder(const QString& path, QList<Listed>* out, Stamp* stamp = nullptr) override
    {
        hold(path);
        return FileSystem::listFolder(path, out, stamp);
    }
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        hold(QString::fromUtf8(path));
        return FileSystem::lookAt(path, st, follow);
    }
    int openUnused(const QString& path, qint64* size) override
    {
        hold(path);
        return FileSystem::openUnused(path, size);
    }

private:
    void hold(const QString& path)
    {
        if (std::none_of(folders.cbegin(), folders.cend(), [&path](const QString& folder) {
                return path == folder || path.startsWith(folder + QLatin1Char('/'));
            }))
            return;
        if (entered++ == 0 && onHeld)
            onHeld();
        gate.acquire();
        gate.release();
    }

    const QStringList folders;
    QSemaphore gate;
    std::atomic<int> entered{0};
};
