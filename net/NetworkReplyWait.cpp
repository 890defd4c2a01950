/*
 * Runs a nested event loop until the reply's finished, the single-shot timer or a queued interrupt
 * quits it, then reports which of them ended the wait through the flags the slots set.
 */
#include "net/NetworkReplyWait.h"

#include "net/NetLog.h"

#include <QNetworkReply>

NetworkReplyWait::NetworkReplyWait(QNetworkReply* reply, QObject* parent)
    : QObject(parent), reply(reply)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &NetworkReplyWait::timeout);
    // Queued: the quit is delivered by the waiting thread's own event processing, so it reaches
    // the loop even when interrupt ran before exec started.
    connect(this, &NetworkReplyWait::interrupted, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (reply)
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
}

NetworkReplyWait::~NetworkReplyWait() = default;

bool NetworkReplyWait::wait(int timeoutMs, QEventLoop::ProcessEventsFlags flags)
{
    if (!reply) {
        qCDebug(lcNet, "NetworkReplyWait no reply");
        return false;
    }
    // A reply that finished before the wait has already sent its finished().
    if (!reply->isFinished()) {
        if (timeoutMs > 0)
            timer.start(timeoutMs);
        loop.exec(flags);
        // Left running, it could abort a reply the caller has moved on from.
        timer.stop();
    }
    if (timedOut) {
        qCDebug(lcNet, "NetworkReplyWait timeout");
        return false;
    }
    if (wasInterrupted) {
        qCDebug(lcNet, "NetworkReplyWait interrupted");
        return false;
    }
    // The reply may have been deleted meanwhile; the guarded pointer is then null and the wait
    // counts as failed.
    return reply && reply->isFinished();
}

void NetworkReplyWait::timeout()
{
    qCDebug(lcNet, "timeout network reply waiting");
    timedOut = true;
    if (reply)
        reply->abort();
    loop.quit();
}

void NetworkReplyWait::interrupt()
{
    qCDebug(lcNet, "interrupt network reply waiting");
    wasInterrupted = true;
    if (reply)
        reply->abort();
    emit interrupted();
}
