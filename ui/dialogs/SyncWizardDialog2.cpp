#include "ui/dialogs/SyncWizardDialog2.h"

#include "ui/dialogs/WizardKeys.h"

SyncWizardDialog2::SyncWizardDialog2(QWidget* parent) : QDialog(parent) {}

void SyncWizardDialog2::setSyncInfo(const QString& name, const QString& path, bool bSynced)
{
    m_sName = name;
    m_sPath = path;
    m_bSynced = bSynced;
}

void SyncWizardDialog2::keyPressEvent(QKeyEvent* event)
{
    takeWizardKey(event);
}
