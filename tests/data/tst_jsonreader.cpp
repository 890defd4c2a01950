/*
 * Tests a lenient JSON reader. parse returns a QVariant tree of maps, lists and strings, with
 * numbers kept as their source text and null as an invalid QVariant, and reports success through
 * an optional flag. dump turns any tree into one string for comparison; since QVariantMap is
 * ordered by key, source member order does not matter. The rows cover tolerated and fatal syntax,
 * the depth limit at JsonReader::maxDepth, and the token-level functions with the positions they
 * leave.
 */
#include "data/JsonReader.h"

#include <QtTest>

namespace {

// A compact, unambiguous rendering of a parsed tree: strings quoted with
// every non-printable-ASCII unit as \uXXXX, null for an invalid value.
QString dump(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QStringLiteral("null");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QString: {
        QString out = QStringLiteral("\"");
        for (const QChar c : value.toString()) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                out += QLatin1Char('\\') + c;
            else if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
        return out + QLatin1Char('"');
    }
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant& item : value.toList())
            items << dump(item);
        return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QMetaType::QVariantMap: {
        QStringList members;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            members << dump(it.key()) + QLatin1Char(':') + dump(it.value());
        return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    default:
        // Any other type, such as a number stored as a double, shows as its type name and so fails
        // the comparison.
        return QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
    }
}

// Table rows write a double quote as ' to stay readable.
QString j(const char* text)
{
    // Every ' becomes ", so a literal single quote cannot be written through j.
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

} // namespace

