#include "app/SyncStartup.h"

#include "app/AppLog.h"
#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "app/SyncThread.h"
#include "app/UnlinkRemoval.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/DesktopIntegration.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/NetworkAccess.h"
#include "net/ServiceHosts.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSessionManager>
#include <QUrl>
#include <atomic>
#include <climits>
#include <memory>
#include <utility>

namespace {

double timeScale = 1.0;

qint64 scaled(qint64 ms)
{
    return timeScale == 1.0 ? ms : qMax<qint64>(0, qint64(double(ms) * timeScale));
}

QString setting(const char* key)
{
    return ConfigStore::instance()->value(QString::fromLatin1(key));
}

bool ipSecurity()
{
    return setting("IPSecurity").compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// path is "/" or the home folder or above it.
bool holdsHome(const QString& path)
{
    const QString home = QDir::cleanPath(QDir::homePath());
    const QString realHome = QFileInfo(home).canonicalFilePath();
    for (const QString& h : {home, realHome}) {
        if (!h.isEmpty() && (h == path || path == QLatin1String("/") || h.startsWith(path + QLatin1Char('/'))))
            return true;
    }
    return false;
}

} // namespace

SyncStartup::SyncStartup(QObject* parent) : LifecycleController(parent)
{
    qRegisterMetaType<SyncResult>("SyncResult");
    configureNetworkManager(&m_networkManager);
    connect(&m_networkManager, &QNetworkAccessManager::finished, this, &SyncStartup::finished);
    connect(&m_updateTimer, &QTimer::timeout, this, &SyncStartup::checkUpdate);
    m_startTimer.setSingleShot(true);
    connect(&m_startTimer, &QTimer::timeout, this, &SyncStartup::startTimerFired);
    m_setUpTimer.setSingleShot(true);
    connect(&m_setUpTimer, &QTimer::timeout, this, &SyncStartup::setUpTimerFired);
}

SyncStartup::~SyncStartup()
{
    stop(true);
}

SyncStartup* SyncStartup::instance()
{
    return qobject_cast<SyncStartup*>(LifecycleController::instance());
}

void SyncStartup::setTimeScale(double scale)
{
    timeScale = scale;
}

qint64 SyncStartup::pendingStartMs() const
{
    return m_startTimer.isActive() ? m_startDue.remainingTime() : -1;
}

int SyncStartup::pendingStartTimerMs() const
{
    return m_startTimer.isActive() ? m_startTimer.interval() : -1;
}

void SyncStartup::start()
{
    const bool afterHold = std::exchange(m_bStartAfterHold, false);
    if (m_bUnsyncing)
        return;
    stop(false);
    // Never a second engine beside one that has not ended, nor beside the
    // removal of an unlinked folder (the new one may be the same).
    if (!m_endingThreads.isEmpty() || m_nFolderWork > 0) {
        if (!m_endingThreads.isEmpty())
            qCWarning(lcApp, "SyncStartup: the last sync thread is still ending; starting once it has ended");
        else
            qCWarning(lcApp, "SyncStartup: unlinking's work on the folder still runs; starting once it has ended");
        m_bStartWhenEnded = true;
        // What it waits for is held by a mount that does not answer, as a
        // pass it reaches is: a set-up PC is told as syncing meanwhile.
        setState(setting("SyncState") == QLatin1String("false") ? StateRestartPending : StateSyncing);
        return;
    }
    const quint64 stops = m_nStops;
    if (m_updateInfo.check()) {
        if (m_bFirstStart) {
            if (m_updateInfo.launchUpdater())
                return;
        } else {
            announceUpdate();
        }
        if (m_updateInfo.stop)
            return;
    }
    if (m_nStops != stops)
        return;
    m_bFirstStart = false;
    qCDebug(lcApp, "SyncStartup initialize");

    if (setting("SyncState") == QLatin1String("false")) {
        qCDebug(lcApp, "SyncStartup show wizard");
        UserInterface::wizard();
        setState(StateNotSetUp);
        return;
    }

    qCDebug(lcApp, "SyncStartup login");
    VelkoSession* session = VelkoSession::instance();
    QString id, password;
    if (!session->loadSavedLogin(id, password)) {
        askForLogin();
        return;
    }
    const bool loggedIn = session->login(id, password, ipSecurity());
    password.fill(QLatin1Char('\0'));
    if (m_nStops != stops)
        return;
    if (!loggedIn) {
        qCWarning(lcApp, "login failed: %s", qUtf8Printable(session->errorMessage));
        if (session->lastNetworkError >= 1 && session->lastNetworkError <= 199) {
            waitForNetwork();
        } else if (session->loginCode == 404 || session->loginCode == 405) {
            askForLogin();
        } else {
            setState(StateRestartPending);
            scheduleStart(60000);
        }
        return;
    }

    SorvexLog::clickOncePerDay(QStringLiteral("TimeUserLog"), QStringLiteral("user"), QStringLiteral("DAV"));
    if (m_nStops != stops)
        return;

    const QString server = setting("Server");
    SyncProtocol::serverHost = server;
    {
        SyncProtocol protocol;
        QVariant prefix;
        const bool answered = protocol.infoHost(prefix);
        if (m_nStops != stops)
            return;
        if (answered) {
            const QString text = prefix.toString();
            if (!text.isEmpty())
                SyncProtocol::serverHost = text + QLatin1Char('.') + server;
            SyncProtocol::hostPrefix = text;
        }
    }
    // After such a wait the folder's state is not known until a pass has
    // looked: syncing until the first one tells.
    setState(afterHold ? StateSyncing : StateSynced);
    startSyncThread();
}

void SyncStartup::startSyncThread()
{
    m_pSyncThread = SyncThread::create();
    SyncThread* thread = m_pSyncThread;
    connect(thread, &SyncThread::initFailed, this, &SyncStartup::onInitFailed, Qt::QueuedConnection);
    connect(thread, &SyncThread::syncing, this, &SyncStartup::syncing, Qt::QueuedConnection);
    connect(thread, &SyncThread::synced, this, &SyncStartup::synced, Qt::QueuedConnection);
    connect(thread, &SyncThread::notify, this, &SyncStartup::syncNotify);
    connect(thread, &SyncThread::serviceUnavailable, this, &SyncStartup::onServiceUnavailable, Qt::QueuedConnection);
    connect(thread, &SyncThread::restartRequest, this, &SyncStartup::restart, Qt::QueuedConnection);
    connect(thread, &SyncThread::reset, this, &SyncStartup::onReset, Qt::QueuedConnection);
    connect(thread, &SyncThread::showNotification, this, &SyncStartup::onShowNotification, Qt::QueuedConnection);
    connect(this, &SyncStartup::fullSyncRequested, thread, &SyncThread::requestFullSync, Qt::QueuedConnection);
    connect(thread, &SyncThread::showSyncSelect, this, &SyncStartup::showSyncSelect);
    // The thread lowers its own priority first thing in run().
    thread->start(QThread::InheritPriority);
    m_updateTimer.start(3600000);
    m_setUpTimer.start(int(scaled(SetUpTellMs)));
}

void SyncStartup::setUpTimerFired()
{
    if (!m_pSyncThread || !m_pSyncThread->settingUp() || m_nState != StateSynced)
        return;
    qCWarning(lcApp, "SyncStartup: the sync thread is still setting up: told as syncing");
    setState(StateSyncing);
}

void SyncStartup::askForLogin()
{
    emit authRequest();
    setState(StateAuthRequired);
    qCDebug(lcApp, "SyncStartup show auth");
    openLoginPage();
}

void SyncStartup::openLoginPage()
{
    const QString userId = VelkoSession::instance()->userId;
    UserInterface::loginPage(userId.isEmpty() ? setting("VelkoId") : userId);
}

void SyncStartup::announceUpdate()
{
    if (m_updateInfo.curver == m_sAnnouncedVersion)
        return;
    m_sAnnouncedVersion = m_updateInfo.curver;
    emit updateRequest();
}

void SyncStartup::stop(bool refreshIcon)
{
    ++m_nStops;
    m_startTimer.stop();
    m_setUpTimer.stop();
    m_bStartWhenEnded = false;
    if (m_pSyncThread) {
        SyncThread* thread = std::exchange(m_pSyncThread, nullptr);
        if (thread->stop(refreshIcon)) {
            delete thread;
        } else {
            // It tells nothing more, and goes once it has ended.
            disconnect(thread, nullptr, this, nullptr);
            disconnect(this, nullptr, thread, nullptr);
            m_endingThreads << thread;
            connect(thread, &QThread::finished, this, &SyncStartup::endingThreadFinished, Qt::QueuedConnection);
        }
        m_updateTimer.stop();
    }
    setState(StateStopped);
}

void SyncStartup::endingThreadFinished()
{
    for (qsizetype i = m_endingThreads.size() - 1; i >= 0; --i) {
        SyncThread* thread = m_endingThreads.at(i);
        if (!thread->isFinished() || !thread->wait(QDeadlineTimer(SyncThread::StopWaitMs)))
            continue;
        m_endingThreads.removeAt(i);
        delete thread;
        qCInfo(lcApp, "SyncStartup: the sync thread left running has ended");
    }
    if (!m_endingThreads.isEmpty() || m_nFolderWork > 0)
        return;
    for (const std::function<void()>& step : std::exchange(m_afterEnding, {}))
        step();
    if (std::exchange(m_bStartWhenEnded, false)) {
        m_bStartAfterHold = true;
        start();
    }
}

void SyncStartup::stop()
{
    stop(true);
}

void SyncStartup::setState(int nState)
{
    if (nState == m_nState)
        return;
    qCDebug(lcApp, "set sync state = %d", nState);
    m_nState = nState;
    emit syncStateChanged(nState);
}

void SyncStartup::scheduleStart(qint64 msec)
{
    qCDebug(lcApp, "SyncStartup start in %lld ms", msec);
    m_startDue.setRemainingTime(scaled(msec));
    armStartTimer();
}

// A timer waits at most INT_MAX ms; a maintenance window may end further
// ahead, so the timer is armed again until the time has come.
void SyncStartup::armStartTimer()
{
    m_startTimer.start(int(qBound(qint64(0), m_startDue.remainingTime(), qint64(INT_MAX))));
}

void SyncStartup::startTimerFired()
{
    if (m_startDue.remainingTime() > 0) {
        armStartTimer();
        return;
    }
    start();
}

void SyncStartup::scheduleProbe(int msec)
{
    qCDebug(lcApp, "SyncStartup probe in %d ms", msec);
    QTimer::singleShot(int(scaled(msec)), this, &SyncStartup::checkNetwork);
}

void SyncStartup::restart(int msec)
{
    qCDebug(lcApp, "SyncStartup::restart %d", msec);
    if (m_nState == StateRestartPending || m_nState == StateNoNetwork)
        return;
    stop(true);
    setState(StateRestartPending);
    scheduleStart(msec);
}

void SyncStartup::waitForNetwork()
{
    qCDebug(lcApp, "SyncStartup::waitForNetwork");
    setState(StateNoNetwork);
    scheduleProbe(3000);
}

void SyncStartup::checkNetwork()
{
    qCDebug(lcApp, "check network %d", m_nState);
    if (m_nState != StateNoNetwork)
        return;
    QNetworkReply* reply = m_networkManager.get(
        createNetworkRequest(QUrl(httpsUrl(webHost(), QStringLiteral("/velkodisk_html/html/test.html")))));
    if (reply->isFinished()) {
        reply->deleteLater();
        scheduleProbe(3000);
    }
}

void SyncStartup::finished(QNetworkReply* pReply)
{
    const int error = pReply->error();
    pReply->deleteLater();
    qCDebug(lcApp, "check network finished %d", error);
    if (m_nState != StateNoNetwork)
        return;
    // Any answer of the server, an HTTP error too, means the network is back.
    if (error == 0 || error > 199) {
        m_nRetryCount = 0;
        start();
        return;
    }
    if (m_nRetryCount <= 4)
        ++m_nRetryCount;
    scheduleProbe(3000 << m_nRetryCount);
}

void SyncStartup::syncing()
{
    SorvexLog::clickOncePerDay(QStringLiteral("TimeUserSyncLog"), QStringLiteral("usersync"), QStringLiteral("DAV"));
    qCInfo(lcApp, "syncing");
    if (m_nState == StateNoNetwork)
        return;
    m_nState = StateSyncing;
    emit syncStateChanged(StateSyncing);
}

void SyncStartup::synced(SyncResult result)
{
    qCInfo(lcApp, "synced %d", result.code);
    emit syncResult(result);
    switch (result.code) {
    case 0:
        setState(StateSynced);
        break;
    case 1:
        if (m_nState == StateRestartPending || m_nState == StateNoNetwork)
            break;
        stop(true);
        waitForNetwork();
        break;
    case 2:
    case 6:
    case 7:
    case 8:
    case 14: // the sync folder's disk is away: shown with its path, retried later
        setState(StateSyncFailed);
        break;
    case 11:
        restart(3000);
        break;
    case 15:
        // A full pass follows at once: the sync is still at work.
        if (m_nState == StateSynced || m_nState == StateSyncFailed)
            setState(StateSyncing);
        break;
    default:
        // The pass is over: until the next one the tray shows that it
        // failed, not an animation of work that no longer runs. A state that
        // another reaction (maintenance, a stop) already set stays.
        if (m_nState == StateSyncing)
            setState(StateSyncFailed);
        break;
    }
}

void SyncStartup::onInitFailed(int nCode)
{
    switch (nCode) {
    case 9:
        unsync(false);
        break;
    case 10:
        // The server's word alone never deletes the user's folder: it may
        // hold what exists nowhere else (edits not yet uploaded, refused or
        // blocked files).
        unsync(false);
        emit unsyncRequest();
        break;
    case 11:
        restart(3000);
        break;
    case 12:
        // The state stays stopped.
        stop(true);
        emit authRequest();
        qCDebug(lcApp, "SyncStartup show auth");
        openLoginPage();
        break;
    default:
        restart(10000);
        break;
    }
}

void SyncStartup::onServiceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl)
{
    if (m_nState == StateRestartPending || m_nState == StateNoNetwork)
        return;
    stop(true);
    setState(StateRestartPending);
    emit serviceUnavailable(startTime, endTime, adminUrl);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QRandomGenerator random{quint32(now)};
    qint64 delay = qint64(random.bounded(3600)) + 1;
    if (endTime.isValid() && now < endTime.toSecsSinceEpoch())
        delay += endTime.toSecsSinceEpoch() - now;
    // In 64 bits: a window ending weeks ahead must not wrap around.
    scheduleStart(delay * 1000);
}

