#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>

class BaseFrame;
class Ui_UnSyncPopupDlg;

// Asks whether this PC stops syncing, and whether its sync folder goes too.
// OK unlinks through the life-cycle controller; Cancel and the frame's close
// button only go away. Openers create it with new, connect its signals and
// call showDialog(); dialog and frame delete themselves when closed.
class UnSyncPopupDlg : public QDialog {
    Q_OBJECT
public:
    explicit UnSyncPopupDlg(QWidget* parent = nullptr);
    // Emits closed() once more: an opener that dismissed the popup itself
    // hears of it this way.
    ~UnSyncPopupDlg() override;

    void showDialog();
    void closeDialog();
    // Closes and deletes the box a holder keeps, leaving the holder empty
    // first so a signal from the closing box finds none.
    static void dispose(UnSyncPopupDlg*& popup);

    BaseFrame* frame() const { return m_pFrame; }

signals:
    // The settings window is to close before the unlinking starts.
    void envClose();
    void unSynced();
    void closed();

private slots:
    void onOkButtonClick();
    void onCancelButtonClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Ui_UnSyncPopupDlg* ui;
    ImageButton m_btnOk;
    ImageButton m_btnCancel;
    BaseFrame* m_pFrame;
};
