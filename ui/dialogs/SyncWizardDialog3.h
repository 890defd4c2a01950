#pragma once
#include <QDialog>
#include <QString>

class SyncWizardBaseDialog;

// The wizard's completion page. For now a blank page that keeps what the
// wizard hands it; the summary and the finish button come with it.
class SyncWizardDialog3 : public QDialog {
    Q_OBJECT
public:
    explicit SyncWizardDialog3(QWidget* parent = nullptr);

    void setSyncInfo(const QString& name, const QString& path);

    SyncWizardBaseDialog* m_pBase = nullptr;
    QString m_sName;
    QString m_sPath;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
