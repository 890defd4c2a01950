/*
 * Drives the updater's window against a loopback TLS server. A served installer is downloaded and
 * checked against the pinned "signer" key. Only a checked one is run, with "/S". The label then
 * reports success or failure, and OK restarts Nimbrel unless reboot is 1. The fake installer and
 * the recording program stand in for Nimbrel and write their arguments to ".args" files, which
 * hasRun and recordedArguments read. The two static hooks, beforeInstallerStarts and drawNumber,
 * let a test act between the check and the start or pick download names. init resets both hooks
 * and every record, so tests can run in any order.
 */
#include "FakeInstaller.h"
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
#include <atomic>
#include <memory>
#include <sys/stat.h>

namespace {

// Reads the hex secret key that keygen wrote into the key folder. A missing file gives an empty
// array, which initTestCase rejects for "signer".
QByteArray secretKey(const char* name)
{
    QFile file(QStringLiteral(UPDATER_KEYS "/%1.key").arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? QByteArray::fromHex(file.readAll().trimmed()) : QByteArray();
}

// Where the fake installer records its run.
QString installerRun()
{
    return testTempDir() + "/installer";
}

// The installer under test: it records into installerRun().
QByteArray installer(const QByteArray& tail = "exit 0")
{
    return fakeInstaller(installerRun(), tail);
}

// Returns 0 when stat fails.
ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// This process's descriptors of regular files holding content, other than
// the file at except, as another process reaches them: /proc/<pid>/fd/<n>.
QStringList descriptorsHolding(const QByteArray& content, const QString& except)
{
    // Besides the device, the inode is needed to skip the downloaded file. Comparing paths would
    // miss an open copy that is no longer on the same path.
    struct stat other;
    const bool hasOther = ::stat(QFile::encodeName(except).constData(), &other) == 0;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(QCoreApplication::applicationPid());
    QStringList found;
    // Entries under /proc/<pid>/fd are links. System lets one whose target has been unlinked be
    // listed too, and stat on it still reaches the open file.
    for (const QString& name : QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString path = folder + '/' + name;
        struct stat st;
        // The size filter avoids reading every open file. Only same-sized regular files are read
        // and compared byte for byte.
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != content.size()
            || (hasOther && st.st_dev == other.st_dev && st.st_ino == other.st_ino))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll() == content)
            found << path;
    }
    return found;
}

QByteArray signedWith(const QByteArray& content, const char* key)
{
    return content + InstallerSignature::trailerFor(content, secretKey(key));
}

QRegularExpression recordedName()
{
    // Download names are digits plus ".exe", for example "7.exe" in heldNameIsNotTaken.
    return QRegularExpression("^\\d+\\.exe$");
}

