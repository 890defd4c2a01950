#include "app/UnlinkRemoval.h"

#include "app/AppLog.h"
#include "data/FileHashing.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "platform/PinnedFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex& claimsMutex()
{
    static QMutex* mutex = new QMutex;
    return *mutex;
}

// Names resolve without regard to case.
QString folded(const QString& path)
{
    return QDir::cleanPath(path).toCaseFolded();
}

int depthOf(const QString& path)
{
    return int(path.count(QLatin1Char('/')));
}

// A folder's key among those looked at: its path below the sync folder,
// from a slash, case-folded.
QString keyOf(const QString& relative)
{
    return folded(QLatin1Char('/') + relative);
}

// The folder holding an entry, relative to the sync folder; empty for the
// sync folder itself.
QString parentOf(const QString& relative)
{
    const QString path = QDir::cleanPath(relative);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : path.left(slash);
}

// What the program itself leaves in a folder: its look and a share's mark.
bool isOwnMark(const QString& name)
{
    return name.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0
           || name.compare(QLatin1String(".nbinfo"), Qt::CaseInsensitive) == 0;
}

} // namespace

UnlinkRemoval::UnlinkRemoval(const QString& root, const QList<SyncItem>& files, const QList<SyncItem>& folders,
                             bool rowsRead)
    : m_root(root), m_files(files), m_folders(folders), m_rowsRead(rowsRead), m_claim(std::make_shared<Claim>())
{
    m_claim->root = folded(root);
    QMutexLocker locker(&claimsMutex());
    running().removeIf([](const std::weak_ptr<Claim>& claim) { return claim.expired(); });
    running() << m_claim;
}

UnlinkRemoval::~UnlinkRemoval()
{
    QMutexLocker locker(&claimsMutex());
    running().removeIf([this](const std::weak_ptr<Claim>& claim) {
        const std::shared_ptr<Claim> held = claim.lock();
        return !held || held == m_claim;
    });
}

// The removals that run, for a set-up's claim to reach. Never destroyed: a
// removal held in a look may end after the program's statics have gone.
QList<std::weak_ptr<UnlinkRemoval::Claim>>& UnlinkRemoval::running()
{
    static auto* list = new QList<std::weak_ptr<Claim>>;
    return *list;
}

void UnlinkRemoval::claim(const QString& folder)
{
    const QString key = folded(folder);
    QMutexLocker locker(&claimsMutex());
    for (const std::weak_ptr<Claim>& weak : std::as_const(running())) {
        if (const std::shared_ptr<Claim> claim = weak.lock()) {
            if (claim->root == key && !claim->claimed.exchange(true))
                qCInfo(lcApp, "unsync: a new set-up chose %s: the folder itself stays", qUtf8Printable(folder));
        }
    }
}

