// Sets up one device's root as the setup wizard's finish leaves it, on the
// program's own code: the service's addresses in the defaults file, the
// login, the PC registered, the account's row with the sync folder, the
// saved login, syncing on, and the machine-wide "run" value the shell
// extension starts the program by. Run it with the device's HOME and XDG_*;
// the next start of Nimbrel syncs without the wizard.

#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/RegistryKey.h"
#include "service/CloudService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QVariantMap>
#include <cstdio>

namespace {

int fail(const char* step, int status = 0)
{
    std::fprintf(stderr, "nimbrel-seed: %s failed%s\n", step,
                 status ? qPrintable(QStringLiteral(" (%1)").arg(status)) : "");
    return 1;
}

bool writeDefaults(const QString& host)
{
    QFile file(QDir(dataDirectory()).filePath(QStringLiteral("default.cfg")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = (CloudService::clientSettings(host) + QStringLiteral("LogLevel=0\n")).toUtf8();
    return file.write(text) == text.size();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Sets up this HOME's Nimbrel against the stand-in service.");
    parser.addHelpOption();
    parser.addOption({"host", "The service: \"127.0.0.1:<port>\".", "host"});
    parser.addOption({"login", "Login id.", "id", "tester"});
    parser.addOption({"password", "Its password.", "password", "secret"});
    parser.addOption({"device", "The PC's name on the service.", "name", "Nimbrel PC"});
    parser.addOption({"folder", "The sync folder (made when missing).", "folder"});
    parser.addOption({"program", "The Nimbrel program the shell extension starts.", "path"});
    parser.process(app);
    if (!parser.isSet("host") || !parser.isSet("folder"))
        parser.showHelp(2);

    // The defaults file is read on the store's first use, so it comes first.
    if (!writeDefaults(parser.value("host")))
        return fail("writing default.cfg");
    ConfigStore* config = ConfigStore::instance();
    const bool ipSecurity = config->value(QStringLiteral("IPSecurity")).compare(QLatin1String("true"),
                                                                               Qt::CaseInsensitive) == 0;
    const QString id = parser.value("login");
    const QString password = parser.value("password");
    VelkoSession* session = VelkoSession::instance();
    if (!session->login(id, password, ipSecurity))
        return fail("login");

    SyncProtocol protocol;
    QVariantMap account;
    if (!protocol.accountInfo(account))
        return fail("account/info", protocol.lastHttpStatus);
    const QString diskId = account.value(QStringLiteral("diskId")).toString();
    QVariantMap device;
    if (!protocol.deviceAdd(parser.value("device"), device))
        return fail("device/add", protocol.lastHttpStatus);
    const QString syncId = device.value(QStringLiteral("diskId")).toString();
    if (diskId.isEmpty() || syncId.isEmpty())
        return fail("reading the disk and device ids");

    const QString folder = QDir::cleanPath(QDir().absoluteFilePath(parser.value("folder")));
    if (!QDir().mkpath(folder))
        return fail("making the sync folder");
    if (!LocalDatabase::instance()->addUser(diskId, session->userId, syncId, folder))
        return fail("writing the account's row");
    session->saveLogin(id, password);
    config->setValue(QStringLiteral("SyncState"), QStringLiteral("true"));
    if (!config->save())
        return fail("saving the settings");

    if (parser.isSet("program")) {
        RegistryKey key(RegistryKey::Root::LocalMachine, QStringLiteral("SOFTWARE\\Velko\\Nimbrel"));
        if (!key.setValue(QStringLiteral("run"), QDir().absoluteFilePath(parser.value("program"))))
            return fail("writing the \"run\" value");
    }
    std::printf("seeded %s: device %s, folder %s\n", qPrintable(id), qPrintable(syncId), qPrintable(folder));
    return 0;
}
