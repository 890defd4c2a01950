#pragma once
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRecursiveMutex>

// The program's one cookie jar, used by network managers on several threads
// at once: every read and write of its cookies happens under one lock.
// Recursive because the jar's own setCookiesFromUrl calls insertCookie and
// updateCookie.
class LockedCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    explicit LockedCookieJar(QObject* parent = nullptr);

    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

    // Drops every cookie, so a signed-out session can sign nothing in.
    void clear();
    QList<QNetworkCookie> cookies() const;

private:
    mutable QRecursiveMutex mutex;
};
