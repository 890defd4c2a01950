/*
 * Reads and writes single INI values by loading the whole file as a list of lines, editing that
 * list and writing it back. load() settles the encoding and line end that save() reuses.
 * findSection() bounds a section's body and isKeyLine() finds the key inside it, and both entry
 * points call them in that order. Lines a write does not touch pass through as decoded text and
 * are encoded again the same way.
 */
#include "platform/IniProfile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringConverter>
#include <QStringList>

namespace {

// The decoded file: the encoding to write it back in, and the line end that added lines copy.
struct IniText {
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    QStringList lines; // without their '\n'; a '\r' before it stays
    QString eol = QStringLiteral("\n");
};

// UTF-16 with its mark, else UTF-8 when the bytes are valid UTF-8, else
// Latin-1, which gives every byte back unchanged when written.
bool load(const QString& path, IniText* ini)
{
    QFile file(path);
    // A missing file reads as empty, so a write creates it as UTF-8 with '\n' line ends.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray raw = file.readAll();
    QString text;
    if (raw.startsWith("\xFF\xFE") || raw.startsWith("\xFE\xFF")) {
        ini->encoding = raw.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE;
        // ConvertInitialBom keeps a byte order mark as U+FEFF at the front of the first line, so
        // save() writes it back; content() skips it when matching.
        QStringDecoder dec(ini->encoding, QStringConverter::Flag::ConvertInitialBom);
        text = dec(raw);
    } else {
        QStringDecoder dec(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        text = dec(raw);
        if (dec.hasError()) {
            ini->encoding = QStringConverter::Latin1;
            text = QString::fromLatin1(raw);
        }
    }
    if (text.isEmpty())
        return true;
    ini->lines = text.split(QLatin1Char('\n'));
    // A file ending in '\n' splits with a trailing empty item: "a\nb\n" gives a, b and an empty
    // string, which is dropped so save() writes "a\nb\n" again.
    if (ini->lines.last().isEmpty())
        ini->lines.removeLast();
    if (!ini->lines.isEmpty() && ini->lines.first().endsWith(QLatin1Char('\r')))
        ini->eol = QStringLiteral("\r\n");
    return true;
}

bool save(const QString& path, const IniText& ini)
{
    // QSaveFile writes a temporary file and replaces the target only on commit(), so a failed
    // write leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QStringEncoder enc(ini.encoding);
    QString text;
    for (const QString& line : ini.lines) {
        text += line;
        text += QLatin1Char('\n');
    }
    file.write(enc(text));
    return file.commit();
}

// Text of a line for matching only, without a leading mark or blanks; the stored line is not
// changed.
QString content(const QString& line)
{
    QString t = line;
    if (t.startsWith(QChar(0xFEFF)))
        t.remove(0, 1);
    return t.trimmed();
}

bool isSectionHeader(const QString& line, QString* name)
{
    const QString t = content(line);
    // The name is what lies between '[' and the first ']', trimmed: "[ Foo ] ; x" gives Foo.
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (!t.startsWith(QLatin1Char('[')) || close < 0)
        return false;
    *name = t.mid(1, close - 1).trimmed();
    return true;
}

bool isKeyLine(const QString& line, const QString& key)
{
    const QString t = content(line);
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    return eq > 0 && t.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0;
}

// Lines [begin, end) of the section's body; begin is -1 when it is missing.
void findSection(const IniText& ini, const QString& section, qsizetype* begin, qsizetype* end)
{
    *begin = -1;
    *end = ini.lines.size();
    // Only the first header with the section's name counts, and its body runs to the next header.
    // For the lines [a], x=1, [b], y=2 and section b, begin is 3 and end stays 4.
    for (qsizetype i = 0; i < ini.lines.size(); ++i) {
        QString name;
        if (!isSectionHeader(ini.lines.at(i), &name))
            continue;
        if (*begin >= 0) {
            *end = i;
            return;
        }
        if (name.compare(section, Qt::CaseInsensitive) == 0)
            *begin = i + 1;
    }
}

} // namespace

QString readProfileString(const QString& file, const QString& section, const QString& key)
{
    IniText ini;
    if (!load(file, &ini))
        return QString();
    qsizetype begin, end;
    findSection(ini, section, &begin, &end);
    // The begin >= 0 test skips the loop when the section is missing.
    for (qsizetype i = begin; begin >= 0 && i < end; ++i) {
        const QString& line = ini.lines.at(i);
        if (!isKeyLine(line, key))
            continue;
        const QString t = content(line);
        // The value is everything after the first '=', so any later '=' signs stay in it.
        QString value = t.mid(t.indexOf(QLatin1Char('=')) + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QString();
}

bool writeProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value)
{
    IniText ini;
    if (!load(file, &ini))
        return false;
    // Added lines carry '\r' when the file's first line does.
    const QString cr = ini.eol.size() == 2 ? QStringLiteral("\r") : QString();
    const QString entry = key + QLatin1Char('=') + value + cr;
    qsizetype begin, end;
    findSection(ini, section, &begin, &end);
    if (begin < 0) {
        ini.lines << QLatin1Char('[') + section + QLatin1Char(']') + cr << entry;
        return save(file, ini);
    }
    // New keys go after the last non-blank line of the body, ahead of any blank lines that set it
    // apart from the next section.
    qsizetype insertAt = begin;
    for (qsizetype i = begin; i < end; ++i) {
        if (isKeyLine(ini.lines.at(i), key)) {
            // Only the first matching line is replaced, and the whole of it, with the value
            // exactly as given.
            ini.lines[i] = entry;
            return save(file, ini);
        }
        if (!content(ini.lines.at(i)).isEmpty())
            insertAt = i + 1;
    }
    ini.lines.insert(insertAt, entry);
    return save(file, ini);
}
