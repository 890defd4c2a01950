#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The names of a few folders, each under its case folding, read once and
// then kept current by the kernel's reports of every entry made, removed or
// renamed in them, by this process or any other on this machine. It answers
// which entry of a folder a name matches without regard to case without
// reading the folder again for every name looked up, as making many folders
// side by side would.
//
// A folder is known by its device and inode, so each look-up costs one look
// at the folder (that its path still leads there) and one read of the
// reports. Folders of volumes that another machine may change (network and
// user-space file systems) are not kept: those changes are never reported.
// Where nothing can be kept, or another thread is at it, the folder is read
// as it is for that one look-up.
//
// What is kept serves one burst of work: it is let go when the owner says
// the work is done (a sync pass ends), and at the latest once no look-up
// used it for the quiet time. At rest nothing is kept.
class FolderNames {
public:
    // Reads every name of an open folder but "." and "..": 0, or the errno
    // of a listing that could not be read whole.
    using Reader = std::function<int(int folder, QList<QByteArray>* names)>;

    static constexpr std::chrono::milliseconds defaultQuiet{5000};

    explicit FolderNames(Reader reader, std::chrono::milliseconds quiet = defaultQuiet);
    ~FolderNames();
    FolderNames(const FolderNames&) = delete;
    FolderNames& operator=(const FolderNames&) = delete;

    // The name in folder (a native path) that folds to folded, the first in
    // byte order where several do; empty when none does or the folder
    // cannot be read.
    QByteArray match(const QByteArray& folder, const QString& folded);

    // Lets go of every folder's names now, or, while another thread is
    // looking one up, as that look-up ends.
    void letGo();
    // The names kept, over all folders; -1 while another thread looks one up.
    qsizetype keptNames();

private:
    struct Kept {
        quint64 device = 0;
        quint64 inode = 0;
        int watch = -1;
        quint64 used = 0;
        // Every name, under its folding.
        QHash<QString, QList<QByteArray>> names;
        // Names renamed away, which may still be there: a rename that swaps
        // two entries reports both as gone and both as come.
        QList<QByteArray> doubtful;
    };

    QByteArray readOnce(const QByteArray& folder, const QString& folded);
    Kept* keep(const QByteArray& folder);
    void takeReports();
    void forget(qsizetype index, bool unwatch);
    void forgetAll();
    static void add(Kept& kept, const QByteArray& raw);
    static void remove(Kept& kept, const QByteArray& raw);
    static QByteArray best(const Kept& kept, const QString& folded);
    // With mutex held: what is kept was just used.
    void noteUse();
    // Lets go once nothing used what is kept for the quiet time.
    void sweep();
    // With mutex held.
    void letGoNow();

    const Reader reader;
    std::mutex mutex;
    int reports = -1;
    QList<Kept> kept;
    quint64 uses = 0;
    std::atomic<bool> letGoAsked{false};

    // The sweeper's; never held across a look or while taking mutex.
    const std::chrono::milliseconds quiet;
    std::mutex timing;
    std::condition_variable wake;
    quint64 useCount = 0;
    std::chrono::steady_clock::time_point lastUse;
    bool sweeping = false;
    bool stopping = false;
    std::thread sweeper;
};
