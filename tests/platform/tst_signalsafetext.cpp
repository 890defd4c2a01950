// Text built without allocating, for the crash handler: numbers, cuts at the
// buffer's end that never split a character, lists of strings.
#include "platform/SignalSafeText.h"

#include <QtTest>
#include <climits>

class TestSignalSafeText : public QObject {
    Q_OBJECT

private slots:
    void numbers()
    {
        char buffer[64];
        SignalSafeText text(buffer, sizeof buffer);
        // Hex comes lowercase with no prefix or leading zeros; zero still prints one digit, and
        // the expected sixteen digits assume a 64-bit uintptr_t.
        text.addHex(0).add(" ").addHex(0xb).add(" ").addHex(0x7f3a00c0ffee).add(" ").addHex(UINTPTR_MAX);
        QCOMPARE(QByteArray(text.text()), QByteArray("0 b 7f3a00c0ffee ffffffffffffffff"));
        text.clear();
        text.addDecimal(0).add(" ").addDecimal(2).add(" ").addDecimal(-17).add(" ").addDecimal(LONG_MIN);
        // LONG_MIN has no positive counterpart, so this checks the negative extreme against Qt's
        // own conversion.
        QCOMPARE(QByteArray(text.text()), QByteArray("0 2 -17 ") + QByteArray::number(qint64(LONG_MIN)));
    }

    void cutAtTheEnd_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QByteArray>("kept");
        const QByteArray text = QStringLiteral("ab가나").toUtf8(); // 2 + 3 + 3 bytes
        QTest::newRow("all fits") << 9 << text;
        // The capacity counts the terminator: 8 leaves 7 bytes, 나 would end at byte 8, so only
        // "ab가" (5 bytes) stays.
        QTest::newRow("one byte short") << 8 << text.left(5);
        // 4 bytes of room end inside 가 (bytes 3 to 5), so the cut falls back to "ab".
        QTest::newRow("inside the first") << 5 << text.left(2);
        QTest::newRow("right after it") << 6 << text.left(5);
        QTest::newRow("only the terminator") << 1 << QByteArray();
    }
    void cutAtTheEnd()
    {
        QFETCH(int, capacity);
        QFETCH(QByteArray, kept);
        char buffer[16];
        // The 'x' filler shows that a terminator was written and that nothing landed past the
        // capacity.
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        SignalSafeText text(buffer, std::size_t(capacity));
        text.add(QStringLiteral("ab가나").toUtf8().constData());
        QCOMPARE(QByteArray(buffer), kept);
        QCOMPARE(text.length(), std::size_t(kept.size()));
        QCOMPARE(buffer[capacity], 'x'); // nothing written past the buffer
    }

    void piecesOneAfterTheOther()
    {
        char buffer[12];
        SignalSafeText text(buffer, sizeof buffer);
        // endPiece puts a NUL after each piece: "/V" takes bytes 0-2, "1.0" bytes 3-6, and the
        // last piece gets bytes 7-11, four characters plus its terminator.
        text.add("/V").endPiece().add("1.0").endPiece().add("toolong");
        QCOMPARE(QByteArray(buffer), QByteArray("/V"));
        QCOMPARE(QByteArray(buffer + 3), QByteArray("1.0"));
        QCOMPARE(QByteArray(buffer + 7), QByteArray("tool"));
        text.clear();
        // clear zeroes all 12 bytes, not just the first.
        QCOMPARE(QByteArray(buffer, sizeof buffer), QByteArray(sizeof buffer, '\0'));
    }
};

QTEST_GUILESS_MAIN(TestSignalSafeText)
#include "tst_signalsafetext.moc"
