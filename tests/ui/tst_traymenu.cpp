// The tray menu against the stand-in service: what it holds in each state
// and after each answer to the quota request, the recent files, and what
// each entry does.
#include "ToastProbe.h"
#include "TrayFixture.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"
#include "net/ServiceHosts.h"
#include "service/ServiceFixture.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/AboutDialog.h"
#include "ui/dialogs/EnvDialog.h"
#include "ui/dialogs/UnSyncPopupDlg.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QUrlQuery>

using Urls = QList<QUrl>;

namespace {

// Expected top lines of the menu. quotaLine heads it when the account request is answered; noQuota
// heads it when no quota is known; offline stands above noQuota in the rows that expect it. Menus
// are compared against these exact strings.
const QString quotaLine = QStringLiteral("50GB중 1024KB사용");
const QString noQuota = QStringLiteral("0GB중 0GB사용");
const QString offline = QStringLiteral("인터넷이 연결되지 않았습니다.");

// Builds the expected menu for a set-up account: the given head lines, then the fixed tail in
// order. Each separator is "-" and the recent-files submenu is its title in brackets, which is the
// same encoding entries() produces.
QStringList fullMenu(const QStringList& head)
{
  return head + QStringList{"지금 싱크하기", "-", "폴더 열기", "[최근 변경된 파일]", "-", "웹 Nimbrel 가기", "이용안내",
                            "프로그램 정보", "환경설정", "-", "싱크 해제", "끝내기"};
}

// Flattens a menu into strings so whole menus can be compared with one QCOMPARE. For example, a
// separator, a submenu titled X and a plain action Y give {"-", "[X]", "Y"}.
QStringList entries(const QMenu* menu)
{
  QStringList out;
  for (QAction* action : menu->actions())
    out << (action->isSeparator() ? QStringLiteral("-")
            : action->menu()      ? QLatin1Char('[') + action->text() + QLatin1Char(']')
                                  : action->text());
  return out;
}

// Returns the first action whose text matches exactly, or null. Callers that dereference the
// result directly rely on the entry being in the menu.
QAction* find(const QMenu* menu, const QString& text)
{
  for (QAction* action : menu->actions())
    if (action->text() == text)
      return action;
  return nullptr;
}

// Counts only the account/info requests the service logged, so other endpoints the tray calls
// leave the per-row request counts unchanged.
int accountRequests(const QList<ServiceRequest>& requests)
{
  int n = 0;
  for (const ServiceRequest& r : requests)
    n += r.endpoint == QLatin1String("account/info") ? 1 : 0;
  return n;
}

// The page a login hand-off takes the browser to.
QString handOffTarget(const QUrl& url)
{
  // Only a cookie-login address counts as a hand-off, and its fully decoded "url" query item is
  // the page returned. Any other address yields an empty string, so comparing it with a real page
  // fails.
  return url.path() == QLatin1String("/accounts/cookielogin.do")
             ? QUrlQuery(url).queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded)
             : QString();
}

} // namespace

// The fixture bases are private. The slots reach tray(), startup, service, traced and catcher
// through them, and all slots share that state in one process, one slot after another.
class TestTrayMenu : public QObject, private TrayFixture, private ServiceFixture {
  Q_OBJECT

private slots:
  // The service, the sign-in and the seeded account are set up once for every slot. The quota line
  // and the recent files the later slots expect depend on seedMenuAccount succeeding.
  void initTestCase()
  {
    startFixture();
    QVERIFY(startService());
    QVERIFY(signIn());
    QVERIFY(seedMenuAccount(drive(), me));
  }
  void cleanupTestCase()
  {
    endFixture();
    stopService();
  }
  // Each slot starts with no injected faults and with sync and notifications turned on, so faults
  // or settings changed by one row never reach the next.
  void init()
  {
    service->clearFaults();
    setting("SyncState", "true");
    setting("ShowNotification", "true");
  }
  // Drops the tray this slot built, so the next freshTray starts from nothing.
  void cleanup() { resetTray(); }

