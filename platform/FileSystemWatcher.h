#pragma once
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSocketNotifier;

// Tells its owner that something changed below one of the folders it was
// given: an entry created, deleted, written, renamed or moved, or its
// attributes changed. Every folder below an added one is watched, including
// folders created or moved in later; links below an added folder are not
// followed (addPath follows the link it is given). Change reports are read on
// the thread that made the watcher and come at most once per 100 ms while
// changes keep coming; a lost report (the kernel's queue overflowed) or a
// folder that could not be watched (the system's watch limit) is reported as
// a change too, so a scheduler never misses that it has to look.
class FileSystemWatcher : public QObject {
    Q_OBJECT
public:
    explicit FileSystemWatcher(QObject* parent = nullptr);
    ~FileSystemWatcher() override;

    bool addPath(const QString& path);
    bool removePath(const QString& path);
    // The added folders only, as given.
    QStringList directories() const;
    // Watches what lacks a watch below the added folders: a folder the
    // watcher could not watch when it met it (a volume gone bad, a mount
    // whose folder shows again) gives no event once it can be. One walk of
    // the folders; what is watched stays as it is.
    void watchMissing();

signals:
    void directoryChanged(const QString& path);

protected:
    // Seams for tests. addWatch returns a watch descriptor or -1 with errno
    // set, as the kernel does; takeEvents handles a buffer of kernel events.
    virtual int addWatch(const QByteArray& path, quint32 mask);
    void takeEvents(const char* data, qint64 size);

private:
    void readEvents();
    // Watches folder and every real folder below it; with newOnly, what
    // lies below a folder watched before is taken as watched already.
    void watchTree(const QString& folder, bool followLink, bool newOnly = false);
    enum class Watched { Yes, No, LimitReached };
    Watched watchOne(const QString& folder, bool followLink);
    // Drops the watches of folder and everything below it.
    void unwatchTree(const QString& folder);
    void forget(int wd);
    void changed(const QString& path);
    void flush();

    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    QStringList roots;
    QHash<int, QString> pathOf;
    QHash<QString, int> watchOf;
    bool limitLogged = false;
    QTimer quiet;        // the 100 ms between two reports
    QString pendingPath; // a change seen while quiet runs
};
