/*
 * Holds the sync engine's small stand-alone rules: path containment, conflict-copy naming, history
 * action lookup, marker reading, link verdicts and download temp names. conflictName builds a name
 * from pieces held as CuttableText and shortens them one grapheme at a time until the name fits.
 * checkLink and linkRefusalFormat go together: the verdict picks the log text, and Follow has
 * none. None of the functions keeps state between calls.
 */
#include "sync/SyncRules.h"

#include <QFileInfo>

#include <QCryptographicHash>
#include <algorithm>
#include <cerrno>

#include "data/FileOperations.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QTextBoundaryFinder>

namespace {

struct HistoryActionText {
    const char* text;
    int action;
};

// Looked up in order by historyAction. Several texts map to one action, such as the three
// recycle-bin texts and the five ignored ones.
const HistoryActionText historyActions[] = {
    {"EF0", HistoryFileEF0},
    {"EF1", HistoryFileEF1},
    {"EF2", HistoryFileEF2},
    {"EF5", HistoryFileEF5},
    {"EF3", HistoryFileMoved},
    {"EF4", HistoryFileDeleted},
    {"EF6", HistoryFileRenamed},
    {"ED0", HistoryFolderED0},
    {"ED5", HistoryFolderED5},
    {"ED2", HistoryFolderED2},
    {"ED3", HistoryFolderMoved},
    {"ED4", HistoryFolderDeleted},
    {"ED6", HistoryFolderRenamed},
    {"E7", HistoryRecycleBin},
    {"EF7", HistoryRecycleBin},
    {"ED7", HistoryRecycleBin},
    {"S0", HistoryShared},
    {"S1", HistoryShareJoined},
    {"S2", HistoryUnshared},
    {"S3", HistoryShareWithdrawn},
    {"S5", HistoryShareWithdrawn},
    {"S10", HistoryShareWithdrawn},
    {"ED9", HistoryDiskFolderRenamed},
    {"S4", HistoryIgnored},
    {"S6", HistoryIgnored},
    {"S7", HistoryIgnored},
    {"S8", HistoryIgnored},
    {"S9", HistoryIgnored},
};

// A text that loses whole characters from its end: a character as a reader
// sees it, a surrogate pair or a letter with its marks, is never cut in two.
class CuttableText {
public:
    explicit CuttableText(const QString& text)
        : text(text)
    {
        // A grapheme boundary marks the end of one user-visible character. For "e" plus a
        // combining accent plus "x", the ends are 2 and 3.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // The first boundary at position 0 is skipped, and -1 after the last one stops the loop.
        // An empty text gets no ends, so count is 0 and kept() is empty.
        for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary())
            ends << end;
        count = ends.size();
    }
    QString kept() const { return shortest(count); }
    // The text's first n characters (all when it has fewer).
    QString shortest(qsizetype n) const
    {
        n = std::min(n, ends.size());
        // The cut falls at the end of the n-th character. With ends 2 and 3, shortest(1) keeps
        // both code units of the accented "e".
        return n <= 0 ? QString() : text.left(ends.at(n - 1));
    }
    // Drops the last character kept while more than least are left.
    bool cut(qsizetype least)
    {
        if (count <= least)
            return false;
        // Only the count shrinks; the text and its ends stay, so shortest can still give any
        // earlier length.
        --count;
        return true;
    }

private:
    // The full original text, never changed after construction.
    QString text;
    // The end offset of each grapheme, in order.
    QList<qsizetype> ends;
    // How many graphemes kept() returns, from ends.size() down to the least that cut allows.
    qsizetype count = 0;
};

// Far more than any id the service hands out; a bigger marker is no marker.
constexpr qint64 maxMarkerBytes = 4096;
// Counted in UTF-16 units after trimming, where maxMarkerBytes limits the file's size on disk.
constexpr int maxMarkerIdLength = 256;

} // namespace

