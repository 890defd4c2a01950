#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>

class BaseFrame;
class Ui_UserNotiDialog;

// The program's small message box: a fixed message chosen by type, OK and,
// for the one question, Cancel, in a frame of its own. It never blocks its
// caller: create one per message without a parent, setMessage, connect
// accepted() where OK leads somewhere, showDialog(). Dialog and frame delete
// themselves when they close; callers never delete one.
class UserNotiDialog : public QDialog {
    Q_OBJECT
public:
    // The message types.
    enum {
        EnterPcName = 0,
        SetupError = 1,
        FirstUse = 2,
        OtherIdInUse = 3,
        MergeQuestion = 4,
        FolderInsideSync = 5,
        SameFolderExists = 6,
        FolderNotCreated = 7,
        Maintenance = 8,
        RealNameMissing = 9,
        NotFixedDrive = 10,
        // A folder that cannot be looked at: its look failed, or did not
        // answer (a network mount whose server went away).
        FolderCannotBeRead = 11,
    };

    explicit UserNotiDialog(QWidget* parent);
    ~UserNotiDialog() override;

    // The argument is used by SetupError only (the error code).
    void setMessage(int nType, const QString& sArg);
    void showDialog();
    void closeDialog();
    void setText(const QString& sText);

    BaseFrame* frame() const { return m_pFrame; }
    // The message as it is shown.
    QString text() const;

public slots:
    void onOkBtnClicked();
    void onCancelBtnClicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Ui_UserNotiDialog* ui;
    ImageButton m_btnOk;
    ImageButton m_btnCancel;
    BaseFrame* m_pFrame;
};
