#include "ui/widgets/UiFont.h"
#include "ui/widgets/UiLanguage.h"
#include "updater/UpdateDialog.h"
#include "updater/UpdaterConfig.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    UiFont::install();
    UiLanguage::install();
    const QString address = installerAddress(QCoreApplication::arguments());
    if (address.isEmpty())
        return 0;
    // The frame takes the dialog as its child and deletes it.
    auto* dialog = new UpdateDialog;
    BaseFrame* frame = dialog->frame;
    dialog->url = QUrl(address);
    dialog->showDialog();
    // The application's loop, not the dialog's: quit() ends only the former.
    app.exec();
    delete frame;
    // The dialog is never accepted: the updater always ends with 0.
    return 0;
}
