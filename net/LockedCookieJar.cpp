#include "net/LockedCookieJar.h"

LockedCookieJar::LockedCookieJar(QObject* parent) : QNetworkCookieJar(parent)
{
}

QList<QNetworkCookie> LockedCookieJar::cookiesForUrl(const QUrl& url) const
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool LockedCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

bool LockedCookieJar::insertCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::insertCookie(cookie);
}

bool LockedCookieJar::updateCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::updateCookie(cookie);
}

bool LockedCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::deleteCookie(cookie);
}

void LockedCookieJar::clear()
{
    QMutexLocker locker(&mutex);
    setAllCookies({});
}

QList<QNetworkCookie> LockedCookieJar::cookies() const
{
    QMutexLocker locker(&mutex);
    return allCookies();
}