bool UnlinkRemoval::run()
{
    FileSystem* fs = FileSystem::instance();
    const FileSystem::Attributes top = fs->attributes(m_root);
    if (!top.exists)
        return true;
    if (top.cannotLook()) {
        qCWarning(lcApp, "unsync: the folder cannot be looked at (%d): kept %s", top.error, qUtf8Printable(m_root));
        return true;
    }
    if (!m_rowsRead) {
        qCWarning(lcApp, "unsync: the rows could not be read: the folder's content stays %s", qUtf8Printable(m_root));
        return true;
    }
    // Never through a link into what it points at: the link alone goes.
    if (top.link) {
        return claimed() || fs->removeFile(m_root) || !fs->attributes(m_root).exists;
    }
    if (!top.directory)
        return true;

    // Everything below is reached through this descriptor alone, whatever
    // the folder's path leads to by the time the removal gets there.
    PinnedFolder root;
    if (const int error = root.open(m_root)) {
        if (!FileSystem::isGone(error))
            qCWarning(lcApp, "unsync: the folder cannot be opened (%d): kept %s", error, qUtf8Printable(m_root));
        return true;
    }

    // Folders whose content is not taken: gone, not looked at, links (what
    // they lead to lies outside), or no folder any more. Parents first.
    QList<SyncItem> folders = m_folders;
    // The root's own row: the folder itself is decided last.
    folders.removeIf([](const SyncItem& folder) {
        const QString path = QDir::cleanPath(folder.fullPath);
        return path.isEmpty() || path == QLatin1String("/");
    });
    std::stable_sort(folders.begin(), folders.end(), [](const SyncItem& a, const SyncItem& b) {
        return depthOf(a.fullPath) < depthOf(b.fullPath);
    });
    QSet<QString> out;
    auto isOut = [&out](const QString& relative) {
        QString path = folded(relative);
        for (;;) {
            if (out.contains(path))
                return true;
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0)
                return false;
            path.truncate(slash);
        }
    };
    // Each folder as its first look found it: it is entered again only while
    // it is that very folder.
    Looked looked;
    int kept = 0;
    for (const SyncItem& folder : std::as_const(folders)) {
        if (isOut(folder.fullPath))
            continue;
        PinnedFolder found;
        const int error = openBelow(root, folder.fullPath, looked, &found);
        if (error == 0) {
            looked.insert(keyOf(folder.fullPath), found.identity());
            continue;
        }
        if (error == ELOOP) {
            qCInfo(lcApp, "unsync: kept, a link %s", qUtf8Printable(joinPath(m_root, folder.fullPath)));
            ++kept;
        } else if (!FileSystem::isGone(error)) {
            qCWarning(lcApp, "unsync: kept, cannot be looked at (%d) %s", error,
                      qUtf8Printable(joinPath(m_root, folder.fullPath)));
            ++kept;
        }
        out.insert(folded(folder.fullPath));
    }

    // The files folder by folder, each folder entered once.
    QList<SyncItem> files = m_files;
    files.removeIf([&isOut](const SyncItem& file) { return isOut(file.fullPath); });
    std::stable_sort(files.begin(), files.end(), [](const SyncItem& a, const SyncItem& b) {
        return folded(parentOf(a.fullPath)) < folded(parentOf(b.fullPath));
    });
    bool ok = true;
    PinnedFolder folder;
    QString folderKey;
    int folderError = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const SyncItem& file = files.at(i);
        const QString parent = parentOf(file.fullPath);
        if (i == 0 || keyOf(parent) != folderKey) {
            folderKey = keyOf(parent);
            folderError = openBelow(root, parent, looked, &folder);
            // Replaced since its look, or out of reach now: all it holds stays.
            if (folderError != 0 && !FileSystem::isGone(folderError)) {
                qCWarning(lcApp, "unsync: kept, cannot be entered (%d) %s", folderError,
                          qUtf8Printable(joinPath(m_root, parent)));
                ++kept;
            }
        }
        if (folderError != 0)
            continue;
        const QString path = joinPath(m_root, file.fullPath);
        int error = 0;
        const QString name = folder.nameOnDisk(QFileInfo(file.fullPath).fileName(), &error);
        if (FileSystem::isGone(error))
            continue;
        const char* why = error != 0 ? "cannot be looked at" : whyKept(file, folder, name);
        if (why) {
            qCInfo(lcApp, "unsync: kept, %s %s", why, qUtf8Printable(path));
            ++kept;
            continue;
        }
        error = folder.remove(name, false);
        if (error != 0 && !FileSystem::isGone(error)) {
            qCWarning(lcApp, "unsync: remove failed (%d) %s", error, qUtf8Printable(path));
            ok = false;
        }
    }
    folder = PinnedFolder();

    // Children first; a folder that still holds anything stays.
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        if (!isOut(it->fullPath))
            removeFolder(root, it->fullPath, looked);
    }
    if (kept > 0)
        qCWarning(lcApp, "unsync: kept %d entries the rows do not prove synced in %s", kept, qUtf8Printable(m_root));
    if (claimed())
        return ok;
    if (removeMarks(root) && fs->removeDirectory(m_root) && claimed()) {
        // Chosen while it went: the set-up that found it there finds it still.
        fs->makeDirectory(m_root);
        qCInfo(lcApp, "unsync: %s made again for the new set-up", qUtf8Printable(m_root));
    }
    return ok;
}

