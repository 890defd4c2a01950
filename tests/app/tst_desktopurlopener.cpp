/*
 * Checks that DesktopUrlOpener, once set as the UrlOpener instance, sends addresses from
 * openUrlInBrowser to the handlers registered with QDesktopServices.
 */
#include "app/DesktopUrlOpener.h"
#include "data/DesktopIntegration.h"
#include "support/UrlCatcher.h"

#include <QDesktopServices>
#include <QtTest>

class TestDesktopUrlOpener : public QObject {
    Q_OBJECT
private slots:
    // Installed, it carries the engine's addresses to the desktop's handler
    // for their scheme, unchanged.
    void engineAddressesReachTheDesktopHandler()
    {
        UrlCatcher browser;
        // These registrations send http and https opens to browser.open instead of a real browser.
        QDesktopServices::setUrlHandler("http", &browser, "open");
        QDesktopServices::setUrlHandler("https", &browser, "open");
        DesktopUrlOpener desktop;
        UrlOpener::setInstance(&desktop);
        const bool plain = openUrlInBrowser("www.example.test/disk?a=1");
        const bool secure = openUrlInBrowser("https://www.example.test/x y");
        // The instance and the handlers are removed before any check, because a failing QVERIFY
        // returns early and would otherwise leave them installed.
        UrlOpener::setInstance(nullptr);
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
        QVERIFY(plain);
        QVERIFY(secure);
        QCOMPARE(browser.opened,
                 QList<QUrl>({QUrl("http://www.example.test/disk?a=1"), QUrl("https://www.example.test/x%20y")}));
    }
};

QTEST_GUILESS_MAIN(TestDesktopUrlOpener)
#include "tst_desktopurlopener.moc"
