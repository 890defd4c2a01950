#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>
#include <QString>

class SyncWizardBaseDialog;
class Ui_SyncWizardDialog3;

// The wizard's last page: a summary of the PC name and the sync folder, the
// help link, back, and the button that finishes the set-up and closes the
// wizard whatever the outcome.
class SyncWizardDialog3 : public QDialog {
    Q_OBJECT
public:
    explicit SyncWizardDialog3(QWidget* parent = nullptr);
    ~SyncWizardDialog3() override;

    // path as the user reads it (native separators).
    void setSyncInfo(const QString& name, const QString& path);

    SyncWizardBaseDialog* m_pBase = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onBtnPrevClicked();
    void onBtnCompleteClicked();

private:
    Ui_SyncWizardDialog3* ui;
    ImageButton btnPrev;
    ImageButton btnComplete;
};
