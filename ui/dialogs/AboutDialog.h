#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>

class BaseFrame;
class Ui_AboutDialog;

// The program-information window: version, build date, rights notice, OK,
// in a frame of its own. At most one exists: instance() builds it on first
// use, and it deletes itself (with its frame) however it is closed, so the
// next instance() builds a new one.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    static AboutDialog* instance();
    ~AboutDialog() override;

    // Shows the frame, focuses the dialog, then fills in the version and
    // the build date (once: a second call finds nothing to fill).
    void showDialog();
    void closeDialog();

    BaseFrame* frame() const { return m_pFrame; }

public slots:
    void onOkBtnClicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    explicit AboutDialog(QWidget* parent = nullptr);

    Ui_AboutDialog* ui;
    ImageButton m_btnOk;
    BaseFrame* m_pFrame;
};
