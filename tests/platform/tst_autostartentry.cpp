// The login autostart entry: on exactly while the file exists, and an Exec
// line that a desktop reads back as the program's own path, whatever the path
// holds.
#include "platform/AutoStartEntry.h"
#include "support/ScratchFiles.h"

#include <QFile>
#include <QSettings>
#include <QtTest>

namespace {

// What a launcher does with the line: the file's string escapes first, then
// the arguments (double quotes, backslash before ", `, $ and \ inside them),
// then "%%" as one "%".
QStringList launcherArguments(const QString& line)
{
    // First pass, desktop-file string escapes: \s, \n, \t and \r become a space, newline, tab and
    // carriage return, and any other escaped character stands for itself, so "\\" yields one
    // backslash.
    QString value;
    for (int i = 0; i < line.size(); ++i) {
        if (line.at(i) == QLatin1Char('\\') && i + 1 < line.size()) {
            const QChar next = line.at(++i);
            value += next == QLatin1Char('s')   ? QChar(' ')
                     : next == QLatin1Char('n') ? QChar('\n')
                     : next == QLatin1Char('t') ? QChar('\t')
                     : next == QLatin1Char('r') ? QChar('\r')
                                                : next;
        } else {
            value += line.at(i);
        }
    }
    // Second pass splits on unquoted spaces; inside double quotes a backslash takes the next
    // character literally, while outside quotes a backslash stays as it is.
    QStringList arguments;
    QString current;
    // any records that a quote pair was seen, so "" still yields an empty argument, while runs of
    // plain spaces yield none.
    bool quoted = false, any = false;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (quoted && c == QLatin1Char('\\') && i + 1 < value.size()) {
            current += value.at(++i);
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == QLatin1Char(' ')) {
            if (any || !current.isEmpty())
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.isEmpty())
        arguments << current;
    // "%%" becomes "%" only after splitting, so "100%%" ends up as "100%".
    for (QString& a : arguments)
        a.replace(QLatin1String("%%"), QLatin1String("%"));
    return arguments;
}

// Returns the text after "Exec=" on the first such line, or an empty string when the file cannot
// be opened or has no such line.
QString execLineOf(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : in.readAll().split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    return QString();
}

} // namespace

class TestAutoStartEntry : public QObject {
    Q_OBJECT

private slots:
    // On depends only on the file existing: even an empty file counts, and turnOff succeeds when
    // already off.
    void onWhileTheFileExists()
    {
        QVERIFY(AutoStartEntry::path().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));
        QVERIFY(AutoStartEntry::turnOff());
        QVERIFY(!AutoStartEntry::isOn());
        QVERIFY(AutoStartEntry::turnOn("/opt/nimbrel/Nimbrel"));
        QVERIFY(AutoStartEntry::isOn());
        // Read back as INI to check the entry's Type key.
        QSettings entry(AutoStartEntry::path(), QSettings::IniFormat);
        QCOMPARE(entry.value("Desktop Entry/Type").toString(), QString("Application"));
        QVERIFY(AutoStartEntry::turnOff());
        QVERIFY(!QFile::exists(AutoStartEntry::path()));
        QVERIFY(AutoStartEntry::turnOff());
        // Whatever the file holds, it is there.
        QVERIFY(writeFile(AutoStartEntry::path(), ""));
        QVERIFY(AutoStartEntry::isOn());
        QVERIFY(AutoStartEntry::turnOff());
    }

    // Each row puts into the path a character that the Exec escaping must carry through the
    // launcher's two passes: space, quote, dollar, percent, backslash, backtick and tab.
    void execReadsBackAsThePath_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << "/opt/nimbrel/Nimbrel";
        QTest::newRow("blank") << "/home/a user/My Apps/Nimbrel";
        QTest::newRow("quote") << "/home/x/\"quoted\"/Nimbrel";
        QTest::newRow("dollar") << "/home/x/$HOME/Nimbrel";
        QTest::newRow("percent") << "/home/x/100%/%f/%%u/Nimbrel";
        QTest::newRow("backslash and backtick") << "/home/x/a\\b/`id`/Nimbrel";
        QTest::newRow("tab") << "/home/x/a\tb/Nimbrel";
    }
    // The written line must equal execValue(program), and parsing it as a launcher does must give
    // back exactly one argument equal to the path.
    void execReadsBackAsThePath()
    {
        QFETCH(QString, program);
        QVERIFY(AutoStartEntry::turnOn(program));
        const QString line = execLineOf(AutoStartEntry::path());
        QCOMPARE(line, AutoStartEntry::execValue(program));
        QCOMPARE(launcherArguments(line), QStringList{program});
        QVERIFY(AutoStartEntry::turnOff());
    }
};

QTEST_GUILESS_MAIN(TestAutoStartEntry)
#include "tst_autostartentry.moc"
