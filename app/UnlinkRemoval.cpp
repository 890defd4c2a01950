#include "app/UnlinkRemoval.h"

#include "app/AppLog.h"
#include "data/FileHashing.h"
#include "data/PathUtils.h"
#include "platform/DiskEntry.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QMutex>
#include <QSet>
#include <algorithm>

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
    QStringList links;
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
    int kept = 0;
    for (const SyncItem& folder : std::as_const(folders)) {
        if (isOut(folder.fullPath))
            continue;
        const QString path = joinPath(m_root, folder.fullPath);
        const FileSystem::Attributes a = fs->attributes(path);
        if (a.exists && !a.cannotLook() && a.directory && !a.link)
            continue;
        if (a.cannotLook()) {
            qCWarning(lcApp, "unsync: kept, cannot be looked at (%d) %s", a.error, qUtf8Printable(path));
            ++kept;
        } else if (a.link) {
            links << path;
        }
        out.insert(folded(folder.fullPath));
    }

    bool ok = true;
    for (const SyncItem& file : m_files) {
        if (isOut(file.fullPath))
            continue;
        const QString path = joinPath(m_root, file.fullPath);
        const DiskEntry local(path);
        if (!local.exists())
            continue;
        const char* why = whyKept(file, local);
        if (why) {
            qCInfo(lcApp, "unsync: kept, %s %s", why, qUtf8Printable(path));
            ++kept;
            continue;
        }
        if (!fs->removeFile(path) && fs->attributes(path).exists) {
            qCWarning(lcApp, "unsync: remove failed %s", qUtf8Printable(path));
            ok = false;
        }
    }

    for (const QString& link : std::as_const(links)) {
        if (!fs->removeFile(link) && fs->attributes(link).exists)
            ok = false;
    }
    // Children first; a folder that still holds anything stays.
    for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder) {
        if (!isOut(folder->fullPath))
            removeFolder(joinPath(m_root, folder->fullPath));
    }
    if (kept > 0)
        qCWarning(lcApp, "unsync: kept %d entries the rows do not prove synced in %s", kept, qUtf8Printable(m_root));
    if (claimed())
        return ok;
    if (removeFolder(m_root) && claimed()) {
        // Chosen while it went: the set-up that found it there finds it still.
        fs->makeDirectory(m_root);
        qCInfo(lcApp, "unsync: %s made again for the new set-up", qUtf8Printable(m_root));
    }
    return ok;
}

const char* UnlinkRemoval::whyKept(const SyncItem& file, const DiskEntry& local)
{
    FileSystem* fs = FileSystem::instance();
    if (local.cannotLook())
        return "cannot be looked at";
    if (file.status != StatusSynced || file.hash.isEmpty())
        return "not synced";
    if (local.isSymLink() || !local.facts().regular)
        return "another kind";
    if (local.size() != file.size || local.modifiedUtc() != file.modified)
        return "changed";
    FileSystem::Stamp before, after;
    if (!fs->stamp(local.filePath(), &before))
        return "cannot be looked at";
    // Read at full speed: nothing waits on this thread's events.
    const QByteArray digest = sha1OfFile(local.filePath());
    if (digest.isEmpty())
        return "cannot be read";
    if (QString::fromLatin1(digest.toHex()).compare(file.hash, Qt::CaseInsensitive) != 0)
        return "changed";
    // Written while it was read: what it holds now is no longer proven.
    if (!fs->stamp(local.filePath(), &after) || after != before)
        return "changed";
    return nullptr;
}

bool UnlinkRemoval::removeFolder(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    QList<FileSystem::Listed> names;
    if (fs->listFolder(path, &names) != 0)
        return false;
    for (const FileSystem::Listed& entry : std::as_const(names)) {
        if (!isOwnMark(entry.name) || entry.kind == FileSystem::Listed::Kind::Directory)
            return false;
    }
    for (const FileSystem::Listed& entry : std::as_const(names))
        fs->removeFile(joinPath(path, entry.name));
    return fs->removeDirectory(path);
}
