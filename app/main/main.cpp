#include "app/LogHandler.h"
#include "app/NimbrelMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Qt 6 reads 8-bit literals and translations as UTF-8 already.
    qInstallMessageHandler(logMessageHandler);
    QApplication app(argc, argv);
    return nimbrelMain(app, app.arguments().mid(1));
}
