#include "OpenUpdateDialog.h"
#include "data/PathUtils.h"
#include "platform/RegistryKey.h"
#include "support/FileHolder.h"
#include "support/GuiTestMain.h"
#include "support/RecordingProgram.h"
#include "support/ScratchFiles.h"
#include "support/Shots.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "updater/InstallerSignature.h"
#include "updater/UpdateDialog.h"
#include "updater/UpdaterConfig.h"

#include "ui_UpdateDialog.h"

#include <QMessageBox>
#include <QProcess>
#include <QtTest>

namespace {

QByteArray secretKey(const char* name)
{
    QFile file(QStringLiteral(UPDATER_KEYS "/%1.key").arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? QByteArray::fromHex(file.readAll().trimmed()) : QByteArray();
}

// A fake installer: records its arguments beside itself, then runs tail.
QByteArray fakeInstaller(const QByteArray& tail = "exit 0")
{
    const QString scratch = testTempDir() + "/installer.sh";
    writeRecordingProgram(scratch, 0, tail);
    QFile file(scratch);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

QByteArray signedWith(const QByteArray& content, const char* key)
{
    return content + InstallerSignature::trailerFor(content, secretKey(key));
}

QRegularExpression recordedName()
{
    return QRegularExpression("^\\d+\\.exe$");
}

const QString installedText = "가 완료되었습니다.";
const QString failedText = "를 실패했습니다.";

} // namespace

class TestUpdateDialog : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    QString programs;

    UpdateDialog* open(const QByteArray& target = "/setup.exe") { return openUpdateDialog(server, target); }
    // Presses "업데이트" and waits for the outcome's OK button.
    bool runToResult(UpdateDialog* dialog)
    {
        dialog->btnUpdate.click();
        QDeadlineTimer deadline(15000);
        while (!dialog->btnOK.isVisible() && !deadline.hasExpired())
            QTest::qWait(20);
        return dialog->btnOK.isVisible();
    }
    void serve(const QByteArray& body, const QByteArray& path = "/setup.exe")
    {
        TestHttpReply reply;
        reply.body = body;
        server.addRoute("GET", path, reply);
    }
    static bool says(UpdateDialog* dialog, const QString& text) { return dialog->ui->label_1->text().contains(text); }
    QString nimbrel() const { return programs + "/Nimbrel"; }
    static QStringList downloads()
    {
        return QDir(dataDirectory()).entryList({"*.exe"}, QDir::Files);
    }
    static void clearDownloads()
    {
        for (const QString& name : downloads())
            QFile::remove(joinPath(dataDirectory(), name));
        for (const QString& name : QDir(dataDirectory()).entryList({"*.args"}, QDir::Files))
            QFile::remove(joinPath(dataDirectory(), name));
    }
    static QString recordedInstaller()
    {
        const QStringList runs = QDir(dataDirectory()).entryList({"*.exe.args"}, QDir::Files);
        return runs.size() == 1 ? joinPath(dataDirectory(), runs.first().chopped(5)) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        QVERIFY(!secretKey("signer").isEmpty());
        QVERIFY(QDir().mkpath(dataDirectory()));
        programs = testTempDir() + "/programs";
        QVERIFY(writeRecordingProgram(nimbrel()));
        UpdateDialog::programFolder = programs;
    }
    void init()
    {
        clearDownloads();
        QFile::remove(nimbrel() + ".args");
        RegistryKey(RegistryKey::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel").removeValue("reboot");
        server.clearRequests();
        UpdateDialog::beforeInstallerStarts = nullptr;
        UpdateDialog::drawNumber = nullptr;
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("address");
        QTest::newRow("none") << QStringList{"u"} << "";
        QTest::newRow("-url last") << QStringList{"u", "-url"} << "";
        QTest::newRow("capitals") << QStringList{"u", "-URL", "http://h/a"} << "http://h/a";
        QTest::newRow("two pairs") << QStringList{"u", "-url", "http://h/a", "x", "-Url", "http://h/b"}
                                   << "http://h/b";
    }
    void arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, address);
        QCOMPARE(installerAddress(arguments), address);
    }

    // Without an address the program ends at once with 0, showing nothing.
    void noAddressEndsTheProgram()
    {
        for (const QStringList& arguments : {QStringList{}, QStringList{"-url"}}) {
            QProcess updater;
            updater.start(NIMBREL_UPDATER, arguments);
            QVERIFY(updater.waitForFinished(20000));
            QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
            QCOMPARE(updater.exitCode(), 0);
        }
    }

