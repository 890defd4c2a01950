#include "ui/dialogs/SyncWizardDialog3.h"

#include "ui/dialogs/WizardKeys.h"

SyncWizardDialog3::SyncWizardDialog3(QWidget* parent) : QDialog(parent) {}

void SyncWizardDialog3::setSyncInfo(const QString& name, const QString& path)
{
    m_sName = name;
    m_sPath = path;
}

void SyncWizardDialog3::keyPressEvent(QKeyEvent* event)
{
    takeWizardKey(event);
}
