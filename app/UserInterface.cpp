/*
 * Each static entry traces its call, then runs the matching hook of the one instance hooks()
 * returns. An empty hook gives null, does nothing, or answers "cancelled".
 */
#include "app/UserInterface.h"

#include "app/SeamTrace.h"

UserInterface& UserInterface::hooks()
{
    static UserInterface installed;
    return installed;
}

QObject* UserInterface::mainDialog()
{
    traceSeam(QStringLiteral("MainDialog"));
    return hooks().createMainDialog ? hooks().createMainDialog() : nullptr;
}

void UserInterface::wizard()
{
    traceSeam(QStringLiteral("SyncWizardBaseDialog::showWizard"));
    if (hooks().showWizard)
        hooks().showWizard();
}

void UserInterface::loginPage(const QString& id)
{
    traceSeam(QStringLiteral("SyncWizardBaseDialog::showLogin ") + id);
    if (hooks().showLogin)
        hooks().showLogin(id);
}

bool UserInterface::askRemoval(bool& checked)
{
    traceSeam(QStringLiteral("removepopupdlg"));
    // Cleared before asking, so that with no hook set, both the answer and checked are false.
    checked = false;
    return hooks().confirmRemoval ? hooks().confirmRemoval(checked) : false;
}
