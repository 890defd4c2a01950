/*
 * Sets up the blocking API client and holds the machinery shared by every operation. Requests go
 * out through get or post, which clear the last error and status and cap the reply's size.
 * waitReply then blocks until the reply ends, the time limit passes or interrupt fires, and
 * records the outcome. readVariant and readMap build on waitReply to keep the body in lastBody and
 * parse it as JSON.
 */
#include "net/SyncProtocol.h"

#include "NimbrelVersion.h"
#include "data/ConfigStore.h"
#include "data/JsonReader.h"
#include "net/NetLog.h"
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "net/ServiceHosts.h"
#include "net/SslErrorText.h"
#include "net/UrlEncoding.h"
#include "net/VelkoSession.h"

#include <QNetworkReply>
#include <QStringList>

// Static and shared by every object; the first constructor to find it empty fills it from the
// "Server" setting.
QString SyncProtocol::serverHost;
QString SyncProtocol::hostPrefix;

namespace {

const char* const oversizedProperty = "nimbrelOversized";

// Cuts a reply off once it promises or brings more than the cap. The reply
// holds at most one byte beyond it unread: past that Qt stops reading from
// the connection, so a service that sends without end costs neither memory
// nor time.
void capReply(QNetworkReply* reply)
{
    // The property makes the abort happen once, even when both the header and a later read exceed
    // the cap.
    const auto refuse = [reply](qint64 bytes) {
        if (bytes <= SyncProtocol::maxReplyBytes || reply->property(oversizedProperty).toBool())
            return;
        reply->setProperty(oversizedProperty, true);
        reply->abort();
    };
    // With the cap at 16777216, the buffer holds 16777217 unread bytes; reaching that count fires
    // the abort in readyRead.
    reply->setReadBufferSize(SyncProtocol::maxReplyBytes + 1);
    // A declared Content-Length over the cap refuses the reply before any body arrives; a reply
    // without one is judged only by what it brings.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            refuse(length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, refuse] { refuse(reply->bytesAvailable()); });
}

} // namespace

// 1200000 ms gives each wait a limit of 20 minutes.
SyncProtocol::SyncProtocol()
    : QObject(nullptr), timeoutMs(1200000), wasInterrupted(false), lastNetworkError(0), lastHttpStatus(0)
{
    configureNetworkManager(&apiManager);
    configureNetworkManager(&pingManager);
    VelkoSession::shareCookieJar(&apiManager);
    connect(&apiManager, &QNetworkAccessManager::sslErrors, this, &SyncProtocol::sslErrors);
    if (serverHost.isEmpty())
        serverHost = ConfigStore::instance()->value(QStringLiteral("Server"));
    // Only ping replies are freed when they finish; API replies are left for the caller to delete
    // after reading.
    connect(&pingManager, &QNetworkAccessManager::finished, this, &SyncProtocol::onFinished);
}

SyncProtocol::~SyncProtocol() = default;

void SyncProtocol::interrupt()
{
    qCDebug(lcNet, "interrupt protocol");
    // Nothing in this file clears the flag, so every later waitReply on this object gives up at
    // once.
    wasInterrupted = true;
    emit interrupted();
}

void SyncProtocol::onFinished(QNetworkReply* pReply)
{
    pReply->deleteLater();
}

void SyncProtocol::sslErrors(QNetworkReply*, QList<QSslError> errors)
{
    for (const QString& text : sslErrorTexts(errors))
        qCDebug(lcNet, "\"%s\"", qUtf8Printable(text));
}

QString SyncProtocol::apiUrl(const QString& path) const
{
    return httpsUrl(serverHost, path);
}

QNetworkReply* SyncProtocol::get(const QUrl& url)
{
    lastNetworkError = 0;
    lastHttpStatus = 0;
    qCDebug(lcNet, "SyncProtocol get %s", url.toEncoded().constData());
    QNetworkReply* reply = apiManager.get(createNetworkRequest(url));
    capReply(reply);
    return reply;
}

QNetworkReply* SyncProtocol::post(const QUrl& url, const QByteArray& body)
{
    lastNetworkError = 0;
    lastHttpStatus = 0;
    qCDebug(lcNet, "SyncProtocol post %s %s", url.toEncoded().constData(), body.constData());
    QNetworkRequest request = createNetworkRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = apiManager.post(request, body);
    capReply(reply);
    return reply;
}

