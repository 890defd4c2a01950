#pragma once
#include <QString>

class QNetworkCookieJar;

// The value of the cookie called name that jar would send to url, cut at its
// first NUL; empty when there is none (or no jar).
QString cookieValue(QNetworkCookieJar* jar, const QString& url, const QString& name);
