// NimbrelUpdater as a real program on a real X screen (the Xvfb fixture),
// driven through its window with xdotool: the signed installer runs and OK
// restarts Nimbrel; a foreign-signed one never runs.
#include "FakeInstaller.h"
#include "data/PathUtils.h"
#include "support/GuiTestMain.h"
#include "support/RecordingProgram.h"
#include "support/ScratchFiles.h"
#include "support/Shots.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "support/Xdotool.h"

#include <QProcess>
#include <QtTest>

namespace {


// Moves the pointer and clicks button 1 in a single xdotool call; the point is an absolute screen
// position, so callers add the window origin first.
void clickAt(QPoint at)
{
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

// Runs the grab tool to write a PNG under the build's shots directory, waits up to OutcomeWaitMs,
// then loads whatever is at that path, which is a null image when nothing could be read.
QImage grabScreen(const QString& name)
{
    const QString out = QStringLiteral(NIMBREL_TEST_BUILD_DIR "/shots/") + name + ".png";
    QProcess grab;
    grab.start(QStringLiteral(NIMBREL_GRABSCREEN), {out});
    grab.waitForFinished(OutcomeWaitMs);
    return QImage(out);
}

// Converting to ARGB32 gives a plain colour to compare against the grabbed screen.
QColor imagePixel(const char* image, QPoint at)
{
    return QImage(image).convertToFormat(QImage::Format_ARGB32).pixelColor(at);
}

} // namespace

class TestUpdaterProcess : public QObject {
    Q_OBJECT
    QString app;

    // The installer signed with key, served over plain http on loopback.
    QUrl serve(TestHttpServer& server, const char* key)
    {
        // The fake installer records its run at installerRun(); it is signed with the named key
        // from UPDATER_KEYS, and only the signed bytes are served.
        const QString plain = testTempDir() + "/plain.sh";
        const QString signedFile = testTempDir() + "/signed.sh";
        writeFile(plain, fakeInstaller(installerRun()));
        QProcess::execute(NIMBREL_SIGN, {QStringLiteral(UPDATER_KEYS "/") + key + ".key", plain, signedFile});
        QFile file(signedFile);
        file.open(QIODevice::ReadOnly);
        TestHttpReply reply;
        reply.body = file.readAll();
        server.addRoute("GET", "/setup.exe", reply);
        server.listen();
        // The server answers from its own thread, so requests are served while the test thread
        // sits in its waits.
        server.runOnOwnThread();
        return server.url("/setup.exe");
    }

    // The updater's window: its top-left corner on the screen.
    static QPoint windowOrigin()
    {
        // --sync blocks until a visible window with this title exists; only the first matching id
        // is used.
        const QString id = xdotool({"search", "--sync", "--onlyvisible", "--name", "Nimbrel 업데이트"}).section('\n', 0, 0);
        // --shell prints KEY=value lines; only X= and Y= are read, and a missing line leaves that
        // coordinate at 0.
        const QStringList shell = xdotool({"getwindowgeometry", "--shell", id}).split('\n');
        QPoint origin;
        for (const QString& line : shell) {
            if (line.startsWith("X="))
                origin.setX(line.mid(2).toInt());
            if (line.startsWith("Y="))
                origin.setY(line.mid(2).toInt());
        }
        return origin;
    }

    // Where the installer records its run.
    static QString installerRun() { return testTempDir() + "/installer"; }

private slots:
    // xdotool drives X windows, so the run needs the xcb platform; the app directory gets a copy
    // of the updater beside a recording program named Nimbrel, whose launch hasRun and
    // recordedArguments can see.
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        app = testTempDir() + "/app";
        QVERIFY(QDir().mkpath(app));
        QVERIFY(QDir().mkpath(dataDirectory()));
        QVERIFY(QFile::copy(NIMBREL_UPDATER, app + "/NimbrelUpdater"));
        QVERIFY(writeRecordingProgram(app + "/Nimbrel"));
    }

    // The signer key must lead to an install and a restart; a foreign key must run nothing.
    void outcome_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("installs");
        QTest::newRow("signed") << QByteArray("signer") << true;
        QTest::newRow("foreign") << QByteArray("foreign") << false;
    }
    void outcome()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, installs);
        // Clearing the records left by the previous row makes hasRun reflect this row only.
        QFile::remove(app + "/Nimbrel.args");
        QFile::remove(installerRun() + ".args");
        TestHttpServer server;
        const QUrl url = serve(server, key.constData());

        QProcess updater;
        updater.start(app + "/NimbrelUpdater", {"-url", url.toString()});
        QVERIFY(updater.waitForStarted(OutcomeWaitMs));
        const QPoint origin = windowOrigin();
        QTest::qWait(500);
        clickAt(origin + QPoint(3 + 121 + 30, 18 + 116 + 12)); // "업데이트"
        // Exactly one request shows that the click started the download.
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() == 1, OutcomeWaitMs);
        if (installs) {
            // The installer must have been started with the single argument /S.
            QTRY_VERIFY_WITH_TIMEOUT(hasRun(installerRun()), OutcomeWaitMs);
            QCOMPARE(recordedArguments(installerRun()), QStringList{"/S"});
        }
        // The result: "확인" in place, the progress bar gone, the smaller frame,
        // once the updater has drawn it.
        const auto resultShown = [&](const QImage& screen) {
            // A null grab counts as not yet shown, so QTRY keeps grabbing until the three probes,
            // measured from the window origin, all match.
            return !screen.isNull()
                   && probe(screen, origin + QPoint(3 + 133 + 5, 18 + 54 + 12), imagePixel(":/image/res/bt_e01.png", {5, 12}))
                   && probe(screen, origin + QPoint(3 + 25 + 100, 18 + 54 + 7), QColor(0xfc, 0xfc, 0xfc))
                   && probe(screen, origin + QPoint(100, 122 - 2), imagePixel(":/image/res/bg_update02.png", {100, 120}));
        };
        // Every retry grabs the screen again under the row's own name, so the last grab stays on
        // disk.
        QTRY_VERIFY_WITH_TIMEOUT(resultShown(grabScreen(installs ? "updater_installed_xvfb" : "updater_failed_xvfb")),
                                 OutcomeWaitMs);

        // Clicks the OK button in the result frame; both rows must then end with a normal exit and
        // code 0.
        clickAt(origin + QPoint(3 + 133 + 20, 18 + 54 + 12)); // "확인"
        QVERIFY(updater.waitForFinished(OutcomeWaitMs));
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        if (installs) {
            QTRY_VERIFY(hasRun(app + "/Nimbrel"));
            // The restarted Nimbrel gets no arguments.
            QCOMPARE(recordedArguments(app + "/Nimbrel"), QStringList());
        } else {
            QVERIFY(!hasRun(installerRun()));
            // The 300 ms pause lets a late launch of Nimbrel show up before its absence is
            // checked.
            QTest::qWait(300);
            QVERIFY(!hasRun(app + "/Nimbrel"));
        }
    }
};

NIMBREL_GUI_TEST_MAIN(TestUpdaterProcess)
#include "tst_updaterprocess.moc"