  // One opening by state and answer.
  void openings_data()
  {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("menu");
    QTest::addColumn<bool>("enabled"); // settings, stop-syncing and sync-now
    QTest::addColumn<int>("endState");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("authToast");
    // State 0 shows only the set-up entry and four others, sends no account request and makes no
    // calls.
    QTest::newRow("0") << 0 << "" << QStringList{"싱크 설정하기", "-", "웹 Nimbrel 가기", "프로그램 정보", "끝내기"} << true
                       << 0 << QStringList{} << 0 << false;
    QTest::newRow("4") << 4 << "" << fullMenu({offline, noQuota}) << false << 4 << QStringList{} << 0 << false;
    for (int state : {1, 2, 3})
      QTest::addRow("%d", state) << state << "" << fullMenu({noQuota}) << false << state << QStringList{} << 0 << false;
    for (int state : {5, 6, 7})
      QTest::addRow("%d, answered", state) << state << "" << fullMenu({quotaLine}) << true << state << QStringList{}
                                           << 1 << false;
    // A single 401 leads to a "start" call and a second request that is answered, so the quota
    // line still shows. With 401 every time, the quota stays unknown and the state ends at 7.
    QTest::newRow("401 once") << 6 << "401 once" << fullMenu({quotaLine}) << true << 6 << QStringList{"start"} << 2
                              << false;
    QTest::newRow("401 twice") << 6 << "401" << fullMenu({noQuota}) << true << 7 << QStringList{"start"} << 2 << false;
    // Each of 402, 407 and 410 sends one request, makes a "stop" call and ends in state 2. The
    // three entries are disabled and one auth toast is shown.
    for (const char* code : {"402", "407", "410"})
      QTest::addRow("%s", code) << 6 << code << fullMenu({noQuota}) << false << 2 << QStringList{"stop"} << 1 << true;
    // A 500 only loses the quota: the state moves to 7, with no call and no toast.
    QTest::newRow("500") << 6 << "500" << fullMenu({noQuota}) << true << 7 << QStringList{} << 1 << false;
    // The network stack sends a dropped request once more by itself.
    QTest::newRow("no answer") << 6 << "dropped" << fullMenu({offline, noQuota}) << false << 4 << QStringList{"stop"}
                               << 2 << false;
  }
  void openings()
  {
    QFETCH(int, state);
    QFETCH(QString, answer);
    QFETCH(QStringList, menu);
    QFETCH(bool, enabled);
    QFETCH(int, endState);
    QFETCH(QStringList, calls);
    QFETCH(int, requests);
    QFETCH(bool, authToast);
    const QString path = QStringLiteral("/disk/api/0/account/info");
    // For "401 once" the last argument limits the fault to one use, so the retry gets the real
    // answer. Any other numeric answer faults every request to that path.
    if (answer == "401 once")
      service->addFault(faultOn(path, 401, QByteArray(), 1));
    else if (answer == "dropped")
      service->addFault(droppedOn(path));
    else if (!answer.isEmpty())
      service->addFault(faultOn(path, answer.toInt()));
    // The tray is built before clearRequests, so requests sent while building are not counted;
    // only those from the opening below are.
    freshTray(state);
    service->clearRequests();

    // Emitting aboutToShow runs the menu's build path without showing the menu on screen.
    emit tray().contextMenu()->aboutToShow();

    QCOMPARE(entries(tray().contextMenu()), menu);
    // In state 0 these three entries are not in the menu, and find would return null.
    if (state != 0)
      for (const char* text : {"환경설정", "싱크 해제", "지금 싱크하기"})
        QCOMPARE(find(tray().contextMenu(), QString::fromUtf8(text))->isEnabled(), enabled);
    QCOMPARE(startup->state(), endState);
    QCOMPARE(recording()->calls, calls);
    QCOMPARE(accountRequests(service->requests()), requests);
    QCOMPARE(ToastProbe::items(toasts()).size(), authToast ? 1 : 0);
    if (authToast)
      QCOMPARE(ToastProbe::last(toasts()), QStringList({"50", "아이디확인", "AuthDialog"}));
  }

