/*
 * Tests cookieValue. The function finds a cookie by name among those a jar holds for a URL and
 * returns its value as text. It gives an empty string for an unknown name, a host that does not
 * match, or a null jar.
 */
#include "net/CookieValue.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QtTest>

class TestCookieValue : public QObject {
    Q_OBJECT
private slots:
    void lookup()
    {
        QNetworkCookieJar jar;
        // The value has a NUL at byte 3, and the lookup below expects only "abc", the part before
        // it.
        QNetworkCookie c("NID", QByteArray("abc\0def", 7));
        c.setDomain(".example.test");
        c.setPath("/");
        QVERIFY(jar.setCookiesFromUrl({c}, QUrl("https://www.example.test/")));
        QCOMPARE(cookieValue(&jar, "https://www.example.test/", "NID"), QString("abc"));
        QCOMPARE(cookieValue(&jar, "https://www.example.test/", "OTHER"), QString());
        QCOMPARE(cookieValue(&jar, "https://other.test/", "NID"), QString());
        QCOMPARE(cookieValue(nullptr, "https://www.example.test/", "NID"), QString());
    }
};

QTEST_GUILESS_MAIN(TestCookieValue)
#include "tst_cookievalue.moc"
