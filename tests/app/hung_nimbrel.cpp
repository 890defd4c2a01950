// The program with one folder hung, as on a mount whose server does not
// answer: every look at or below $NIMBREL_HUNG_FOLDER waits for ever. Trusts
// the test CA, so it syncs against the test's stand-in service.
#include "app/LogHandler.h"
#include "app/NimbrelMain.h"
#include "platform/ShellNotifyThread.h"
#include "support/HungFolder.h"
#include "support/TestTls.h"

#include <QApplication>
#include <QFile>

int main(int argc, char** argv)
{
    qInstallMessageHandler(logMessageHandler);
    QApplication app(argc, argv);
    useTestNetwork();
    HungFolder* hung = new HungFolder(qEnvironmentVariable("NIMBREL_HUNG_FOLDER")); // never released
    // Told by a file beside the folder, which the test waits for.
    hung->onHeld = [] { QFile(qEnvironmentVariable("NIMBREL_HUNG_FOLDER") + ".held").open(QIODevice::WriteOnly); };
    FileSystem::setInstance(hung);
    const int code = nimbrelMain(app, app.arguments().mid(1));
    ShellNotifyThread::instance()->stop();
    return endProgram(code);
}
