/*
 * Table-driven checks of the naming rules: name validity, whether a name is ignored as a file or
 * as a folder, character replacement, validity of history names, and the per-component byte limit.
 * Each rules row feeds one name through all four of validity, both ignore checks and sanitizing.
 * It also asserts that sanitizing keeps the UTF-16 length, with one replacement per code unit.
 * nameTooLong rows count encoded bytes, three per syllable and four per emoji, against a fixed
 * limit of 255.
 */
#include "data/NamingRules.h"

#include <QtTest>

namespace {

// Character i is 0xAC00 + 97·i, so even n = 100 stays inside the syllable block, ending at 0xD183;
// each is one UTF-16 unit and three encoded bytes.
QString hangulSyllables(int n)
{
    QString s;
    for (int i = 0; i < n; ++i)
        s.append(QChar(0xAC00 + i * 97)); // spread over the syllable block
    return s;
}

QString fromUcs4(char32_t cp)
{
    // A code point above the BMP becomes a surrogate pair, two UTF-16 units.
    return QString::fromUcs4(&cp, 1);
}

} // namespace

class TestNamingRules : public QObject {
    Q_OBJECT
private slots:
    void rules_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("ignoredFile");
        QTest::addColumn<bool>("ignoredDir");
        QTest::addColumn<QString>("sanitized");

