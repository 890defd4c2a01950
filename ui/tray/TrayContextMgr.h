#pragma once
#include "data/SyncResult.h"
#include "ui/tray/ToastWnd.h"

#include <QDateTime>
#include <QIcon>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

class MainDialog;
class QAction;
class QMenu;
class QSignalMapper;
class QSystemTrayIcon;
class UnSyncPopupDlg;

// Drives the tray icon that MainDialog owns: the icon of the sync state, its
// animation while a pass runs, the two-line tool tip, the tray menu and the
// reactions to the life-cycle controller's signals.
class TrayContextMgr : public QObject {
  Q_OBJECT
public:
  explicit TrayContextMgr(MainDialog* owner);
  ~TrayContextMgr() override;

  QMenu* contextMenu() const { return m_pMenu; }
  // Stores the icon and applies the current state to it at once.
  void setTrayIcon(QSystemTrayIcon* icon);

  static QString formatSize(quint64 bytes);
  static QString formatRemainingTime(qint64 ms);
  // "Nimbrel <version>", a line feed and the status line.
  static QString toolTipText(const QString& line);

public slots:
  void onGotoPortcase();
  void onNoticeHelp();
  void onEnv(bool bFromTray);
  void onEnv();
  void onUnSync();
  void onOpenSyncFolder();
  void onExitApplication();
  void onCreateDynamicMenu();
  void onHistoryClicked(QObject* pObj);
  void onMoreHistory();
  void onSynced(SyncResult result);
  void onSyncSetting();
  void onNotification(QVariantMap history);
  void onUnSynced();
  void onUpdateNotificaiton();
  void onSyncStateChanged(int nState);
  void onAuthRequested();
  void onAbout();
  void onTrayAnimation();
  void onUnSyncedToast();
  void onServiceUnavailable(QDateTime startTime, QDateTime endTime, QString adminUrl);
  void onUnSyncDlgClosed();
  void onResetToast();
  void onSetTrayToolTip(int nType, QString sFullPath, qint64 nCurrentSize, qint64 nTotalSize, int nSpeed);
  void onShowNotification(QString sId, QString sUrl);

private:
  friend class TrayProbe;

  void createActions();
  QAction* addAction(const QString& text, bool enabled, void (TrayContextMgr::*slot)());
  void setIcon(const QIcon& icon);
  // passAtWork: the line speaks of a pass that runs (the syncing line, a
  // file's progress), which a failed pass must not leave standing.
  void setStatusLine(const QString& line, bool passAtWork = false);
  void showListToasts(const SyncResult& result);
  // The signed-in user's account row; false when there is none.
  static bool userRow(QString& diskId, QString& syncId, QString& path);
  // Asks the service for the account's quota before the menu opens; false
  // when the menu has been rebuilt from a new state in the meantime.
  bool askQuota(bool& reachable);
  void addRecentFiles();
  void closeUnSyncPopup();

  QMenu* m_pMenu;
  QMenu* m_pRecentMenu;
  MainDialog* m_pOwner;
  QAction* m_pQuotaAction;
  QAction* m_pShortageAction;
  QAction* m_pWebAction;
  QAction* m_pHelpAction;
  QAction* m_pEnvAction;
  QAction* m_pUnSyncAction;
  QAction* m_pOpenFolderAction;
  QAction* m_pExitAction;
  QAction* m_pSyncSettingAction;
  QAction* m_pOfflineAction;
  QAction* m_pSyncNowAction;
  QSignalMapper* m_pSignalMapper;
  QAction* m_pAboutAction;
  bool m_bShortage;
  QSystemTrayIcon* m_pTrayIcon;
  QIcon m_iconGood;
  QIcon m_iconFailed;
  QIcon m_iconTransferring01;
  QIcon m_iconTransferring02;
  QIcon m_iconUnknown;
  UnSyncPopupDlg* m_pUnSyncPopup;
  QTimer m_animTimer;
  bool m_bAnimFrame;
  bool m_bPassLine;
  bool m_bBuildingMenu;
  // Restarts after a 401 within one opening of the menu.
  int m_nQuotaRestarts;
  ToastWnd m_toastWnd;
};
