#pragma once
#include <QDialog>

// Asks which way to sync when the sync folder has gone missing. For now a
// stand-in: it opens no window and only reports that it was asked to show;
// the choice arrives through its two signals.
class SyncSelectDialog : public QDialog {
  Q_OBJECT
public:
  explicit SyncSelectDialog(QWidget* parent = nullptr);

  void showDialog();
  void closeDialog();

signals:
  void SyncFromServer();
  void SyncToServer();
};
