#pragma once
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

// Looks at the disk that fail for another reason than "not there", as the
// platform reports them: a folder this user may not enter or list, a volume
// gone away or failing under a folder (a dropped network mount), a listing
// cut short, a linked folder whose target cannot be reached, a file whose
// look or open fails. The tests run as root, whom no mode refuses.
class FailedLooks : public FileSystem {
public:
    enum class Fault {
        Entry,    // its own look and everything under it fail
        Enter,    // looks inside and its listing fail; its own look works
        List,     // its listing fails; what is in it can be looked at
        CutShort, // its listing ends early with the error
        Target,   // a link: the link is there, following it fails
        Read,     // a file: opening its content fails
        Inside,   // every folder in it is as Enter makes one
    };
    FailedLooks() { setInstance(this); }
    ~FailedLooks() override { setInstance(nullptr); }
    FailedLooks(const FailedLooks&) = delete;
    FailedLooks& operator=(const FailedLooks&) = delete;

    void fail(const QString& path, Fault fault, int error)
    {
        QMutexLocker lock(&mutex);
        faults.append({QDir::cleanPath(path), fault, error});
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        faults.clear();
    }
    // How often each path (as asked) was looked at or listed since the last
    // call, and forgets them.
    QHash<QString, int> takeLooks()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(looks, {});
    }
    QHash<QString, int> takeListings()
    {
        QMutexLocker lock(&mutex);
        return std::exchange(listings, {});
    }

    int listFolder(const QString& folder, QList<Listed>* out, Stamp* stamp = nullptr) override
    {
        {
            QMutexLocker lock(&mutex);
            ++listings[QDir::cleanPath(folder)];
        }
        const int refused = errorFor(folder, Use::List);
        if (refused != 0) {
            out->clear();
            return refused;
        }
        const int error = FileSystem::listFolder(folder, out, stamp);
        const int cut = errorFor(folder, Use::ListEnd);
        if (error != 0 || cut == 0)
            return error;
        // Half the names came before the error.
        out->resize(out->size() / 2);
        return cut;
    }
    int openUnused(const QString& path, qint64* size) override
    {
        return refused(path, Use::Open) ? -1 : FileSystem::openUnused(path, size);
    }
    int openForReading(const QString& path, qint64* size) override
    {
        return refused(path, Use::Open) ? -1 : FileSystem::openForReading(path, size);
    }
    int openOwnFile(const QString& path, const Stamp& made, bool readToo) override
    {
        return refused(path, Use::Write) ? -1 : FileSystem::openOwnFile(path, made, readToo);
    }
    bool createFileIfMissing(const QString& path, Stamp* made) override
    {
        return !refused(path, Use::Write) && FileSystem::createFileIfMissing(path, made);
    }
    bool makeDirectory(const QString& path) override
    {
        return !refused(path, Use::Write) && FileSystem::makeDirectory(path);
    }
    bool removeFile(const QString& path) override { return !refused(path, Use::Write) && FileSystem::removeFile(path); }
    bool removeDirectory(const QString& path) override
    {
        return !refused(path, Use::Write) && FileSystem::removeDirectory(path);
    }
    MoveResult move(const QString& source, const QString& target) override
    {
        return refused(source, Use::Write) || refused(target, Use::Write) ? MoveResult::Failed
                                                                           : FileSystem::move(source, target);
    }
    bool replaceWithOwnFile(const QString& ownFile, const QString& target) override
    {
        return !refused(ownFile, Use::Write) && !refused(target, Use::Write)
               && FileSystem::replaceWithOwnFile(ownFile, target);
    }

protected:
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        {
            QMutexLocker lock(&mutex);
            ++looks[QDir::cleanPath(QFile::decodeName(path))];
        }
        const int error = errorFor(QFile::decodeName(path), follow ? Use::Follow : Use::Look);
        return error != 0 ? error : FileSystem::lookAt(path, st, follow);
    }

private:
    enum class Use { Look, Follow, List, ListEnd, Open, Write };
    struct Failure {
        QString path;
        Fault fault;
        int error;
    };
    bool refused(const QString& path, Use use)
    {
        const int error = errorFor(path, use);
        if (error == 0)
            return false;
        errno = error;
        return true;
    }
    int errorFor(const QString& raw, Use use) const
    {
        const QString path = QDir::cleanPath(raw);
        QMutexLocker lock(&mutex);
        for (const Failure& f : faults) {
            const bool at = path == f.path;
            const bool under = path.startsWith(f.path + QLatin1Char('/'));
            bool fails = false;
            switch (f.fault) {
            case Fault::Entry:
                fails = (at || under) && use != Use::ListEnd;
                break;
            case Fault::Enter:
                fails = under || (at && (use == Use::List || use == Use::Write));
                break;
            case Fault::List:
                fails = at && use == Use::List;
                break;
            case Fault::CutShort:
                fails = at && use == Use::ListEnd;
                break;
            case Fault::Target:
                fails = under || (at && use != Use::Look && use != Use::ListEnd);
                break;
            case Fault::Read:
                fails = at && use == Use::Open;
                break;
            case Fault::Inside:
                if (under) {
                    // The folder of it that the path is in, or is.
                    const qsizetype end = path.indexOf(QLatin1Char('/'), f.path.size() + 1);
                    fails = end >= 0 || use == Use::List || use == Use::Write;
                }
                break;
            }
            if (fails)
                return f.error;
        }
        return 0;
    }

    mutable QMutex mutex;
    QList<Failure> faults;
    QHash<QString, int> looks;
    QHash<QString, int> listings;
};
