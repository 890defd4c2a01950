/*
 * Applies the program's redirect and User-Agent rules to managers and requests.
 */
#include "net/NetworkAccess.h"

#include "data/PathUtils.h"

#include <QNetworkAccessManager>
#include <QUrl>

void configureNetworkManager(QNetworkAccessManager* manager)
{
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QNetworkAccessManager* createNetworkManager(QObject* parent)
{
    auto* manager = new QNetworkAccessManager(parent);
    configureNetworkManager(manager);
    return manager;
}

QNetworkRequest createNetworkRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    // Set per request too, so the rule holds even on a manager that configureNetworkManager never
    // saw.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    return request;
}
