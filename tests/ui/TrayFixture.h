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
#include "support/UrlCatcher.h"
#include "ui/tray/MainDialog.h"
#include "ui/tray/TrayContextMgr.h"
#include "ui/tray/ToastWnd.h"

#include <QDir>
#include <QIcon>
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