  // The shortage line stands above the quota line while the account is
  // reachable, and only then.
  void shortageLine()
  {
    // A result with error 6 raises the shortage flag. The line's text is catalogue message 56,
    // read back through messageText.
    freshTray(SyncStartup::StateSynced);
    SyncResult result;
    result.setError(6, QString(), false);
    tray().onSynced(result);
    // The state is set back to synced after each onSynced, so the menu is built for a synced tray
    // whatever onSynced left.
    startup->setState(SyncStartup::StateSynced);
    emit tray().contextMenu()->aboutToShow();
    const QString line = toasts().messageText(56);
    QCOMPARE(entries(tray().contextMenu()).mid(0, 2), QStringList({line, quotaLine}));
    // With no network, the offline line takes the shortage line's place at the top while the quota
    // line stays second.
    startup->setState(SyncStartup::StateNoNetwork);
    emit tray().contextMenu()->aboutToShow();
    QCOMPARE(entries(tray().contextMenu()).mid(0, 2), QStringList({offline, quotaLine}));
    startup->setState(SyncStartup::StateSynced);
    // A result with error 1 lowers the flag, so the quota line is first again and the sync-now
    // entry follows it.
    result.setError(1, QString(), false);
    tray().onSynced(result);
    startup->setState(SyncStartup::StateSynced);
    emit tray().contextMenu()->aboutToShow();
    QCOMPARE(entries(tray().contextMenu()).mid(0, 2), QStringList({quotaLine, "지금 싱크하기"}));
  }

  void recentFiles()
  {
    freshTray(SyncStartup::StateSynced);
    emit tray().contextMenu()->aboutToShow();
    QMenu* recent = TrayProbe::recentMenu(tray());
    QVERIFY(recent);
    QStringList expected{"c.txt"};
    // Ten files are expected in this order: c.txt, then f13 down to f05, zero-padded to two digits
    // (i = 5 gives "f05.txt"). The history entry ends the list, 11 entries in all.
    for (int i = 13; i >= 5; --i)
      expected << QStringLiteral("f%1.txt").arg(i, 2, 10, QChar('0'));
    expected << "히스토리 보기";
    QCOMPARE(entries(recent), expected);
    // Triggering the first file logs the click and opens that file under the sync root, both as a
    // URL and as the matching local path.
    recent->actions().at(0)->trigger();
    QCOMPARE(traced, QStringList{"SorvexLog::click tray new"});
    QCOMPARE(catcher.opened, Urls{QUrl::fromUserInput(joinPath(syncRoot, "a/b/c.txt"))});
    QCOMPARE(catcher.opened[0].toLocalFile(), syncRoot + "/a/b/c.txt");
    traced.clear();
    catcher.opened.clear();
    // The last entry, history, logs nothing and opens the web history page through a login
    // hand-off.
    recent->actions().last()->trigger();
    QCOMPARE(traced, QStringList{});
    QCOMPARE(handOffTarget(catcher.opened.value(0)), httpsUrl(webHost(), "/disk/Index.velko#ViewHistoryListCmd"));

    // A new opening makes a new submenu; a user without a row gets none.
    emit tray().contextMenu()->aboutToShow();
    // Either the submenu is a new object, or the same one still holds the same 11 entries.
    QVERIFY(TrayProbe::recentMenu(tray()) != recent || entries(TrayProbe::recentMenu(tray())).size() == 11);
    // A user id with no row in the local database leaves the menu without the submenu. The id is
    // restored so later slots see the seeded user.
    VelkoSession::instance()->userId = QStringLiteral("ghost");
    emit tray().contextMenu()->aboutToShow();
    QVERIFY(!entries(tray().contextMenu()).contains("[최근 변경된 파일]"));
    VelkoSession::instance()->userId = QStringLiteral("tester");
  }

  // A second opening while the quota request waits returns at once.
  void reopeningDuringTheWait()
  {
    // A 300 ms delay on the account request keeps the first opening waiting while the 50 ms timer
    // fires a second opening from inside that wait.
    ServiceFault slow;
    slow.path = QStringLiteral("/disk/api/0/account/info");
    slow.delayMs = 300;
    service->addFault(slow);
    freshTray(SyncStartup::StateSynced);
    service->clearRequests();
    QStringList during;
    // The lambda captures by reference. It runs during the outer aboutToShow call, which is still
    // waiting, so `during` is still alive when it is written.
    QTimer::singleShot(50, this, [&] {
      emit tray().contextMenu()->aboutToShow();
      during = entries(tray().contextMenu());
    });
    emit tray().contextMenu()->aboutToShow();
    // One request only: the nested opening sends none of its own.
    QCOMPARE(accountRequests(service->requests()), 1);
    // The nested opening returns before building anything. The outer one builds the full menu once
    // the delayed answer arrives.
    QCOMPARE(during, QStringList{}); // the menu was not yet built
    QCOMPARE(entries(tray().contextMenu()), fullMenu({quotaLine}));
  }

