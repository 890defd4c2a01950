#pragma once
// The tray against a live controller: the signed-in user's account row
// pointing at a sync folder, the later parts of the program traced, the
// browser caught.
#include "app/SeamTrace.h"
#include "app/SyncStartup.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/VelkoSession.h"
#include "data/SyncItem.h"
#include "service/ServiceFixture.h"
#include "support/Shots.h"
#include "support/UrlCatcher.h"
#include "ui/tray/MainDialog.h"
#include "ui/tray/TrayContextMgr.h"
#include "ui/tray/ToastWnd.h"

#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QStandardPaths>
#include <QStringList>
#include <QtTest>
#include <memory>

// What the tray manager holds, for checks against what the icon shows.
class TrayProbe {
public:
  static const QIcon& icon(const TrayContextMgr& tray, const QString& name)
  {
    if (name == QLatin1String("good"))
      return tray.m_iconGood;
    if (name == QLatin1String("failed"))
      return tray.m_iconFailed;
    if (name == QLatin1String("transferring01"))
      return tray.m_iconTransferring01;
    if (name == QLatin1String("transferring02"))
      return tray.m_iconTransferring02;
    return tray.m_iconUnknown;
  }
  static bool animating(const TrayContextMgr& tray) { return tray.m_animTimer.isActive(); }
  static int animInterval(const TrayContextMgr& tray) { return tray.m_animTimer.interval(); }
  static bool nextFrame(const TrayContextMgr& tray) { return tray.m_bAnimFrame; }
  static ToastWnd& toasts(TrayContextMgr& tray) { return tray.m_toastWnd; }
  static bool shortage(const TrayContextMgr& tray) { return tray.m_bShortage; }
  static QAction* shortageAction(const TrayContextMgr& tray) { return tray.m_pShortageAction; }
  static QMenu* recentMenu(const TrayContextMgr& tray) { return tray.m_pRecentMenu; }
};

// A controller whose start is only recorded and whose stops are recorded
// before they happen, so the tray's reactions can be read off in order.
class RecordingStartup : public SyncStartup {
public:
  QStringList calls;

  void start() override { calls << QStringLiteral("start"); }
  void stop(bool refreshIcon) override
  {
    calls << QStringLiteral("stop");
    SyncStartup::stop(refreshIcon);
  }
};

class TrayFixture {
protected:
  // For initTestCase(): "tester" has an account row; "ghost" has none.
  void startFixture()
  {
    syncRoot = QStandardPaths::writableLocation(QStandardPaths::HomeLocation) + QStringLiteral("/Nimbrel");
    QVERIFY(QDir().mkpath(syncRoot));
    QVERIFY(LocalDatabase::instance()->addUser(QStringLiteral("disk-1"), QStringLiteral("tester"),
                                               QStringLiteral("pc-1"), syncRoot));
    setting("VelkoId", "saved-id");
    setSeamTracer([this](const QString& call) { traced << call; });
  }
  void endFixture() { setSeamTracer(nullptr); }

  // For init(): a fresh controller in state, the user signed in (or nobody).
  void freshStartup(int state, const QString& user = QStringLiteral("tester"), bool recording = false)
  {
    dialog.reset();
    startup.reset();
    if (recording)
      startup = std::make_unique<RecordingStartup>();
    else
      startup = std::make_unique<SyncStartup>();
    startup->setState(state);
    VelkoSession::instance()->userId = user;
    UserInterface::hooks() = UserInterface();
    catcher.opened.clear();
    traced.clear();
  }

  // A recording controller in state and a tray of its own, in dialog.
  void freshTray(int state, const QString& user = QStringLiteral("tester"))
  {
    freshStartup(state, user, true);
    dialog = std::make_unique<MainDialog>();
  }
  void resetTray()
  {
    dialog.reset();
    startup.reset();
  }
  RecordingStartup* recording() { return static_cast<RecordingStartup*>(startup.get()); }
  TrayContextMgr& tray() { return *dialog->trayManager(); }
  ToastWnd& toasts() { return TrayProbe::toasts(tray()); }

  // The account the menu reports on: 1 MiB used of a 50 GB quota, and
  // fifteen synced files, the newest stored as a/b/c.txt.
  static bool seedMenuAccount(CloudModel& drive, CloudModel::Account me)
  {
    CloudModel::AccountInfo info = drive.account(me);
    info.quota = Q_INT64_C(53687091200);
    drive.setAccount(me, info);
    drive.seedFile(me, drive.account(me).rootId, QStringLiteral("one.bin"), QByteArray(1048576, 'x'));
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    for (int i = 0; i < 15; ++i) {
      const QString path = i == 14 ? QStringLiteral("a/b/c.txt") : QStringLiteral("f%1.txt").arg(i, 2, 10, QChar('0'));
      if (!LocalDatabase::instance()->saveItem(
              "disk-1", SyncItem(path.section('/', -1), false, "ab", QStringLiteral("id%1").arg(i), "root", 1, 0,
                                 QString(), StatusSynced, base.addSecs(60 * i), "r1", path)))
        return false;
    }
    return true;
  }

  // The entries whose row in the menu's picture holds no drawn text (greyed
  // on the information line): too few pixels well apart from the menu's own
  // background.
  static QStringList blankRows(QMenu* menu, const QImage& image)
  {
    QStringList blank;
    const QColor background = image.pixelColor(menu->actionGeometry(menu->actions().first()).topLeft());
    for (QAction* action : menu->actions()) {
      if (action->isSeparator())
        continue;
      const QRect row = menu->actionGeometry(action);
      int drawn = 0;
      for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x)
          drawn += colourDistance(image.pixelColor(x, y), background) > 60 ? 1 : 0;
      if (drawn <= 20)
        blank << action->text();
    }
    return blank;
  }

  static void setting(const char* key, const char* value)
  {
    ConfigStore::instance()->setValue(QString::fromLatin1(key), QString::fromUtf8(value));
  }
  QUrl folderUrl() const { return QUrl::fromLocalFile(syncRoot); }
  static QString tip(const char* line) { return TrayContextMgr::toolTipText(QString::fromUtf8(line)); }

  std::unique_ptr<SyncStartup> startup;
  std::unique_ptr<MainDialog> dialog;
  UrlCatcher catcher;
  QStringList traced;
  QString syncRoot;
};
