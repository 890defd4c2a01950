#include "ui/tray/TrayContextMgr.h"

#include "app/SyncStartup.h"
#include "data/ConfigStore.h"
#include "net/SyncProtocol.h"
#include "sync/SyncResultCode.h"
#include "ui/tray/TrayContextMgrInternal.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>

using namespace TrayLines;

namespace {

// The toasts of one list of a pass: one path, several paths in one folder,
// paths in several folders. Renames hold two paths per change.
struct ListToasts {
  int list;
  int one;
  int inFolder;
  int several;
  bool renames;
};

const ListToasts listToasts[] = {
    {SyncResult::FoldersAdded, 1, 2, 3, false},   {SyncResult::FilesAdded, 4, 5, 6, false},
    {SyncResult::FolderRenames, 7, 8, 9, true},   {SyncResult::FileRenames, 16, 17, 18, true},
    {SyncResult::FilesModified, 19, 20, 21, false}, {SyncResult::FoldersDeleted, 22, 23, 24, false},
    {SyncResult::FilesDeleted, 25, 32, 33, false},
};

QString folderOf(const QString& path)
{
  return QFileInfo(path).dir().path();
}

// The tool tip after a failed pass whose code has no line of its own, in
// place of a line that still speaks of the pass at work: trouble with the
// service's answers, or anything else that keeps this PC from syncing.
QString lineAfterFailure(int code)
{
  switch (code) {
  case ResultProtocolError:
  case ResultHistoryError:
  case ResultLimitExceeded:
    return serviceUnstable;
  default:
    return notConnected;
  }
}

bool notificationsOn()
{
  return ConfigStore::instance()->value(QStringLiteral("ShowNotification")).compare(QLatin1String("true"),
                                                                                     Qt::CaseInsensitive) == 0;
}

} // namespace

void TrayContextMgr::showListToasts(const SyncResult& result)
{
  for (const ListToasts& row : listToasts) {
    const BoundedPathList& list = result.lists[size_t(row.list)];
    if (list.count == 0)
      continue;
    const QString first = list.paths.value(0);
    const int changes = row.renames ? list.count / 2 : list.count;
    if (list.count == (row.renames ? 2 : 1))
      m_toastWnd.showToast(row.one, first, row.renames ? list.paths.value(1) : QString());
    else if (!list.severalFolders)
      m_toastWnd.showToast(row.inFolder, folderOf(first), QString::number(changes));
    else
      m_toastWnd.showToast(row.several, QString::number(changes), QString());
  }
  // What stays out of the sync, each reason with its own notice for one
  // path and for a count (one id higher): too long names, files then
  // folders; refused names; files of 4 GiB or more; the service's copies
  // that went with a rename to a refused name; files this user may not
  // read; folders the engine could not look into. The folder does not
  // matter.
  // Such a notice stays until closed, and every pass or rescan may meet the
  // same paths again: one the stack already tells of is not counted again.
  const QSet<QString> told = m_toastWnd.toldPaths();
  const std::pair<int, int> leftOut[] = {{SyncResult::LongFiles, 64},     {SyncResult::LongFolders, 66},
                                         {SyncResult::RefusedFiles, 58},  {SyncResult::RefusedFolders, 60},
                                         {SyncResult::LargeFiles, 62},    {SyncResult::RefusedRenames, 74},
                                         {SyncResult::UnreadableToTell, 76},
                                         {SyncResult::UnreadableFoldersToTell, 84}};
  for (const auto& [index, one] : leftOut) {
    const BoundedPathList& list = result.lists[size_t(index)];
    QStringList fresh;
    for (const QString& path : list.paths)
      if (!told.contains(path))
        fresh << path;
    const int count = list.count - int(list.paths.size() - fresh.size());
    if (count == 1 && fresh.size() == 1)
      m_toastWnd.showToast(one, fresh.first(), QString(), fresh);
    else if (count > 0)
      m_toastWnd.showToast(one + 1, QString::number(count), QString(), fresh);
  }
  const BoundedPathList& blocked = result.lists[SyncResult::BlockedFiles];
  const QString first = blocked.paths.value(0);
  if (blocked.count == 1)
    m_toastWnd.showToast(73, folderOf(first), first);
  else if (blocked.count > 1 && !blocked.severalFolders)
    m_toastWnd.showToast(80, folderOf(first), QString::number(blocked.count));
  else if (blocked.count > 1)
    m_toastWnd.showToast(81, QString::number(blocked.count), QString());
}