  // What each entry does; clicks first.
  void clicks_data()
  {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("syncState");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("opened"); // "hand-off <page>", a plain address, or empty
    const QString web = httpsUrl(webHost(), "/disk/Index.velko");
    // Each row gives the state, the entry, the SyncState written after the opening, and the user.
    // "Web" opens the page directly when sync is off and through a hand-off when it is on.
    QTest::newRow("web, not set up") << 0 << "웹 Nimbrel 가기" << "false" << "tester"
                                     << QStringList{"SorvexLog::click tray web"} << web;
    QTest::newRow("web, set up") << 6 << "웹 Nimbrel 가기" << "true" << "tester"
                                 << QStringList{"SorvexLog::click tray web"} << "hand-off " + web;
    QTest::newRow("help") << 6 << "이용안내" << "true" << "tester" << QStringList{"SorvexLog::click tray help"}
                          << httpsUrl(webHost(), "/disk/popup/help/info.velko");
    QTest::newRow("settings") << 6 << "환경설정" << "true" << "tester"
                              << QStringList{"SorvexLog::click tray setting"} << "";
    QTest::newRow("unsync") << 6 << "싱크 해제" << "true" << "tester"
                            << QStringList{"SorvexLog::click tray unsync"}
                            << "";
    QTest::newRow("open folder") << 6 << "폴더 열기" << "true" << "tester" << QStringList{"SorvexLog::click tray open"}
                                 << "folder";
    // User ghost has no row, so "open folder" logs its click but opens nothing.
    QTest::newRow("open folder, no row") << 1 << "폴더 열기" << "true" << "ghost"
                                         << QStringList{"SorvexLog::click tray open"} << "";
    QTest::newRow("about") << 0 << "프로그램 정보" << "true" << "tester" << QStringList{"SorvexLog::click tray info"}
                           << "";
    // The set-up entry shows the wizard when SyncState is false or no user is given. It shows the
    // login for the id when a user is signed in and sync is on.
    QTest::newRow("set up, not set up") << 0 << "싱크 설정하기" << "false" << "tester"
                                        << QStringList{"SyncWizardBaseDialog::showWizard"} << "";
    QTest::newRow("set up, nobody") << 0 << "싱크 설정하기" << "true" << ""
                                    << QStringList{"SyncWizardBaseDialog::showWizard"} << "";
    QTest::newRow("set up, signed in") << 0 << "싱크 설정하기" << "true" << "tester"
                                       << QStringList{"SyncWizardBaseDialog::showLogin tester"} << "";
    QTest::newRow("sync now") << 6 << "지금 싱크하기" << "true" << "tester" << QStringList{} << "";
  }
  void clicks()
  {
    QFETCH(int, state);
    QFETCH(QString, entry);
    QFETCH(QString, syncState);
    QFETCH(QString, user);
    QFETCH(QStringList, calls);
    QFETCH(QString, opened);
    // The menu is built before SyncState changes, so the action reads the setting as it stands at
    // click time.
    freshTray(state, user);
    emit tray().contextMenu()->aboutToShow();
    setting("SyncState", syncState.toUtf8());
    // Only the sync-now row expects exactly one fullSyncRequested; every other row expects none.
    QSignalSpy fullSync(startup.get(), &SyncStartup::fullSyncRequested);
    traced.clear();
    catcher.opened.clear();
    QAction* action = find(tray().contextMenu(), entry);
    QVERIFY(action);
    action->trigger();
    QCOMPARE(traced, calls);
    // The "opened" column is read as follows: empty means nothing opened, and "folder" means
    // folderUrl(). The "hand-off " prefix (9 characters, cut by mid(9)) means a cookie login
    // leading to the rest. Anything else means exactly that one URL.
    if (opened.isEmpty())
      QCOMPARE(catcher.opened, Urls{});
    else if (opened == "folder")
      QCOMPARE(catcher.opened, Urls{folderUrl()});
    else if (opened.startsWith("hand-off "))
      QCOMPARE(handOffTarget(catcher.opened.value(0)), opened.mid(9));
    else
      QCOMPARE(catcher.opened, Urls{QUrl(opened)});
    QCOMPARE(fullSync.count(), entry == QStringLiteral("지금 싱크하기") ? 1 : 0);
    // Dialogs a click opened are closed so that later rows start without them.
    if (entry == QStringLiteral("프로그램 정보")) {
      QVERIFY(AboutDialog::instance()->isVisible());
      AboutDialog::instance()->closeDialog();
    }
    if (entry == QStringLiteral("환경설정")) {
      // The QPointer turns null once the dialog is deleted, which is what the wait after
      // closeDialog looks for.
      QPointer<EnvDialog> env = EnvDialog::instance();
      QVERIFY(env->isVisible());
      env->closeDialog();
      QVERIFY(QTest::qWaitFor([&] { return env.isNull(); }, OutcomeWaitMs));
    }
    // Exactly one UnSyncPopupDlg must exist among all application widgets, and its deletion after
    // closeDialog is awaited through its QPointer.
    if (entry == QStringLiteral("싱크 해제")) {
      QList<QPointer<UnSyncPopupDlg>> shown;
      for (QWidget* w : QApplication::allWidgets())
        if (auto* p = qobject_cast<UnSyncPopupDlg*>(w))
          shown << p;
      QCOMPARE(shown.size(), 1);
      QVERIFY(shown.at(0)->isVisible());
      shown.at(0)->closeDialog();
      QVERIFY(QTest::qWaitFor([&] { return shown.at(0).isNull(); }, OutcomeWaitMs));
    }
  }