    // The signed installer runs with exactly "/S"; OK starts Nimbrel without
    // arguments and deletes the installer, unless "reboot" is 1.
    void happyPath_data()
    {
        QTest::addColumn<bool>("reboot");
        QTest::newRow("restart") << false;
        QTest::newRow("reboot 1") << true;
    }
    void happyPath()
    {
        QFETCH(bool, reboot);
        serve(signedWith(fakeInstaller(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        const QString installer = recordedInstaller();
        QVERIFY(QFileInfo(installer).fileName().contains(recordedName()));
        QCOMPARE(recordedArguments(installer), QStringList{"/S"});
        if (reboot)
            RegistryKey(RegistryKey::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel").setValue("reboot", 1u);
        dialog->btnOK.click();
        QVERIFY(!QFile::exists(installer));
        if (reboot) {
            QTest::qWait(300);
            QVERIFY(!hasRun(nimbrel()));
        } else {
            QTRY_VERIFY(hasRun(nimbrel()));
            QCOMPARE(recordedArguments(nimbrel()), QStringList());
        }
        delete dialog->frame;
    }

    // Whatever is not signed by the pinned key, or changed after signing,
    // never runs and is deleted; a failed installation is no success.
    void refusedOrFailed_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("runs");
        const QByteArray good = signedWith(fakeInstaller(), "signer");
        QByteArray flipped = good;
        flipped[10] = char(flipped[10] ^ 1);
        QTest::newRow("unsigned") << fakeInstaller() << false << false;
        QTest::newRow("foreign signer") << signedWith(fakeInstaller(), "foreign") << false << false;
        QTest::newRow("truncated") << good.left(good.size() - 1) << false << false;
        QTest::newRow("one byte flipped") << flipped << false << false;
        QTest::newRow("swapped after the check") << good << true << false;
        QTest::newRow("exit code 3") << signedWith(fakeInstaller("exit 3"), "signer") << false << true;
        QTest::newRow("crash") << signedWith(fakeInstaller("kill -SEGV $$"), "signer") << false << true;
    }
    void refusedOrFailed()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, swap);
        QFETCH(bool, runs);
        serve(body);
        const QString impostor = testTempDir() + "/impostor";
        QVERIFY(writeRecordingProgram(impostor));
        if (swap) {
            UpdateDialog::beforeInstallerStarts = [&](const QString& path) {
                QFile::remove(path);
                QFile::copy(impostor, path);
            };
        }
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, failedText));
        QCOMPARE(!recordedInstaller().isEmpty(), runs);
        QVERIFY(!hasRun(impostor));
        if (!runs)
            QVERIFY(downloads().isEmpty());
        dialog->btnOK.click();
        QTest::qWait(200);
        QVERIFY(!hasRun(nimbrel()));
        delete dialog->frame;
    }

    // Redirects are followed by hand: a relative one from the start of the
    // file again, at most five in a row.
    void redirects_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("installs");
        QTest::newRow("one, relative, with a body") << 1 << true;
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }
    void redirects()
    {
        QFETCH(int, hops);
        QFETCH(bool, installs);
        serve(signedWith(fakeInstaller(), "signer"), "/files/setup.exe");
        for (int i = 0; i < hops; ++i) {
            const QByteArray next = i + 1 == hops ? "setup.exe" : "hop" + QByteArray::number(i + 1);
            TestHttpReply reply = TestHttpReply::redirect(next);
            reply.body = "not the installer";
            server.addRoute("GET", "/files/hop" + QByteArray::number(i), reply);
        }
        UpdateDialog* dialog = open("/files/hop0");
        QVERIFY(runToResult(dialog));
        QCOMPARE(says(dialog, installedText), installs);
        QCOMPARE(server.requests().size(), installs ? hops + 1 : 6);
        delete dialog->frame;
    }

    void missingFileFails()
    {
        UpdateDialog* dialog = open("/nothing.exe");
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, failedText));
        QVERIFY(downloads().isEmpty());
        QVERIFY(dialog->findChild<QMessageBox*>());
        delete dialog->frame;
    }

    // A name another process holds open is left alone; another is drawn.
    void heldNameIsNotTaken()
    {
        const QString held = joinPath(dataDirectory(), "7.exe");
        QVERIFY(writeFile(held, "someone else's download"));
        FileHolder holder(held);
        QVERIFY(holder.isHolding());
        QList<int> numbers{7, 8};
        UpdateDialog::drawNumber = [&] { return numbers.takeFirst(); };
        serve(signedWith(fakeInstaller(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        QCOMPARE(recordedInstaller(), joinPath(dataDirectory(), "8.exe"));
        QCOMPARE(readFile(held), QByteArray("someone else's download"));
        delete dialog->frame;
    }

    // Closing: in the offer nothing is requested; after the installation
    // nothing restarts and the installer stays.
    void closing()
    {
        UpdateDialog* offer = open();
        offer->frame->Close();
        QTest::qWait(200);
        QVERIFY(server.requests().isEmpty());
        delete offer->frame;

        serve(signedWith(fakeInstaller(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        dialog->frame->Close();
        QTest::qWait(200);
        QVERIFY(!hasRun(nimbrel()));
        QCOMPARE(downloads().size(), 1);
        delete dialog->frame;
    }

    void shots()
    {
        UpdateDialog* dialog = open(stalledInstaller(server));
        const QImage offer = shot(dialog->frame, "updater_offer");
        QCOMPARE(offer.size(), QSize(316, 177));
        // Each picture where the layout puts it: the update button, the
        // bottom image, the progress bar's track.
        const auto pixel = [](const char* image, QPoint at) { return QImage(image).pixelColor(at); };
        QVERIFY(probe(offer, QPoint(3 + 121 + 5, 18 + 116 + 12), pixel(":/image/res/bt_c01.png", {5, 12})));
        QVERIFY(probe(offer, QPoint(3 + 20, 18 + 105 + 30), pixel(":/image/res/img_bottom.png", {20, 30})));
        QVERIFY(!dialog->updatelabel.isHidden());
        dialog->btnUpdate.click();
        const QImage downloading = shot(dialog->frame, "updater_downloading");
        QCOMPARE(downloading.size(), QSize(316, 123));
        QVERIFY(dialog->ui->progressBar->isVisible());
        QVERIFY(probe(downloading, QPoint(3 + 25 + 130, 18 + 54 + 7), pixel(":/image/res/img_progress01.png", {130, 7})));
        QVERIFY(dialog->btnUpdate.isHidden());
        delete dialog->frame;
    }
};

NIMBREL_GUI_TEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
