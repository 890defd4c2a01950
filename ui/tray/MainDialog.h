#pragma once
#include "ui/tray/TrayContextMgr.h"

#include <QDialog>
#include <QSystemTrayIcon>

class Ui_MainDialog;

// The program has no main window: this dialog, never shown, owns the tray
// icon and its manager and takes the requests that reach the windows from
// outside the tray (a double click, a second start's words, the engine's
// question about the sync direction). Build it after SyncStartup, whose
// signals it and its manager connect to.
class MainDialog : public QDialog {
  Q_OBJECT
public:
  explicit MainDialog(QWidget* parent = nullptr);
  ~MainDialog() override;

  QSystemTrayIcon* trayIcon() { return &m_trayIcon; }
  TrayContextMgr* trayManager() { return &m_trayMgr; }

signals:
  void SyncToServer();
  void SyncFromServer();

public slots:
  void onTrayEvent(QSystemTrayIcon::ActivationReason reason);
  void onShowContextMenu(bool bCompleted);
  void onShowEnv();
  void onShowDuplicateToast();
  void onShowSyncSelectDlg();

private:
  void initTrayIcon();

  Ui_MainDialog* ui;
  QSystemTrayIcon m_trayIcon;
  TrayContextMgr m_trayMgr;
};
