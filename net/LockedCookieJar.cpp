/*
 * Wraps each cookie read and write of the base jar in the one recursive mutex, and after each
 * accepted insert trims the jar back within its per-domain and total bounds by dropping the oldest
 * cookies.
 */
#include "net/LockedCookieJar.h"

namespace {

// Cookies set for "example.com" and ".example.com" count together.
QStringView bareDomain(const QString& domain)
{
    // Strips one leading dot only; the view points into domain, so the caller must keep that
    // string alive while it uses the result.
    QStringView view(domain);
    return view.startsWith(QLatin1Char('.')) ? view.mid(1) : view;
}

bool sameDomain(const QNetworkCookie& cookie, QStringView domain)
{
    const QString held = cookie.domain();
    return bareDomain(held).compare(domain, Qt::CaseInsensitive) == 0;
}

} // namespace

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
    if (cookie.toRawForm().size() > cookieBytes)
        return false;
    if (!QNetworkCookieJar::insertCookie(cookie))
        return false;
    // The jar keeps its cookies in the order they came (a replaced one goes
    // to the end): the front is the oldest.
    QList<QNetworkCookie> all = allCookies();
    // Held in a local so the view made from it stays valid through both loops.
    const QString domainText = cookie.domain();
    const QStringView domain = bareDomain(domainText);
    qsizetype inDomain = 0;
    for (const QNetworkCookie& held : std::as_const(all))
        inDomain += sameDomain(held, domain);
    if (inDomain <= perDomain && all.size() <= total)
        return true;
    // Drops matches from the front until the domain is back at perDomain; i-- revisits the slot
    // the removal shifted into. With 51 in the domain, only its oldest cookie goes.
    for (qsizetype i = 0; i < all.size() && inDomain > perDomain; ++i) {
        if (sameDomain(all.at(i), domain)) {
            all.removeAt(i--);
            --inDomain;
        }
    }
    // Then the oldest cookies of any domain go until total remain.
    if (all.size() > total)
        all.remove(0, all.size() - total);
    setAllCookies(all);
    return true;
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