// Endings of the outcome text on label_1, matched with contains.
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
        // Polls every 20 ms until OK shows or OutcomeWaitMs runs out. It returns false on a
        // timeout so the caller's QVERIFY fails instead of hanging.
        dialog->btnUpdate.click();
        QDeadlineTimer deadline(OutcomeWaitMs);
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
    // The text of the failure message the window shows, if any.
    static QString message(UpdateDialog* dialog)
    {
        // The first QMessageBox among the dialog's children, or an empty text when there is none.
        auto* box = dialog->findChild<QMessageBox*>();
        return box ? box->text() : QString();
    }
    QString nimbrel() const { return programs + "/Nimbrel"; }
    static QStringList downloads()
    {
        return QDir(dataDirectory()).entryList({"*.exe"}, QDir::Files);
    }
    static void clearDownloads()
    {
        // Clears both the downloads and any ".args" records left in the data folder.
        for (const QString& name : downloads())
            QFile::remove(joinPath(dataDirectory(), name));
        for (const QString& name : QDir(dataDirectory()).entryList({"*.args"}, QDir::Files))
            QFile::remove(joinPath(dataDirectory(), name));
    }
    // The downloaded installer, when there is one.
    static QString downloaded()
    {
        // Empty when there are no downloads or several of them.
        const QStringList names = downloads();
        return names.size() == 1 ? joinPath(dataDirectory(), names.first()) : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        QVERIFY(!secretKey("signer").isEmpty());
        QVERIFY(QDir().mkpath(dataDirectory()));
        programs = testTempDir() + "/programs";
        QVERIFY(writeRecordingProgram(nimbrel()));
        // OK starts whatever is at programs/Nimbrel, which is the recording program written just
        // above.
        UpdateDialog::programFolder = programs;
    }
    void init()
    {
        clearDownloads();
        QFile::remove(nimbrel() + ".args");
        QFile::remove(installerRun() + ".args");
        // Unless a test sets reboot, none is set, so happyPath's restart row sees Nimbrel start.
        RegistryKey(RegistryKey::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel").removeValue("reboot");
        server.clearRequests();
        UpdateDialog::beforeInstallerStarts = nullptr;
        UpdateDialog::drawNumber = nullptr;
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("address");
        // "-url" matches in any case, the last complete pair wins, and a trailing "-url" with no
        // value counts as none.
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
        // Both an empty list and a lone "-url" must end the process normally with 0 within
        // OutcomeWaitMs.
        for (const QStringList& arguments : {QStringList{}, QStringList{"-url"}}) {
            QProcess updater;
            updater.start(NIMBREL_UPDATER, arguments);
            QVERIFY(updater.waitForFinished(OutcomeWaitMs));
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
        serve(signedWith(installer(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        const QString installer = downloaded();
        QVERIFY(QFileInfo(installer).fileName().contains(recordedName()));
        QCOMPARE(recordedArguments(installerRun()), QStringList{"/S"});
        // reboot is set after the installation but before OK, so OK reads it at that moment.
        if (reboot)
            RegistryKey(RegistryKey::Root::LocalMachine, "SOFTWARE\\Velko\\Nimbrel").setValue("reboot", 1u);
        dialog->btnOK.click();
        QVERIFY(!QFile::exists(installer));
        if (reboot) {
            // An absence cannot be awaited, so the test waits 300 ms and then checks that Nimbrel
            // did not start.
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
        QTest::addColumn<bool>("runs");
        const QByteArray good = signedWith(installer(), "signer");
        QByteArray flipped = good;
        // Flips the low bit of byte 10, inside the signed content, so the trailer no longer
        // matches.
        flipped[10] = char(flipped[10] ^ 1);
        QTest::newRow("unsigned") << installer() << false;
        QTest::newRow("foreign signer") << signedWith(installer(), "foreign") << false;
        // Dropping the last byte cuts the trailer itself.
        QTest::newRow("truncated") << good.left(good.size() - 1) << false;
        QTest::newRow("one byte flipped") << flipped << false;
        // The tail runs before the script's own "exit 0", so the installer exits with 3 or kills
        // its shell with SIGSEGV. Both are signed and do run, yet both must report failure.
        QTest::newRow("exit code 3") << signedWith(installer("exit 3"), "signer") << true;
        QTest::newRow("crash") << signedWith(installer("kill -SEGV $$"), "signer") << true;
    }
    void refusedOrFailed()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, runs);
        serve(body);
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, failedText));
        QCOMPARE(hasRun(installerRun()), runs);
        // Refused downloads are deleted. Failed installers that ran may remain.
        if (!runs)
            QVERIFY(downloads().isEmpty());
        dialog->btnOK.click();
        QTest::qWait(200);
        QVERIFY(!hasRun(nimbrel()));
        delete dialog->frame;
    }

    // What runs is what was checked: writing the downloaded file after the
    // check, in place or by replacing it, changes nothing that runs; and the
    // checked copy itself, reached by another process through /proc, cannot
    // be rewritten at all (not even by root, as CI runs).
    void changedAfterTheCheck_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("writes");
        QTest::newRow("download rewritten in place") << "in place" << true;
        QTest::newRow("download replaced by another file") << "replace" << true;
        QTest::newRow("checked copy rewritten through /proc") << "proc" << false;
    }
    void changedAfterTheCheck()
    {
        QFETCH(QString, change);
        QFETCH(bool, writes);
        const QByteArray served = signedWith(installer(), "signer");
        serve(served);
        const QString impostor = testTempDir() + "/impostor";
        QFile::remove(impostor + ".args");
        const QByteArray unsignedContent = fakeInstaller(impostor);
        QVERIFY(unsignedContent.size() < served.size()); // written over it, the tail never runs
        const QString impostorFile = testTempDir() + "/impostor.sh";
        QVERIFY(writeFile(impostorFile, unsignedContent));
        bool written = false;
        QStringList copies;
        // Called with the downloaded file's path after the check and before the installer starts.
        UpdateDialog::beforeInstallerStarts = [&](const QString& path) {
            QFile file(path);
            if (change == "in place") {
                // In place, the inode must not change, proving the bytes went into the same file.
                // resize then cuts off the signed bytes left after the shorter impostor.
                const ino_t before = inodeOf(path);
                written = file.open(QIODevice::ReadWrite) && file.write(unsignedContent) == unsignedContent.size()
                          && file.resize(unsignedContent.size()) && inodeOf(path) == before;
            } else if (change == "replace") {
                // Replace puts a new file with an owner execute bit at the same path.
                written = QFile::remove(path) && writeFile(path, unsignedContent)
                          && file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
            } else {
                // Finds this process's open copies of the checked content, other than the
                // download, and asks a separate shell to overwrite each through /proc. "1<>" opens
                // for writing without truncating, and chmod u+w comes first so that file modes
                // alone do not stop root.
                copies = descriptorsHolding(served, path);
                for (const QString& copy : copies) {
                    written = written
                              || QProcess::execute("/bin/sh", {"-c", "chmod u+w \"$1\" && cat \"$2\" 1<> \"$1\"", "sh",
                                                               copy, impostorFile})
                                     == 0;
                }
            }
        };
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(!hasRun(impostor));
        QCOMPARE(written, writes);
        // With no copy found, written staying false would prove nothing.
        if (change == "proc")
            QVERIFY(!copies.isEmpty());
        // Whatever the change, the signed installer runs with "/S" and the impostor never runs.
        QCOMPARE(recordedArguments(installerRun()), QStringList{"/S"});
        QVERIFY(says(dialog, installedText));
        delete dialog->frame;
    }

    // A redirection that leaves TLS fails, even to a well-signed installer:
    // a local file, or plain http.
    void redirectLeavingTls_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("file") << "file";
        QTest::newRow("http") << "http";
    }
    void redirectLeavingTls()
    {
        QFETCH(QString, scheme);
        const QByteArray good = signedWith(installer(), "signer");
        const QString local = testTempDir() + "/local-setup.exe";
        QVERIFY(writeFile(local, good));
        TestHttpServer plain;
        TestHttpReply served;
        served.body = good;
        plain.addRoute("GET", "/setup.exe", served);
        QVERIFY(plain.listen());
        const QUrl target = scheme == "file" ? QUrl::fromLocalFile(local) : plain.url("/setup.exe");
        // The TLS server's /away redirects to a local file URL or to the plain http server.
        // Neither may be fetched.
        server.addRoute("GET", "/away", TestHttpReply::redirect(target.toEncoded()));

        UpdateDialog* dialog = open("/away");
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, failedText));
        QVERIFY(!hasRun(installerRun()));
        // The plain server must receive no request at all.
        QVERIFY(plain.requests().isEmpty());
        QVERIFY(downloads().isEmpty());
        QVERIFY2(message(dialog).contains("refused"), qPrintable(message(dialog)));
        delete dialog->frame;
    }

    // An installer over the size cap stops the download, declared or not,
    // and leaves no file behind.
    void overTheCap_data()
    {
        QTest::addColumn<bool>("declared");
        QTest::newRow("declared length") << true;
        QTest::newRow("streamed without a length") << false;
    }
    void overTheCap()
    {
        QFETCH(bool, declared);
        // The cap is 1 MiB. The declared body is the installer plus 1 MiB of newlines plus the
        // trailer, which is over the cap. The streamed one hands out up to 64 KiB per pull until
        // 512 MiB.
        constexpr qint64 cap = 1024 * 1024;
        constexpr qint64 endless = 512 * 1024 * 1024;
        // Shared so that the copy held by the route's lambda and this test count into one total.
        auto pulled = std::make_shared<std::atomic<qint64>>(0);
        if (declared) {
            serve(signedWith(installer() + QByteArray(cap, '\n'), "signer"));
        } else {
            TestHttpReply streamed;
            streamed.bodySource = [pulled](qint64 maxBytes) {
                const qint64 size = qMin<qint64>(qMin<qint64>(maxBytes, 64 * 1024), endless - *pulled);
                *pulled += size;
                return QByteArray(int(size), 'x');
            };
            server.addRoute("GET", "/setup.exe", streamed);
        }
        UpdateDialog* dialog = open();
        dialog->maxDownloadBytes = cap;
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, failedText));
        QVERIFY(!hasRun(installerRun()));
        QVERIFY(downloads().isEmpty());
        // The stream stopped soon after the cap, not at its end.
        QVERIFY2(*pulled < 128 * cap, qPrintable(QString::number(pulled->load())));
        // 1048576 is the cap, 1024 × 1024, as the message prints it in bytes.
        QVERIFY2(message(dialog).contains("larger than 1048576 bytes"), qPrintable(message(dialog)));
        delete dialog->frame;
    }

    // A 1 GiB installer (sparse: no disk) is copied and checked in another
    // process whose peak memory barely moves.
    void largeInstallerIsCheckedInFlatMemory()
    {
        const QString path = testTempDir() + "/large-setup.exe";
        // Removes the 1 GiB file on any exit from the test, including a failed QVERIFY.
        const auto removeLater = qScopeGuard([&] { QFile::remove(path); });
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.write("#!/bin/sh\nexit 0\n") > 0);
            // Resizing past the short script leaves 1 GiB whose rest reads as zeros.
            QVERIFY(file.resize(qint64(1) << 30));
        }
        QByteArray output;
        const auto run = [&output](const QStringList& arguments) {
            QProcess helper;
            helper.start(NIMBREL_INSTALLER_CHECK, arguments);
            // Waits up to 300000 ms, 5 minutes, for a whole gibibyte to be signed or checked.
            helper.waitForFinished(300000);
            output = helper.readAllStandardOutput();
            return helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0;
        };
        QVERIFY(run({"sign", UPDATER_KEYS "/signer.key", path}));
        QVERIFY(run({"check", path}));
        // "checked 1 peak-kib-before n peak-kib-after m" splits into 6 words: the result at index
        // 1, and the peaks at 3 and 5.
        const QList<QByteArray> figures = output.trimmed().split(' ');
        QCOMPARE(figures.size(), 6);
        QCOMPARE(figures.at(1), QByteArray("1"));
        const qint64 grewKib = figures.at(5).toLongLong() - figures.at(3).toLongLong();
        // 16 × 1024 KiB is 16 MiB of growth allowed against 1 GiB checked.
        QVERIFY2(grewKib < 16 * 1024, qPrintable(QString("peak memory grew by %1 KiB").arg(grewKib)));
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
        serve(signedWith(installer(), "signer"), "/files/setup.exe");
        for (int i = 0; i < hops; ++i) {
            // hop0 leads to hop1 and so on, and the last hop leads to "setup.exe". All targets are
            // relative, resolved against /files/, and each redirect's body must be ignored.
            const QByteArray next = i + 1 == hops ? "setup.exe" : "hop" + QByteArray::number(i + 1);
            TestHttpReply reply = TestHttpReply::redirect(next);
            reply.body = "not the installer";
            server.addRoute("GET", "/files/hop" + QByteArray::number(i), reply);
        }
        UpdateDialog* dialog = open("/files/hop0");
        QVERIFY(runToResult(dialog));
        QCOMPARE(says(dialog, installedText), installs);
        // With 5 hops, the hops plus the installer make 6 requests. With 6 hops, hop0 to hop5 are
        // fetched, and the sixth redirect, from hop5, is not followed, which also makes 6.
        QCOMPARE(server.requests().size(), installs ? hops + 1 : 6);
        delete dialog->frame;
    }

    void missingFileFails()
    {
        // A path with no route on the server. It fails, leaves no file and shows a message box.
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
        // Holds 7.exe open. drawNumber offers 7 first and then 8, so the download must go to 8.exe
        // and 7.exe keeps its content.
        FileHolder holder(held);
        QVERIFY(holder.isHolding());
        QList<int> numbers{7, 8};
        UpdateDialog::drawNumber = [&] { return numbers.takeFirst(); };
        serve(signedWith(installer(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        QCOMPARE(downloads(), (QStringList{"7.exe", "8.exe"}));
        QVERIFY(hasRun(installerRun()));
        QCOMPARE(readFile(held), QByteArray("someone else's download"));
        delete dialog->frame;
    }

    // Closing: in the offer nothing is requested; after the installation
    // nothing restarts and the installer stays.
    void closing()
    {
        UpdateDialog* offer = open();
        // Closing the offer before the update is asked for sends no request.
        offer->frame->Close();
        QTest::qWait(200);
        QVERIFY(server.requests().isEmpty());
        delete offer->frame;

        serve(signedWith(installer(), "signer"));
        UpdateDialog* dialog = open();
        QVERIFY(runToResult(dialog));
        QVERIFY(says(dialog, installedText));
        // Closing after a success, instead of pressing OK, neither restarts Nimbrel nor deletes
        // the installer.
        dialog->frame->Close();
        QTest::qWait(200);
        QVERIFY(!hasRun(nimbrel()));
        QCOMPARE(downloads().size(), 1);
        delete dialog->frame;
    }

    void shots()
    {
        // The stalled download keeps the window in its downloading state for the second shot.
        UpdateDialog* dialog = open(stalledInstaller(server));
        const QImage offer = shot(dialog->frame, "updater_offer");
        QCOMPARE(offer.size(), QSize(316, 177));
        // Each picture where the layout puts it: the update button, the
        // bottom image, the progress bar's track.
        const auto pixel = [](const char* image, QPoint at) { return QImage(image).pixelColor(at); };
        // Each place is the window's offset in the frame (3, 18), then the widget's place, then
        // the pixel inside its picture.
        QVERIFY(probe(offer, QPoint(3 + 121 + 5, 18 + 116 + 12), pixel(":/image/res/bt_c01.png", {5, 12})));
        QVERIFY(probe(offer, QPoint(3 + 20, 18 + 105 + 30), pixel(":/image/res/img_bottom.png", {20, 30})));
        QVERIFY(!dialog->updatelabel.isHidden());
        dialog->btnUpdate.click();
        const QImage downloading = shot(dialog->frame, "updater_downloading");
        // Once the download starts, the window shrinks from 177 to 123 pixels high, shows the
        // progress bar and hides the update button.
        QCOMPARE(downloading.size(), QSize(316, 123));
        QVERIFY(dialog->ui->progressBar->isVisible());
        QVERIFY(probe(downloading, QPoint(3 + 25 + 130, 18 + 54 + 7), pixel(":/image/res/img_progress01.png", {130, 7})));
        QVERIFY(dialog->btnUpdate.isHidden());
        delete dialog->frame;
    }
};

NIMBREL_GUI_TEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
