/*
 * Builds and reads the account, version, host-prefix and device requests. Most operations pair a
 * send builder with a reader that hands the reply to readMap or waitReply. versionInfo waits on
 * its reply itself so that it can follow an https redirect. infoHost reads plain text from the web
 * host rather than JSON from the API host.
 */
#include "net/SyncProtocol.h"
#include "net/SyncProtocolInternal.h"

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

using namespace syncprotocolinternal;

namespace {

// The per-user prefix becomes part of a host name: only labels of ASCII
// letters, digits and "-", joined by single dots, are taken.
QString validHostPrefix(const QString& text)
{
    // For example, "u12.pod" is kept, while "u12_pod" or "a..b" gives an empty prefix rather than
    // a failure.
    return isHostName(text) ? text : QString();
}

} // namespace

// ---- Account, version and host ----

bool SyncProtocol::accountInfo(QVariantMap& out)
{
    return readMap(sendAccountInfo(), out);
}

QNetworkReply* SyncProtocol::sendAccountInfo()
{
    return getApi(QStringLiteral("/disk/api/0/account/info?cd=DAV&") + versionQuery);
}

bool SyncProtocol::versionInfo(QVariantMap& out)
{
    QNetworkReply* reply = sendVersionInfo();
    // waitReply keeps the reply either way, so the branches below decide when to free it.
    const bool ok = waitReply(reply, false);
    // A time-out or an interrupt is no answer: an empty map would read as
    // "no stop requested".
    if (!ok && !replyJudged) {
        if (reply) {
            reply->abort();
            delete reply;
        }
        return false;
    }
    // A judged 302 with no network error is followed once. Its target is resolved against the
    // request's address, and only an https target is fetched, through readMap, which accepts only
    // a 200.
    if (!ok && lastNetworkError == 0 && lastHttpStatus == 302) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty()) {
            const QUrl resolved = reply->url().resolved(target);
            reply->deleteLater();
            if (resolved.scheme() != QLatin1String("https")) {
                qCDebug(lcNet, "Sync protocol redirect to %s refused", qUtf8Printable(resolved.scheme()));
                return false;
            }
            return readMap(get(resolved), out);
        }
    }
    // Any other judged reply falls through here whatever its status; the result depends only on
    // whether its body parses.
    const QByteArray body = reply->readAll();
    delete reply;
    QVariant value;
    if (!parseJson(body, value))
        return false;
    out = value.toMap();
    return true;
}

QNetworkReply* SyncProtocol::sendVersionInfo()
{
    return getApi(QStringLiteral("/disk/api/0/version?cd=DAV&") + versionQuery);
}

bool SyncProtocol::infoHost(QVariant& out)
{
    QNetworkReply* reply = sendInfoHost();
    // A failed reply stays with the manager and goes with this object.
    if (!waitReply(reply, false))
        return false;
    QByteArray body = reply->readAll();
    // Line breaks are dropped, the text is cut at any NUL and then trimmed: a body "u12\n" gives
    // "u12". A rejected prefix still returns true, with empty text.
    body.replace('\n', QByteArray());
    delete reply;
    const int nul = body.indexOf('\0');
    if (nul >= 0)
        body.truncate(nul);
    out = QVariant(validHostPrefix(QString::fromUtf8(body).trimmed()));
    return true;
}

QNetworkReply* SyncProtocol::sendInfoHost()
{
    // This asks the web host, not serverHost, and parses the address with QUrl's tolerant mode
    // instead of fromEncoded.
    return get(QUrl(httpsUrl(webHost(), QStringLiteral("/info/host"))));
}

// ---- Devices ----

bool SyncProtocol::deviceAdd(const QString& name, QVariantMap& out)
{
    return readMap(sendDeviceAdd(name), out);
}

QNetworkReply* SyncProtocol::sendDeviceAdd(const QString& name)
{
    qCInfo(lcNet, "p: d_add %s", qUtf8Printable(name));
    // The type is always "W", and each value passes through enc before it enters the query.
    return getApi(QStringLiteral("/disk/api/0/device/add?name=%1&type=%2&installyn=Y&cd=DAV")
                      .arg(enc(name), QStringLiteral("W")));
}

bool SyncProtocol::deviceUpdate(const QString& deviceId, const QString& name, const QString& status,
                                QVariantMap& out)
{
    return readMap(sendDeviceUpdate(deviceId, name, status), out);
}

QNetworkReply* SyncProtocol::sendDeviceUpdate(const QString& deviceId, const QString& name, const QString& status)
{
    qCInfo(lcNet, "p: d_update %s, %s, %s", qUtf8Printable(deviceId), qUtf8Printable(name), qUtf8Printable(status));
    return getApi(QStringLiteral("/disk/api/0/device/update?id=%1&name=%2&type=%3&status=%4&installyn=Y&cd=DAV")
                      .arg(enc(deviceId), enc(name), QStringLiteral("W"), enc(status)));
}

bool SyncProtocol::deviceInfo(const QString& deviceId, QVariantMap& out)
{
    return readMap(sendDeviceInfo(deviceId), out);
}

QNetworkReply* SyncProtocol::sendDeviceInfo(const QString& deviceId)
{
    return getApi(QStringLiteral("/disk/api/0/device/info?device_id=%1&cd=DAV").arg(enc(deviceId)));
}

bool SyncProtocol::deviceFeed(const QString& deviceId)
{
    // With deleteAfter set, the body is discarded and only HTTP 200 counts as success.
    return waitReply(sendDeviceFeed(deviceId), true);
}

QNetworkReply* SyncProtocol::sendDeviceFeed(const QString& deviceId)
{
    return getApi(QStringLiteral("/disk/api/0/device/feed?id=%1&cd=DAV").arg(enc(deviceId)));
}
