#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>
#include <QString>

class SyncWizardBaseDialog;
class Ui_SyncWizardDialog;

// The wizard's first page: id, password, the IP-security switch and two
// member-service links; signs in and asks the wizard for the next page.
class SyncWizardDialog : public QDialog {
    Q_OBJECT
public:
    explicit SyncWizardDialog(QWidget* parent = nullptr);
    ~SyncWizardDialog() override;

    // The notice line at the bottom; colour as six hex digits.
    void showNotice(const QString& text, const QString& colour);
    void setUserId(const QString& id);
    void focusUserId();
    // Hands id and password to the session's saved login.
    void saveLogin();

    bool ipSecurity() const { return m_bIpSecurity; }

    SyncWizardBaseDialog* m_pBase = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onBtnSubmitClicked();

private:
    Ui_SyncWizardDialog* ui;
    ImageButton btnComplete;
    bool m_bIpSecurity = true;
};
