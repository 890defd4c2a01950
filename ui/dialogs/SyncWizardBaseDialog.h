#pragma once
#include "ui/dialogs/SyncWizardDialog.h"
#include "ui/dialogs/SyncWizardDialog2.h"
#include "ui/dialogs/SyncWizardDialog3.h"

#include <QDialog>
#include <QStackedWidget>
#include <QString>

class BaseFrame;
class SyncProtocol;
class UserNotiDialog;
class Ui_SyncWizardBaseDialog;

// The set-up wizard: one process-wide window in its own frame with three
// pages (login, PC name and folder, completion). Setup mode walks all three;
// login mode takes the credentials of a set-up program again and closes
// early when account and PC registration still hold. Closing the frame
// destroys the wizard; the next instance() builds a fresh one.
class SyncWizardBaseDialog : public QDialog {
    Q_OBJECT
public:
    enum Mode { SetupMode = 0, LoginMode = 1 };

    explicit SyncWizardBaseDialog(QWidget* parent = nullptr);
    ~SyncWizardBaseDialog() override;

    static SyncWizardBaseDialog* instance();

    void showWizard();
    void showLogin(const QString& id);
    void closeDialog();
    // 0 when done, else the HTTP status of a failed account request (0 too
    // when there was no answer); the page then stays.
    int gotoPage(int page);
    // The message for a wizard error code, in a message box of its own.
    void showError(int code);
    // Registers the PC, records the account, makes the folder and starts
    // syncing (the completion page's finish).
    void completeSetup();

    BaseFrame* frame() const { return m_pFrame; }
    int currentPage() const { return m_pageStack.currentIndex(); }
    int mode() const { return m_nMode; }
    UserNotiDialog* lastNotice() const { return m_pNotiDlg; }
    SyncWizardDialog& loginPage() { return m_wizardPage1; }
    SyncWizardDialog2& folderPage() { return m_wizardPage2; }
    SyncWizardDialog3& completionPage() { return m_wizardPage3; }

    // Read and written by the pages.
    QString m_sSyncName;
    QString m_sSyncPath; // "/" separators
    QString m_sPendingName;
    QString m_sPendingPath;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void showTopPage();
    void gotoNetPage();
    void showRealNamePage();

private:
    // Fills page 2 from the account, the PC's registration and the stored
    // row; 0 or the failed account request's status. closedEarly: login
    // mode found everything still valid and ended the wizard instead.
    int prepareFolderPage(bool& closedEarly);
    // Login mode's early end: close, keep the new password, start syncing.
    void finishLogin();
    // The controller's start: sign-in with the saved login, then syncing.
    static void startSyncing();
    // Registers this PC with the account under m_sSyncName; 0 and the new
    // device id, else the code to show.
    int registerDevice(SyncProtocol& protocol, QString& syncId);

    Ui_SyncWizardBaseDialog* ui;
    BaseFrame* m_pFrame;
    QStackedWidget m_pageStack;
    SyncWizardDialog m_wizardPage1;
    SyncWizardDialog2 m_wizardPage2;
    SyncWizardDialog3 m_wizardPage3;
    UserNotiDialog* m_pNotiDlg = nullptr;
    int m_nMode = SetupMode;
    QString m_sLoginId;
    QString m_sLoginDiskId;
};
