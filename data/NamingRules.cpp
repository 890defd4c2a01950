#include "data/NamingRules.h"

#include <climits>

#include <QFile>
#include <QList>
#include <QStringList>
#include <QStringView>

namespace {

bool isForbidden(QChar c)
{
    switch (c.unicode()) {
    case '\\': case '/': case ':': case '*': case '?':
    case '"': case '<': case '>': case '|':
        return true;
    default:
        return false;
    }
}

// Printable means neither a control character nor an unassigned code point.
// Judged per code point so that a surrogate pair (an emoji) counts as the
// character it encodes; format and private-use characters are printable.
bool isPrintableCodePoint(char32_t cp)
{
    const QChar::Category cat = QChar::category(cp);
    return cat != QChar::Other_Control && cat != QChar::Other_NotAssigned;
}

} // namespace

bool isValidFileName(const QString& name)
{
    if (name.isEmpty())
        return false;
    // A lone surrogate half has no form in the file name encoding: it would
    // reach the disk as U+FFFD, under another name than the service's.
    if (!name.isValidUtf16())
        return false;
    // Nor does a leading byte-order mark: decoding a name read from the disk
    // drops it, so the file would be listed under another name.
    if (name.front() == QChar(QChar::ByteOrderMark))
        return false;
    const QChar last = name.back();
    if (last == QLatin1Char('.') || last == QLatin1Char(' '))
        return false;
    for (QChar c : name)
        if (isForbidden(c))
            return false;
    for (char32_t cp : QStringView(name).toUcs4())
        if (!isPrintableCodePoint(cp))
            return false;
    return true;
}

QString sanitizeFileName(const QString& name)
{
    QString out = name;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
            const char32_t cp = QChar::surrogateToUcs4(c, out.at(i + 1));
            if (!isPrintableCodePoint(cp)) {
                // Keep the length of the input: one '_' per code unit.
                out[i] = QLatin1Char('_');
                out[i + 1] = QLatin1Char('_');
            }
            ++i;
            continue;
        }
        // A surrogate half left here has no partner: not a character at all.
        if (isForbidden(c) || c.isSurrogate() || !isPrintableCodePoint(c.unicode()))
            out[i] = QLatin1Char('_');
    }
    if (!out.isEmpty() && out.front() == QChar(QChar::ByteOrderMark))
        out[0] = QLatin1Char('_');
    return out;
}

bool isIgnoredName(const QString& name, bool isDir)
{
    if (!isValidFileName(name))
        return true;
    static const char* const fixed[] = {".nbinfo", ".nbtemp", "Desktop.ini", "Thumbs.db", ".DS_Store", "Icon\r"};
    for (const char* f : fixed)
        if (name.compare(QLatin1String(f), Qt::CaseInsensitive) == 0)
            return true;
    if (!isDir) {
        if (name.startsWith(QLatin1Char('~')))
            return true;
        if (name.size() >= 3 && name.startsWith(QLatin1String(".~")))
            return true;
    }
    return false;
}

int maxPathLength(bool isDir)
{
    return isDir ? 247 : 259;
}

int maxNameBytes()
{
    return NAME_MAX;
}

bool isNameTooLong(const QString& name)
{
    return QFile::encodeName(name).size() > maxNameBytes();
}

bool isLeftOutOfSync(const QString& relative, const QString& absolute, bool isDir, qint64 size)
{
    if (!isDir && (quint64(size) >> 32) != 0)
        return true;
    if (absolute.size() > maxPathLength(isDir))
        return true;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i)
        if (isIgnoredName(parts[i], isDir || i + 1 < parts.size()) || isNameTooLong(parts[i]))
            return true;
    return false;
}

bool isValidHistoryName(const QString& name)
{
    return isValidFileName(name) && name.compare(QLatin1String(".nbinfo"), Qt::CaseInsensitive) != 0;
}

QString historyEntryFileName(const QVariantMap& entry)
{
    QString name = entry.value(QStringLiteral("filename")).toString();
    const QString extension = entry.value(QStringLiteral("extension")).toString();
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return name;
}
