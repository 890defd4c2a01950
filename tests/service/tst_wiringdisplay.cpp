// The wiring's screen as the run command and the scenario rely on it: a Qt
// tray icon docks in the tray host, Qt hands URLs to the recorder, and stop()
// leaves no process behind.
#include "service/WiringDisplay.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

class TestWiringDisplay : public QObject
{
    Q_OBJECT

private slots:
    void iconDocksAndUrlsReachTheRecorder();
    void anExistingDisplayIsLeftRunning();
};

void TestWiringDisplay::iconDocksAndUrlsReachTheRecorder()
{
    QTemporaryDir dir;
    WiringDisplay display(dir.path());
    QVERIFY2(display.start(), qPrintable(display.error()));
    QVERIFY(display.display().startsWith(QLatin1Char(':')));
    const qint64 server = display.serverPid();
    const qint64 host = display.trayHostPid();
    QVERIFY(alive(server));
    QVERIFY(alive(host));
    const QRect empty = display.trayHostGeometry();
    QCOMPARE(empty.top(), 0);

    // Korean text and a query survive the trip as Qt encodes them.
    const QString url = QStringLiteral("https://127.0.0.1:9/login?return=%2F%EB%AC%B8%EC%84%9C&x=1");
    QProcess probe;
    probe.setProcessEnvironment(display.environment());
    probe.start(QStringLiteral(WIRING_PROBE_PROGRAM), {url});
    QVERIFY(probe.waitForStarted());
    QVERIFY2(display.waitForTrayIcons(1, OutcomeWaitMs), "the icon never docked in the tray host");
    QVERIFY(display.waitForUrl(QStringLiteral("return=%2F%EB%AC%B8%EC%84%9C"), OutcomeWaitMs));
    QCOMPARE(display.openedUrls(), QStringList{url});

    // The icon is on the screen inside the strip, at the top right.
    const QString shot = dir.filePath(QStringLiteral("screen.png"));
    QTRY_VERIFY_WITH_TIMEOUT(display.grab(shot) && [&] {
        const QImage screen(shot);
        const QRect strip = display.trayHostGeometry();
        for (int x = strip.left(); x <= strip.right(); ++x)
            if (screen.pixelColor(x, strip.center().y()) == QColor(255, 0, 255))
                return strip.right() == screen.width() - 1;
        return false;
    }(), OutcomeWaitMs);

    probe.kill();
    probe.waitForFinished();
    display.stop();
    QTRY_VERIFY(!alive(server) && !alive(host));
    QCOMPARE(display.serverPid(), 0);
    display.stop();
}

void TestWiringDisplay::anExistingDisplayIsLeftRunning()
{
    QTemporaryDir outerDir;
    WiringDisplay outer(outerDir.path(), {QString(), false, false});
    QVERIFY2(outer.start(), qPrintable(outer.error()));
    QCOMPARE(outer.trayHostPid(), 0);

    // A second device on the same screen: its own recorder, no server of its own;
    // forwarding hands each URL on to the next opener on PATH (the outer recorder).
    QTemporaryDir innerDir;
    WiringDisplay::Options options;
    options.display = outer.display();
    options.trayHost = false;
    options.forwardUrls = true;
    {
        WiringDisplay inner(innerDir.path(), options);
        QVERIFY2(inner.start(), qPrintable(inner.error()));
        QCOMPARE(inner.serverPid(), 0);
        QProcessEnvironment env = outer.environment();
        inner.applyTo(env);
        QCOMPARE(env.value(QStringLiteral("DISPLAY")), outer.display());
        QProcess opener;
        opener.setProcessEnvironment(env);
        // The shell finds xdg-open on the PATH given, as the desktop layer does.
        opener.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("xdg-open \"$1\""), QStringLiteral("sh"),
                                            QStringLiteral("https://a.example/x")});
        QVERIFY(opener.waitForFinished());
        QCOMPARE(inner.openedUrls(), QStringList{QStringLiteral("https://a.example/x")});
        QCOMPARE(outer.openedUrls(), QStringList{QStringLiteral("https://a.example/x")});
    }
    QVERIFY(alive(outer.serverPid()));
}

QTEST_GUILESS_MAIN(TestWiringDisplay)
#include "tst_wiringdisplay.moc"