class TestJsonReader : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("tree");

        // Empty text succeeds as null, but text made only of blanks fails.
        QTest::newRow("empty text") << "" << true << "null";
        QTest::newRow("blanks only") << " \t\r\n" << false << "null";
        QTest::newRow("empty object") << "{}" << true << "{}";
        QTest::newRow("empty array") << " [ ] " << true << "[]";
        // Commas may be left out, doubled, placed first or left trailing, in objects and arrays
        // alike.
        QTest::newRow("members without comma") << j("{'a':1 'b':2}") << true << j("{'a':'1','b':'2'}");
        QTest::newRow("object commas leading doubled trailing")
            << j("{,,'a':1,,'b':2,}") << true << j("{'a':'1','b':'2'}");
        QTest::newRow("array commas missing") << "[1 2 3]" << true << j("['1','2','3']");
        QTest::newRow("array commas doubled") << "[,1,,2,,3]" << true << j("['1','2','3']");
        QTest::newRow("array comma trailing") << "[1,2,3,]" << true << j("['1','2','3']");
        // Numbers are copied as text without checking, so 20 digits and malformed forms come
        // through unchanged. A leading plus is rejected.
        QTest::newRow("twenty digits") << "12345678901234567890" << true << j("'12345678901234567890'");
        QTest::newRow("numbers unchecked")
            << "[1.2.3, -0.5e+10, 007, 1e-,-]" << true << j("['1.2.3','-0.5e+10','007','1e-','-']");
        QTest::newRow("lone minus") << "-" << true << j("'-'");
        QTest::newRow("leading plus") << "+1" << false << "null";
        QTest::newRow("null member kept") << j("{'a':null}") << true << j("{'a':null}");
        QTest::newRow("repeated key keeps last") << j("{'a':1,'a':'x'}") << true << j("{'a':'x'}");
        QTest::newRow("words after value ignored") << j("{'a':true} and more") << true << j("{'a':true}");
        QTest::newRow("literals") << "[true,false,null]" << true << "[true,false,null]";
        // Trailing text after a top-level value is ignored, but inside an array a bad literal
        // fails the parse.
        QTest::newRow("literal prefix then rest") << "truex" << true << "true";
        QTest::newRow("literal prefix inside array") << "[truex]" << false << "[]";
        QTest::newRow("capital True") << "True" << false << "null";
        QTest::newRow("truncated nul") << "[nul]" << false << "[]";
        // A failure keeps the container that was open and empties it: {} or [].
        QTest::newRow("member without colon") << j("{'a' 1}") << false << "{}";
        QTest::newRow("unquoted key") << "{a:1}" << false << "{}";
        // The character that opens a key is skipped without being checked, so here 1 opens the key
        // a.
        QTest::newRow("digit taken as quote") << j("{1a':2}") << true << j("{'a':'2'}");
        QTest::newRow("unclosed string") << j("'abc") << false << "null";
        QTest::newRow("backslash at end") << j("'abc\\") << false << "null";
        QTest::newRow("escapes") << j("'\\'\\\\\\/\\b\\f\\n\\r\\t'") << true << j("'\\'\\\\/\\u0008\\u000c\\u000a\\u000d\\u0009'");
        QTest::newRow("unknown escape dropped") << j("'a\\qb'") << true << j("'ab'");
        QTest::newRow("unicode escape") << j("'\\u00e9\\uD55C'") << true << j("'\\u00e9\\ud55c'");
        QTest::newRow("surrogate pair") << j("'\\ud83d\\ude00'") << true << j("'\\ud83d\\ude00'");
        // Non-hex digits give U+0000 in place of the escape.
        QTest::newRow("non-hex unicode escape") << j("'a\\uZZ12b'") << true << j("'a\\u0000b'");
        QTest::newRow("unicode escape cut short") << j("'\\u12'") << false << "null";
        QTest::newRow("unicode escape at end") << j("['\\u") << false << "[]";
        QTest::newRow("raw non-ascii kept") << QString::fromUtf8("\"동기화\"") << true << j("'\\ub3d9\\uae30\\ud654'");
        // U+00A0 is not skipped as a blank, so the text fails.
        QTest::newRow("non-ascii space is no whitespace") << QString::fromUtf8("\u00a01") << false << "null";
        QTest::newRow("array meets brace") << "[1}" << false << "[]";
        QTest::newRow("failing object fails array") << j("[1,{'a' 1},2]") << false << "[]";
        QTest::newRow("nested") << j("{'b':[{'c':{}},[]],'a':'1'}") << true << j("{'a':'1','b':[{'c':{}},[]]}");
        QTest::newRow("unclosed array") << "[1,2" << false << "[]";
        QTest::newRow("colon as value") << "[:]" << false << "[]";
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, tree);
        // The flag starts as the opposite of the expected result, which proves parse writes it.
        bool parsedOk = !ok;
        const QVariant value = JsonReader::parse(text, parsedOk);
        QCOMPARE(parsedOk, ok);
        QCOMPARE(dump(value), tree);
        // The overload without a flag must produce the same tree.
        QCOMPARE(dump(JsonReader::parse(text)), tree);
    }

    void nesting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        const int limit = JsonReader::maxDepth;
        // Exactly maxDepth levels succeed, and one more fails, for arrays and objects alike.
        QTest::newRow("arrays at the limit")
            << QString(limit, QLatin1Char('[')) + QString(limit, QLatin1Char(']')) << true;
        QTest::newRow("arrays past the limit")
            << QString(limit + 1, QLatin1Char('[')) + QString(limit + 1, QLatin1Char(']')) << false;
        QTest::newRow("objects past the limit")
            << QString(QStringLiteral("{\"k\":")).repeated(limit + 1) + QStringLiteral("1")
                   + QString(limit + 1, QLatin1Char('}'))
            << false;
        QTest::newRow("hundred thousand brackets") << QString(100000, QLatin1Char('[')) << false;
        QTest::newRow("mixed far too deep")
            << QString(QStringLiteral("[{\"a\":")).repeated(50000) << false;
    }
    void nesting()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        bool parsedOk = !ok;
        const QVariant value = JsonReader::parse(text, parsedOk);
        QCOMPARE(parsedOk, ok);
        // A failure keeps only the empty outer container, never a partial tree.
        if (!ok) // a failure leaves nothing of the partial tree behind
            QVERIFY(dump(value) == "[]" || dump(value) == "{}");
    }

    void tokensAndPositions()
    {
        // peekToken leaves the position at 0 even though two blanks come first. parseNumber skips
        // them and stops at the comma, at 2 + 4 = 6. nextToken then consumes the comma and the
        // word false. At the end it returns None and leaves the position where it is.
        const QString text = QStringLiteral("  12e3, false");
        int position = 0;
        QCOMPARE(JsonReader::peekToken(text, position), JsonToken::Number);
        QCOMPARE(position, 0);
        QCOMPARE(JsonReader::parseNumber(text, position).toString(), QStringLiteral("12e3"));
        QCOMPARE(position, 6);
        QCOMPARE(JsonReader::nextToken(text, position), JsonToken::Comma);
        QCOMPARE(JsonReader::nextToken(text, position), JsonToken::False);
        QCOMPARE(position, text.size());
        QCOMPARE(JsonReader::nextToken(text, position), JsonToken::None);
        QCOMPARE(position, text.size());
    }
};

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_jsonreader.moc"
