/*
 * Looks up one cookie's text for a URL in a jar, returning the first cookie whose name matches
 * exactly.
 */
#include "net/CookieValue.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrl>

QString cookieValue(QNetworkCookieJar* jar, const QString& url, const QString& name)
{
    if (!jar)
        return QString();
    const QList<QNetworkCookie> cookies = jar->cookiesForUrl(QUrl(url));
    for (const QNetworkCookie& c : cookies) {
        // Names compare as raw UTF-8 bytes, so case matters.
        if (c.name() == name.toUtf8()) {
            QByteArray v = c.value();
            const int nul = v.indexOf('\0');
            if (nul >= 0)
                v.truncate(nul);
            return QString::fromUtf8(v);
        }
    }
    return QString();
}
