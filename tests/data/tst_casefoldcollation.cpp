#include "data/CaseFoldCollation.h"
#include "platform/CaseFold.h"

#include <QtTest>

namespace {

int compare(const QByteArray& a, const QByteArray& b)
{
    return compareCaseFolded(a.constData(), a.size(), b.constData(), b.size());
}

int sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

class TestCaseFoldCollation : public QObject {
    Q_OBJECT
private slots:
    // Every character compares equal to its folded form, exactly as the
    // resolver's caseFold has it, whichever of the two paths (ASCII or
    // decoded) the comparison takes.
    void foldsEveryCharacterAsTheResolver()
    {
        QStringList mismatches;
        for (char32_t first = 0; first <= 0x10FFFF; first += 0x1000) {
            QList<char32_t> block;
            for (char32_t cp = first; cp < first + 0x1000; ++cp) {
                if (cp < 0xD800 || cp > 0xDFFF)
                    block << cp;
            }
            const QString text = "Ab" + QString::fromUcs4(block.constData(), block.size()) + "Z";
            const QByteArray plain = text.toUtf8();
            const QByteArray folded = caseFold(text).toUtf8();
            if (compare(plain, folded) != 0 || compare(folded, plain) != 0)
                mismatches << QString::number(first, 16);
        }
        QCOMPARE(mismatches, QStringList());
    }

    // Equal exactly when the folded texts are equal, and one order
    // otherwise, bytes that are no UTF-8 included, so that an index over it
    // stays sound.
    void ordersConsistently()
    {
        const QList<QByteArray> valid = {
            "", "a", "A", "ab", "aB", "b", "Z", "[", "_", "~", "\x7F", "a/b", "A/B/c", "äpfel", "ÄPFEL",
            "Äpfel.txt", "apfel", "ΟΔΥΣΣΕΥΣ", "οδυσσευς", "\xE2\x84\xAA", "k", "K", "straße", "STRASSE", "한글",
            "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xEF\xBF\xBD", "\xEF\xBF\xBF"};
        const QList<QByteArray> broken = {"\xFF", "\xC3", "a\xC3", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"};
        for (const QByteArray& a : valid) {
            for (const QByteArray& b : valid)
                QCOMPARE(compare(a, b) == 0, caseFold(QString::fromUtf8(a)) == caseFold(QString::fromUtf8(b)));
        }
        const QList<QByteArray> texts = valid + broken;
        for (const QByteArray& a : texts) {
            for (const QByteArray& b : texts) {
                const int ab = sign(compare(a, b));
                QCOMPARE(ab, -sign(compare(b, a)));
                for (const QByteArray& c : texts) {
                    if (ab <= 0 && compare(b, c) <= 0)
                        QVERIFY(compare(a, c) <= 0);
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestCaseFoldCollation)
#include "tst_casefoldcollation.moc"
