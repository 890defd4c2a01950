#pragma once
#include <QNetworkRequest>

class QNetworkAccessManager;
class QObject;
class QUrl;

// Every network manager and request of the program comes from here, so that
// no redirect is followed behind the caller's back (only the caller decides
// what a 3xx means) and every request names the program in "User-Agent".

// Manual redirects on a manager the caller already has (e.g. a member object).
void configureNetworkManager(QNetworkAccessManager* manager);
// A new manager with manual redirects.
QNetworkAccessManager* createNetworkManager(QObject* parent = nullptr);
// A request for url with manual redirects and the program's "User-Agent".
QNetworkRequest createNetworkRequest(const QUrl& url);