void SyncStartup::checkUpdate()
{
    SorvexLog::clickOncePerDay(QStringLiteral("TimeUserLog"), QStringLiteral("user"), QStringLiteral("DAV"));
    if (m_updateInfo.check()) {
        announceUpdate();
        if (m_updateInfo.stop) {
            stop(true);
            return;
        }
    }
    QString diskId, syncId, historyId, status, path;
    if (LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, path)) {
        SyncProtocol protocol;
        protocol.deviceFeed(syncId);
    }
}

bool SyncStartup::mayRemoveSyncFolder(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    QString clean = QDir::cleanPath(path);
    QString real = QFileInfo(clean).canonicalFilePath();
    if (holdsHome(clean) || (!real.isEmpty() && holdsHome(real)))
        return false;
    return isSafePath(clean) && (real.isEmpty() || isSafePath(real));
}

void SyncStartup::unsync(bool bClear)
{
    qCInfo(lcApp, "unsync");
    const bool wasUnsyncing = m_bUnsyncing;
    m_bUnsyncing = true;
    stop(!bClear);
    qCDebug(lcApp, "unsync process");
    VelkoSession* session = VelkoSession::instance();
    LocalDatabase* db = LocalDatabase::instance();
    QString diskId, syncId, historyId, status, path;
    if (db->getUser(session->userId, diskId, syncId, historyId, status, path)) {
        {
            SyncProtocol protocol;
            QVariantMap device;
            if (protocol.deviceInfo(syncId, device)
                && device.value(QStringLiteral("status")).toString().compare(QLatin1String("N"), Qt::CaseInsensitive)
                       != 0) {
                // The service gives the name percent-encoded; the update
                // encodes it again itself.
                const QString name = QUrl::fromPercentEncoding(device.value(QStringLiteral("name")).toString().toUtf8());
                QVariantMap answer;
                protocol.deviceUpdate(syncId, name, QStringLiteral("N"), answer);
            }
        }
        // An engine still held in a look could write its rows after they
        // went, or meet its folder half removed: it ends first.
        if (m_endingThreads.isEmpty()) {
            clearLocally(diskId, path, bClear);
        } else {
            qCWarning(lcApp, "unsync: the sync thread is still ending; the local part follows its end");
            m_afterEnding << [this, diskId, path, bClear] { clearLocally(diskId, path, bClear); };
        }
    }
    session->forgetLogin();
    setState(StateNotSetUp);
    removeLinksShortcut();
    m_bUnsyncing = wasUnsyncing;
}

