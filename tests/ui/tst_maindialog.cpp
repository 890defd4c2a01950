// The hidden owner of the tray: what a double click, a second start and the
// engine's question about the sync direction lead to.
#include "TrayFixture.h"
#include "support/GuiTestMain.h"
#include "support/EngineDatabase.h"
#include "ui/dialogs/EnvDialog.h"
#include "ui/dialogs/SyncSelectDialog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QRadioButton>
#include <QSignalSpy>

using Urls = QList<QUrl>;

namespace {

// The controller with its start only recorded.
class StartSpy : public SyncStartup {
public:
  explicit StartSpy(QStringList& calls) : m_calls(calls) {}
  void start() override { m_calls << QStringLiteral("start"); }

private:
  QStringList& m_calls;
};

} // namespace

class TestMainDialog : public QObject, private TrayFixture {
  Q_OBJECT

private slots:
  void initTestCase() { startFixture(); }
  void cleanupTestCase() { endFixture(); }
  void cleanup() { startup.reset(); }

  // The not-connected tip and the unknown picture stand until the current
  // state, applied before the constructor returns, replaces what it covers.
  void constructionAppliesTheState_data()
  {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("tip");
    QTest::newRow("0 not set up") << 0 << "unknown" << tip("싱크가 연결되지 않았습니다.");
    QTest::newRow("1 stopped keeps both") << 1 << "" << tip("싱크가 연결되지 않았습니다.");
    QTest::newRow("2 login keeps the tip") << 2 << "failed" << tip("싱크가 연결되지 않았습니다.");
    QTest::newRow("4 no network") << 4 << "failed" << tip("인터넷이 안돼 싱크가 중지되었습니다.");
    QTest::newRow("6 synced") << 6 << "good" << tip("최신내역으로 싱크되었습니다.");
  }
  void constructionAppliesTheState()
  {
    QFETCH(int, state);
    QFETCH(QString, icon);
    QFETCH(QString, tip);
    freshStartup(state);
    MainDialog dialog;
    QSystemTrayIcon* tray = dialog.trayIcon();
    QCOMPARE(tray->toolTip(), tip);
    if (icon.isEmpty()) {
      // The owner's own unknown picture: not one of the manager's icons.
      for (const char* name : {"good", "failed", "transferring01", "transferring02", "unknown"})
        QVERIFY(tray->icon().cacheKey() != TrayProbe::icon(*dialog.trayManager(), QLatin1String(name)).cacheKey());
      QCOMPARE(tray->icon().pixmap(16).toImage().convertToFormat(QImage::Format_ARGB32),
               QPixmap(":/image/res/16_unknown.png").toImage().convertToFormat(QImage::Format_ARGB32));
    } else {
      QCOMPARE(tray->icon().cacheKey(), TrayProbe::icon(*dialog.trayManager(), icon).cacheKey());
    }
    QVERIFY(tray->isVisible());
    QCOMPARE(tray->contextMenu(), dialog.trayManager()->contextMenu());
    QVERIFY(dialog.isHidden());
  }

