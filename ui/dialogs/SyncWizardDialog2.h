#pragma once
#include "ui/widgets/ImageButton.h"

#include <QDialog>
#include <QString>

class SyncWizardBaseDialog;
class Ui_SyncWizardDialog2;

// The wizard's second page: the name this PC goes by on the service and the
// sync folder. Checks both and hands them to the wizard for the summary page;
// a folder that already holds files is taken only after the merge question.
class SyncWizardDialog2 : public QDialog {
    Q_OBJECT
public:
    explicit SyncWizardDialog2(QWidget* parent = nullptr);
    ~SyncWizardDialog2() override;

    // bSynced: name and path are this PC's existing registration.
    void setSyncInfo(const QString& name, const QString& path, bool bSynced);

    SyncWizardBaseDialog* m_pBase = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void onBtnPrevClicked();
    void onBtnNextClicked();
    void onBtnSelectFolderClicked();

private:
    Ui_SyncWizardDialog2* ui;
    ImageButton btnPrev;
    ImageButton btnNext;
    ImageButton btnSelectFolder;

public:
    // Kept from setSyncInfo; nothing on the page reads them yet.
    QString m_sSyncedPath;
    bool m_bSynced = false;
};
