#include "platform/FolderNames.h"

#include "platform/CaseFold.h"
#include "platform/HeapReuse.h"

#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Enough for the folder being filled and the few it alternates with (a
// parent and the new folders it is making).
constexpr qsizetype keptFolders = 4;
// Past this many names renamed away unchecked, reading the folder again
// costs less than a look at each.
constexpr qsizetype doubtfulLimit = 1000;

constexpr uint32_t reportsAsked = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

// Volumes whose every change passes through this machine's kernel, which
// reports it. Anything else (network, user-space and unknown file systems)
// may change without a report.
bool reportsEveryChange(unsigned long type)
{
    switch (type) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
    case 0x01021994UL: // tmpfs
    case 0x858458F6UL: // ramfs
    case 0xF2F52010UL: // f2fs
    case 0x4D44UL:     // vfat, msdos
    case 0x2011BAB0UL: // exfat
    case 0x5346544EUL: // ntfs
    case 0x7366746EUL: // ntfs3
    case 0x3153464AUL: // jfs
    case 0x52654973UL: // reiserfs
    case 0xCA451A4EUL: // bcachefs
    case 0x2FC12FC1UL: // zfs
    case 0x482BUL:     // hfsplus
    case 0x3434UL:     // nilfs
    case 0x794C7630UL: // overlay
        return true;
    default:
        return false;
    }
}

bool isGone(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

FolderNames::FolderNames(Reader reader, std::chrono::milliseconds quiet) : reader(std::move(reader)), quiet(quiet) {}

FolderNames::~FolderNames()
{
    {
        const std::lock_guard<std::mutex> lock(timing);
        stopping = true;
    }
    wake.notify_all();
    // The sweeper never waits on a look: it only tries the lock.
    if (sweeper.joinable())
        sweeper.join();
    if (reports >= 0)
        ::close(reports);
}

void FolderNames::letGo()
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Honoured by the look-up under way as it ends.
        letGoAsked = true;
        // It may have ended meanwhile, before seeing the request.
        if (!lock.try_lock())
            return;
    }
    letGoNow();
}

void FolderNames::letGoNow()
{
    letGoAsked = false;
    forgetAll();
    if (reports >= 0) {
        ::close(reports);
        reports = -1;
    }
    // The sweeper has nothing left to wait for: it ends now, while the
    // program is at work, rather than waking later at rest.
    {
        const std::lock_guard<std::mutex> lock(timing);
        lastUse = std::chrono::steady_clock::time_point();
    }
    wake.notify_all();
}

qsizetype FolderNames::keptNames()
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return -1;
    qsizetype count = 0;
    for (const Kept& k : std::as_const(kept)) {
        for (const QList<QByteArray>& same : k.names)
            count += same.size();
    }
    return count;
}

void FolderNames::noteUse()
{
    const std::lock_guard<std::mutex> lock(timing);
    ++useCount;
    lastUse = std::chrono::steady_clock::now();
    if (sweeping || stopping)
        return;
    sweeping = true;
    // A sweeper that found nothing more to do has ended or is ending.
    if (sweeper.joinable())
        sweeper.join();
    sweeper = std::thread(&FolderNames::sweep, this);
}