void SyncStartup::clearLocally(const QString& diskId, const QString& path, bool bClear)
{
    LocalDatabase* db = LocalDatabase::instance();
    // The removal takes only what the rows name, so they are read before
    // they go: what the user puts in the folder after this never goes.
    std::shared_ptr<UnlinkRemoval> removal;
    if (bClear) {
        QList<SyncItem> files, folders;
        const bool read = db->listDiskRows(diskId, files, folders);
        removal = std::make_shared<UnlinkRemoval>(path, files, folders, read);
    }
    db->clearDisk(diskId);
    // Looks into the folder: a mount inside it that does not answer holds
    // this walk alone, and it goes on once the look returns.
    const int pauseMs = int(scaled(100));
    const int retryMs = int(scaled(1000));
    ++m_nFolderWork;
    FolderWalk::start(
        "unlinking's work on the folder",
        [path, bClear, pauseMs, retryMs, removal] {
            if (!bClear) {
                setFolderIcon(path, 0);
            } else if (!mayRemoveSyncFolder(path)) {
                qCWarning(lcApp, "unsync: refused to remove %s", qUtf8Printable(path));
            } else {
                sleepMs(pauseMs);
                if (!removal->run()) {
                    sleepMs(retryMs);
                    removal->run();
                }
            }
        },
        this,
        [this] {
            --m_nFolderWork;
            qCInfo(lcApp, "unsync: the work on the folder has ended");
            emit folderWorkEnded();
            endingThreadFinished();
        });
}

