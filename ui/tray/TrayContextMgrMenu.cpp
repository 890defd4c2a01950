/*
 * Builds the tray's right-click menu anew at each opening and handles what its entries do. While
 * sync is not set up, onCreateDynamicMenu shows a short menu. Otherwise it asks the service for
 * the quota through askQuota, which may restart the sync or hand over to sign-in and rebuild the
 * menu itself. m_bBuildingMenu and m_nQuotaRestarts keep such nested rebuilds to one per opening.
 * The recent-files submenu is rebuilt from the local database each time, and its actions reach
 * onHistoryClicked through a signal mapper. The remaining slots open web pages, dialogs and the
 * sync folder, most of them logging the click first.
 */
#include "ui/tray/TrayContextMgr.h"

#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "app/SyncStartup.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/DesktopIntegration.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/ServiceHosts.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/UrlOpener.h"
#include "ui/dialogs/AboutDialog.h"
#include "ui/dialogs/EnvDialog.h"
#include "ui/dialogs/UnSyncPopupDlg.h"
#include "ui/tray/MainDialog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalMapper>
#include <QUrl>

namespace {

// Rows asked of the database; at most RecentFilesShown of them become menu entries.
constexpr int RecentFilesRead = 15;
constexpr int RecentFilesShown = 10;
// The menu opens only after the quota answer: a service that hangs must not
// keep it (and "끝내기") away for the API's own twenty-minute limit.
constexpr int QuotaWaitMs = 5000;

// Joins the web host and the given path into the https address of a service page.
QString webPage(const char* path)
{
  return httpsUrl(webHost(), QLatin1String(path));
}

// Records a click on a tray menu entry under the given value; wait is passed on to
// SorvexLog::click as given.
void trayClick(const char* value, bool wait = false)
{
  SorvexLog::click(QStringLiteral("tray"), QLatin1String(value), wait);
}

} // namespace

// Fills the quota line and tells the caller whether to go on building. True means build the menu,
// with reachable saying whether the service answered. False means a nested onCreateDynamicMenu has
// already rebuilt the menu, and the caller must stop.
bool TrayContextMgr::askQuota(bool& reachable)
{
  SyncStartup* startup = SyncStartup::instance();
  SyncProtocol protocol;
  protocol.timeoutMs = QuotaWaitMs;
  QVariantMap account;
  if (protocol.accountInfo(account)) {
    const QVariantMap quota = account.value(QStringLiteral("quota_info")).toMap();
    m_pQuotaAction->setText(QStringLiteral("%1중 %2사용")
                                .arg(formatSize(quota.value(QStringLiteral("quota")).toULongLong()),
                                     formatSize(quota.value(QStringLiteral("used")).toULongLong())));
    reachable = true;
    return true;
  }
  const int status = protocol.lastHttpStatus;
  const bool signInRefused = status == 402 || status == 407 || status == 410;
  // 407 arrives filed as a proxy error, yet the server answered it.
  if (protocol.lastNetworkError <= 199 && !signInRefused) {
    startup->stop(true);
    startup->waitForNetwork();
    return true;
  }
  // A second 401 in one opening is not met with a second restart.
  if (status == 401 && m_nQuotaRestarts == 0) {
    ++m_nQuotaRestarts;
    // The guard is cleared so the nested call is not turned away by it. Since the count is now 1,
    // the nested call does not reset it; the outer call does on its way out.
    m_bBuildingMenu = false;
    startup->start();
    onCreateDynamicMenu();
    return false;
  }
  if (signInRefused) {
    // On 402, 407 or 410 the sync stops, the state becomes sign-in required, the sign-in notice
    // shows, and the menu is rebuilt for that state.
    startup->stop(true);
    startup->setState(SyncStartup::StateAuthRequired);
    onAuthRequested();
    m_bBuildingMenu = false;
    onCreateDynamicMenu();
    return false;
  }
  // Any other failure marks the sync failed but still counts the service as reached, so the
  // entries that need the service stay enabled.
  startup->setState(SyncStartup::StateSyncFailed);
  reachable = true;
  return true;
}