void FolderNames::sweep()
{
    std::unique_lock<std::mutex> lock(timing);
    std::chrono::steady_clock::time_point notBefore;
    while (!stopping) {
        const auto due = std::max(lastUse + quiet, notBefore);
        if (std::chrono::steady_clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        const quint64 seen = useCount;
        lock.unlock();
        std::unique_lock<std::mutex> names(mutex, std::try_to_lock);
        // Never waits on a look-up under way, which may hang on a dead
        // mount: another quiet time, then again.
        const bool done = names.owns_lock();
        const bool heldNames = done && !kept.isEmpty();
        if (done)
            letGoNow();
        names = std::unique_lock<std::mutex>();
        // A folder's names come to many small blocks: once they have gone at
        // rest, nothing takes that heap again soon.
        if (heldNames)
            handFreedHeapBack();
        lock.lock();
        if (done && useCount == seen) {
            sweeping = false;
            return;
        }
        notBefore = std::chrono::steady_clock::now() + quiet;
    }
    sweeping = false;
}

QByteArray FolderNames::match(const QByteArray& folder, const QString& folded)
{
    // Never waits on another thread's look, which may hang on a dead mount.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    struct stat st;
    if (!lock.owns_lock() || ::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return readOnce(folder, folded);
    // Another thread's request to let go, made while this one looked.
    const auto honour = qScopeGuard([this] {
        if (letGoAsked)
            letGoNow();
    });
    takeReports();
    Kept* found = nullptr;
    for (Kept& k : kept) {
        if (k.device == quint64(st.st_dev) && k.inode == quint64(st.st_ino))
            found = &k;
    }
    if (!found)
        found = keep(folder);
    if (!found)
        return readOnce(folder, folded);
    found->used = ++uses;
    noteUse();
    // Whether what was renamed away is still there: one look each, once.
    for (const QByteArray& raw : std::exchange(found->doubtful, {})) {
        struct stat entry;
        if (::lstat((folder + '/' + raw).constData(), &entry) == 0 || !isGone(errno))
            add(*found, raw);
    }
    return best(*found, folded);
}

QByteArray FolderNames::readOnce(const QByteArray& folder, const QString& folded)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return QByteArray();
    QList<QByteArray> names;
    // What a listing cut short held is taken as it was.
    reader(fd, &names);
    ::close(fd);
    Kept once;
    for (const QByteArray& raw : std::as_const(names))
        add(once, raw);
    return best(once, folded);
}

FolderNames::Kept* FolderNames::keep(const QByteArray& folder)
{
    if (reports < 0)
        reports = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (reports < 0)
        return nullptr;
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    struct statfs fs;
    int watch = -1;
    if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0 && reportsEveryChange(static_cast<unsigned long>(fs.f_type))) {
        // The very folder opened, whatever its path leads to by now; reported
        // from here on, so nothing made while it is read goes unseen.
        char opened[64];
        std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
        watch = ::inotify_add_watch(reports, opened, reportsAsked);
    }
    if (watch < 0) {
        ::close(fd);
        return nullptr;
    }
    QList<QByteArray> names;
    const int error = reader(fd, &names);
    ::close(fd);
    if (error != 0) {
        ::inotify_rm_watch(reports, watch);
        return nullptr;
    }
    Kept fresh;
    fresh.device = quint64(st.st_dev);
    fresh.inode = quint64(st.st_ino);
    fresh.watch = watch;
    for (const QByteArray& raw : std::as_const(names))
        add(fresh, raw);
    if (kept.size() >= keptFolders) {
        const auto oldest = std::min_element(kept.cbegin(), kept.cend(),
                                             [](const Kept& a, const Kept& b) { return a.used < b.used; });
        forget(oldest - kept.cbegin(), true);
    }
    kept.append(std::move(fresh));
    // Reports of changes made while it was read bring it up to date: each
    // name ends as its last report left it.
    takeReports();
    for (Kept& k : kept) {
        if (k.watch == watch)
            return &k;
    }
    return nullptr; // gone meanwhile
}

void FolderNames::takeReports()
{
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(reports, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* report = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + report->len);
            if (report->mask & IN_Q_OVERFLOW) {
                // Reports were lost: nothing kept can be trusted.
                forgetAll();
                continue;
            }
            const auto it = std::find_if(kept.begin(), kept.end(),
                                         [&](const Kept& k) { return k.watch == report->wd; });
            if (it == kept.end())
                continue;
            if (report->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
                forget(it - kept.begin(), !(report->mask & IN_IGNORED));
                continue;
            }
            if (report->len == 0)
                continue;
            const QByteArray raw(report->name);
            it->doubtful.removeAll(raw);
            if (report->mask & (IN_CREATE | IN_MOVED_TO)) {
                add(*it, raw);
            } else if (report->mask & IN_DELETE) {
                remove(*it, raw);
            } else if (report->mask & IN_MOVED_FROM) {
                remove(*it, raw);
                it->doubtful.append(raw);
                if (it->doubtful.size() > doubtfulLimit)
                    forget(it - kept.begin(), true);
            }
        }
    }
}

void FolderNames::forget(qsizetype index, bool unwatch)
{
    if (unwatch)
        ::inotify_rm_watch(reports, kept.at(index).watch);
    kept.removeAt(index);
}

void FolderNames::forgetAll()
{
    while (!kept.isEmpty())
        forget(kept.size() - 1, true);
}

void FolderNames::add(Kept& kept, const QByteArray& raw)
{
    QList<QByteArray>& same = kept.names[caseFold(QFile::decodeName(raw))];
    if (!same.contains(raw))
        same.append(raw);
}

void FolderNames::remove(Kept& kept, const QByteArray& raw)
{
    const auto it = kept.names.find(caseFold(QFile::decodeName(raw)));
    if (it == kept.names.end())
        return;
    it->removeAll(raw);
    if (it->isEmpty())
        kept.names.erase(it);
}

QByteArray FolderNames::best(const Kept& kept, const QString& folded)
{
    const QList<QByteArray> same = kept.names.value(folded);
    return same.isEmpty() ? QByteArray() : *std::min_element(same.cbegin(), same.cend());
}