void SyncStartup::applySyncDirection(bool fromServer)
{
    // The rows go only once no engine is left to write them, and the folder
    // is made only once no removal of it runs.
    if (!m_endingThreads.isEmpty() || m_nFolderWork > 0) {
        qCWarning(lcApp, "sync direction: the sync thread or the folder's removal is still ending; applied once "
                         "it has ended");
        m_afterEnding << [this, fromServer] { applySyncDirection(fromServer); };
        return;
    }
    LocalDatabase* db = LocalDatabase::instance();
    QString diskId, syncId, historyId, status, path;
    if (!db->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, path))
        return;
    if (fromServer)
        db->clearDisk(diskId);
    // Off this thread: the folder may lie on a mount that does not answer.
    // Syncing starts once it is there, unless a start or a stop came
    // meanwhile, which then decides.
    const quint64 stops = m_nStops;
    auto made = std::make_shared<std::atomic<bool>>(false);
    FolderWalk::start(
        "the sync direction's look at the folder",
        [path, made] { *made = isDirectoryPath(path) || (!path.isEmpty() && QDir().mkpath(path)); }, this,
        [this, stops, made, diskId, path] {
            if (m_nStops != stops) {
                qCWarning(lcApp, "sync direction: a start or a stop came while the folder was looked at; left to it");
                return;
            }
            if (*made) {
                start();
                return;
            }
            qCWarning(lcApp, "sync failed: mkpath %s", qUtf8Printable(path));
            LocalDatabase::instance()->setUserStatus(diskId, QStringLiteral("F"));
        });
}

void SyncStartup::commitData(QSessionManager&)
{
    qCDebug(lcApp, "commit data");
    stop(false);
    SorvexLog::saveCookies();
}

void SyncStartup::onReset()
{
    emit reset();
}

void SyncStartup::requestFullSync()
{
    emit fullSyncRequested();
}

void SyncStartup::onProgress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed)
{
    emit progress(type, sPath, bytesProgress, bytesTotal, speed);
}

void SyncStartup::onShowNotification(QString sId, QString sUrl)
{
    emit showNotification(sId, sUrl);
}

void SyncStartup::onSyncToServer()
{
    applySyncDirection(false);
}

void SyncStartup::onSyncFromServer()
{
    applySyncDirection(true);
}
