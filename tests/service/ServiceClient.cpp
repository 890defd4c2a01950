/*
 * Sends requests to the service through the program's own network manager, builds each request
 * from a base URL plus a target, and waits for each reply before returning. Every reply becomes a
 * ServiceAnswer holding its status, network error, body and headers. The upload and download
 * helpers build the transfer protocol's headers and targets and then go through send(). signIn()
 * takes its cookies from the CloudService passed to the first constructor.
 */
#include "service/ServiceClient.h"

#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "support/TestTls.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>

QByteArray ServiceAnswer::header(const QByteArray& name) const
{
    // The name is matched without regard to case, and the first match wins; if no header matches,
    // the result is an empty array.
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

QJsonValue ServiceAnswer::json() const
{
    // Wrapping the body in brackets lets a bare scalar such as 42 or "x" parse, since
    // QJsonDocument takes only an object or array at the top. An empty or unparsable body leaves
    // the array empty, and at(0) then gives an undefined value.
    return QJsonDocument::fromJson("[" + body + "]").array().at(0);
}

ServiceClient::ServiceClient(CloudService& service)
    : service(&service), base(service.url().toEncoded()), manager(createNetworkManager())
{
    base.chop(1); // the trailing "/"
}

ServiceClient::ServiceClient(const QByteArray& baseUrl) : base(baseUrl), manager(createNetworkManager())
{
    useTestNetwork();
}

ServiceClient::~ServiceClient() = default;

void ServiceClient::signIn(CloudModel::Account account)
{
    manager->cookieJar()->setCookiesFromUrl(service->signIn(account), QUrl::fromEncoded(base));
}

void ServiceClient::signOut()
{
    // The manager takes ownership of the new, empty jar, so every cookie from earlier sign-ins is
    // gone.
    manager->setCookieJar(new QNetworkCookieJar);
}

ServiceAnswer ServiceClient::send(const QByteArray& verb, const QByteArray& target,
                                  const QByteArray& body, const TestHttpHeaders& headers,
                                  int timeoutMs)
{
    QNetworkRequest request = createNetworkRequest(QUrl::fromEncoded(base + target));
    // Caller headers are set after this one, so a "Content-Type" among them, as upload() passes,
    // replaces the form type.
    if (verb == "POST")
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    for (const auto& h : headers)
        request.setRawHeader(h.first, h.second);
    // The reply is deleted when send() returns, so everything needed is copied out first.
    std::unique_ptr<QNetworkReply> reply(manager->sendCustomRequest(request, verb, body));
    NetworkReplyWait wait(reply.get());
    wait.wait(timeoutMs);
    ServiceAnswer answer;
    // The answer is read in whatever state the wait left it; with no headers received, the status
    // attribute is invalid and reads as 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    answer.body = reply->readAll();
    answer.headers = reply->rawHeaderPairs();
    return answer;
}

ServiceAnswer ServiceClient::upload(const QString& folderId, const QString& name,
                                    const QByteArray& content, const TestHttpHeaders& extra,
                                    const QByteArray& query)
{
    // The name is percent-encoded UTF-8, so "a b.txt" goes out as "a%20b.txt". The extra headers
    // are appended after these, and because each is set with setRawHeader, an extra header of the
    // same name replaces the default.
    TestHttpHeaders headers{{"X-FOLDERID", folderId.toUtf8()},
                            {"X-FILENAME", name.toUtf8().toPercentEncoding()},
                            {"X-SYNCMODE", "1"},
                            {"Content-Type", "application/octet-stream"},
                            {"X-TASKID", ""},
                            {"X-CONTENT-LENGTH", QByteArray::number(content.size())}};
    headers += extra;
    // query follows "?cd=DAV" directly, so it has to begin with "&".
    return send("POST", "/file/u/?cd=DAV" + query, content, headers);
}

ServiceAnswer ServiceClient::download(const QString& folderId, const QString& fileId,
                                      const QString& revision, qint64 seek)
{
    // For folder "F", file "X" and revision "3", the target is "/file/d/F/X/3/?cd=DAV"; with no
    // revision it is "/file/d/F/X/?cd=DAV".
    QByteArray target = "/file/d/" + folderId.toUtf8() + '/' + fileId.toUtf8() + '/';
    if (!revision.isEmpty())
        target += revision.toUtf8() + '/';
    TestHttpHeaders headers;
    // The default seek of -1 sends no seek header, while 0 sends "X-FILE-SEEK-POS: 0".
    if (seek >= 0)
        headers.append({QByteArray("X-FILE-SEEK-POS"), QByteArray::number(seek)});
    headers.append({QByteArray("X-SYNCMODE"), QByteArray("1")});
    return send("GET", target + "?cd=DAV", QByteArray(), headers);
}