bool isStrictlyInside(const QString& root, const QString& path)
{
    if (!QDir::isAbsolutePath(path) || !QDir::isAbsolutePath(root))
        return false;
    const QStringList rootParts = QDir::cleanPath(root).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The path must have more parts than root, so root itself is not inside. Any ".." left after
    // cleaning refuses the path.
    if (parts.size() <= rootParts.size() || parts.contains(QStringLiteral("..")))
        return false;
    for (int i = 0; i < rootParts.size(); ++i) {
        // Whole components are compared, so /a/bc is not inside /a/b.
        if (parts.at(i) != rootParts.at(i))
            return false;
    }
    return true;
}

bool isReallyInside(const QString& root, const QString& path)
{
    if (!isStrictlyInside(root, path))
        return false;
    FileSystem* fs = FileSystem::instance();
    // canonicalFilePath is empty when the path does not exist, so a missing root or parent refuses
    // the entry.
    const QString realRoot = QFileInfo(fs->resolve(root)).canonicalFilePath();
    const QString parent = QFileInfo(QDir::cleanPath(path)).path();
    const QString realParent = QFileInfo(fs->resolve(parent)).canonicalFilePath();
    if (realRoot.isEmpty() || realParent.isEmpty())
        return false;
    // Only the parent is resolved: the entry may itself be a link, but whatever leads to it must
    // stay under the real root.
    return realParent == realRoot || isStrictlyInside(realRoot, realParent);
}

bool sameServerContent(const SyncItem& entry, const SyncItem& row)
{
    if (!entry.revision.isEmpty() && entry.revision == row.revision)
        return true;
    // A hash of any other length never matches, so two empty hashes do not count as the same
    // content.
    return entry.hash.size() == 40 && row.hash.size() == 40 && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0;
}

bool contentNeverArrived(const SyncItem& row)
{
    return !row.isDir && (row.status == StatusTransferring || row.status == StatusFailed);
}

QString conflictName(const QString& fileName, bool isDir, const QString& who, const QDateTime& when, int number,
                     int room)
{
    const QFileInfo entry(fileName);
    CuttableText base(isDir ? entry.fileName() : entry.completeBaseName());
    CuttableText by(sanitizeFileName(who));
    CuttableText suffix(isDir ? QString() : entry.suffix());
    const QString time = when.toString(QStringLiteral("yyyy년 M월 d일 h시 m분 s초"));
    const QString numbered = number > 1 ? QStringLiteral("(%1)").arg(number) : QString();
    const auto make = [&] {
        QString name = base.kept() + QLatin1Char('(') + by.kept() + QLatin1Char('-') + time + QLatin1Char(')') + numbered;
        QString end = suffix.kept();
        // A suffix cut short may not end the name as no valid name ends.
        while (end.endsWith(QLatin1Char('.')) || end.endsWith(QLatin1Char(' ')))
            end.chop(1);
        if (!end.isEmpty())
            name += QLatin1Char('.') + end;
        return name;
    };
    // If the name is still longer than room with the base cut to one character, the room is
    // dropped. For example, a name of 40 with a base of 10 gives 40 − 10 + 1 = 31; with room 30,
    // only the byte limit is then kept.
    if (room >= 0 && make().size() - base.kept().size() + base.shortest(1).size() > room)
        room = -1;
    const auto fits = [&] {
        const QString name = make();
        return !isNameTooLong(name) && (room < 0 || name.size() <= room);
    };
    // The base is cut first but keeps one character; then who, then the suffix, then the base's
    // last character go. With room reachable, the first step already meets it, so later steps act
    // only for the byte limit.
    const std::pair<CuttableText*, int> order[] = {{&base, 1}, {&by, 0}, {&suffix, 0}, {&base, 0}};
    for (const auto& [part, least] : order)
        while (!fits() && part->cut(least)) {
        }
    return make();
}

bool isDeletedOnServer(const QVariantMap& meta)
{
    const QString status = meta.value(QStringLiteral("status")).toString();
    return status.compare(QLatin1String("D"), Qt::CaseInsensitive) == 0
           || status.compare(QLatin1String("X"), Qt::CaseInsensitive) == 0;
}