int UnlinkRemoval::openBelow(const PinnedFolder& root, const QString& relative, const Looked& looked,
                             PinnedFolder* out)
{
    // Each step from the folder above, never through a link, and only into
    // the folder a look found there where one did.
    const QStringList names = QDir::cleanPath(relative).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const PinnedFolder* at = &root;
    PinnedFolder steps[2];
    for (qsizetype i = 0; i < names.size(); ++i) {
        int error = 0;
        const QString name = at->nameOnDisk(names.at(i), &error);
        if (error != 0)
            return error;
        PinnedFolder& next = steps[i % 2];
        error = at->openChild(name, &next, looked.value(keyOf(names.mid(0, i + 1).join(QLatin1Char('/')))));
        if (error != 0) {
            // Why it is no folder to enter: a link, gone, or another kind.
            struct stat st;
            if (at->look(name, &st) == 0 && S_ISLNK(st.st_mode))
                return ELOOP;
            return error == ELOOP ? ENOTDIR : error;
        }
        at = &next;
    }
    if (names.isEmpty()) {
        *out = root.duplicate();
        return out->isOpen() ? 0 : errno;
    }
    *out = std::move(steps[(names.size() - 1) % 2]);
    return 0;
}

const char* UnlinkRemoval::whyKept(const SyncItem& file, const PinnedFolder& folder, const QString& name)
{
    if (file.status != StatusSynced || file.hash.isEmpty())
        return "not synced";
    struct stat st;
    if (folder.look(name, &st) != 0)
        return "cannot be looked at";
    // Never followed: what a link leads to is not the sync's to prove.
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (!S_ISREG(st.st_mode))
        return "another kind";
    // Its bytes are also another name's, which may lie outside the folder:
    // the name goes only with a file that is the sync's alone.
    if (st.st_nlink > 1)
        return "has other names";
    const FileSystem::Stamp before = FileSystem::stampOf(st);
    if (before.size != file.size
        || QDateTime::fromMSecsSinceEpoch(before.modifiedNs / 1000000, Qt::UTC) != file.modified)
        return "changed";
    const int fd = folder.openFile(name);
    if (fd < 0)
        return errno == ELOOP ? "a link" : "cannot be read";
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || FileSystem::stampOf(opened) != before) {
        ::close(fd);
        return "changed";
    }
    // Read at full speed: nothing waits on this thread's events.
    const QByteArray digest = sha1OfOpenFile(fd);
    if (digest.isEmpty())
        return "cannot be read";
    if (QString::fromLatin1(digest.toHex()).compare(file.hash, Qt::CaseInsensitive) != 0)
        return "changed";
    // Written or replaced while it was read: what stands there now is not
    // what was proven.
    struct stat after;
    if (folder.look(name, &after) != 0 || FileSystem::stampOf(after) != before || after.st_nlink > 1)
        return "changed";
    return nullptr;
}

bool UnlinkRemoval::removeFolder(const PinnedFolder& root, const QString& relative, const Looked& looked)
{
    PinnedFolder parent;
    if (openBelow(root, parentOf(relative), looked, &parent) != 0)
        return false;
    int error = 0;
    const QString name = parent.nameOnDisk(QFileInfo(QDir::cleanPath(relative)).fileName(), &error);
    if (error != 0)
        return false;
    PinnedFolder folder;
    // Only the folder the first look found there.
    if (parent.openChild(name, &folder, looked.value(keyOf(relative))) != 0 || !removeMarks(folder))
        return false;
    return parent.remove(name, true) == 0;
}

bool UnlinkRemoval::removeMarks(const PinnedFolder& folder)
{
    QList<FileSystem::Listed> names;
    if (folder.list(&names) != 0)
        return false;
    for (const FileSystem::Listed& entry : std::as_const(names)) {
        if (!isOwnMark(entry.name) || entry.kind == FileSystem::Listed::Kind::Directory)
            return false;
    }
    for (const FileSystem::Listed& entry : std::as_const(names))
        folder.remove(entry.name, false);
    return true;
}
