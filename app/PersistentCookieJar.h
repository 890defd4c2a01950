#pragma once
#include <QMutex>
#include <QNetworkCookieJar>

// The statistics service's cookies, kept across runs in the setting
// "SorvexCookies" (persistent cookies only, in their Set-Cookie form). The
// lock is not recursive: it is taken only by the two overrides and save(),
// never by insertCookie() and the like, which the base setCookiesFromUrl()
// calls. Lock order in save(): this lock, then the settings store's.
class PersistentCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    PersistentCookieJar();

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;

    // Writes the persistent cookies to the settings store and saves it.
    void save();

private:
    mutable QMutex mutex;
};
