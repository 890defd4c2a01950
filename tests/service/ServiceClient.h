#pragma once
#include "service/CloudService.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <memory>

class QNetworkAccessManager;

// One answer of the service as a plain client saw it.
struct ServiceAnswer {
    int status = 0;
    int error = 0; // QNetworkReply::NetworkError
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    QByteArray header(const QByteArray& name) const;
    QJsonValue json() const; // the body as JSON, scalars included
    QJsonObject object() const { return json().toObject(); }
};

// A bare HTTP client of the service for tests that speak the protocol
// directly, through the program's own manager and request set-up. signIn()
// takes a session's cookies from an in-process service; otherwise it signs
// in through the login form like any client.
class ServiceClient {
public:
    explicit ServiceClient(CloudService& service);
    explicit ServiceClient(const QByteArray& baseUrl); // "https://127.0.0.1:<port>"
    ~ServiceClient();

    void signIn(CloudModel::Account account);
    void signOut(); // forgets the cookies

    ServiceAnswer send(const QByteArray& verb, const QByteArray& target,
                       const QByteArray& body = QByteArray(),
                       const TestHttpHeaders& headers = TestHttpHeaders(), int timeoutMs = 60000);
    ServiceAnswer get(const QByteArray& target) { return send("GET", target); }
    ServiceAnswer post(const QByteArray& target, const QByteArray& form) { return send("POST", target, form); }
    // An upload as the transfer client sends it; extra headers go last.
    ServiceAnswer upload(const QString& folderId, const QString& name, const QByteArray& content,
                         const TestHttpHeaders& extra = TestHttpHeaders(),
                         const QByteArray& query = QByteArray());
    ServiceAnswer download(const QString& folderId, const QString& fileId,
                           const QString& revision = QString(), qint64 seek = -1);

private:
    CloudService* service = nullptr;
    QByteArray base;
    std::unique_ptr<QNetworkAccessManager> manager;
};
