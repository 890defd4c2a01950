/*
 * Runs one push connection on a thread of its own and turns what it reports into signals. The
 * connection details are set first, by loadConnectionInfo from the sync manager or by
 * fetchConnectionInfo from the account information. run then connects, subscribes and pings on a
 * single-shot timer, stays in its event loop until told to stop, and then stops every timer and
 * drops the service. Callbacks reach the onService methods through SyncVelkoOnClient.
 * reportedDown, reset at each run, records that the channel was reported down, so a subscription
 * accepted later emits no connected.
 */
#include "push/SyncVelkoOnThread.h"

#include "data/ConfigStore.h"
#include "net/CookieValue.h"
#include "net/ServiceHosts.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/CrashHandler.h"
#include "push/PushLog.h"
#include "push/SubscriberMask.h"
#include "push/SyncVelkoOnClient.h"
#include "push/pipwell/PipwellQtLock.h"
#include "push/pipwell/PipwellQtSocket.h"
#include "push/pipwell/PipwellService.h"
#include "sync/SyncManager.h"

#include <QVariantMap>
#include <climits>

namespace {

SyncVelkoOnThread::Factory& factory()
{
    // Empty until setFactory gives one; create then builds a plain listener with no parent.
    static SyncVelkoOnThread::Factory made;
    return made;
}

double timeScale = 1.0;

int scaled(qint64 ms)
{
    // A scale of 1 leaves delays as they are; any other scale shrinks them, but never below 1 ms.
    // At 0.001 the 30000 ms subscribe wait becomes 30 ms, and at 0.00001 the computed 0.3 ms is
    // raised to 1 ms.
    const qint64 shortened = timeScale == 1.0 ? ms : qMax<qint64>(1, qint64(double(ms) * timeScale));
    return int(qMin<qint64>(shortened, INT_MAX));
}

constexpr int subscribeTimeoutMs = 30000;
constexpr int pingIntervalMs = 60000;
constexpr int historyNoticeDelayMs = 10000;

// The login cookie as the web site's root address would be sent it.
QString currentLoginCookie()
{
    VelkoSession* session = VelkoSession::instance();
    if (!session)
        return QString();
    return cookieValue(&session->cookieJar, httpsUrl(webHost(), QStringLiteral("/")), QStringLiteral("RZ_CU"));
}

// A notice or sync message: its parts at single blanks, empty ones kept;
// true when there are count of them and the second names this client (or
// all). A message of another length is warned about as invalid.
bool messageFor(const QByteArray& text, int count, const char* what, QList<QByteArray>& parts)
{
    // Split at every blank, so "N1 DAV hello world" gives four parts and fails a count of 3, and
    // two blanks in a row add an empty part; a notice text can therefore hold no blank.
    parts = text.split(' ');
    if (parts.size() != count) {
        qCWarning(lcPush, "VelkoOn invalid parameter(%s)", what);
        return false;
    }
    const QByteArray& category = parts.at(1);
    return category.compare("DAV", Qt::CaseInsensitive) == 0 || category.compare("all", Qt::CaseInsensitive) == 0;
}

} // namespace

SyncVelkoOnThread::SyncVelkoOnThread(QObject* parent) : QThread(parent)
{
    // The thread object and both member timers are moved onto the thread itself, so the timer
    // slots run in run()'s event loop and the timers are started and stopped from there.
    moveToThread(this);
    syncTimer.moveToThread(this);
    connectTimer.moveToThread(this);
    connect(&syncTimer, &QTimer::timeout, this, &SyncVelkoOnThread::syncTimeout);
    connect(&connectTimer, &QTimer::timeout, this, &SyncVelkoOnThread::connectTimeout);
}

SyncVelkoOnThread::~SyncVelkoOnThread() = default;

SyncVelkoOnThread* SyncVelkoOnThread::create()
{
    return factory() ? factory()() : new SyncVelkoOnThread(nullptr);
}

void SyncVelkoOnThread::setFactory(Factory made)
{
    factory() = std::move(made);
}

void SyncVelkoOnThread::setTimeScale(double scale)
{
    timeScale = scale;
}

void SyncVelkoOnThread::loadConnectionInfo(SyncManager* manager)
{
    server = manager->pushServer;
    port = manager->pushPort;
    channel = manager->pushChannel;
    loginCookie = currentLoginCookie();
    syncId = manager->syncId;
    diskId = manager->diskId;
}

bool SyncVelkoOnThread::fetchConnectionInfo(const QString& deviceId)
{
    SyncProtocol protocol;
    QVariantMap account;
    if (!protocol.accountInfo(account))
        return false;
    server = account.value(QStringLiteral("server")).toString();
    port = account.value(QStringLiteral("port")).toString().toInt(nullptr, 10);
    channel = account.value(QStringLiteral("channel")).toString();
    loginCookie = currentLoginCookie();
    diskId = account.value(QStringLiteral("diskId")).toString();
    syncId = deviceId;
    return true;
}

QByteArray SyncVelkoOnThread::masked(const QByteArray& text) const
{
    return maskSubscriberIds(text, loginCookie.toUtf8());
}

// ---- The connection ----

