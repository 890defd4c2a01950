/*
 * Edits the GTK bookmarks file as whole lines. Each change reads every line, changes the list in
 * memory and writes it all back through QSaveFile, so a failed write leaves the old file. A line
 * is matched only by the label after its first blank.
 */
#include "platform/FileManagerBookmarks.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

QString bookmarksFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/gtk-3.0/bookmarks");
}

// A missing file has no lines; one that cannot be read must not be rewritten.
bool readLines(QByteArrayList* lines)
{
    QFile file(bookmarksFile());
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *lines = file.readAll().split('\n');
    // Splitting text that ends in a newline leaves an empty last piece. Dropping it keeps
    // writeLines from adding a blank line on every write.
    if (!lines->isEmpty() && lines->last().isEmpty())
        lines->removeLast();
    return true;
}

bool writeLines(const QByteArrayList& lines)
{
    const QString path = bookmarksFile();
    // The gtk-3.0 folder may not exist before a first add.
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray& line : lines)
        file.write(line + '\n');
    // The old file is replaced only when commit succeeds.
    return file.commit();
}

// The label is everything after the first blank; a line without one has none.
bool hasLabel(const QByteArray& line, const QByteArray& label)
{
    const qsizetype blank = line.indexOf(' ');
    return blank >= 0 && line.mid(blank + 1) == label;
}

} // namespace

bool addFileManagerBookmark(const QString& label, const QString& folder)
{
    const QByteArray name = label.toUtf8();
    QByteArrayList lines;
    if (!readLines(&lines))
        return false;
    for (const QByteArray& line : lines)
        if (hasLabel(line, name))
            return false;
    // toEncoded percent-escapes blanks in the folder's path, so the first blank is always the
    // separator.
    lines.append(QUrl::fromLocalFile(folder).toEncoded() + ' ' + name);
    return writeLines(lines);
}

bool removeFileManagerBookmark(const QString& label)
{
    const QByteArray name = label.toUtf8();
    QByteArrayList lines;
    if (!readLines(&lines))
        return false;
    const qsizetype before = lines.size();
    lines.removeIf([&](const QByteArray& line) { return hasLabel(line, name); });
    // An unchanged count means no line had the label, so nothing is rewritten.
    if (lines.size() == before)
        return false;
    return writeLines(lines);
}
