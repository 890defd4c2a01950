/*
 * Sends usage clicks as GET requests through one lazily built instance that lives on the
 * application's thread. click() builds the address and runs sendWithInstallId() there, queued or
 * blocking, which appends the install id. Unwaited replies are deleted on finishing, while waited
 * ones are bounded by 3000 ms; both managers share the persistent cookie jar.
 */
#include "app/SorvexLog.h"

#include "app/AppLog.h"
#include "app/PersistentCookieJar.h"
#include "app/SeamTrace.h"
#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "net/ServiceHosts.h"
#include "platform/RegistryKey.h"

#include <NimbrelVersion.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QThread>
#include <QUuid>

namespace {

// Created by instance() and deleted by destroyInstance(), either from discard() or from the post
// routine at application exit.
SorvexLog* theInstance = nullptr;
std::function<QDateTime()> clockSource;

void destroyInstance()
{
    delete theInstance;
    // Reset so the next instance() builds a new object, and a later run of the post routine
    // deletes nothing.
    theInstance = nullptr;
}

QString withoutBraces(QString text)
{
    return text.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
}

QDateTime now()
{
    return clockSource ? clockSource() : QDateTime::currentDateTime();
}

} // namespace

SorvexLog* SorvexLog::instance()
{
    if (!theInstance) {
        theInstance = new SorvexLog;
        // Made first on another thread, it still belongs to the GUI thread,
        // where its managers can send.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            if (theInstance->thread() != app->thread())
                theInstance->moveToThread(app->thread());
            qAddPostRoutine(destroyInstance);
        }
    }
    return theInstance;
}

SorvexLog::SorvexLog()
    : m_unwaited(this), m_waited(this), m_pJar(new PersistentCookieJar)
{
    configureNetworkManager(&m_unwaited);
    configureNetworkManager(&m_waited);
    // One jar for both managers, owned by neither.
    m_unwaited.setCookieJar(m_pJar);
    // setCookieJar() makes the manager the jar's parent, so the parent is cleared after each call;
    // the destructor deletes the jar itself.
    m_pJar->setParent(nullptr);
    m_waited.setCookieJar(m_pJar);
    m_pJar->setParent(nullptr);
    // Only unwaited replies arrive here; get() deletes waited replies itself.
    connect(&m_unwaited, &QNetworkAccessManager::finished, this, &SorvexLog::onFinished);
}

SorvexLog::~SorvexLog()
{
    delete m_pJar;
}

void SorvexLog::discard()
{
    destroyInstance();
}

void SorvexLog::setClock(std::function<QDateTime()> clock)
{
    clockSource = std::move(clock);
}

bool SorvexLog::click(const QString& key, const QString& value, bool wait)
{
    // Callers' tests watch their clicks here.
    traceSeam(QStringLiteral("SorvexLog::click %1 %2%3").arg(key, value, wait ? QStringLiteral(" wait") : QString()));
    const QString base = httpsUrl(clickHost(), QStringLiteral("/sorvex.front/front/click/?referer="))
                         + QString::fromLatin1(QUrl::toPercentEncoding(applicationPageUrl()))
                         + QStringLiteral("&url=") + productSiteUrl() + QStringLiteral("?t__nil_");
    // Key and value go in as they are: the service reads them as items of
    // the click address itself.
    const QString url = QStringLiteral("%1%2=%3&nil_no=" NIMBREL_VERSION).arg(base, key, value);
    SorvexLog* self = instance();
    if (QThread::currentThread() == self->thread())
        return self->sendWithInstallId(url, wait);
    if (!wait) {
        QMetaObject::invokeMethod(self, "sendWithInstallId", Qt::QueuedConnection, Q_ARG(QString, url),
                                  Q_ARG(bool, false));
        return true;
    }
    bool ok = false;
    // Blocks this thread until the instance's thread has finished the waited send, which get()
    // bounds at 3000 ms, and takes its result.
    QMetaObject::invokeMethod(self, "sendWithInstallId", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(QString, url), Q_ARG(bool, true));
    return ok;
}

bool SorvexLog::clickOncePerDay(const QString& settingKey, const QString& key, const QString& value)
{
    traceSeam(QStringLiteral("SorvexLog::clickOncePerDay %1 %2 %3").arg(settingKey, key, value));
    ConfigStore* store = ConfigStore::instance();
    // A missing setting reads as 0, the epoch's date, so a first call clicks unless the clock
    // reads that date; dates compare by calendar day.
    const qint64 last = store->value(settingKey).toLongLong();
    const QDateTime current = now();
    if (QDateTime::fromMSecsSinceEpoch(last).date() == current.date())
        return false;
    const bool ok = click(key, value, true);
    if (ok) {
        // Only a success is recorded, so a failed click is tried again on the next call that day.
        store->setValue(settingKey, QString::number(current.toMSecsSinceEpoch()));
        saveCookies();
    }
    return ok;
}

void SorvexLog::saveCookies()
{
    traceSeam(QStringLiteral("SorvexLog::saveCookies"));
    instance()->m_pJar->save();
}

QString SorvexLog::installIdTail()
{
    // Built once per instance; an empty tail means no id was found or made, and the lookup runs
    // again on the next send.
    if (!m_sIdTail.isEmpty())
        return m_sIdTail;
    RegistryKey key(RegistryKey::Root::CurrentUser, QStringLiteral("SOFTWARE\\Velko"));
    const QString stored = key.value(QStringLiteral("GUID")).toString();
    if (!stored.isEmpty()) {
        // A stored id with braces is rewritten without them, so later runs send and store the same
        // form.
        const QString bare = withoutBraces(stored);
        if (bare != stored)
            key.setValue(QStringLiteral("GUID"), bare);
        m_sIdTail = QStringLiteral("&param1=") + bare;
        return m_sIdTail;
    }
    const QUuid id = QUuid::createUuid();
    if (!id.isNull()) {
        const QString text = withoutBraces(id.toString());
        m_sIdTail = QStringLiteral("&param1=") + text;
        key.setValue(QStringLiteral("GUID"), text);
    }
    return m_sIdTail;
}

bool SorvexLog::sendWithInstallId(const QString& url, bool wait)
{
    return get(url + installIdTail(), wait);
}

bool SorvexLog::get(const QString& url, bool wait)
{
    // Strict parsing: characters not allowed in an encoded address make it invalid rather than
    // being re-encoded.
    const QUrl address = QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode);
    if (!wait) {
        m_unwaited.get(createNetworkRequest(address));
        return true;
    }
    QNetworkRequest request(address);
    // Redirects are not followed, so only a direct 200 counts as success.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_waited.get(request);
    if (!reply)
        return false;
    NetworkReplyWait waiter(reply);
    if (!waiter.wait(3000)) {
        reply->abort();
        delete reply;
        return false;
    }
    // A reply without an HTTP status reads as 0, which counts as failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    qCDebug(lcApp) << "click answered" << status;
    return status == 200;
}

void SorvexLog::onFinished(QNetworkReply* pReply)
{
    // Deleted later because the reply is still in use while its finished signal is delivered.
    pReply->deleteLater();
}
