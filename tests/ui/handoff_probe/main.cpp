// Opens every signed-in page the program opens, through the desktop's
// opener as the program does: the context-menu commands, the tray menu, the
// set-up wizard's links and the toasts' links, with login cookies in the
// jar. Prints each hand-off page it wrote, one a line, then "done"; quits
// as the program does once its standard input ends (or after the given
// number of milliseconds), with the given page lifetime.
//   ui_handoff_probe <lifetime ms> <run ms>
#include "../HandOffSecrets.h"
#include "app/ContextMenuHelper.h"
#include "app/DesktopUrlOpener.h"
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "data/SyncItem.h"
#include "net/HandOffPage.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/tray/MainDialog.h"
#include "ui/tray/NotifyTextWnd.h"
#include "ui/tray/TrayContextMgr.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QNetworkCookie>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  if (argc < 3)
    return 2;
  HandOffPage::lifetimeMs = QByteArray(argv[1]).toInt();
  const int runMs = QByteArray(argv[2]).toInt();

  ConfigStore* config = ConfigStore::instance();
  config->setValue(QStringLiteral("SyncState"), QStringLiteral("true"));
  VelkoSession* session = VelkoSession::instance();
  session->userId = QStringLiteral("tester");
  for (const auto& [name, value] : handOffSecrets()) {
    const QString root = httpsUrl(name == "ALID" ? loginHost() : webHost(), QStringLiteral("/"));
    session->cookieJar.setCookiesFromUrl({QNetworkCookie(name, value)}, QUrl(root));
  }

  // One synced folder, for the commands that open a folder's page.
  const QString syncRoot = QDir::homePath() + QStringLiteral("/Nimbrel");
  QDir().mkpath(syncRoot + QStringLiteral("/Docs"));
  LocalDatabase* db = LocalDatabase::instance();
  db->addUser(QStringLiteral("disk-1"), QStringLiteral("tester"), QStringLiteral("pc-1"), syncRoot);
  db->saveItem(QStringLiteral("disk-1"), SyncItem(QStringLiteral("Docs"), true, QString(), QStringLiteral("fDocs"),
                                                  QStringLiteral("ROOT"), 0, 0, QString(), StatusSynced,
                                                  QDateTime::currentDateTime(), QStringLiteral("r1"),
                                                  QStringLiteral("/Docs")));

  DesktopUrlOpener desktop;
  UrlOpener::setInstance(&desktop);

  ContextMenuHelper menu;
  menu.handleArguments(QStringLiteral("-history"), QString());
  for (const char* word : {"-updateinfo", "-openweb", "-share", "-shareinfo"})
    menu.handleArguments(QString::fromLatin1(word), QStringLiteral("\\Docs"));

  MainDialog tray;
  tray.trayManager()->onGotoPortcase();
  tray.trayManager()->onMoreHistory();

  SyncWizardBaseDialog* wizard = SyncWizardBaseDialog::instance();
  QMetaObject::invokeMethod(wizard, "showTopPage");
  QMetaObject::invokeMethod(wizard, "showRealNamePage");

  for (const char* link : {"OpenWeb", "ServerError"}) {
    auto* toast = new NotifyTextWnd(nullptr, false);
    toast->onAnchorClicked(QUrl(QString::fromLatin1(link)));
    delete toast;
  }

  for (const QString& page : HandOffPage::pages())
    std::printf("%s\n", qPrintable(page));
  std::printf("done\n");
  std::fflush(stdout);
  QTimer::singleShot(runMs, &app, &QCoreApplication::quit);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
    char buffer[64];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
    }
  });
  return app.exec();
}