  // The stop-syncing confirmation: its signals reach the tray and the
  // settings; the settings, or a second one, dismiss it.
  void stopSyncingConfirmation()
  {
    freshTray(SyncStartup::StateSynced);
    emit tray().contextMenu()->aboutToShow();
    // Scans every application widget, so popups not made by this tray are counted too.
    const auto popups = [] {
      QList<UnSyncPopupDlg*> found;
      for (QWidget* w : QApplication::allWidgets())
        if (auto* p = qobject_cast<UnSyncPopupDlg*>(w))
          found << p;
      return found;
    };
    // Removing leftovers first means the counts below see only popups opened in this slot.
    qDeleteAll(popups()); // left by earlier tests, whose trays are gone
    find(tray().contextMenu(), "싱크 해제")->trigger();
    QCOMPARE(popups().size(), 1);
    QPointer<UnSyncPopupDlg> first = popups().at(0);
    traced.clear();
    // The popup's envClose and unSynced signals record no trace, and the tooltip then reads as not
    // connected.
    emit first->envClose();
    emit first->unSynced();
    QCOMPARE(traced, QStringList{});
    QCOMPARE(dialog->trayIcon()->toolTip(), tip("싱크가 연결되지 않았습니다."));

    traced.clear();
    // A second trigger replaces the first popup: the first is deleted and exactly one visible
    // popup remains.
    find(tray().contextMenu(), "싱크 해제")->trigger();
    QVERIFY(!first);
    QCOMPARE(popups().size(), 1);
    QVERIFY(popups().at(0)->isVisible());
    QPointer<UnSyncPopupDlg> second = popups().at(0);
    traced.clear();
    // Opening settings deletes the open popup, shows the settings dialog and logs only the
    // settings click.
    find(tray().contextMenu(), "환경설정")->trigger();
    QVERIFY(!second);
    QCOMPARE(traced, QStringList({"SorvexLog::click tray setting"}));
    QVERIFY(popups().isEmpty());
    QVERIFY(EnvDialog::instance()->isVisible());
    // One closed by itself is forgotten.
    find(tray().contextMenu(), "싱크 해제")->trigger();
    // A popup deleted directly is dropped by the tray: the next settings click still works and
    // logs only its click.
    delete popups().at(0);
    traced.clear();
    find(tray().contextMenu(), "환경설정")->trigger();
    QCOMPARE(traced, QStringList({"SorvexLog::click tray setting"}));
    EnvDialog::instance()->closeDialog();
  }