int historyAction(const QString& acttype)
{
    for (const HistoryActionText& known : historyActions) {
        if (acttype == QLatin1String(known.text))
            return known.action;
    }
    return HistoryUnknown;
}

bool readMarkerId(const DiskEntry& entry, QString& id)
{
    id.clear();
    // A link or an oversized file returns true with an empty id, the same as a marker holding no
    // id.
    if (entry.isSymLink() || entry.size() > maxMarkerBytes)
        return true;
    QString text;
    if (!readTextFile(entry.filePath(), text))
        return false;
    text = text.trimmed();
    // Text longer than an id, or with any character that cannot be printed, also gives an empty
    // id, not an error.
    if (text.size() > maxMarkerIdLength)
        return true;
    for (const QChar c : std::as_const(text)) {
        if (!c.isPrint())
            return true;
    }
    id = text;
    return true;
}

LinkVerdict checkLink(const DiskEntry& entry, bool insideLink)
{
    if (!entry.isSymLink())
        return LinkVerdict::Follow;
    // Followed, it never ends: neither file nor folder.
    if (entry.lookError() == ELOOP)
        return LinkVerdict::Loop;
    const QString target = FileSystem::instance()->linkTarget(entry.filePath());
    if (entry.isDir()) {
        if (insideLink)
            return LinkVerdict::Depth;
        // A link whose own path begins with its target, such as /r/a/l pointing to /r/a, would
        // lead the walk back into itself.
        if (entry.filePath().startsWith(target))
            return LinkVerdict::Recur;
        const DiskEntry t(target);
        // The target must be a real folder, not another link, to be followed.
        if (pathExists(t.filePath()) && !t.isSymLink() && t.isDir())
            return LinkVerdict::Follow;
        return LinkVerdict::TargetDir;
    }
    // The target itself is looked at: a missing folder on its way (a disk
    // not mounted) must not pass for a file there.
    if (!target.isEmpty()) {
        const FileSystem::Attributes facts = FileSystem::instance()->attributes(target);
        if (facts.exists && !facts.link && facts.regular)
            return LinkVerdict::Follow;
    }
    return LinkVerdict::TargetFile;
}

const char* linkRefusalFormat(LinkVerdict verdict)
{
    switch (verdict) {
    case LinkVerdict::Follow:
        return nullptr;
    case LinkVerdict::Depth:
        return "invalid symbolic link(depth) %s";
    case LinkVerdict::Recur:
        return "invalid symbolic link(recur) %s";
    case LinkVerdict::TargetDir:
        return "invalid symbolic link(target dir) %s";
    case LinkVerdict::TargetFile:
        return "invalid symbolic link(target file) %s";
    case LinkVerdict::Loop:
        return "invalid symbolic link(loop) %s";
    }
    // Reached only by a value outside the enumerators.
    return nullptr;
}

QString downloadTempName(const QString& fileId)
{
    // Plain means 1 to 64 characters, each an ASCII letter, digit, '-' or '_'. Any other id
    // becomes a 40-character SHA-1 hex digest.
    const bool plain = !fileId.isEmpty() && fileId.size() <= 64
                       && std::all_of(fileId.cbegin(), fileId.cend(), [](QChar c) {
                              return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
                                     || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                                     || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
                                     || c == QLatin1Char('_');
                          });
    // Any other id goes in as a digest: the name stays short and safe.
    const QString key = plain ? fileId
                              : QString::fromLatin1(
                                    QCryptographicHash::hash(fileId.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QStringLiteral(".~") + key + QStringLiteral(".download");
}

bool isDownloadTempName(const QString& name)
{
    // ".~" and ".download" together make 11 characters, so a name must have at least one key
    // character between them.
    return name.size() > 11 && name.startsWith(QLatin1String(".~")) && name.endsWith(QLatin1String(".download"));
}
