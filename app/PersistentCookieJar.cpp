/*
 * Keeps the base jar's cookies across runs: the constructor parses the stored setting into the
 * jar, save() writes the persistent ones back, and both overrides run the base lookup and store
 * under the same mutex as those two.
 */
#include "app/PersistentCookieJar.h"

#include "data/ConfigStore.h"

#include <QNetworkCookie>

namespace {
const QString cookiesKey = QStringLiteral("SorvexCookies");
}

PersistentCookieJar::PersistentCookieJar()
{
    QMutexLocker locker(&mutex);
    const QByteArray text = ConfigStore::instance()->value(cookiesKey).toUtf8();
    setAllCookies(QNetworkCookie::parseCookies(text));
}

QList<QNetworkCookie> PersistentCookieJar::cookiesForUrl(const QUrl& url) const
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    QMutexLocker locker(&mutex);
    return QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

void PersistentCookieJar::save()
{
    QMutexLocker locker(&mutex);
    QByteArray text;
    for (const QNetworkCookie& cookie : allCookies()) {
        if (cookie.isSessionCookie())
            continue;
        // One Set-Cookie line per cookie, each ending in a newline, which parseCookies() in the
        // constructor reads back.
        text += cookie.toRawForm(QNetworkCookie::Full);
        text += '\n';
    }
    ConfigStore* store = ConfigStore::instance();
    store->setValue(cookiesKey, QString::fromUtf8(text));
    store->save();
}
