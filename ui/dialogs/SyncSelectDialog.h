#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>

class BaseFrame;
class Ui_SyncSelectDialog;

// Asks which way to go on when the sync folder has gone from this PC: bring
// the cloud's data back down (checked at first) or empty the cloud. OK emits
// the checked choice once, then closes; closing the frame otherwise emits
// nothing. Built without a parent, one per question; it deletes itself with
// its frame.
class SyncSelectDialog : public QDialog {
    Q_OBJECT
public:
    explicit SyncSelectDialog(QWidget* parent = nullptr);
    ~SyncSelectDialog() override;

    void showDialog();
    void closeDialog();

    BaseFrame* frame() const { return m_pFrame; }

signals:
    void SyncToServer();
    void SyncFromServer();

public slots:
    void onOkBtnClicked();

private:
    Ui_SyncSelectDialog* ui;
    ImageButton btnOk;
    BaseFrame* m_pFrame;
};