        // 100 syllables are 300 encoded bytes, yet the row is valid: validity does not check
        // length, which is left to isNameTooLong.
        const QString hangul = hangulSyllables(100);
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80 party.txt"); // U+1F600
        QTest::newRow("100 hangul syllables") << hangul << true << false << false << hangul;
        QTest::newRow("emoji (surrogate pair)") << emoji << true << false << false << emoji;
        QTest::newRow("plain") << "notes.txt" << true << false << false << "notes.txt";
        // Empty, ".", "..", and names ending in a dot or space are invalid and ignored both ways,
        // but sanitizing has no character to replace, so they come back unchanged.
        QTest::newRow("empty") << "" << false << true << true << "";
        QTest::newRow("dot") << "." << false << true << true << ".";
        QTest::newRow("dot dot") << ".." << false << true << true << "..";
        QTest::newRow("trailing dot") << "a." << false << true << true << "a.";
        QTest::newRow("trailing space") << "a " << false << true << true << "a ";
        QTest::newRow("leading dot") << ".profile" << true << false << false << ".profile";
        QTest::newRow("leading space") << " lead" << true << false << false << " lead";
        // Reserved device names pass these rules untouched.
        QTest::newRow("device name not tested") << "CON" << true << false << false << "CON";
        QTest::newRow("colon") << "a:b" << false << true << true << "a_b";
        // Each of the nine characters becomes its own "_", so the length stays the same.
        QTest::newRow("all nine forbidden") << "\\/:*?\"<>|x" << false << true << true << "_________x";
        QTest::newRow("forbidden mix") << "a:b*c" << false << true << true << "a_b_c";
        QTest::newRow("pipe") << "a|b" << false << true << true << "a_b";
        // Control characters, DEL included, are replaced like the forbidden ones.
        QTest::newRow("tab") << "a\tb" << false << true << true << "a_b";
        QTest::newRow("DEL is control") << "a\x7f" << false << true << true << "a_";
        QTest::newRow("unassigned BMP") << "a" + fromUcs4(0x0378) << false << true << true << "a_";
        // U+10FFFF takes two UTF-16 units, so it becomes two underscores and the length check
        // still holds.
        QTest::newRow("noncharacter beyond BMP, one _ per unit")
            << "a" + fromUcs4(0x10FFFF) << false << true << true << "a__";
        // Format and private-use characters count as printable, so they are valid and kept.
        QTest::newRow("format char is printable") << "a" + fromUcs4(0x200B) + "b" << true << false << false
                                                  << "a" + fromUcs4(0x200B) + "b";
        QTest::newRow("private use is printable") << fromUcs4(0xE000) << true << false << false << fromUcs4(0xE000);
        // The colon is replaced but the trailing dot stays, so the result is still invalid; that
        // is why rules() skips the validity check for such names.
        QTest::newRow("sanitize keeps trailing dot") << "x:." << false << true << true << "x_.";
        // These valid names are ignored as both files and folders, whatever their case.
        QTest::newRow("thumbs any case") << "THUMBS.DB" << true << true << true << "THUMBS.DB";
        QTest::newRow("marker any case") << ".NBINFO" << true << true << true << ".NBINFO";
        QTest::newRow("temp marker") << ".nbtemp" << true << true << true << ".nbtemp";
        QTest::newRow("desktop.ini") << "desktop.INI" << true << true << true << "desktop.INI";
        QTest::newRow("mac store") << ".ds_store" << true << true << true << ".ds_store";
        // The carriage return is replaced; plain "Icon" without it is neither invalid nor ignored.
        QTest::newRow("mac icon with CR") << "Icon\r" << false << true << true << "Icon_";
        QTest::newRow("Icon alone") << "Icon" << true << false << false << "Icon";
        // The Kelvin sign folds to "k", so this spelling matches "desktop.ini" and is ignored.
        QTest::newRow("kelvin sign in desktop.ini")
            << "Des" + fromUcs4(0x212A) + "top.ini" << true << true << true << "Des" + fromUcs4(0x212A) + "top.ini";
        // Names starting with "~" or ".~" are ignored as files only, but ".~" on its own and a "~"
        // inside a name are not ignored at all.
        QTest::newRow("tilde office lock") << "~$report.docx" << true << true << false << "~$report.docx";
        QTest::newRow("tilde folder") << "~work" << true << true << false << "~work";
        QTest::newRow("dot tilde lock") << ".~lock.odt#" << true << true << false << ".~lock.odt#";
        QTest::newRow("dot tilde two chars") << ".~" << true << false << false << ".~";
        QTest::newRow("tilde inside") << "a~b" << true << false << false << "a~b";
        // Names the file name encoding cannot carry: each would reach the disk
        // with U+FFFD in place of the half.
        QTest::newRow("lone high surrogate") << "a" + QString(QChar(0xD83D)) + "b.txt" << false << true << true
                                             << "a_b.txt";
        QTest::newRow("lone low surrogate at the end") << "a" + QString(QChar(0xDE00)) << false << true << true
                                                       << "a_";
        QTest::newRow("halves swapped") << QString(QChar(0xDE00)) + QChar(0xD83D) + "x" << false << true << true
                                        << "__x";
        // Decoding a name read back from the disk drops a leading one.
        QTest::newRow("leading byte-order mark") << QString(QChar(0xFEFF)) + "a" << false << true << true << "_a";
        QTest::newRow("inner byte-order mark") << "a" + QString(QChar(0xFEFF)) << true << false << false
                                               << "a" + QString(QChar(0xFEFF));
    }

    void rules()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(bool, ignoredFile);
        QFETCH(bool, ignoredDir);
        QFETCH(QString, sanitized);

        QCOMPARE(isValidFileName(name), valid);
        QCOMPARE(isIgnoredName(name, false), ignoredFile);
        QCOMPARE(isIgnoredName(name, true), ignoredDir);
        const QString clean = sanitizeFileName(name);
        QCOMPARE(clean, sanitized);
        // Sanitizing replaces one UTF-16 unit by one, so lengths always match.
        QCOMPARE(clean.size(), name.size());
        // Sanitizing leaves only what the trailing-character rule may refuse.
        if (!clean.isEmpty() && !clean.endsWith('.') && !clean.endsWith(' '))
            QVERIFY(isValidFileName(clean));
    }

    // Names from the service's history go by the same rule.
    void historyNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // A lone high surrogate makes a history name invalid, while a proper pair is accepted.
        QTest::newRow("lone surrogate") << "x" + QString(QChar(0xDBFF)) + ".txt" << false;
        QTest::newRow("surrogate pair") << QString::fromUtf8("\xF0\x9F\x98\x80.txt") << true;
    }
    void historyNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(isValidHistoryName(name), valid);
    }

    // One component's limit counts the bytes of the encoded name.
    void nameTooLong_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tooLong");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 bytes, 2 UTF-16 units
        // 255 single-byte characters are at the limit and pass; 256 are one byte over.
        QTest::newRow("255 ASCII") << QString(255, 'a') << false;
        QTest::newRow("256 ASCII") << QString(256, 'a') << true;
        QTest::newRow("85 hangul, 255 bytes") << hangulSyllables(85) << false;
        // 86 syllables are 258 bytes, over the limit, though only 86 UTF-16 units.
        QTest::newRow("86 hangul, 258 bytes") << hangulSyllables(86) << true;
        QTest::newRow("100 hangul, 300 bytes") << hangulSyllables(100) << true;
        // 63 × 4 + 3 = 255 bytes, exactly the limit.
        QTest::newRow("63 emoji and 3 ASCII, 255 bytes") << emoji.repeated(63) + "abc" << false;
        QTest::newRow("64 emoji, 256 bytes") << emoji.repeated(64) << true;
        // 128 letters of two bytes each make 256 bytes.
        QTest::newRow("128 two-byte letters, 256 bytes") << QString(128, QChar(0x00E4)) << true;
        QTest::newRow("empty") << QString() << false;
    }
    void nameTooLong()
    {
        QFETCH(QString, name);
        QFETCH(bool, tooLong);
        // The limit itself is pinned, so every row above is worked against 255.
        QCOMPARE(maxNameBytes(), 255);
        QCOMPARE(isNameTooLong(name), tooLong);
    }
};

// Runs the tests with a non-GUI application; the moc include serves the Q_OBJECT class in this
// file.
QTEST_GUILESS_MAIN(TestNamingRules)
#include "tst_namingrules.moc"
