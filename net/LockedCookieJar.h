#pragma once
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QRecursiveMutex>

// The program's one cookie jar, used by network managers on several threads
// at once: every read and write of its cookies happens under one lock.
// Recursive because the jar's own setCookiesFromUrl calls insertCookie and
// updateCookie.
//
// Bounded as browsers bound theirs, since every server the program talks to
// can add cookies and each request carries them back: at most perDomain
// cookies for one domain and total in all, the oldest going first; a cookie
// larger than cookieBytes is not taken.
class LockedCookieJar : public QNetworkCookieJar {
    Q_OBJECT
public:
    static constexpr int perDomain = 50;
    static constexpr int total = 3000;
    static constexpr int cookieBytes = 4096;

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
