// The program with one folder hung, as on a mount whose server does not
// answer: every look at or below $NIMBREL_HUNG_FOLDER waits for ever, from
// the start or from when the test says. Trusts the test CA, so it syncs
// against the test's stand-in service.
#include "app/LogHandler.h"
#include "app/NimbrelMain.h"
#include "platform/ShellNotifyThread.h"
#include "support/HungFolder.h"
#include "support/TestTls.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

int main(int argc, char** argv)
{
    qInstallMessageHandler(logMessageHandler);
    QApplication app(argc, argv);
    useTestNetwork();
    const QString folder = qEnvironmentVariable("NIMBREL_HUNG_FOLDER");
    HungFolder* hung = new HungFolder(folder); // never released
    // Told by a file beside the folder, which the test waits for.
    hung->onHeld = [folder] { QFile(folder + ".held").open(QIODevice::WriteOnly); };
    // With NIMBREL_HUNG_LATER (a file's path, outside the sync folder) the
    // mount stops answering only once the test makes that file;
    // "<file>.hanging" tells it has.
    QTimer later;
    const QString trigger = qEnvironmentVariable("NIMBREL_HUNG_LATER");
    if (!trigger.isEmpty()) {
        QObject::connect(&later, &QTimer::timeout, [&later, hung, trigger] {
            if (!QFile::exists(trigger))
                return;
            later.stop();
            FileSystem::setInstance(hung);
            QFile(trigger + ".hanging").open(QIODevice::WriteOnly);
        });
        later.start(20);
    } else {
        FileSystem::setInstance(hung);
    }
    const int code = nimbrelMain(app, app.arguments().mid(1));
    ShellNotifyThread::instance()->stop();
    return endProgram(code);
}
