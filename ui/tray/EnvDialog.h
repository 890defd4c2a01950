#pragma once
#include <QDialog>

// The settings. For now a stand-in: one process-wide dialog that opens no
// window and only reports what it was asked to do.
class EnvDialog : public QDialog {
  Q_OBJECT
public:
  explicit EnvDialog(QWidget* parent = nullptr);
  ~EnvDialog() override;

  static EnvDialog* instance();
  void showDialog();
  void closeDialog();
  // Dismisses the stop-syncing confirmation the settings may have opened.
  void closeUnSyncPopup();

protected:
  void closeEvent(QCloseEvent* event) override;
};
