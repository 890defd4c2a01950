/*
 * Table-driven checks of the engine's standalone rules: whether a path lies strictly inside the
 * sync folder by its text and on disk, whether a listing entry holds the same content as a stored
 * row, how conflict names are built and trimmed to fit, which server statuses mean deleted, how
 * history action texts map to numbers, and how a marker file's id is read. Each test pairs a _data
 * function listing named rows with a body that fetches one row and compares the rule's result.
 * reallyInside rebuilds its scratch tree of folders and links for every row.
 */
#include "data/SyncItem.h"
#include "support/ScratchFiles.h"
#include "support/TestSupport.h"
#include "sync/SyncRules.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The engine's small rules, case by case, without a pass around them.
class TestSyncRules : public QObject {
    Q_OBJECT

private slots:
    // Nothing the engine changes on disk may lie outside the sync folder,
    // however a server name or a row spells the path.
    void strictlyInside_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        // A path counts only when it names something strictly below the root after normalising, so
        // trailing slashes, doubled slashes and "." segments make no difference.
        QTest::newRow("child") << "/home/u/Sync" << "/home/u/Sync/a.txt" << true;
        QTest::newRow("deep") << "/home/u/Sync" << "/home/u/Sync/a/b/c" << true;
        QTest::newRow("root with slash") << "/home/u/Sync/" << "/home/u/Sync/a" << true;
        QTest::newRow("doubled slashes") << "/home/u/Sync" << "/home/u//Sync///a" << true;
        QTest::newRow("dot inside") << "/home/u/Sync" << "/home/u/Sync/./a" << true;
        // The root itself is not inside, and "/home/u/Sync/." normalises to that same root.
        QTest::newRow("the root itself") << "/home/u/Sync" << "/home/u/Sync" << false;
        QTest::newRow("root with dot") << "/home/u/Sync" << "/home/u/Sync/." << false;
        // Paths are compared by whole components: "Sync2" begins with the text "Sync" but is a
        // sibling, not a child.
        QTest::newRow("sibling with common prefix") << "/home/u/Sync" << "/home/u/Sync2/a" << false;
        QTest::newRow("parent") << "/home/u/Sync" << "/home/u" << false;
        QTest::newRow("climbs out") << "/home/u/Sync" << "/home/u/Sync/../x" << false;
        QTest::newRow("climbs out deep") << "/home/u/Sync" << "/home/u/Sync/a/../../x" << false;
        QTest::newRow("other letter case") << "/home/u/Sync" << "/home/u/sync/a" << false;
        // The check fails when either side is relative, and an empty path never counts.
        QTest::newRow("relative path") << "/home/u/Sync" << "Sync/a" << false;
        QTest::newRow("relative root") << "Sync" << "/Sync/a" << false;
        QTest::newRow("empty path") << "/home/u/Sync" << "" << false;
        // A root of "/" still admits an absolute path one level below it.
        QTest::newRow("filesystem root") << "/" << "/a" << true;
    }
    void strictlyInside()
    {
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QCOMPARE(isStrictlyInside(root, path), inside);
    }

    // On the disk itself: a link inside the sync folder leads nowhere the
    // engine may touch, though the link itself may go.
    void reallyInside_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        // The last component need not exist, since no a.txt is ever created, and it is not
        // followed. Every parent must exist and is resolved through links.
        QTest::newRow("plain file") << "Sync" << "Sync/a.txt" << true;
        QTest::newRow("in a real sub-folder") << "Sync" << "Sync/Sub/a.txt" << true;
        // Out itself is a link inside Sync, so removing the link is allowed even though its target
        // is outside.
        QTest::newRow("a link to a folder outside, itself") << "Sync" << "Sync/Out" << true;
        QTest::newRow("through a link to a folder outside") << "Sync" << "Sync/Out/a.txt" << false;
        QTest::newRow("through a link deeper outside") << "Sync" << "Sync/Out/Deep/a.txt" << false;
        // Back leads to Sync/Sub, so the resolved path is still inside.
        QTest::newRow("through a link to a folder inside") << "Sync" << "Sync/Back/a.txt" << true;
        // The root is resolved too: Linked and Sync are the same folder, so the real locations are
        // compared.
        QTest::newRow("a sync folder reached by a link") << "Linked" << "Linked/Sub/a.txt" << true;
        // A ".." in the text fails even though Outside exists on disk.
        QTest::newRow("the text alone leaves") << "Sync" << "Sync/../Outside/a.txt" << false;
        // A parent that cannot be resolved counts as outside; it is not judged by its text.
        QTest::newRow("a parent that is not there") << "Sync" << "Sync/Missing/a.txt" << false;
    }
    void reallyInside()
    {
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(bool, inside);
        const QString base = testTempDir() + QStringLiteral("/really");
        // Each data row rebuilds the tree from nothing, because QFile::link refuses to replace an
        // existing link and leftovers from an earlier row would make the setup fail.
        QDir(base).removeRecursively();
        // Sync/Sub and Outside/Deep are real folders. Sync/Out links out to Outside, Sync/Back
        // links to Sync/Sub, and Linked links to Sync itself.
        QVERIFY(QDir().mkpath(base + "/Sync/Sub") && QDir().mkpath(base + "/Outside/Deep"));
        QVERIFY(QFile::link(base + "/Outside", base + "/Sync/Out"));
        QVERIFY(QFile::link(base + "/Sync/Sub", base + "/Sync/Back"));
        QVERIFY(QFile::link(base + "/Sync", base + "/Linked"));
        QCOMPARE(isReallyInside(base + '/' + root, base + '/' + path), inside);
    }

    // A listing entry is the content a row recorded by revision, or by a
    // full hash in any letter case; nothing else counts.
    void sameContent_data()
    {
        const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        QTest::addColumn<QString>("entryRevision");
        QTest::addColumn<QString>("entryHash");
        QTest::addColumn<QString>("rowRevision");
        QTest::addColumn<QString>("rowHash");
        QTest::addColumn<bool>("same");
        // An equal, non-empty revision settles the match even when the hashes disagree. Hashes are
        // compared only when the revisions differ, and then without regard to letter case.
        QTest::newRow("same revision") << "r2" << "" << "r2" << "" << true;
        QTest::newRow("same revision, hashes differ") << "r2" << hash << "r2" << "ff" << true;
        QTest::newRow("other revision, same hash") << "r3" << hash << "r2" << hash << true;
        QTest::newRow("hash in other letter case") << "r3" << hash.toUpper() << "r2" << hash << true;
        QTest::newRow("other revision and hash") << "r3" << hash << "r2" << QString(40, 'e') << false;
        // Empty revisions do not match each other. A hash as short as "abc" is not accepted even
        // when both sides are equal, and a row without a hash cannot match by hash.
        QTest::newRow("both revisions empty") << "" << "" << "" << "" << false;
        QTest::newRow("short hashes alike") << "r3" << "abc" << "r2" << "abc" << false;
        QTest::newRow("row without hash") << "r3" << hash << "r2" << "" << false;
    }
    void sameContent()
    {
        QFETCH(QString, entryRevision);
        QFETCH(QString, entryHash);
        QFETCH(QString, rowRevision);
        QFETCH(QString, rowHash);
        QFETCH(bool, same);
        // Only revision and hash are set; every other field keeps its default, so these two alone
        // decide the result.
        SyncItem entry;
        entry.revision = entryRevision;
        entry.hash = entryHash;
        SyncItem row;
        row.revision = rowRevision;
        row.hash = rowHash;
        QCOMPARE(sameServerContent(entry, row), same);
    }

    // The conflict name: the base, who and when, and a file's last suffix.
    void conflictNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("expected");
        // The expected time text follows the fixed moment set in the test body, with a unit word
        // after each field.
        const QString at = QStringLiteral("2026년 3월 7일 9시 5분 2초");
        QTest::newRow("file") << "notes.txt" << false << "Desk PC" << "notes(Desk PC-" + at + ").txt";
        // Only the final dot splits a file's name, so "report.final" stays whole as the base.
        QTest::newRow("two suffixes") << "report.final.docx" << false << "PC" << "report.final(PC-" + at + ").docx";
        QTest::newRow("no suffix") << "notes" << false << "PC" << "notes(PC-" + at + ")";
        // A folder gets no suffix split, so "a.b" keeps its dot and the mark goes at the end.
        QTest::newRow("folder keeps its dot") << "a.b" << true << "PC" << "a.b(PC-" + at + ")";
        // A ':' in who becomes '_' before it is put into the name.
        QTest::newRow("unsafe who") << "x.txt" << false << "My:PC" << "x(My_PC-" + at + ").txt";
        // A name that starts with a dot has an empty base: the mark comes first and "profile" is
        // kept as the suffix.
        QTest::newRow("hidden file") << ".profile" << false << "PC" << "(PC-" + at + ").profile";
    }
    void conflictNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, isDir);
        QFETCH(QString, who);
        QFETCH(QString, expected);
        const QDateTime when(QDate(2026, 3, 7), QTime(9, 5, 2));
        QCOMPARE(conflictName(name, isDir, who, when), expected);
    }

    // A conflict name past the limits is cut back to fit one path component
    // (255 bytes) and the room its folder leaves: by whole characters from
    // the end of the base (never a surrogate pair, a letter's marks or a
    // syllable's jamo apart), the mark, number and suffix kept; where even a
    // base of one character leaves the path too long, only the byte limit
    // holds. Only a suffix or who that alone leave no room are cut.
    void conflictNamesFit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("room"); // characters; -1 none
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("suffix");
        // The mark "(Desk PC-" when ")" takes 47 bytes and 35 characters.
        const QString hangul(1, QChar(0xD55C));
        const QString jamo = QString::fromUtf16(u"\u1112\u1161\u11AB"); // one syllable, 9 bytes
        const QString emoji = QString::fromUtf16(u"\U0001F600");   // 4 bytes, a surrogate pair
        const QString marked = QString::fromUtf16(u"e\u0301\u0323"); // 5 bytes
        // With "a." before it, a suffix of 230 'x' leaves no room even for a one-letter base and a
        // full mark.
        const QString x(230, QLatin1Char('x'));
        // Worked: 80 letters plus ".txt" is 244 bytes, and the mark adds 47. Each letter is 3
        // bytes, so 68 letters give 204 + 47 + 4 = 255 bytes, while 69 would give 258.
        QTest::newRow("80 Hangul letters") << hangul.repeated(80) + ".txt" << 1 << -1 << hangul.repeated(68)
                                           << "Desk PC" << "txt";
        // The "(2)" costs 3 more bytes, so one more letter goes: 201 + 47 + 3 + 4 = 255.
        QTest::newRow("numbered") << hangul.repeated(80) + ".txt" << 2 << -1 << hangul.repeated(67) << "Desk PC"
                                  << "txt";
        // Without a suffix 69 letters fit (207 + 47 = 254); a 70th letter would reach 257.
        QTest::newRow("no suffix") << hangul.repeated(80) << 1 << -1 << hangul.repeated(69) << "Desk PC" << "";
        // The 80-byte suffix is kept whole and the base shrinks instead: 126 + 47 + 1 + 80 = 254,
        // while 43 letters would give 257.
        QTest::newRow("long suffix") << hangul.repeated(50) + "." + QString(80, 'x') << 1 << -1 << hangul.repeated(42)
                                     << "Desk PC" << QString(80, 'x');
        // Each emoji is 4 bytes in two UTF-16 units: 1 + 200 + 47 + 4 = 252. The cut drops whole
        // pairs, never half of one.
        QTest::newRow("surrogate pairs") << "a" + emoji.repeated(60) + ".txt" << 1 << -1 << "a" + emoji.repeated(50)
                                         << "Desk PC" << "txt";
        // A letter with its two marks is 5 bytes and moves as one unit: 200 + 47 + 4 = 251, while
        // 41 such letters would give 256.
        QTest::newRow("combining marks") << marked.repeated(48) + ".txt" << 1 << -1 << marked.repeated(40)
                                         << "Desk PC" << "txt";
        // Each 9-byte jamo syllable is cut as a whole: 198 + 47 + 4 = 249, while 23 syllables
        // would give 258.
        QTest::newRow("Hangul in jamo") << jamo.repeated(27) + ".txt" << 1 << -1 << jamo.repeated(22) << "Desk PC"
                                        << "txt";
        // The room counts characters of the whole name: 21 letters + 35 for the mark + 4 for
        // ".txt" = 60.
        QTest::newRow("the folder's room") << QString(100, 'a') + ".txt" << 1 << 60 << QString(21, 'a') << "Desk PC"
                                           << "txt";
        // "(3)" leaves three fewer characters for the base: 18 + 35 + 3 + 4 = 60.
        QTest::newRow("the folder's room, numbered") << QString(100, 'a') + ".txt" << 3 << 60 << QString(18, 'a')
                                                     << "Desk PC" << "txt";
        // One letter just meets a room of 40: 1 + 35 + 4 = 40.
        QTest::newRow("room reached with one letter") << "report.txt" << 1 << 40 << "r" << "Desk PC" << "txt";
        // Even one letter needs 40 characters, so a room of 39 is out of reach. The room is then
        // set aside, and the result is the same as in the first row.
        QTest::newRow("room out of reach: the byte limit only") << hangul.repeated(80) + ".txt" << 1 << 39
                                                               << hangul.repeated(68) << "Desk PC" << "txt";
        // The input "a." plus 230 'x' is 232 bytes. The base stays at one letter, the who is
        // dropped so "(-time)" takes 40 bytes, and the suffix is cut to 213: 1 + 40 + 1 + 213 =
        // 255.
        QTest::newRow("a suffix that leaves no room") << "a." + x << 1 << -1 << "a" << "" << x.left(213);
    }
    void conflictNamesFit()
    {
        QFETCH(QString, name);
        QFETCH(int, number);
        QFETCH(int, room);
        QFETCH(QString, base);
        QFETCH(QString, who);
        QFETCH(QString, suffix);
        // Each input name is already a legal component, so any trimming is caused by the added
        // mark.
        QVERIFY(QFile::encodeName(name).size() <= 255);
        const QDateTime when(QDate(2026, 12, 17), QTime(13, 53, 14));
        // The who passed in is always "Desk PC"; the who column records only how much of it is
        // kept.
        const QString made = conflictName(name, false, QStringLiteral("Desk PC"), when, number, room);
        // The expected name is built as base, mark, the number when it is 2 or more, then the
        // suffix.
        QString expected = base + "(" + who + "-2026년 12월 17일 13시 53분 14초)";
        if (number > 1)
            expected += QStringLiteral("(%1)").arg(number);
        if (!suffix.isEmpty())
            expected += "." + suffix;
        QCOMPARE(made, expected);
        // Whatever the row, the result must fit in 255 bytes once encoded for the filesystem.
        QVERIFY(QFile::encodeName(made).size() <= 255);
    }

    // Only "D" and "X" mean the service no longer holds the item.
    void deletedOnServer_data()
    {
        QTest::addColumn<QVariant>("status");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("D") << QVariant("D") << true;
        // A lowercase "x" also counts, so case is ignored, while "DX" shows that the whole value
        // must be one of the two letters.
        QTest::newRow("x") << QVariant("x") << true;
        QTest::newRow("N") << QVariant("N") << false;
        QTest::newRow("DX") << QVariant("DX") << false;
        QTest::newRow("empty") << QVariant("") << false;
        QTest::newRow("missing") << QVariant() << false;
    }
    void deletedOnServer()
    {
        QFETCH(QVariant, status);
        QFETCH(bool, deleted);
        QVariantMap meta{{"id", "F1"}};
        // The missing row leaves the key out instead of storing an invalid QVariant.
        if (status.isValid())
            meta.insert("status", status);
        QCOMPARE(isDeletedOnServer(meta), deleted);
    }

    // Every action text the service writes, and what is no action.
    void historyActions_data()
    {
        QTest::addColumn<QString>("acttype");
        QTest::addColumn<int>("action");
        // Several texts share one number (E7, EF7 and ED7; S3, S5 and S10; S4 and S6 to S9). Every
        // unlisted text gets 20: lowercase, unknown codes, empty, space-padded, or S11.
        const QList<QPair<const char*, int>> table = {
            {"EF0", 0},  {"EF1", 1},  {"EF2", 2},  {"EF3", 3},  {"EF4", 4},  {"EF5", 5},  {"EF6", 6},
            {"ED0", 7},  {"ED5", 8},  {"ED2", 9},  {"ED3", 10}, {"ED4", 11}, {"ED6", 12}, {"E7", 13},
            {"EF7", 13}, {"ED7", 13}, {"S0", 14},  {"S1", 15},  {"S2", 16},  {"S3", 17},  {"S5", 17},
            {"S10", 17}, {"ED9", 18}, {"S4", 19},  {"S6", 19},  {"S7", 19},  {"S8", 19},  {"S9", 19},
            {"ef0", 20}, {"EF8", 20}, {"", 20},    {" EF0", 20}, {"S11", 20},
        };
        for (const auto& row : table)
            QTest::newRow(row.first[0] ? row.first : "(empty)") << QString::fromLatin1(row.first) << row.second;
    }
    void historyActions()
    {
        QFETCH(QString, acttype);
        QFETCH(int, action);
        QCOMPARE(historyAction(acttype), action);
    }

    // A marker's id is read only from a small plain file of printable text.
    void markers_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("id");
        // The call returns true in every row here; content that breaks a rule yields an empty id,
        // not a failure.
        QTest::newRow("id") << QByteArray("F123") << true << "F123";
        // Surrounding spaces and line endings are trimmed before the id is checked.
        QTest::newRow("spaces around") << QByteArray("  F123\r\n") << true << "F123";
        QTest::newRow("empty") << QByteArray() << true << "";
        // One control character empties the whole id; it is not stripped out.
        QTest::newRow("control character") << QByteArray("F1\x01" "23") << true << "";
        // 256 characters is the longest id that is kept; 257 yields no id.
        QTest::newRow("longest id") << QByteArray(256, 'a') << true << QString(256, 'a');
        QTest::newRow("too long an id") << QByteArray(257, 'a') << true << "";
        QTest::newRow("too big a file") << QByteArray(4097, ' ') << true << "";
    }
    void markers()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, ok);
        QFETCH(QString, id);
        const QString folder = freshDir(QStringLiteral("markers"));
        const QString marker = folder + QStringLiteral("/.nbinfo");
        QVERIFY(writeFile(marker, content));
        // Starting from "stale" shows that the output is overwritten even when the id is rejected.
        QString read = QStringLiteral("stale");
        QCOMPARE(readMarkerId(DiskEntry(marker), read), ok);
        QCOMPARE(read, id);
    }

    // A marker that is a link shows another file's text: it holds no id.
    void markerLink()
    {
        const QString folder = freshDir(QStringLiteral("markerlink"));
        // The target holds a valid id, so an empty result can come only from the marker being a
        // link.
        QVERIFY(writeFile(folder + QStringLiteral("/elsewhere"), "F999"));
        QVERIFY(QFile::link(folder + QStringLiteral("/elsewhere"), folder + QStringLiteral("/.nbinfo")));
        QString read = QStringLiteral("stale");
        // Reading through a link still returns true and yields no id, just like rejected content.
        QVERIFY(readMarkerId(DiskEntry(folder + QStringLiteral("/.nbinfo")), read));
        QCOMPARE(read, QString());
    }
};

QTEST_GUILESS_MAIN(TestSyncRules)
#include "tst_syncrules.moc"