void TrayContextMgr::onCreateDynamicMenu()
{
  // A call while a build is running returns at once, for example one made from inside askQuota
  // before the flag is cleared.
  if (m_bBuildingMenu)
    return;
  m_bBuildingMenu = true;
  // Only the outermost call of one opening starts counting restarts.
  const bool outermost = m_nQuotaRestarts == 0;
  // Runs on every path that finishes a build: it clears the guard and, in the outermost call only,
  // the restart count.
  const auto done = [this, outermost] {
    m_bBuildingMenu = false;
    if (outermost)
      m_nQuotaRestarts = 0;
  };
  SyncStartup* startup = SyncStartup::instance();
  // Without a SyncStartup instance, the menu is the one for sync not set up.
  const int state = startup ? startup->state() : SyncStartup::StateNotSetUp;

  if (state == SyncStartup::StateNotSetUp) {
    m_pMenu->clear();
    m_pMenu->addAction(m_pSyncSettingAction);
    m_pMenu->addSeparator();
    m_pMenu->addAction(m_pWebAction);
    m_pMenu->addAction(m_pAboutAction);
    m_pMenu->addAction(m_pExitAction);
    done();
    return;
  }

  bool reachable = false;
  // The quota is asked only in the states from StateSyncing to StateSyncFailed, which relies on
  // their order in the enum. In other states reachable stays false and the service entries are
  // disabled. When askQuota returns false, the nested call has already built the menu and cleared
  // the guard.
  if (state >= SyncStartup::StateSyncing && state <= SyncStartup::StateSyncFailed && !askQuota(reachable)) {
    if (outermost)
      m_nQuotaRestarts = 0;
    return;
  }

  m_pMenu->clear();
  m_pMenu->addAction(m_pQuotaAction);
  m_pMenu->addAction(m_pSyncNowAction);
  m_pMenu->addSeparator();
  m_pMenu->addAction(m_pOpenFolderAction);
  m_pMenu->addAction(m_pWebAction);
  m_pMenu->addAction(m_pHelpAction);
  m_pMenu->addAction(m_pAboutAction);
  m_pMenu->addAction(m_pEnvAction);
  m_pMenu->addSeparator();
  m_pMenu->addAction(m_pUnSyncAction);
  m_pMenu->addAction(m_pExitAction);
  // The shortage line goes above the quota line while the last pass ran out of storage.
  if (m_bShortage)
    m_pMenu->insertAction(m_pQuotaAction, m_pShortageAction);
  for (QAction* action : {m_pEnvAction, m_pUnSyncAction, m_pSyncNowAction})
    action->setEnabled(reachable);
  if (!reachable) {
    m_pMenu->removeAction(m_pShortageAction);
    // state() is read again because askQuota may have stopped the sync to wait for the network.
    if (startup && startup->state() == SyncStartup::StateNoNetwork)
      m_pMenu->insertAction(m_pQuotaAction, m_pOfflineAction);
  }

  // The old submenu and mapper are deleted together with their actions and connections. At the
  // first opening both pointers are null, and deleting them does nothing.
  delete m_pRecentMenu;
  delete m_pSignalMapper;
  m_pRecentMenu = new QMenu(QStringLiteral("최근 변경된 파일"), m_pOwner);
  m_pSignalMapper = new QSignalMapper(this);
  addRecentFiles();
  done();
}

void TrayContextMgr::addRecentFiles()
{
  // With no user row, no recent-files submenu is added.
  QString diskId, syncId, root;
  if (!userRow(diskId, syncId, root))
    return;
  QStringList paths;
  LocalDatabase::instance()->recentFiles(diskId, paths, RecentFilesRead);
  for (const QString& relative : paths.mid(0, RecentFilesShown)) {
    // Takes the text after the last slash: "docs/a.txt" gives "a.txt". With no slash, lastIndexOf
    // returns -1 and the whole path stays. "docs/" gives an empty name, which is replaced by
    // "docs/".
    QString name = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty())
      name = relative;
    QAction* action = m_pRecentMenu->addAction(name);
    // The entry keeps the absolute path for onHistoryClicked to open.
    action->setData(joinPath(root, relative));
    connect(action, &QAction::triggered, m_pSignalMapper, qOverload<>(&QSignalMapper::map));
    // Each action is mapped to itself, so onHistoryClicked receives the QAction and reads its
    // data.
    m_pSignalMapper->setMapping(action, action);
  }
  // Connected once per opening, since the mapper is new each time.
  connect(m_pSignalMapper, &QSignalMapper::mappedObject, this, &TrayContextMgr::onHistoryClicked);
  QAction* more = m_pRecentMenu->addAction(QStringLiteral("히스토리 보기"));
  connect(more, &QAction::triggered, this, &TrayContextMgr::onMoreHistory);
  // The submenu and a separator go just above the web entry.
  m_pMenu->insertMenu(m_pWebAction, m_pRecentMenu);
  m_pMenu->insertSeparator(m_pWebAction);
}