QNetworkReply* SyncProtocol::getApi(const QString& path)
{
    // The query is already encoded, so the address is parsed as encoded text and its percent
    // escapes are not encoded again.
    return get(QUrl::fromEncoded(apiUrl(path).toUtf8()));
}

QNetworkReply* SyncProtocol::postApi(const QString& path, const QByteArray& body)
{
    return post(QUrl::fromEncoded(apiUrl(path).toUtf8()), body);
}

bool SyncProtocol::waitReply(QNetworkReply* reply, bool deleteAfter)
{
    replyJudged = false;
    if (!reply) {
        qCDebug(lcNet, "Sync protocol null reply");
        return false;
    }
    if (!reply->isFinished()) {
        NetworkReplyWait wait(reply);
        // This connection lets interrupt end a wait already under way; the flag check below covers
        // an interrupt that came earlier.
        connect(this, &SyncProtocol::interrupted, &wait, &NetworkReplyWait::interrupt);
        bool finished = false;
        if (wasInterrupted)
            qCDebug(lcNet, "Sync protocol result is interrupted");
        else if (!(finished = wait.wait(timeoutMs, QEventLoop::ExcludeUserInputEvents)))
            qCDebug(lcNet, "Sync protocol result waiting is failed");
        // On giving up, the reply is aborted and freed only when deleteAfter asks for it, and
        // replyJudged stays false.
        if (!finished) {
            if (deleteAfter) {
                reply->abort();
                delete reply;
            }
            return false;
        }
    }
    // The status is read before the size check, so a refused reply still leaves its HTTP status.
    lastHttpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->property(oversizedProperty).toBool()) {
        // Given up on, not judged: what came of the body is no answer.
        lastNetworkError = QNetworkReply::UnknownContentError;
        qCWarning(lcNet, "Sync protocol reply over %lld bytes refused", SyncProtocol::maxReplyBytes);
        if (deleteAfter)
            delete reply;
        return false;
    }
    replyJudged = true;
    lastNetworkError = int(reply->error());
    // HTTP 550 announces a pause window taken from two headers in yyyyMMddhhmm form. Each time is
    // an invalid QDateTime when its header is absent or malformed. The call fails.
    if (lastHttpStatus == 550) {
        const QString startText = QString::fromUtf8(reply->rawHeader("X-STARTTIME"));
        const QString endText = QString::fromUtf8(reply->rawHeader("X-ENDTIME"));
        const QString adminUrl = QString::fromUtf8(reply->rawHeader("X-ADMINURL"));
        const QString pattern = QStringLiteral("yyyyMMddhhmm");
        emit serviceUnavailable(QDateTime::fromString(startText, pattern), QDateTime::fromString(endText, pattern),
                                adminUrl);
        qCDebug(lcNet, "Sync protocol network temporary suspended = %s - %s : %s", qUtf8Printable(startText),
                qUtf8Printable(endText), qUtf8Printable(adminUrl));
        if (deleteAfter)
            delete reply;
        return false;
    }
    if (deleteAfter)
        delete reply;
    // Any other status, a 3xx or 206 among them, returns false and leaves error and status for the
    // caller.
    if (lastHttpStatus == 200)
        return true;
    qCDebug(lcNet, "Sync protocol network error = %d, %d", lastNetworkError, lastHttpStatus);
    return false;
}

bool SyncProtocol::parseJson(const QByteArray& body, QVariant& out)
{
    // The body is cut at its first NUL, so "{}" followed by a NUL and more bytes parses as "{}".
    const int nul = body.indexOf('\0');
    const QString text = QString::fromUtf8(nul >= 0 ? body.left(nul) : body);
    bool ok = false;
    out = JsonReader::parse(text, ok);
    if (!ok)
        qCDebug(lcNet, "Sync protocol an error occurred during parsing");
    return ok;
}

bool SyncProtocol::readVariant(QNetworkReply* reply, QVariant& out)
{
    if (!waitReply(reply, false)) {
        if (reply) {
            reply->abort();
            delete reply;
        }
        return false;
    }
    lastBody = reply->readAll();
    delete reply;
    return parseJson(lastBody, out);
}

bool SyncProtocol::readMap(QNetworkReply* reply, QVariantMap& out)
{
    QVariant value;
    if (!readVariant(reply, value))
        return false;
    // A JSON value that is not an object becomes an empty map, yet the call still returns true.
    out = value.toMap();
    return true;
}
