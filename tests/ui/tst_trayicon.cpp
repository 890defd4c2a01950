// The tray icon and its tool tip as the controller's signals drive them, and
// the size and time texts the tray writes.
#include "TrayFixture.h"
#include "support/GuiTestMain.h"

// Each test builds its own MainDialog against the fixture's controller, drives it by emitting the
// controller's signals or by calling the tray manager's slots directly, and identifies the shown
// icon by comparing cache keys with TrayProbe's named icons.
class TestTrayIcon : public QObject, private TrayFixture {
  Q_OBJECT

private slots:
  void initTestCase() { startFixture(); }
  void cleanupTestCase() { endFixture(); }
  // Dropping the controller after every test keeps one test's state out of the next, so each test
  // starts again from freshStartup.
  void cleanup() { startup.reset(); }

  // From syncing (animated, the syncing line) into each state; an empty
  // icon or tip means the one before stays.
  void stateChanges_data()
  {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<bool>("animating");
    // The rows cover every state value from 0 to 7, plus 9 as a value outside them. An empty icon
    // expects transferring02 because the test steps the animation once before the signal. An empty
    // tip expects the syncing line to stay.
    QTest::newRow("0 not set up") << 0 << "unknown" << tip("싱크가 연결되지 않았습니다.") << false;
    QTest::newRow("1 stopped") << 1 << "" << "" << false;
    QTest::newRow("2 login required") << 2 << "failed" << "" << false;
    QTest::newRow("3 restart pending") << 3 << "failed" << "" << false;
    QTest::newRow("4 no network") << 4 << "failed" << tip("인터넷이 안돼 싱크가 중지되었습니다.") << false;
    QTest::newRow("5 syncing again") << 5 << "transferring01" << "" << true;
    QTest::newRow("6 synced") << 6 << "good" << tip("최신내역으로 싱크되었습니다.") << false;
    QTest::newRow("7 sync failed") << 7 << "failed" << "" << false;
    QTest::newRow("9 unknown value") << 9 << "" << "" << false;
  }
  void stateChanges()
  {
    QFETCH(int, state);
    QFETCH(QString, icon);
    QFETCH(QString, tip);
    QFETCH(bool, animating);
    // Starting in the syncing state means the dialog comes up on the first frame, with the syncing
    // tip and a 500 ms animation interval, which the checks below require before each state
    // change.
    freshStartup(SyncStartup::StateSyncing);
    MainDialog dialog;
    TrayContextMgr& tray = *dialog.trayManager();
    QSystemTrayIcon& trayIcon = *dialog.trayIcon();
    QCOMPARE(trayIcon.toolTip(), TrayFixture::tip("최신내역으로 싱크 중 입니다."));
    QCOMPARE(trayIcon.icon().cacheKey(), TrayProbe::icon(tray, "transferring01").cacheKey());
    QVERIFY(TrayProbe::animating(tray));
    QCOMPARE(TrayProbe::animInterval(tray), 500);
    tray.onTrayAnimation();  // the picture before is the second frame

    // The signal is emitted straight on the controller, so only the tray's reaction to it is under
    // test.
    emit startup->syncStateChanged(state);
    // For row 1 (stopped) the icon is empty, so the expected picture is transferring02, the frame
    // left by the manual tick, with the animation now off.
    QCOMPARE(trayIcon.icon().cacheKey(), TrayProbe::icon(tray, icon.isEmpty() ? "transferring02" : icon).cacheKey());
    QCOMPARE(trayIcon.toolTip(), tip.isEmpty() ? TrayFixture::tip("최신내역으로 싱크 중 입니다.") : tip);
    QCOMPARE(TrayProbe::animating(tray), animating);
  }