void SyncVelkoOnThread::run()
{
    CrashHandler::protectThread();
    reportedDown = false;
    service = new PipwellService(new SyncVelkoOnClient(this), new PipwellQtSocket, new PipwellQtLock);
    qCDebug(lcPush, "connect VelkoOn %s:%d", server.toUtf8().constData(), port);
    if (!service->connectToServer(server.toUtf8(), port)) {
        qCWarning(lcPush, "VelkoOn error : can't connect");
        reportDown();
        delete service;
        service = nullptr;
        return;
    }
    qCDebug(lcPush, "VelkoOn service start");
    // Armed before the subscription goes out: if onServiceConnected does not stop it within 30 s
    // (scaled), connectTimeout reports the channel down.
    connectTimer.start(scaled(subscribeTimeoutMs));
    // The subscriber id is "pc_" + login cookie + "_" + sync id, the form maskSubscriberIds hides
    // in every logged line.
    service->reqUser(("pc_" + loginCookie + "_" + syncId).toUtf8(), QByteArray(), diskId.toUtf8(), channel.toUtf8(),
                     "disk", "disk_profile");
    auto pings = std::make_unique<QTimer>();
    // Single shot and armed again by ping itself, so each ping follows the one before it by the
    // interval, counted from when that one fired.
    pings->setSingleShot(true);
    connect(pings.get(), &QTimer::timeout, this, &SyncVelkoOnThread::ping);
    pingTimer = pings.get();
    pingTimer->start(scaled(pingIntervalMs));

    exec();

    // The listener is deleted on the scheduler's thread, which cannot stop
    // a timer of this one: every timer stops here.
    pingTimer = nullptr;
    pings.reset();
    syncTimer.stop();
    connectTimer.stop();
    service->disconnectFromServer();
    delete service;
    service = nullptr;
}

void SyncVelkoOnThread::reportDown()
{
    reportedDown = true;
    emit disconnected();
}

void SyncVelkoOnThread::ping()
{
    if (service)
        service->reqPing();
    if (pingTimer)
        pingTimer->start(scaled(pingIntervalMs));
}

void SyncVelkoOnThread::connectTimeout()
{
    qCDebug(lcPush, "VelkoOn connection timeout");
    // connectTimer is not made single shot, so it is stopped here to report the channel down only
    // once.
    connectTimer.stop();
    reportDown();
}

void SyncVelkoOnThread::syncTimeout()
{
    syncTimer.stop();
    // Stopped so that it does not fire again until the next HIST message starts it.
    emit notify();
}

// ---- What the connection reports ----

void SyncVelkoOnThread::onServiceConnected()
{
    qCDebug(lcPush, "VelkoOn connected");
    connectTimer.stop();
    // The scheduler has let this listener go already; it would take a late
    // connected() for the next one and stop polling with no listener left.
    if (reportedDown) {
        qCDebug(lcPush, "VelkoOn subscription accepted after the channel was reported down");
        return;
    }
    emit connected();
}

void SyncVelkoOnThread::onServiceDisconnected()
{
    qCDebug(lcPush, "VelkoOn disconnected");
    reportDown();
}

void SyncVelkoOnThread::onServiceError(int code)
{
    qCDebug(lcPush, "VelkoOn error: %d", code);
    // The scheduler takes an error for the channel going down.
    reportedDown = true;
    emit error(code);
}

void SyncVelkoOnThread::onServiceMessage(const QByteArray& source, const QByteArray& kind, const QByteArray& text)
{
    qCDebug(lcPush, "VelkoOn msg %s %s %s", masked(source).constData(), masked(kind).constData(),
            masked(text).constData());
    if (kind.compare("HIST", Qt::CaseInsensitive) == 0) {
        emit sync();
        // A burst of HIST messages emits sync for each one but notify only once, 10 s (scaled)
        // after the first, because a running timer is not restarted.
        if (!syncTimer.isActive())
            syncTimer.start(scaled(historyNoticeDelayMs));
    } else if (kind.compare("NOTI", Qt::CaseInsensitive) == 0) {
        onNotiMessage(text);
    } else if (kind.compare("SYNC", Qt::CaseInsensitive) == 0) {
        onSyncMessage(text);
    }
}

void SyncVelkoOnThread::onNotiMessage(const QByteArray& text)
{
    QList<QByteArray> parts;
    if (!messageFor(text, 3, "Noti", parts))
        return;
    const QString id = QString::fromUtf8(parts.at(0));
    // A notice is shown unless its id equals the stored LastNotiId, letter case aside; "7 all
    // Hello" gives id 7 and text Hello.
    const QString lastShown = ConfigStore::instance()->value(QStringLiteral("LastNotiId"));
    if (id.compare(lastShown, Qt::CaseInsensitive) != 0)
        emit showNotification(id, QString::fromUtf8(parts.at(2)));
}

void SyncVelkoOnThread::onSyncMessage(const QByteArray& text)
{
    QList<QByteArray> parts;
    if (!messageFor(text, 2, "Sync", parts))
        return;
    const QByteArray& mode = parts.at(0);
    // "H" asks for a sync with false and "F" with true, in either letter case; any other mode only
    // logs a warning.
    if (mode.compare("H", Qt::CaseInsensitive) == 0)
        emit requestSync(false);
    else if (mode.compare("F", Qt::CaseInsensitive) == 0)
        emit requestSync(true);
    else
        qCWarning(lcPush, "VelkoOn invalid sync parameter");
}
