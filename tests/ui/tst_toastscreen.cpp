// The toast stack as a real window on a real X screen (the Xvfb fixture):
// at the corner of the work area, on top, with its pictures where they
// belong.
#include "ToastProbe.h"
#include "data/ConfigStore.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

class TestToastScreen : public QObject {
  Q_OBJECT

private slots:
  // Needs Qt's xcb platform on a real X screen. Notifications are switched on before the two
  // toasts are shown.
  void stackAtTheWorkAreasCorner()
  {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ConfigStore::instance()->setValue(QStringLiteral("ShowNotification"), QStringLiteral("true"));
    ToastWnd w;
    w.showToast(1, QStringLiteral("/data/u/문서"), QString());
    w.showToast(70, QStringLiteral("https://127.0.0.1/notice"), QString());
    // Waits for the window to be exposed and its animation to end, then another 200 ms, before
    // geometry and pixels are read.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY(!ToastProbe::animating(w));
    QTest::qWait(200);

    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect window = w.geometry();
    // Bottom on the work area's bottom and left at area.right() - 339, the same anchoring
    // tst_toastwnd checks for its 339-wide window. The stay-on-top flag must be set.
    QCOMPARE(window.bottom(), area.bottom());
    QCOMPARE(window.left(), area.right() - 339);
    QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    // The whole screen is captured by the external grab program into the build directory. A
    // non-zero exit fails with its stderr, and the file must then load as an image.
    const QString out = QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots/toast_xvfb.png");
    QProcess grab;
    grab.start(QStringLiteral(NIMBREL_GRABSCREEN), {out});
    QVERIFY(grab.waitForFinished(OutcomeWaitMs));
    QVERIFY2(grab.exitStatus() == QProcess::NormalExit && grab.exitCode() == 0,
             grab.readAllStandardError().constData());
    const QImage screen(out);
    QVERIFY(!screen.isNull());

    const QImage folder = QImage(":/image/res/ic_folder.png").convertToFormat(QImage::Format_ARGB32);
    const QImage close = QImage(":/image/res/bt_close01.png").convertToFormat(QImage::Format_ARGB32);
    const QPoint mid(folder.width() / 2, folder.height() / 2);
    // The folder icon's centre pixel is probed at (9,10) from the window's corner. The close
    // button's pixel at (3,3) is probed with the button at (321,12).
    QVERIFY(probe(screen, window.topLeft() + QPoint(9, 10) + mid, folder.pixelColor(mid)));
    QVERIFY(probe(screen, window.topLeft() + QPoint(321 + 3, 12 + 3), close.pixelColor(3, 3)));
    // The newest item's text: drawn pixels where it starts.
    const QRect text(window.topLeft() + QPoint(24, 36), QSize(200, 14));
    int drawn = 0;
    for (int y = text.top(); y <= text.bottom(); ++y)
      for (int x = text.left(); x <= text.right(); ++x)
        drawn += screen.pixelColor(x, y).lightness() < 160 ? 1 : 0;
    QVERIFY2(drawn > 30, qPrintable(QString::number(drawn)));
  }
};

NIMBREL_GUI_TEST_MAIN(TestToastScreen)
#include "tst_toastscreen.moc"
