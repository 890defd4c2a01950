/*
 * Checks sync results against disk. scanLocalTree walks a folder into path-keyed entries with file
 * hashes. treeDifferences indexes a local and a server tree by path, after dropping the root,
 * skipped paths and ignored names, and then lists every difference. The oracle remembers file
 * hashes before a scenario and afterwards reports the hashes missing from all the given trees, so
 * it judges by content alone and not by place.
 */
#include "support/NothingLostOracle.h"

#include "data/FileHashing.h"
#include "data/NamingRules.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <functional>

namespace {

bool underSkip(const QString& path, const QStringList& skips)
{
    for (const QString& skip : skips) {
        // The match stops at a slash boundary: skip "/a" covers "/a" and "/a/b" but not "/ab".
        if (path == skip || path.startsWith(skip.endsWith('/') ? skip : skip + '/'))
            return true;
    }
    return false;
}

bool hasIgnoredComponent(const TreeEntry& entry)
{
    const QStringList parts = entry.path.split('/', Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        // Every component above the last is a folder, and so is the last when the entry is one.
        // For file "/x/y.txt", "x" is checked as a folder and "y.txt" as a file.
        if (isIgnoredName(parts.at(i), i + 1 < parts.size() || entry.isDir))
            return true;
    }
    return false;
}

} // namespace

QList<TreeEntry> scanLocalTree(const QString& root)
{
    QList<TreeEntry> out;
    std::function<void(const QString&, const QString&)> walk = [&](const QString& dir,
                                                                   const QString& rel) {
        // Hidden and system entries are included. An entry is appended before the walk goes into
        // it, which keeps parents ahead of their children.
        QFileInfoList infos = QDir(dir).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : infos) {
            TreeEntry entry;
            entry.path = rel + '/' + info.fileName();
            // A symlink, even to a folder, is hashed and sized as a file and never walked into.
            entry.isDir = info.isDir() && !info.isSymLink();
            if (!entry.isDir) {
                entry.hash = QString::fromLatin1(sha1OfFile(info.filePath()).toHex());
                entry.size = info.size();
            }
            out.append(entry);
            if (entry.isDir)
                walk(info.filePath(), entry.path);
        }
    };
    // rel starts empty, so a top-level entry "a" becomes "/a" and its child "/a/b".
    walk(root, QString());
    return out;
}

QStringList treeDifferences(const QList<TreeEntry>& local, const QList<TreeEntry>& server,
                            const QStringList& skips)
{
    auto index = [&](const QList<TreeEntry>& tree) {
        QHash<QString, TreeEntry> byPath;
        for (const TreeEntry& entry : tree) {
            if (entry.path != "/" && !underSkip(entry.path, skips) && !hasIgnoredComponent(entry))
                byPath.insert(entry.path, entry);
        }
        return byPath;
    };
    const QHash<QString, TreeEntry> here = index(local);
    const QHash<QString, TreeEntry> there = index(server);
    QStringList out;
    for (const TreeEntry& entry : there) {
        const auto it = here.find(entry.path);
        if (it == here.end())
            out << "missing locally: " + entry.path;
        else if (it->isDir != entry.isDir)
            out << "kind differs: " + entry.path;
        else if (!entry.isDir && it->hash.compare(entry.hash, Qt::CaseInsensitive) != 0)
            out << "content differs: " + entry.path;
    }
    for (const TreeEntry& entry : here) {
        if (!there.contains(entry.path))
            out << "only local: " + entry.path;
    }
    // Sorting gives a stable order, since both loops follow hash order.
    out.sort();
    return out;
}

void NothingLostOracle::recordBefore(const QList<TreeEntry>& local, const QList<TreeEntry>& server)
{
    for (const QList<TreeEntry>* tree : {&local, &server}) {
        for (const TreeEntry& entry : *tree) {
            // Only files are remembered, and skips do not apply here; names the sync ignores are
            // left out.
            if (!entry.isDir && !hasIgnoredComponent(entry))
                remembered.append(entry);
        }
    }
}

void NothingLostOracle::allowLoss(const QString& hash)
{
    // Lower-cased to match the comparisons in lost.
    allowed.insert(hash.toLower());
}

QStringList NothingLostOracle::lost(const QList<QList<TreeEntry>>& treesAfter) const
{
    QSet<QString> present;
    for (const QList<TreeEntry>& tree : treesAfter) {
        for (const TreeEntry& entry : tree) {
            if (!entry.isDir)
                present.insert(entry.hash.toLower());
        }
    }
    QStringList out;
    QSet<QString> reported;
    for (const TreeEntry& entry : remembered) {
        const QString hash = entry.hash.toLower();
        // Each lost hash is reported once, under the first path remembered for it: the local tree
        // comes before the server tree. If /a and /b held the same content and both are gone, only
        // "/a (hash)" appears.
        if (!present.contains(hash) && !allowed.contains(hash) && !reported.contains(hash)) {
            reported.insert(hash);
            out << entry.path + " (" + hash + ")";
        }
    }
    return out;
}