void TrayContextMgr::onGotoPortcase()
{
  trayClick("web");
  const QString page = webPage("/disk/Index.velko");
  // With sync switched off (SyncState "false") the page opens in the browser as is; otherwise it
  // goes through VelkoSession::webLoginUrl.
  if (ConfigStore::instance()->value(QStringLiteral("SyncState")) == QLatin1String("false"))
    openUrlInBrowser(page);
  else
    VelkoSession::webLoginUrl(page);
}

void TrayContextMgr::onNoticeHelp()
{
  trayClick("help");
  openUrlInBrowser(webPage("/disk/popup/help/info.velko"));
}

void TrayContextMgr::closeUnSyncPopup()
{
  UnSyncPopupDlg::dispose(m_pUnSyncPopup);
}

// "-env" from a second start opens the settings without counting a click.
void TrayContextMgr::onEnv(bool bFromTray)
{
  if (bFromTray)
    trayClick("setting");
  closeUnSyncPopup();
  EnvDialog* env = EnvDialog::instance();
  env->showDialog();
  // Raised and activated so that a settings dialog that was already open comes to the front.
  env->window()->raise();
  env->window()->activateWindow();
}

void TrayContextMgr::onEnv()
{
  onEnv(true);
}

void TrayContextMgr::onUnSync()
{
  trayClick("unsync");
  // Only one unsync popup is open at a time. The tray's own popup and any popup held by the
  // settings are closed, and the settings are hidden, before a new one is made.
  closeUnSyncPopup();
  EnvDialog* env = EnvDialog::instance();
  env->closeUnSyncPopup();
  env->hide();
  m_pUnSyncPopup = new UnSyncPopupDlg;
  // Through these connections the popup can close the settings, report the unsync, and clear
  // m_pUnSyncPopup when it is destroyed.
  connect(m_pUnSyncPopup, &UnSyncPopupDlg::envClose, env, &QWidget::close);
  connect(m_pUnSyncPopup, &UnSyncPopupDlg::unSynced, this, &TrayContextMgr::onUnSynced);
  connect(m_pUnSyncPopup, &UnSyncPopupDlg::closed, this, &TrayContextMgr::onUnSyncDlgClosed);
  m_pUnSyncPopup->showDialog();
}

void TrayContextMgr::onUnSyncDlgClosed()
{
  // Reached from the popup's destructor, which emits closed, so the pointer is cleared before it
  // can dangle.
  m_pUnSyncPopup = nullptr;
}

void TrayContextMgr::onOpenSyncFolder()
{
  trayClick("open");
  QString diskId, syncId, path;
  if (!userRow(diskId, syncId, path))
    return;
  // Looks into the folder: where a mount inside it that does not answer
  // holds only that look.
  FolderWalk::start(
      "the sync folder's look", [path] { setFolderIcon(path, FolderIconSyncFolder); }, nullptr, nullptr);
  // fromUserInput turns the local folder path into a file URL.
  openUrl(QUrl::fromUserInput(path));
}

void TrayContextMgr::onExitApplication()
{
  trayClick("end", true);
  // Only a settings dialog that is there: building one asks the service for
  // this PC's name, and a service that hangs must not keep the program on.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* env = qobject_cast<EnvDialog*>(widget))
      env->closeDialog();
  }
  QCoreApplication::quit();
}

void TrayContextMgr::onHistoryClicked(QObject* pObj)
{
  trayClick("new");
  // pObj is the QAction itself, as mapped in addRecentFiles; its data holds the absolute path.
  if (auto* action = qobject_cast<QAction*>(pObj))
    openUrl(QUrl::fromUserInput(action->data().toString()));
}

void TrayContextMgr::onMoreHistory()
{
  VelkoSession::webLoginUrl(webPage("/disk/Index.velko#ViewHistoryListCmd"));
}

void TrayContextMgr::onSyncSetting()
{
  const QString id = VelkoSession::instance()->userId;
  // Opens the wizard when sync is off or no user id is known; otherwise opens the login page for
  // that id.
  if (ConfigStore::instance()->value(QStringLiteral("SyncState")) == QLatin1String("false") || id.isEmpty())
    UserInterface::wizard();
  else
    UserInterface::loginPage(id);
}

void TrayContextMgr::onAbout()
{
  trayClick("info");
  AboutDialog* about = AboutDialog::instance();
  about->showDialog();
}
