#pragma once
#include <QDialog>

// Asks whether this PC stops syncing. For now a stand-in: it opens no window
// and only reports what it was asked to do; tests emit its signals.
class UnSyncPopupDlg : public QDialog {
  Q_OBJECT
public:
  explicit UnSyncPopupDlg(QWidget* parent = nullptr);
  ~UnSyncPopupDlg() override;

  void showDialog();
  void closeDialog();

signals:
  void envClose();
  void unSynced();
  void closed();
};