  // Ticks alternate the two frames; a new syncing state goes on from where
  // the last tick left off.
  void animation()
  {
    freshStartup(SyncStartup::StateSyncing);
    MainDialog dialog;
    TrayContextMgr& tray = *dialog.trayManager();
    // Maps the current icon to a frame name, so that frame sequences can be compared as strings.
    const auto shown = [&] {
      const qint64 key = dialog.trayIcon()->icon().cacheKey();
      return key == TrayProbe::icon(tray, "transferring01").cacheKey()   ? QStringLiteral("01")
             : key == TrayProbe::icon(tray, "transferring02").cacheKey() ? QStringLiteral("02")
                                                                          : QStringLiteral("other");
    };
    QCOMPARE(shown(), QStringLiteral("01"));
    QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("02"), OutcomeWaitMs);  // the timer's own tick
    QStringList frames;
    // After the timer's own tick has shown 02, three manual ticks give 01, 02, 01, so each tick
    // flips exactly one frame.
    for (int i = 0; i < 3; ++i) {
      tray.onTrayAnimation();
      frames << shown();
    }
    QCOMPARE(frames, QStringList({"01", "02", "01"}));
    emit startup->syncStateChanged(SyncStartup::StateSynced);
    QVERIFY(!TrayProbe::animating(tray));
    // Going back into syncing shows 01 but leaves the frame flag where the last tick put it.
    emit startup->syncStateChanged(SyncStartup::StateSyncing);
    QCOMPARE(shown(), QStringLiteral("01"));
    QCOMPARE(TrayProbe::nextFrame(tray), false);  // not reset: the next tick shows 02
    tray.onTrayAnimation();
    QCOMPARE(shown(), QStringLiteral("02"));
  }

  void unsyncedShowsNotConnected()
  {
    freshStartup(SyncStartup::StateSyncing);
    MainDialog dialog;
    TrayContextMgr& tray = *dialog.trayManager();
    // The slot is called directly rather than through syncStateChanged, to show that it sets only
    // the icon and the tip.
    tray.onUnSynced();
    QCOMPARE(dialog.trayIcon()->icon().cacheKey(), TrayProbe::icon(tray, "unknown").cacheKey());
    QCOMPARE(dialog.trayIcon()->toolTip(), tip("싱크가 연결되지 않았습니다."));
    QVERIFY(TrayProbe::animating(tray));  // the animation is not its business
  }

  // The progress reports, from the synced state; the icon never changes.
  void progressTip_data()
  {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("speed");
    QTest::addColumn<QString>("line");
    // The percentage is current over total to one decimal (1 of 3 gives 33.3%). Only the part
    // after the last slash is named. Time left is (total − current) / speed, for example (10485760
    // − 1048576) / 1048576 = 9 seconds, or 150000000 / 1000000 = 150 seconds, shown as minutes and
    // seconds. With a speed of 0 the time is left out.
    QTest::newRow("download, no speed") << 0 << "/home/u/Nimbrel/docs/report.pdf" << 512LL << 1024LL << 0
                                        << "report.pdf가 싱크 중 입니다.(50.0% 진행)";
    QTest::newRow("a third, one digit") << 0 << "x.bin" << 1LL << 3LL << 0 << "x.bin가 싱크 중 입니다.(33.3% 진행)";
    QTest::newRow("upload, 9 s left") << 1 << "a/b/movie.mkv" << 1048576LL << 10485760LL << 1048576
                                      << "movie.mkv가 싱크 중 입니다.(10.0% 진행, 9초 남았음)";
    QTest::newRow("minutes left") << 0 << "big.iso" << 0LL << 150000000LL << 1000000
                                  << "big.iso가 싱크 중 입니다.(0.0% 진행, 2분 30초 남았음)";
    QTest::newRow("under a second") << 0 << "small.txt" << 900LL << 1000LL << 200
                                    << "small.txt가 싱크 중 입니다.(90.0% 진행, 0.5초 남았음)";
    // Placeholder-like markers in a file name must come through into the line unchanged.
    QTest::newRow("markers in the name") << 0 << "dir/a%1b%2.txt" << 1LL << 2LL << 0
                                         << "a%1b%2.txt가 싱크 중 입니다.(50.0% 진행)";
    // A total of 0 or below drops both the percentage and the time left, even when a speed is
    // given.
    QTest::newRow("total 0") << 0 << "empty.txt" << 0LL << 0LL << 0 << "empty.txt가 싱크 중 입니다.";
    QTest::newRow("total 0 with speed") << 1 << "empty.txt" << 0LL << 0LL << 500 << "empty.txt가 싱크 중 입니다.";
    QTest::newRow("total negative") << 1 << "odd.txt" << 5LL << -1LL << 100 << "odd.txt가 싱크 중 입니다.";
    QTest::newRow("local move") << 2 << "/root/new name.txt" << 0LL << 0LL << 0 << "new name.txt가 싱크 중 입니다.";
    QTest::newRow("type 3") << 3 << "sub/c.doc" << 0LL << 0LL << 0 << "c.doc가 싱크 중 입니다.";
    // Type 4 puts back the general syncing line with no file name.
    QTest::newRow("transfer finished") << 4 << "" << 0LL << 0LL << 0 << "최신내역으로 싱크 중 입니다.";
    // Types outside 0–4 log a warning and leave the synced tip in place; the empty line tells the
    // test function to expect that.
    QTest::newRow("type 5 keeps the tip") << 5 << "z.txt" << 1LL << 2LL << 0 << "";
    QTest::newRow("type -1 keeps the tip") << -1 << "z.txt" << 1LL << 2LL << 0 << "";
  }
  void progressTip()
  {
    QFETCH(int, type);
    QFETCH(QString, path);
    QFETCH(qint64, current);
    QFETCH(qint64, total);
    QFETCH(int, speed);
    QFETCH(QString, line);
    freshStartup(SyncStartup::StateSynced);
    MainDialog dialog;
    const qint64 icon = dialog.trayIcon()->icon().cacheKey();
    // Registering the expected warning before the signal makes QTest fail the row if the warning
    // is not logged.
    if (line.isEmpty())
      QTest::ignoreMessage(QtWarningMsg, "State Text Type Invalid!");
    emit startup->progress(type, path, current, total, speed);
    // toolTipText wraps a single status line the same way the tray builds its full tip, so only
    // the line differs between rows.
    QCOMPARE(dialog.trayIcon()->toolTip(),
             TrayContextMgr::toolTipText(line.isEmpty() ? QStringLiteral("최신내역으로 싱크되었습니다.") : line));
    // The icon key taken before the progress report must still match afterwards.
    QCOMPARE(dialog.trayIcon()->icon().cacheKey(), icon);
  }

  void formatSize_data()
  {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    // A unit is used only once the value is strictly above 1024 of the unit below, so 1024 stays
    // in bytes and 1,048,576 stays in KB. Results show at most one decimal, cut rather than
    // rounded: 2039 / 1024 = 1.99 gives 1.9KB.
    QTest::newRow("0") << Q_UINT64_C(0) << "0Byte";
    QTest::newRow("1024") << Q_UINT64_C(1024) << "1024Byte";
    QTest::newRow("1025") << Q_UINT64_C(1025) << "1.0KB";
    QTest::newRow("1536") << Q_UINT64_C(1536) << "1.5KB";
    QTest::newRow("2048") << Q_UINT64_C(2048) << "2KB";
    QTest::newRow("1,048,576") << Q_UINT64_C(1048576) << "1024KB";
    QTest::newRow("1,048,577") << Q_UINT64_C(1048577) << "1MB";
    QTest::newRow("1,073,741,824") << Q_UINT64_C(1073741824) << "1024MB";
    QTest::newRow("1,073,741,825") << Q_UINT64_C(1073741825) << "1GB";
    QTest::newRow("5,905,580,032") << Q_UINT64_C(5905580032) << "5.5GB";
    QTest::newRow("53,687,091,200") << Q_UINT64_C(53687091200) << "50GB";
    QTest::newRow("2039: cut, not rounded") << Q_UINT64_C(2039) << "1.9KB";
  }
  void formatSize()
  {
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(TrayContextMgr::formatSize(bytes), text);
  }

  void formatRemainingTime_data()
  {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    // Larger units appear only when the value is strictly above them, so 60,000 ms stays 60초 and
    // 3,600,000 ms stays 60분 0초. The value 90,061,000 splits as 86,400,000 + 3,600,000 + 60,000 +
    // 1,000, one of each unit. A negative input keeps its sign.
    QTest::newRow("0") << 0LL << "0초";
    QTest::newRow("1") << 1LL << "0.001초";
    QTest::newRow("500") << 500LL << "0.5초";
    QTest::newRow("1000") << 1000LL << "1초";
    QTest::newRow("1999") << 1999LL << "1초";
    QTest::newRow("60,000") << 60000LL << "60초";
    QTest::newRow("60,001") << 60001LL << "1분 0.001초";
    QTest::newRow("3,600,000") << 3600000LL << "60분 0초";
    QTest::newRow("86,400,000") << 86400000LL << "24시간 0초";
    QTest::newRow("90,061,000") << 90061000LL << "1일 1시간 1분 1초";
    QTest::newRow("-1500") << -1500LL << "-1.5초";
  }
  void formatRemainingTime()
  {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(TrayContextMgr::formatRemainingTime(ms), text);
  }
};

NIMBREL_GUI_TEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