  void shots()
  {
    // For states 0 and 6, the built menu is sized and captured. blankRows names any empty rows,
    // and the failure message lists them.
    for (int state : {0, 6}) {
      freshTray(state);
      QMenu* menu = tray().contextMenu();
      emit menu->aboutToShow();
      menu->adjustSize();
      const QImage image = shot(menu, QStringLiteral("tray_menu_state%1").arg(state));
      const QStringList blank = blankRows(menu, image);
      QVERIFY2(blank.isEmpty(), qPrintable(blank.join(", ")));
    }
  }

  // Last: it ends the event loop the test runs; the silent service last of
  // all, since a wait without a bound would need the service gone to end.
  // A right click always opens the menu and "끝내기" always quits, also
  // while the service takes connections and never answers.
  void exitEndsTheLoop_data()
  {
    QTest::addColumn<bool>("silent");
    QTest::newRow("answering") << false;
    QTest::newRow("silent service") << true;
  }
  void exitEndsTheLoop()
  {
    QFETCH(bool, silent);
    freshTray(SyncStartup::StateSynced);
    if (silent) {
      // A hang on every path ("*"): the service takes connections and never answers, with no limit
      // on the number of uses.
      ServiceFault hang;
      hang.path = QStringLiteral("*");
      hang.delayMs = -1;
      hang.times = 0;
      service->addFault(hang);
    }
    // After 60 s the watchdog marks the slot late and stops the service. Every unbounded wait then
    // ends, so the slot fails with a message instead of hanging.
    bool late = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [&] {
      late = true;
      stopService(); // its connections close, and every wait on them ends
    });
    watchdog.start(60000);
    QMenu* menu = tray().contextMenu();
    QElapsedTimer clock;
    clock.start();
    // popup() must return within 15 s and before the watchdog fires. With the silent service, the
    // menu then shows offline with no quota, and the state is StateNoNetwork.
    menu->popup(QPoint(200, 200));
    const qint64 tookMs = clock.elapsed();
    QVERIFY2(!late, "the menu waited for the silent service until it went away");
    QVERIFY2(tookMs < 15000, qPrintable(QStringLiteral("the menu took %1 ms to open").arg(tookMs)));
    QTRY_VERIFY(menu->isVisible());
    if (silent) {
      QCOMPARE(entries(menu), fullMenu({offline, noQuota}));
      QCOMPARE(startup->state(), int(SyncStartup::StateNoNetwork));
      shot(menu, QStringLiteral("tray_menu_silent_service"));
    } else {
      QCOMPARE(entries(menu), fullMenu({quotaLine}));
    }
    // An open settings dialog is closed on the way out; none is made for it.
    QPointer<EnvDialog> env;
    // Only the answering row opens a settings dialog, so env stays null for the silent row and its
    // visibility check is skipped.
    if (!silent) {
      env = EnvDialog::instance();
      env->showDialog();
    }
    traced.clear();
    // When `row` goes out of scope at the end of the slot, both timers go with it, so the 15 s
    // fallback cannot fire after this slot.
    QObject row; // the timers below go with this row
    // The quit entry is triggered from inside the loop started below. If quitting blocks, the 15 s
    // timer exits with 3 and marks the slot late, and both checks fail.
    QTimer::singleShot(0, &row, [menu] { find(menu, "끝내기")->trigger(); });
    QTimer::singleShot(15000, &row, [&late] {
      late = true;
      QCoreApplication::exit(3);
    });
    QCOMPARE(QCoreApplication::exec(), 0);
    watchdog.stop();
    QVERIFY2(!late, "\"끝내기\" waited for the silent service");
    if (env)
      QVERIFY(!env->isVisible());
    // After the loop ends, no EnvDialog may remain among the widgets.
    QVERIFY(QTest::qWaitFor([] {
      for (QWidget* widget : QApplication::allWidgets())
        if (qobject_cast<EnvDialog*>(widget))
          return false;
      return true;
    }, OutcomeWaitMs));
    // Quitting logs exactly one trace, the "end wait" click.
    QCOMPARE(traced, QStringList({"SorvexLog::click tray end wait"}));
  }
};

NIMBREL_GUI_TEST_MAIN(TestTrayMenu)
#include "tst_traymenu.moc"
