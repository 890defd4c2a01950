#include "ui/tray/MainDialog.h"

#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "app/SyncStartup.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/DesktopIntegration.h"
#include "data/LocalDatabase.h"
#include "net/VelkoSession.h"
#include "platform/UrlOpener.h"
#include "ui/dialogs/SyncSelectDialog.h"
#include "ui_MainDialog.h"

#include <QUrl>

namespace {

QString signedInUser()
{
  return VelkoSession::instance()->userId;
}

// Opens the signed-in user's sync folder, with its folder look; nothing when
// the user has no account row.
void openSyncFolder()
{
  QString diskId, syncId, historyId, status, path;
  if (!LocalDatabase::instance()->getUser(signedInUser(), diskId, syncId, historyId, status, path))
    return;
  // Looks into the folder: where a mount inside it that does not answer
  // holds only that look.
  FolderWalk::start(
      "the sync folder's look", [path] { setFolderIcon(path, FolderIconSyncFolder); }, nullptr, nullptr);
  openUrl(QUrl::fromUserInput(path));
}

} // namespace

MainDialog::MainDialog(QWidget* parent) : QDialog(parent), ui(new Ui_MainDialog), m_trayIcon(), m_trayMgr(this)
{
  ui->setupUi(this);
  initTrayIcon();
}

MainDialog::~MainDialog()
{
  delete ui;
}

void MainDialog::initTrayIcon()
{
  connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &MainDialog::onTrayEvent);
  if (SyncStartup* startup = SyncStartup::instance())
    connect(startup, &SyncStartup::showSyncSelect, this, &MainDialog::onShowSyncSelectDlg);
  m_trayIcon.setContextMenu(m_trayMgr.contextMenu());
  QIcon icon;
  for (const char* file : {":/image/res/16_unknown.png", ":/image/res/32_unknown.png",
                           ":/image/res/16_unknown_8bit.png", ":/image/res/32_unknown_8bit.png"})
    icon.addFile(QString::fromLatin1(file), QSize(), QIcon::Normal, QIcon::Off);
  m_trayIcon.setIcon(icon);
  m_trayIcon.setToolTip(TrayContextMgr::toolTipText(QStringLiteral("싱크가 연결되지 않았습니다.")));
  m_trayIcon.setVisible(true);
  m_trayMgr.setTrayIcon(&m_trayIcon);
}

void MainDialog::onTrayEvent(QSystemTrayIcon::ActivationReason reason)
{
  if (reason != QSystemTrayIcon::DoubleClick)
    return;
  const SyncStartup* startup = SyncStartup::instance();
  const int state = startup ? startup->state() : SyncStartup::StateNotSetUp;
  if (state != SyncStartup::StateNotSetUp && state != SyncStartup::StateAuthRequired) {
    SorvexLog::click(QStringLiteral("tray"), QStringLiteral("dblck"), false);
    openSyncFolder();
    return;
  }
  QString id = signedInUser();
  if (id.isEmpty())
    id = ConfigStore::instance()->value(QStringLiteral("VelkoId"));
  UserInterface::loginPage(id);
}

void MainDialog::onShowContextMenu(bool) {}

void MainDialog::onShowEnv()
{
  SorvexLog::click(QStringLiteral("menu"), QStringLiteral("setting"), false);
  m_trayMgr.onEnv(false);
}

// A second start without arguments: the folder when this PC is set up, else
// the way to set it up.
void MainDialog::onShowDuplicateToast()
{
  if (ConfigStore::instance()->value(QStringLiteral("SyncState")) == QLatin1String("true")) {
    openSyncFolder();
    return;
  }
  const QString id = signedInUser();
  if (id.isEmpty())
    UserInterface::wizard();
  else
    UserInterface::loginPage(id);
}

// The sync folder is gone: syncing stops until the user chooses a direction,
// which reaches the controller through main()'s connections to our signals.
void MainDialog::onShowSyncSelectDlg()
{
  if (SyncStartup* startup = SyncStartup::instance())
    startup->stop(true);
  auto* dialog = new SyncSelectDialog;
  connect(dialog, &SyncSelectDialog::SyncFromServer, this, &MainDialog::SyncFromServer);
  connect(dialog, &SyncSelectDialog::SyncToServer, this, &MainDialog::SyncToServer);
  dialog->showDialog();
}
