#include "app/DesktopUrlOpener.h"
#include "app/LogHandler.h"
#include "app/NimbrelMain.h"
#include "app/UserInterface.h"
#include "platform/ShellNotifyThread.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/dialogs/removepopupdlg.h"
#include "ui/tray/MainDialog.h"
#include "ui/widgets/UiFont.h"
#include "ui/widgets/UiLanguage.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Qt 6 reads 8-bit literals and translations as UTF-8 already.
    qInstallMessageHandler(logMessageHandler);
    QApplication app(argc, argv);
    UiFont::install();
    UiLanguage::install();
    DesktopUrlOpener browser;
    UrlOpener::setInstance(&browser);
    UserInterface::hooks().showWizard = [] { SyncWizardBaseDialog::instance()->showWizard(); };
    UserInterface::hooks().showLogin = [](const QString& id) { SyncWizardBaseDialog::instance()->showLogin(id); };
    UserInterface::hooks().createMainDialog = [] { return new MainDialog; };
    UserInterface::hooks().confirmRemoval = [](bool& checked) {
        removepopupdlg dialog(nullptr);
        const bool accepted = dialog.exec() == QDialog::Accepted;
        checked = dialog.deleteFolder;
        return accepted;
    };
    const int code = nimbrelMain(app, app.arguments().mid(1));
    // The last pass's notices may still be waiting for their quiet time;
    // the thread must not outlive the log it writes to.
    ShellNotifyThread::instance()->stop();
    UrlOpener::setInstance(nullptr);
    return endProgram(code);
}