void TrayContextMgr::onSynced(SyncResult result)
{
  m_bShortage = false;
  const bool notify = notificationsOn();
  if (notify)
    showListToasts(result);
  // Storage ran out here or on the web: the menu's shortage line says which.
  const auto shortage = [this, notify](const QString& line, int id) {
    setIcon(m_iconFailed);
    setStatusLine(line);
    if (notify)
      m_toastWnd.showToast(id, QString(), QString());
    m_bShortage = true;
    m_pShortageAction->setText(m_toastWnd.messageText(id));
  };

  switch (result.code) {
  case ResultOk:
    setIcon(m_iconGood);
    setStatusLine(synced);
    m_toastWnd.onSynced();
    break;
  case ResultNetworkError:
    setIcon(m_iconFailed);
    setStatusLine(noInternet);
    break;
  case ResultServerError:
    setIcon(m_iconFailed);
    setStatusLine(serviceUnstable);
    if (notify)
      m_toastWnd.showToast(53, QStringLiteral("ServerError"), QString());
    break;
  case ResultProtocolError:
    break;
  case ResultFullPassNext:
    // Nothing failed: a full pass follows at once, and the tray goes on
    // showing the sync at work.
    setStatusLine(syncing, true);
    return;
  case ResultAccessError: {
    const QString name = QFileInfo(result.path).fileName();
    // An entry the service sent that could not be written here: this PC's
    // trouble, and no file that someone is editing.
    if (result.pathUnwritable()) {
      setStatusLine((result.flag ? folderUnwritable : fileUnwritable).arg(name));
      m_toastWnd.showToast(51, result.path, QString());
    } else if (result.pathUnreadable()) {
      // Nobody is editing it: this user may not read it, or the folder
      // cannot be looked into. Its notice is among the left-out ones above.
      const bool folder = result.lists[SyncResult::UnreadableFolders].paths.contains(result.path);
      setStatusLine((folder ? folderUnreadable : fileUnreadable).arg(name));
    } else {
      setStatusLine(fileInUse.arg(name));
      m_toastWnd.showToast(83, name, QString());
    }
    break;
  }
  case ResultQuotaExceeded:
    shortage(webStorageFull, 56);
    break;
  case ResultLimitExceeded:
    setIcon(m_iconFailed);
    if (notify)
      m_toastWnd.showToast(72, QString(), QString());
    break;
  case ResultDiskFull:
    shortage(pcStorageFull, 55);
    break;
  case ResultLoginRequired:
    setIcon(m_iconFailed);
    onAuthRequested();
    break;
  default:
    setIcon(m_iconFailed);
    break;
  }
  if (result.code != ResultOk && m_bPassLine)
    setStatusLine(lineAfterFailure(result.code));
}

void TrayContextMgr::onNotification(QVariantMap history)
{
  const QString acttype = history.value(QStringLiteral("acttype")).toString();
  const auto field = [&history](const char* key) { return history.value(QLatin1String(key)).toString(); };
  QString diskId, syncId, path;
  userRow(diskId, syncId, path);

  if (acttype == QLatin1String("S9")) {
    if (field("diskid") == diskId)
      m_toastWnd.showToast(36, field("tovelkoid"), field("foldername"));
  } else if (acttype == QLatin1String("S4")) {
    const QString who = field("tovelkoid").isEmpty() ? field("tovelkoname") : field("tovelkoid");
    m_toastWnd.showToast(39, who, field("foldername"));
  } else if (acttype == QLatin1String("S3") || acttype == QLatin1String("S5")) {
    m_toastWnd.showToast(38, field("foldername"), QString());
  } else if (acttype == QLatin1String("S6")) {
    m_toastWnd.showToast(37, field("tovelkoid"), field("foldername"));
  } else if (acttype == QLatin1String("S8")) {
    if (field("diskid") == diskId)
      m_toastWnd.showToast(34, field("fromvelkoid"), QString());
  } else if (acttype == QLatin1String("N4")) {
    if (field("syncid") != syncId)
      return;
    SyncStartup* startup = SyncStartup::instance();
    if (!startup)
      return;
    bool unlinked = false;
    {
      SyncProtocol protocol;
      QVariantMap device;
      if (protocol.deviceInfo(syncId, device))
        unlinked = device.value(QStringLiteral("status")).toString().compare(QLatin1String("N"),
                                                                             Qt::CaseInsensitive) == 0;
      else if (protocol.lastHttpStatus == 404)
        unlinked = true;
      else {
        startup->start();
        return;
      }
    }
    if (unlinked) {
      // Unlinked on the web: what exists only here (unsent edits, refused
      // or too long files) stays on disk.
      startup->unsync(false);
      onUnSyncedToast();
    }
  } else if (acttype == QLatin1String("N5")) {
    if (SyncStartup* startup = SyncStartup::instance())
      startup->start();
  }
}

void TrayContextMgr::onServiceUnavailable(QDateTime, QDateTime, QString adminUrl)
{
  m_toastWnd.showToast(70, adminUrl, QString());
  setStatusLine(maintenance);
}

void TrayContextMgr::onAuthRequested()
{
  m_toastWnd.showToast(50, QStringLiteral("아이디확인"), QStringLiteral("AuthDialog"));
}

void TrayContextMgr::onUpdateNotificaiton()
{
  m_toastWnd.showToast(57, QStringLiteral("update"), QString());
}

void TrayContextMgr::onResetToast()
{
  m_toastWnd.showToast(71, QString(), QString());
}

void TrayContextMgr::onUnSyncedToast()
{
  m_toastWnd.showToast(69, QString(), QString());
}

void TrayContextMgr::onShowNotification(QString sId, QString sUrl)
{
  ConfigStore* config = ConfigStore::instance();
  config->setValue(QStringLiteral("LastNotiId"), sId);
  config->save();
  m_toastWnd.showToast(82, sUrl, QString());
}
