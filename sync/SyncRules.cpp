#include "sync/SyncRules.h"

#include "data/FileOperations.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"

#include <QDir>

namespace {

struct HistoryActionText {
    const char* text;
    int action;
};

const HistoryActionText historyActions[] = {
    {"EF0", 0},  {"EF1", 1},  {"EF2", 2},  {"EF5", 5},  {"EF3", 3},  {"EF4", 4},  {"EF6", 6},  {"ED0", 7},
    {"ED5", 8},  {"ED2", 9},  {"ED3", 10}, {"ED4", 11}, {"ED6", 12}, {"E7", 13},  {"EF7", 13}, {"ED7", 13},
    {"S0", 14},  {"S1", 15},  {"S2", 16},  {"S3", 17},  {"S5", 17},  {"S10", 17}, {"ED9", 18}, {"S4", 19},
    {"S6", 19},  {"S7", 19},  {"S8", 19},  {"S9", 19},
};

// Far more than any id the service hands out; a bigger marker is no marker.
constexpr qint64 maxMarkerBytes = 4096;
constexpr int maxMarkerIdLength = 256;

} // namespace

bool isStrictlyInside(const QString& root, const QString& path)
{
    if (!QDir::isAbsolutePath(path) || !QDir::isAbsolutePath(root))
        return false;
    const QStringList rootParts = QDir::cleanPath(root).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() <= rootParts.size() || parts.contains(QStringLiteral("..")))
        return false;
    for (int i = 0; i < rootParts.size(); ++i) {
        if (parts.at(i) != rootParts.at(i))
            return false;
    }
    return true;
}

bool sameServerContent(const SyncItem& entry, const SyncItem& row)
{
    if (!entry.revision.isEmpty() && entry.revision == row.revision)
        return true;
    return entry.hash.size() == 40 && row.hash.size() == 40 && entry.hash.compare(row.hash, Qt::CaseInsensitive) == 0;
}

QString conflictName(const QString& fileName, bool isDir, const QString& who, const QDateTime& when)
{
    const QFileInfo entry(fileName);
    const QString base = isDir ? entry.fileName() : entry.completeBaseName();
    const QString time = when.toString(QStringLiteral("yyyy년 M월 d일 h시 m분 s초"));
    QString name = base + QLatin1Char('(') + sanitizeFileName(who) + QLatin1Char('-') + time + QLatin1Char(')');
    if (!isDir && !entry.suffix().isEmpty())
        name += QLatin1Char('.') + entry.suffix();
    return name;
}

int historyAction(const QString& acttype)
{
    for (const HistoryActionText& known : historyActions) {
        if (acttype == QLatin1String(known.text))
            return known.action;
    }
    return 20;
}

bool readMarkerId(const QFileInfo& entry, QString& id)
{
    id.clear();
    if (isReparsePoint(entry) || entry.size() > maxMarkerBytes)
        return true;
    QString text;
    if (!readTextFile(entry.filePath(), text))
        return false;
    text = text.trimmed();
    if (text.size() > maxMarkerIdLength)
        return true;
    for (const QChar c : std::as_const(text)) {
        if (!c.isPrint())
            return true;
    }
    id = text;
    return true;
}
