#pragma once
#include <QDialog>
#include <QString>

class SyncWizardBaseDialog;

// The wizard's PC-name and folder page. For now a blank page that keeps what
// the wizard hands it; the name and folder fields and Next come with it.
class SyncWizardDialog2 : public QDialog {
    Q_OBJECT
public:
    explicit SyncWizardDialog2(QWidget* parent = nullptr);

    void setSyncInfo(const QString& name, const QString& path, bool bSynced);

    SyncWizardBaseDialog* m_pBase = nullptr;
    QString m_sName;
    QString m_sPath;
    bool m_bSynced = false;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
