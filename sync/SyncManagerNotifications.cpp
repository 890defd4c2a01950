#include "sync/SyncManager.h"

#include "sync/SyncManagerInternal.h"

using namespace syncinternal;

bool SyncManager::fetchNotifications()
{
    // Never waits for a fetch that runs: the one asking may be the thread
    // that the running fetch's owner is about to wait for, or that very
    // fetch's own nested event loop. The running one fetches once more when
    // asked while it ran, so no notice is missed.
    ++notifyAsks;
    bool ok = true;
    for (;;) {
        bool idle = false;
        if (!notifyRunning.compare_exchange_strong(idle, true, std::memory_order_acquire))
            return ok;
        notifyAsks = 0;
        ok = fetchNotificationsOnce();
        notifyRunning.store(false, std::memory_order_release);
        if (notifyAsks == 0 || stopRequested)
            return ok;
    }
}

bool SyncManager::fetchNotificationsOnce()
{
    SyncProtocol client;
    connect(this, &SyncManager::needToStop, &client, &SyncProtocol::interrupt, Qt::QueuedConnection);
    // A stop announced before the connection was made would not reach this
    // client; stop() sets the flag before it announces.
    if (stopRequested)
        return false;

    if (notifyHistoryId.isEmpty())
        return client.historyCurrent(notifyHistoryId, QString(), false);

    const QString mode = QStringLiteral("NS");
    QVariantMap reply;
    if (!client.historyList(mode, notifyHistoryId, 10, reply, false))
        return notificationsFailed(client);
    int total = reply.value(QStringLiteral("totalCnt")).toInt();
    if (total > 10) {
        for (int tries = 1;; ++tries) {
            QVariantMap again;
            if (!client.historyList(mode, notifyHistoryId, total, again, false))
                return notificationsFailed(client);
            const int newTotal = again.value(QStringLiteral("totalCnt")).toInt();
            if (newTotal <= total) {
                reply = again;
                break;
            }
            // Still growing: better nothing than a list with a gap.
            if (tries == 3)
                return false;
            total = newTotal;
        }
    }

    const QVariantList list = reply.value(QStringLiteral("list")).toList();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        const QVariantMap entry = it->toMap();
        emit notify(entry);
        notifyHistoryId = entry.value(QStringLiteral("histid")).toString();
    }
    return true;
}

bool SyncManager::notificationsFailed(const SyncProtocol& client)
{
    if (isSignInRejected(client.lastHttpStatus))
        emit restartRequest(1000);
    return false;
}
