#pragma once
#include <QDialog>

// The program information. For now a stand-in: one process-wide, empty
// window that shows and closes, so its opener can be seen to open it.
class AboutDialog : public QDialog {
  Q_OBJECT
public:
  explicit AboutDialog(QWidget* parent = nullptr);
  ~AboutDialog() override;

  static AboutDialog* instance();
  void showDialog();
  void closeDialog();
};
