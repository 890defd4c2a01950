/*
 * Builds the tray menu and its actions, loads the state icons and wires the tray manager to the
 * sync life-cycle controller's signals. The constructor sets every pointer to null, and
 * createActions then fills them. Each time the menu opens, its aboutToShow signal runs
 * onCreateDynamicMenu. A 500 ms timer drives onTrayAnimation while a pass runs. When no
 * SyncStartup instance exists, none of the controller's signals are connected and the sync-now
 * action triggers nothing.
 */
#include "ui/tray/TrayContextMgr.h"

#include "app/SyncStartup.h"
#include "data/LocalDatabase.h"
#include "net/VelkoSession.h"
#include "ui/tray/MainDialog.h"

#include <QAction>
#include <QMenu>

TrayContextMgr::TrayContextMgr(MainDialog* owner)
    : QObject(nullptr),
      m_pMenu(nullptr),
      m_pRecentMenu(nullptr),
      m_pOwner(owner),
      m_pQuotaAction(nullptr),
      m_pShortageAction(nullptr),
      m_pWebAction(nullptr),
      m_pHelpAction(nullptr),
      m_pEnvAction(nullptr),
      m_pUnSyncAction(nullptr),
      m_pOpenFolderAction(nullptr),
      m_pExitAction(nullptr),
      m_pSyncSettingAction(nullptr),
      m_pOfflineAction(nullptr),
      m_pSyncNowAction(nullptr),
      m_pSignalMapper(nullptr),
      m_pAboutAction(nullptr),
      m_bShortage(false),
      m_pTrayIcon(nullptr),
      m_pUnSyncPopup(nullptr),
      m_bAnimFrame(false),
      m_bPassLine(false),
      m_bBuildingMenu(false),
      m_nQuotaRestarts(0),
      m_toastWnd(nullptr)
{
  createActions();
  // Each tick swaps the transferring frames. onSyncStateChanged starts and stops the timer.
  m_animTimer.setInterval(500);
  connect(&m_animTimer, &QTimer::timeout, this, &TrayContextMgr::onTrayAnimation);
}

TrayContextMgr::~TrayContextMgr()
{
  // The menu has no parent; the open stop-syncing confirmation is not ours.
  delete m_pMenu;
}

QAction* TrayContextMgr::addAction(const QString& text, bool enabled, void (TrayContextMgr::*slot)())
{
  // Actions are children of the owning dialog, so that dialog's lifetime, not this object's,
  // decides when they are deleted.
  auto* action = new QAction(text, m_pOwner);
  action->setEnabled(enabled);
  // A null slot leaves the action unconnected. This applies to the three disabled information
  // lines and to sync-now, which is wired to the controller further down.
  if (slot)
    connect(action, &QAction::triggered, this, slot);
  return action;
}

void TrayContextMgr::createActions()
{
  // The menu is refilled through aboutToShow each time it opens, so it shows the state at that
  // moment rather than at construction.
  m_pMenu = new QMenu;
  connect(m_pMenu, &QMenu::aboutToShow, this, &TrayContextMgr::onCreateDynamicMenu);

  // These first three actions are created disabled, so they only display information and cannot be
  // triggered.
  m_pQuotaAction = addAction(QStringLiteral("0GB중 0GB사용"), false, nullptr);
  m_pShortageAction = addAction(QStringLiteral("xGB부족, n개 파일 싱크 대기중"), false, nullptr);
  m_pOfflineAction = addAction(QStringLiteral("인터넷이 연결되지 않았습니다."), false, nullptr);
  m_pWebAction = addAction(QStringLiteral("웹 Nimbrel 가기"), true, &TrayContextMgr::onGotoPortcase);
  m_pHelpAction = addAction(QStringLiteral("이용안내"), true, &TrayContextMgr::onNoticeHelp);
  m_pEnvAction = addAction(QStringLiteral("환경설정"), true, qOverload<>(&TrayContextMgr::onEnv));
  m_pUnSyncAction = addAction(QStringLiteral("싱크 해제"), true, &TrayContextMgr::onUnSync);
  m_pOpenFolderAction = addAction(QStringLiteral("폴더 열기"), true, &TrayContextMgr::onOpenSyncFolder);
  m_pExitAction = addAction(QStringLiteral("끝내기"), true, &TrayContextMgr::onExitApplication);
  m_pSyncSettingAction = addAction(QStringLiteral("싱크 설정하기"), true, &TrayContextMgr::onSyncSetting);
  m_pAboutAction = addAction(QStringLiteral("프로그램 정보"), true, &TrayContextMgr::onAbout);
  m_pSyncNowAction = addAction(QStringLiteral("지금 싱크하기"), true, nullptr);

  // Without a controller instance the tray still gets its menu and icons, but no sync signal
  // reaches this object.
  if (SyncStartup* startup = SyncStartup::instance()) {
    connect(m_pSyncNowAction, &QAction::triggered, startup, &SyncStartup::requestFullSync);
    connect(startup, &SyncStartup::syncStateChanged, this, &TrayContextMgr::onSyncStateChanged);
    connect(startup, &SyncStartup::syncResult, this, &TrayContextMgr::onSynced);
    // Queued: onNotification runs from the event loop after the emitting call returns, even when
    // sender and receiver share one thread.
    connect(startup, &SyncStartup::syncNotify, this, &TrayContextMgr::onNotification, Qt::QueuedConnection);
    connect(startup, &SyncStartup::updateRequest, this, &TrayContextMgr::onUpdateNotificaiton);
    connect(startup, &SyncStartup::authRequest, this, &TrayContextMgr::onAuthRequested);
    connect(startup, &SyncStartup::unsyncRequest, this, &TrayContextMgr::onUnSyncedToast);
    connect(startup, &SyncStartup::serviceUnavailable, this, &TrayContextMgr::onServiceUnavailable);
    connect(startup, &SyncStartup::reset, this, &TrayContextMgr::onResetToast);
    connect(startup, &SyncStartup::progress, this, &TrayContextMgr::onSetTrayToolTip);
    connect(startup, &SyncStartup::showNotification, this, &TrayContextMgr::onShowNotification);
  }

  const auto stateIcon = [](const char* state) {
    QIcon icon;
    // Each state gets 16- and 32-pixel files plus their 8-bit variants, all in the normal, off
    // mode, so QIcon picks the file that best fits the size the tray asks for.
    for (const char* pattern : {":/image/res/16_%1.png", ":/image/res/32_%1.png", ":/image/res/16_%1_8bit.png",
                                ":/image/res/32_%1_8bit.png"})
      icon.addFile(QString::fromLatin1(pattern).arg(QLatin1String(state)), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
  };
  m_iconGood = stateIcon("good");
  m_iconFailed = stateIcon("failed");
  m_iconTransferring01 = stateIcon("transferring01");
  m_iconTransferring02 = stateIcon("transferring02");
  m_iconUnknown = stateIcon("unknown");
}

bool TrayContextMgr::userRow(QString& diskId, QString& syncId, QString& path)
{
  QString historyId, status;
  // History id and status are read only because getUser requires them, and are then dropped.
  return LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status, path);
}
