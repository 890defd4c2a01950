// Every signed-in page the program opens, as the desktop's opener sees it:
// a program on a wiring screen opens them all through the real opener, and
// the recording "xdg-open" in front of it on PATH writes down its arguments.
// The login cookies never stand on that command line (which every user of
// the machine can read); the pages that carry them are private and go.
#include "HandOffSecrets.h"
#include "service/WiringDisplay.h"
#include "support/GuiTestMain.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <qplatformdefs.h>

namespace {

// The pages every run opens: five commands, two tray entries, two wizard
// links, two toast links.
constexpr int PagesOpened = 11;

QStringList secretForms()
{
  QStringList forms;
  for (const auto& secret : handOffSecrets()) {
    forms << QString::fromLatin1(secret.second) << QString::fromLatin1(secret.second.toPercentEncoding());
  }
  return forms;
}

QStringList handOffPagesLeft(const QString& runtime)
{
  return QDir(runtime + "/nimbrel").entryList({"handoff-*"}, QDir::Files | QDir::System);
}

} // namespace

class TestHandOffPages : public QObject {
  Q_OBJECT

private slots:
  void initTestCase()
  {
    WiringDisplay::Options options;
    options.trayHost = false;
    display = std::make_unique<WiringDisplay>(dir.path(), options);
    QVERIFY2(display->start(), qPrintable(display->error()));
  }
  void cleanupTestCase() { display.reset(); }

  void noSecretOnTheOpenersCommandLine()
  {
    QProcess probe;
    const QString runtime = startProbe(probe, 60000);
    const QStringList written = pagesOf(probe);
    QTRY_VERIFY_WITH_TIMEOUT(display->openedUrls().size() >= PagesOpened, OutcomeWaitMs);
    const auto noSecretInTheLog = [this] {
      for (const QString& line : display->openedUrls())
        for (const QString& secret : secretForms())
          if (line.contains(secret))
            return line;
      return QString();
    };
    QCOMPARE(noSecretInTheLog(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(opened("file://").size() == PagesOpened, OutcomeWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(opened("/accounts/cookielogin.do?url=").size() == PagesOpened, OutcomeWaitMs);
    QCOMPARE(noSecretInTheLog(), QString());

    // What xdg-open was given: private pages only, for this user alone.
    const QStringList handed = opened("file://");
    QVERIFY2(handed.size() == written.size(), qPrintable(handed.join('\n') + "\n--\n" + written.join('\n')));
    for (const QString& url : handed) {
      const QString path = QUrl(url).toLocalFile();
      QVERIFY2(written.contains(path), qPrintable(url));
      QT_STATBUF info;
      QCOMPARE(QT_LSTAT(QFile::encodeName(path).constData(), &info), 0);
      QCOMPARE(info.st_mode & 07777, mode_t(0600));
    }

    // The log still says where each page led, the cookies masked.
    const QStringList targets = opened("/accounts/cookielogin.do?url=");
    QCOMPARE(targets.size(), PagesOpened);
    for (const QString& target : targets)
      QVERIFY2(target.contains("&TS=***&HTS=***&RZ_CU=***&PROF=***&ALID=***"), qPrintable(target));
    QVERIFY(targets.filter("ViewHistoryListCmd").size() >= 2);
    QVERIFY(targets.filter("folderid%3DfDocs").size() >= 2);
    QVERIFY(targets.filter("namecheck").size() == 1);

    // The program's end takes its pages with it.
    probe.closeWriteChannel();
    QVERIFY(probe.waitForFinished(OutcomeWaitMs));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(handOffPagesLeft(runtime), QStringList{});
  }

  // Pages of a program that keeps running go a short while after the
  // browser was sent to them.
  void pagesGoAfterAWhile()
  {
    QFile::remove(display->urlLog());
    QProcess probe;
    const QString runtime = startProbe(probe, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(opened("file://").size() == PagesOpened, OutcomeWaitMs);
    pagesOf(probe);
    QTRY_VERIFY_WITH_TIMEOUT(handOffPagesLeft(runtime).isEmpty(), OutcomeWaitMs);
    QCOMPARE(probe.state(), QProcess::Running);
    probe.closeWriteChannel();
    QVERIFY(probe.waitForFinished(OutcomeWaitMs));
  }

private:
  QStringList opened(const QString& part) const { return display->openedUrls().filter(part); }

  // Starts the probe on the wiring screen with a runtime folder of its own
  // (returned) and the given page lifetime.
  QString startProbe(QProcess& probe, int lifetimeMs)
  {
    static int runs = 0;
    const QString runtime = dir.filePath(QStringLiteral("runtime%1").arg(++runs));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = display->environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(HANDOFF_PROBE), {QString::number(lifetimeMs), QStringLiteral("60000")});
    probe.waitForStarted();
    return runtime;
  }

  // The pages the probe says it wrote, once it has written them all.
  static QStringList pagesOf(QProcess& probe)
  {
    QByteArray out;
    QTest::qWaitFor([&] {
      out += probe.readAllStandardOutput();
      return out.contains("done\n");
    }, OutcomeWaitMs);
    QStringList pages = QString::fromLocal8Bit(out).split('\n', Qt::SkipEmptyParts);
    pages.removeAll(QStringLiteral("done"));
    return pages;
  }

  QTemporaryDir dir;
  std::unique_ptr<WiringDisplay> display;
};

NIMBREL_GUI_TEST_MAIN(TestHandOffPages)
#include "tst_handoffpages.moc"