  void formAndActions()
  {
    freshStartup(0);
    MainDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("MainDialog"));
    QCOMPARE(dialog.size(), QSize(400, 300));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Nimbrel"));
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      QCOMPARE(dialog.palette().color(group, QPalette::Window), QColor(Qt::white));
      QCOMPARE(dialog.palette().color(group, QPalette::Base), QColor(Qt::white));
    }
    // The menu's actions belong to the dialog, in the order the menu knows them.
    QStringList texts;
    QAction* syncNow = nullptr;
    for (QAction* action : dialog.findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
      texts << action->text();
      if (action->text() == QStringLiteral("지금 싱크하기"))
        syncNow = action;
    }
    QCOMPARE(texts, QStringList({"0GB중 0GB사용", "xGB부족, n개 파일 싱크 대기중", "인터넷이 연결되지 않았습니다.",
                                 "웹 Nimbrel 가기", "이용안내", "환경설정", "싱크 해제", "폴더 열기", "끝내기",
                                 "싱크 설정하기", "프로그램 정보", "지금 싱크하기"}));
    QSignalSpy fullSync(startup.get(), &SyncStartup::fullSyncRequested);
    syncNow->trigger();
    QCOMPARE(fullSync.count(), 1);
  }

  // main() wires the dialog by these names, which the compiler cannot check.
  void namesMainWiresBy()
  {
    const QMetaObject* meta = &MainDialog::staticMetaObject;
    for (const char* slot : {"onShowEnv()", "onShowDuplicateToast()"})
      QVERIFY2(meta->indexOfSlot(slot) >= 0, slot);
    for (const char* signal : {"SyncToServer()", "SyncFromServer()"})
      QVERIFY2(meta->indexOfSignal(signal) >= 0, signal);
  }

  void doubleClick_data()
  {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<Urls>("opened");
    const Urls folder{QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::HomeLocation) +
                                          QStringLiteral("/Nimbrel"))};
    for (int state : {0, 2}) {
      const QByteArray s = QByteArray::number(state);
      QTest::newRow(s + " signed in") << state << "tester" << QStringList{"SyncWizardBaseDialog::showLogin tester"}
                                      << Urls{};
      QTest::newRow(s + " nobody: the saved id")
          << state << "" << QStringList{"SyncWizardBaseDialog::showLogin saved-id"} << Urls{};
    }
    for (int state : {1, 3, 4, 5, 6, 7}) {
      const QByteArray s = QByteArray::number(state);
      QTest::newRow(s + " row") << state << "tester" << QStringList{"SorvexLog::click tray dblck"} << folder;
      QTest::newRow(s + " no row") << state << "ghost" << QStringList{"SorvexLog::click tray dblck"} << Urls{};
    }
  }
  void doubleClick()
  {
    QFETCH(int, state);
    QFETCH(QString, user);
    QFETCH(QStringList, calls);
    QFETCH(Urls, opened);
    freshStartup(state, user);
    MainDialog dialog;
    emit dialog.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    QCOMPARE(traced, calls);
    QCOMPARE(catcher.opened, opened);
    if (!opened.isEmpty())
      QTRY_VERIFY(QFile::exists(syncRoot + QStringLiteral("/desktop.ini")));
  }

  void otherClicksDoNothing()
  {
    for (int state : {0, 6}) {
      freshStartup(state);
      MainDialog dialog;
      for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context})
        emit dialog.trayIcon()->activated(reason);
      QCOMPARE(traced, QStringList());
      QCOMPARE(catcher.opened, Urls());
    }
  }

  // A second start without arguments. Only "true" exactly counts as set up.
  void secondStart_data()
  {
    QTest::addColumn<QString>("syncState");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("opensFolder");
    QTest::newRow("true, row") << "true" << "tester" << QStringList{} << true;
    QTest::newRow("true, no row") << "true" << "ghost" << QStringList{} << false;
    QTest::newRow("true, nobody") << "true" << "" << QStringList{} << false;
    for (const char* notSetUp : {"TRUE", "false"}) {
      const QByteArray s(notSetUp);
      QTest::newRow(s + ", row") << notSetUp << "tester" << QStringList{"SyncWizardBaseDialog::showLogin tester"}
                                 << false;
      QTest::newRow(s + ", no row") << notSetUp << "ghost" << QStringList{"SyncWizardBaseDialog::showLogin ghost"}
                                    << false;
      QTest::newRow(s + ", nobody") << notSetUp << "" << QStringList{"SyncWizardBaseDialog::showWizard"} << false;
    }
  }
  void secondStart()
  {
    QFETCH(QString, syncState);
    QFETCH(QString, user);
    QFETCH(QStringList, calls);
    QFETCH(bool, opensFolder);
    freshStartup(6, user);
    setting("SyncState", syncState.toUtf8());
    MainDialog dialog;
    dialog.onShowDuplicateToast();
    QCOMPARE(traced, calls);
    QCOMPARE(catcher.opened, opensFolder ? Urls{folderUrl()} : Urls{});
  }

  // "-env" counts one click of its own, none for the tray, and opens the
  // settings.
  void envFromSecondStart()
  {
    freshStartup(6);
    MainDialog dialog;
    dialog.onShowEnv();
    QCOMPARE(traced, QStringList({"SorvexLog::click menu setting"}));
    QVERIFY(EnvDialog::instance()->isVisible());
    EnvDialog::instance()->closeDialog();
  }

  // Each request stops syncing before its dialog opens; each dialog's
  // answer reaches the controller through the owner's signals, wired as
  // main() wires them: the cloud's data comes back (the disk's rows are
  // dropped) or the cloud is emptied (they stay), the folder is made again
  // and syncing starts.
  void syncFolderMissing()
  {
    freshStartup(6);
    startup.reset();
    startup = std::make_unique<StartSpy>(traced);
    startup->setState(SyncStartup::StateSynced);
    MainDialog dialog;
    connect(&dialog, SIGNAL(SyncToServer()), startup.get(), SLOT(onSyncToServer()));
    connect(&dialog, SIGNAL(SyncFromServer()), startup.get(), SLOT(onSyncFromServer()));
    connect(startup.get(), &SyncStartup::syncStateChanged, this, [this](int state) {
      traced << QStringLiteral("state %1 with %2 dialogs").arg(state).arg(findDialogs().size());
    });
    LocalDatabase* db = LocalDatabase::instance();
    const auto rowKept = [db] {
      SyncItem item;
      return db->getItemById(QStringLiteral("disk-1"), QStringLiteral("f1"), false, item);
    };

    QList<SyncSelectDialog*> opened;
    for (int round = 0; round < 2; ++round) {
      startup->setState(SyncStartup::StateSynced);
      traced.clear();
      emit startup->showSyncSelect();
      QCOMPARE(traced, QStringList({QStringLiteral("state 1 with %1 dialogs").arg(round)}));
      for (SyncSelectDialog* d : findDialogs())
        if (!opened.contains(d))
          opened << d;
      QCOMPARE(opened.size(), round + 1);
      QVERIFY(opened.last()->isVisible());
    }

    // The first: the cloud's data comes back down.
    QVERIFY(db->saveItem(QStringLiteral("disk-1"), engine::fileItem("f1", "root", "/a.txt")));
    QVERIFY(QDir(syncRoot).removeRecursively());
    traced.clear();
    QTest::mouseClick(opened[0]->findChild<QPushButton*>(QStringLiteral("btnOk")), Qt::LeftButton);
    // The folder is made off the GUI thread; syncing starts once it is there.
    QTRY_COMPARE(traced, QStringList({"start"}));
    QVERIFY(QFileInfo(syncRoot).isDir());
    QVERIFY(!rowKept());

    // The second: the cloud is emptied to match this PC.
    QVERIFY(db->saveItem(QStringLiteral("disk-1"), engine::fileItem("f1", "root", "/a.txt")));
    QVERIFY(QDir(syncRoot).removeRecursively());
    traced.clear();
    QTest::mouseClick(opened[1]->findChild<QRadioButton*>(QStringLiteral("synctoserver")), Qt::LeftButton);
    QTest::mouseClick(opened[1]->findChild<QPushButton*>(QStringLiteral("btnOk")), Qt::LeftButton);
    QTRY_COMPARE(traced, QStringList({"start"}));
    QVERIFY(QFileInfo(syncRoot).isDir());
    QVERIFY(rowKept());
    QTRY_COMPARE(findDialogs().size(), 0);
  }

private:
  static QList<SyncSelectDialog*> findDialogs()
  {
    QList<SyncSelectDialog*> found;
    for (QWidget* w : QApplication::allWidgets())
      if (auto* d = qobject_cast<SyncSelectDialog*>(w))
        found << d;
    return found;
  }
};

NIMBREL_GUI_TEST_MAIN(TestMainDialog)
#include "tst_maindialog.moc"
