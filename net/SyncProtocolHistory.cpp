/*
 * Builds the GET requests for the service's history, shared-folder and notice calls. Each call
 * comes in two halves: a send method assembles the path, passes each caller-supplied text through
 * enc, and hands it to getApi. The matching method without the send prefix gives that reply to
 * readMap, readVariant or waitReply and returns the result of that step. Where such a method
 * converts the value itself, it writes the out parameter only after a successful read. openCounter
 * alone goes to the statistics host through pingManager and gives its caller nothing back.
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

// ---- History ----

bool SyncProtocol::historyList(const QString& hmode, const QString& histid, int length, QVariantMap& out,
                               bool async)
{
    return readMap(sendHistoryList(hmode, histid, length, async), out);
}

QNetworkReply* SyncProtocol::sendHistoryList(const QString& hmode, const QString& histid, int length, bool async)
{
    // Only the parameters that were given are joined. For example, hmode "x", an empty histid and
    // length 20 give "hmode=x&length=20".
    QStringList items;
    if (!hmode.isEmpty())
        items << QStringLiteral("hmode=") + enc(hmode);
    if (!histid.isEmpty())
        items << QStringLiteral("histid=") + enc(histid);
    // A length of zero or less is left out rather than sent.
    if (length > 0)
        items << QStringLiteral("length=") + QString::number(length);
    // The async flag selects both a different route and API level 1, while the other history calls
    // use level 0.
    const QString path = async ? QStringLiteral("/disk/api/1/history/async?") : QStringLiteral("/disk/api/1/history?");
    return getApi(path + items.join(QLatin1Char('&')) + QStringLiteral("&cd=DAV&") + versionQuery);
}

bool SyncProtocol::historyCurrent(QString& out, const QString& histid, bool async)
{
    QVariant value;
    if (!readVariant(sendHistoryCurrent(histid, async), value))
        return false;
    // Whatever the read produced is taken as text; a value that is not a string converts by
    // QVariant's rules.
    out = value.toString();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryCurrent(const QString& histid, bool async)
{
    QString path = async ? QStringLiteral("/disk/api/0/history/current/async?cd=DAV&")
                         : QStringLiteral("/disk/api/0/history/current?cd=DAV&");
    path += versionQuery;
    if (!histid.isEmpty())
        path += QStringLiteral("&histid=") + enc(histid);
    return getApi(path);
}

bool SyncProtocol::historyCurrentCheck(const QString& histid, QVariantMap& out)
{
    return readMap(sendHistoryCurrentCheck(histid), out);
}

QNetworkReply* SyncProtocol::sendHistoryCurrentCheck(const QString& histid)
{
    QString path = QStringLiteral("/disk/api/0/history/current/check?cd=DAV");
    if (!histid.isEmpty())
        path += QStringLiteral("&histid=") + enc(histid);
    return getApi(path);
}

bool SyncProtocol::historyCount(const QString& historyId, const QString& hmode, int& out, bool async)
{
    QVariant value;
    if (!readVariant(sendHistoryCount(historyId, hmode, async), value))
        return false;
    // QVariant::toInt gives 0 for a value that does not convert, so a true return can still carry
    // a count of 0.
    out = value.toInt();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryCount(const QString& historyId, const QString& hmode, bool async)
{
    // Both parameters are always sent, even when empty, because they sit in the template rather
    // than being added conditionally.
    const QString path = async ? QStringLiteral("/disk/api/0/history/cnt/async?historyid=%1&hmode=%2&cd=DAV")
                               : QStringLiteral("/disk/api/0/history/cnt?historyid=%1&hmode=%2&cd=DAV");
    return getApi(path.arg(enc(historyId), enc(hmode)));
}

bool SyncProtocol::historyTaskId(QVariant& out)
{
    return readVariant(sendHistoryTaskId(), out);
}

QNetworkReply* SyncProtocol::sendHistoryTaskId()
{
    return getApi(QStringLiteral("/disk/api/0/history/taskid?cd=DAV"));
}

bool SyncProtocol::historyByFolder(const QString& id, const QString& folderId, const QString& hmode,
                                   QVariantList& out)
{
    QVariant value;
    if (!readVariant(sendHistoryByFolder(id, folderId, hmode), value))
        return false;
    // A value that is not a list becomes an empty list, and the call still succeeds.
    out = value.toList();
    return true;
}

QNetworkReply* SyncProtocol::sendHistoryByFolder(const QString& id, const QString& folderId, const QString& hmode)
{
    // The id is placed into the path itself, before the trailing slash, not into the query.
    return getApi(QStringLiteral("/disk/api/0/history/%1/?folderid=%2&hmode=%3&cd=DAV")
                      .arg(enc(id), enc(folderId), enc(hmode)));
}

// ---- Shared folders and notices ----

bool SyncProtocol::shareInfo(const QString& folderId, QVariantList& out)
{
    QVariantMap map;
    if (!readMap(sendShareInfo(folderId), map))
        return false;
    // The folder ids are nested under data.folderIdList. If either key is missing, the result is
    // an empty list, yet the call still reports success.
    out = map.value(QStringLiteral("data")).toMap().value(QStringLiteral("folderIdList")).toList();
    return true;
}

QNetworkReply* SyncProtocol::sendShareInfo(const QString& folderId)
{
    return getApi(QStringLiteral("/disk/api/0/shareinfo?folderid=%1&cd=DAV").arg(enc(folderId)));
}

bool SyncProtocol::shareWithdraw(const QString& folderId, QVariantMap& out)
{
    return readMap(sendShareWithdraw(folderId), out);
}

QNetworkReply* SyncProtocol::sendShareWithdraw(const QString& folderId)
{
    qCInfo(lcNet, "p: withdraw %s", qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/withdraw?folderid=%1&cd=DAV").arg(enc(folderId)));
}

bool SyncProtocol::shareDrop(const QString& folderId, bool deleteYn)
{
    return waitReply(sendShareDrop(folderId, deleteYn), true);
}

QNetworkReply* SyncProtocol::sendShareDrop(const QString& folderId, bool deleteYn)
{
    // The server expects the flag as a literal Y or N.
    const QString yn = deleteYn ? QStringLiteral("Y") : QStringLiteral("N");
    qCInfo(lcNet, "p: drop %s, %s", qUtf8Printable(folderId), qUtf8Printable(yn));
    return getApi(QStringLiteral("/disk/api/0/drop?folderid=%1&deleteyn=%2&cd=DAV").arg(enc(folderId), yn));
}

bool SyncProtocol::notiCall(const QString& folderId, QVariantMap& out)
{
    return readMap(sendNotiCall(folderId), out);
}

QNetworkReply* SyncProtocol::sendNotiCall(const QString& folderId)
{
    qCInfo(lcNet, "DNR %s", qUtf8Printable(folderId));
    return getApi(QStringLiteral("/disk/api/0/noti/call?folderid=%1&cd=DAV").arg(enc(folderId)));
}

void SyncProtocol::openCounter(int key, const QString& extra)
{
    // The key is appended as a decimal number. Only extra, which is free text, needs encoding.
    QString url = httpsUrl(statisticsHost(), QStringLiteral("/quorrel/opencounter/Open.do?service=cloud&key="))
                  + QString::number(key);
    if (!extra.isEmpty())
        url += QStringLiteral("&extra=") + enc(extra);
    // The string is already percent-encoded, so fromEncoded takes it as it is instead of encoding
    // it again. The reply is not kept, and no result is read.
    pingManager.get(createNetworkRequest(QUrl::fromEncoded(url.toUtf8())));
}
