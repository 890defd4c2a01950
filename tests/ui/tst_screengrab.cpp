// Under a real X server (the Xvfb fixture) the screen grabber sees the windows
// of other processes: what process-level tests of the programs rely on.
#include "ui/widgets/UiFont.h"

#include "support/Shots.h"
#include "support/UsageCheck.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <cstdio>

namespace {

const QRect kWindow(100, 120, 240, 160);
const QColor kFill(0x52, 0x6f, 0xe4);

// The other process: one frameless window of a known colour and place.
int showWindow() {
  QWidget window(nullptr, Qt::FramelessWindowHint);
  window.setStyleSheet(QStringLiteral("QWidget { background: #526fe4; } QLabel { font: 12px \"돋움\"; color: white; }"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("싱크가 연결되지 않았습니다.")), 0, Qt::AlignLeft | Qt::AlignTop);
  window.setGeometry(kWindow);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window))
    return 1;
  QTest::qWait(100);
  std::printf("shown\n");
  std::fflush(stdout);
  // The test ends this process once it has its picture.
  QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
  return qApp->exec();
}

}  // namespace

class TestScreenGrab : public QObject {
  Q_OBJECT

private slots:
  void grabsAnotherProcessesWindow() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QProcess other;
    other.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--show-window")});
    QVERIFY(other.waitForStarted(OutcomeWaitMs));
    QByteArray said;
    QDeadlineTimer deadline(OutcomeWaitMs);
    while (!said.contains("shown") && !deadline.hasExpired() && other.state() == QProcess::Running) {
      other.waitForReadyRead(500);
      said += other.readAllStandardOutput();
    }
    QVERIFY2(said.contains("shown"), other.readAllStandardError().constData());

    const QString out = QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots/screengrab_xvfb.png");
    QDir().mkpath(QFileInfo(out).path());
    QProcess grab;
    grab.start(QStringLiteral(NIMBREL_GRABSCREEN), {out});
    QVERIFY(grab.waitForFinished(OutcomeWaitMs));
    const QByteArray grabErrors = grab.readAllStandardError();
    QVERIFY2(grab.exitStatus() == QProcess::NormalExit && grab.exitCode() == 0, grabErrors.constData());
    other.kill();
    other.waitForFinished(10000);

    const QImage screen(out);
    QVERIFY(!screen.isNull());
    QCOMPARE(screen.size(), QSize(1024, 768));
    // Inside the window, away from its text: its colour; outside: the bare root.
    QVERIFY(probe(screen, kWindow.center() + QPoint(0, 40), kFill));
    QVERIFY(probe(screen, kWindow.bottomRight() - QPoint(2, 2), kFill));
    QVERIFY(probe(screen, kWindow.topLeft() - QPoint(5, 5), Qt::black));
    QVERIFY(probe(screen, kWindow.bottomRight() + QPoint(5, 5), Qt::black));
    // Its text was drawn: light pixels in the window's upper left.
    int lit = 0;
    for (int y = kWindow.top(); y < kWindow.top() + 40; ++y)
      for (int x = kWindow.left(); x < kWindow.left() + 200; ++x)
        lit += screen.pixelColor(x, y).lightness() > 200;
    QVERIFY2(lit > 50, qPrintable(QString::number(lit)));
  }

  // The grabber says how to call it: asked, on its output with exit 0; on a
  // wrong call, on its error output with exit 2. An option is never taken
  // for the picture's file.
  void grabberUsage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("--help") << QStringList{"--help"} << 0;
    QTest::newRow("-h") << QStringList{"-h"} << 0;
    QTest::newRow("nothing") << QStringList{} << 2;
    QTest::newRow("unknown option") << QStringList{"--png"} << 2;
    QTest::newRow("two files") << QStringList{"a.png", "b.png"} << 2;
  }
  void grabberUsage() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    checkUsage(QStringLiteral(NIMBREL_GRABSCREEN), arguments, exitCode,
               QStringLiteral("usage: nimbrel-grabscreen <out.png>"), {QStringLiteral("--help")});
    for (const QString& argument : arguments)
      QVERIFY2(!QFileInfo::exists(argument), qPrintable(argument));
  }

  // A display nobody serves, and one that takes the connection and never
  // answers: one line and exit 1, as the usage says; never Qt's abort, never
  // a wait without end.
  void grabberWithoutDisplay_data() {
    QTest::addColumn<bool>("taken");
    QTest::newRow("nobody serves it") << false;
    QTest::newRow("it never answers") << true;
  }
  void grabberWithoutDisplay() {
    QFETCH(bool, taken);
    // Display n of a host is its TCP port 6000 + n.
    QTcpServer silent;
    int display = -1;
    for (int n = 90; n < 190 && display < 0; ++n)
      if (silent.listen(QHostAddress::LocalHost, quint16(6000 + n)))
        display = n;
    QVERIFY(display >= 0);
    if (!taken)
      silent.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral("127.0.0.1:%1").arg(display));
    env.remove(QStringLiteral("XAUTHORITY"));
    grabFails(env, "nimbrel-grabscreen: the X display that DISPLAY names does not answer\n");
  }

  // A display that answers but cannot be used: a screen number it does not
  // have, or a platform Qt cannot start on. The same exit 1 and a line that
  // says why, never Qt's abort.
  void grabberOnUnusableDisplay_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("said");
    // The fixture's display, its server's screen 5.
    const QString display = qEnvironmentVariable("DISPLAY").remove(QRegularExpression(QStringLiteral("\\.[0-9]+$")));
    QTest::newRow("a screen it does not have")
        << "DISPLAY" << display + ".5" << QByteArray("nimbrel-grabscreen: the X display that DISPLAY names has no such screen\n");
    QTest::newRow("a platform Qt cannot start")
        << "QT_QPA_PLATFORM" << "nimbrel-none" << QByteArray("nimbrel-grabscreen: cannot use the display: ");
  }
  void grabberOnUnusableDisplay() {
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QByteArray, said);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(variable, value);
    grabFails(env, said);
  }

private:
  // Exit 1 with the line said (or one that begins so) last on the error
  // output, nothing on the output and no picture.
  void grabFails(const QProcessEnvironment& env, const QByteArray& said) {
    const QString out = QDir(QDir::tempPath()).filePath(QStringLiteral("nimbrel-grab-%1.png").arg(QCoreApplication::applicationPid()));
    QFile::remove(out);
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral(NIMBREL_GRABSCREEN), {out});
    QVERIFY(grab.waitForStarted(OutcomeWaitMs));
    QVERIFY2(grab.waitForFinished(OutcomeWaitMs), "still waiting for the display");
    const QByteArray errors = grab.readAllStandardError();
    QVERIFY2(grab.exitStatus() == QProcess::NormalExit && grab.exitCode() == 1, errors.constData());
    if (said.endsWith('\n'))
      QCOMPARE(errors, said);
    else
      QVERIFY2(errors.endsWith('\n') && errors.chopped(1).split('\n').last().startsWith(said), errors.constData());
    QVERIFY(grab.readAllStandardOutput().isEmpty());
    QVERIFY(!QFileInfo::exists(out));
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  UiFont::install();
  if (argc > 1 && qstrcmp(argv[1], "--show-window") == 0)
    return showWindow();
  TestScreenGrab tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return runTestObject(&tc, argc, argv);
}
#include "tst_screengrab.moc"
