// The wizard's completion page and the set-up it finishes, against the
// stand-in service: which device requests are made, what the account's row
// and the disk's records become, what is made on disk and what starts.
#include "HeldLook.h"
#include "WizardFixture.h"

#include "app/UnlinkRemoval.h"
#include "support/EngineDatabase.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>

namespace {

// The GTK 3 bookmarks file under the writable config location; init deletes it, so each row starts
// without it.
QString bookmarksFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/gtk-3.0/bookmarks";
}

// Returns an empty array when the file cannot be opened, so a missing file makes contains() false.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Mirrors getUser's output parameters, plus whether the row was found.
struct Row {
    bool exists = false;
    QString diskId, syncId, historyId, status, path;
};

Row rowOf(const QString& id)
{
    Row row;
    // exists holds getUser's result; when there is no row, the strings keep their empty defaults.
    row.exists = LocalDatabase::instance()->getUser(id, row.diskId, row.syncId, row.historyId, row.status, row.path);
    return row;
}

} // namespace

// WizardFixture is inherited privately, since class bases default to private.
class TestWizardCompletion : public QObject, WizardFixture {
    Q_OBJECT
    QString device; // the tester's registered PC
    QString base;   // a folder of the test's own

    // Keeps only the device endpoints, in the order the service recorded them; completeSetup
    // clears the record before the click, so only that click's requests are seen.
    QList<ServiceRequest> deviceRequests()
    {
        QList<ServiceRequest> found;
        for (const ServiceRequest& r : service->requests())
            if (r.endpoint.startsWith(QLatin1String("device/")))
                found << r;
        return found;
    }

private slots:
    void initTestCase()
    {
        // The service starts once per test case, and the registered device is added once; its id,
        // kept in device, serves every row.
        QVERIFY(startWizardService());
        device = drive().addDevice(me, QStringLiteral("옛 PC"));
    }
    void init()
    {
        freshStart();
        // The static counter gives each test row its own folder (done-1, done-2, and so on), so
        // what one row leaves on disk never meets the next.
        static int counter = 0;
        base = testTempDir() + QStringLiteral("/done-%1").arg(++counter);
        QVERIFY(QDir().mkpath(base));
        QFile::remove(bookmarksFile());
        // Nothing saved, not set up, and the tester signed in.
        VelkoSession::instance()->forgetLogin();
        QVERIFY(VelkoSession::instance()->login("tester", "secret", true));
        // Resets the registered device's record before each test, because the update rows change
        // it on the service.
        QVERIFY(drive().updateDevice(me, {device, QStringLiteral("옛 PC"), "W", "Y"}));
    }
    // Each test must end with every window closed, so a message left by one row is not counted in
    // the next.
    void cleanup() { QVERIFY(closeAllWindows()); }

    void completeSetup_data()
    {
        QTest::addColumn<QString>("stored");    // the row beforehand: "" none, else "disk,sync,path"
        QTest::addColumn<QString>("onDisk");    // the folder beforehand: "missing", "folder", "file"
        QTest::addColumn<QString>("fault");     // "<endpoint> <status>", "<endpoint> noid"; "" none
        QTest::addColumn<QString>("requests");  // the device requests made, in order
        QTest::addColumn<QString>("syncIdAfter"); // the row's device afterwards: "-" no row, "device", "new", "stored"
        QTest::addColumn<bool>("cleared");      // the disk's records dropped
        QTest::addColumn<int>("type");          // the message; -1 none
        QTest::addColumn<QString>("arg");
        // disk: "account" or "other"; sync: "device", "gone" (unknown), "" empty; path: "same", "CASE", "other"
        QTest::newRow("first set-up") << "" << "missing" << "" << "device/add" << "new" << false << -1 << "";
        // The same device with a different folder: the device is updated and the disk's records
        // are dropped.
        QTest::newRow("same PC, other folder") << "account,device,other" << "folder" << "" << "device/update"
                                               << "device" << true << -1 << "";
        // A stored path that differs only in letter case counts as the same folder, so the records
        // stay.
        QTest::newRow("same folder, other case") << "account,device,CASE" << "folder" << "" << "device/update"
                                                 << "device" << false << -1 << "";
        // The path matches but the folder is gone from disk, so the records are dropped all the
        // same.
        QTest::newRow("stored folder missing") << "account,device,same" << "missing" << "" << "device/update"
                                               << "device" << true << -1 << "";
        // The update for the unknown id fails with 404, so an add follows and the row takes the
        // new id.
        QTest::newRow("update 404, added anew") << "account,gone,same" << "folder" << ""
                                                << "device/update,device/add" << "new" << false << -1 << "";
        // A row that belongs to another disk is treated like no row at all: a fresh add.
        QTest::newRow("other disk") << "other,device,same" << "folder" << "" << "device/add" << "new" << false << -1
                                    << "";
        QTest::newRow("empty sync id") << "account,,same" << "folder" << "" << "device/add" << "new" << false << -1
                                       << "";
        // The add answers 200 with a body that holds no id; the message carries 1001 and no row is
        // written.
        QTest::newRow("add without id") << "" << "missing" << "device/add noid" << "device/add" << "-" << false
                                        << int(UserNotiDialog::SetupError) << "1001";
        QTest::newRow("add refused") << "" << "missing" << "device/add 500" << "device/add" << "-" << false
                                     << int(UserNotiDialog::SetupError) << "500";
        // A refused update leaves the stored row exactly as it was.
        QTest::newRow("update refused") << "account,device,other" << "folder" << "device/update 500"
                                        << "device/update" << "stored" << false << int(UserNotiDialog::SetupError)
                                        << "500";
        // A failing account/info stops the set-up before any device request is made.
        QTest::newRow("account 402") << "account,device,other" << "missing" << "account/info 402" << "" << "stored"
                                     << false << int(UserNotiDialog::RealNameMissing) << "";
        QTest::newRow("account 550") << "" << "missing" << "account/info 550" << "" << "-" << false
                                     << int(UserNotiDialog::Maintenance) << "";
        // The device is added and the row is written, yet a message is shown and nothing starts.
        QTest::newRow("a file in the way") << "" << "file" << "" << "device/add" << "new" << false
                                           << int(UserNotiDialog::SetupError) << "444";
    }
    void completeSetup()
    {
        QFETCH(QString, stored);
        QFETCH(QString, onDisk);
        QFETCH(QString, fault);
        QFETCH(QString, requests);
        QFETCH(QString, syncIdAfter);
        QFETCH(bool, cleared);
        QFETCH(int, type);
        QFETCH(QString, arg);
        const QString accountDisk = drive().account(me).diskId;
        const QString folder = base + "/Nimbrel";
        if (onDisk == "folder")
            QVERIFY(QDir().mkpath(folder));
        if (onDisk == "file")
            QVERIFY(QFile(folder).open(QIODevice::WriteOnly));
        LocalDatabase* db = LocalDatabase::instance();
        if (!stored.isEmpty()) {
            const QStringList parts = stored.split(',');
            // For example, account,gone,same becomes the account's disk, the sync id gone, and
            // folder.
            const QString disk = parts[0] == "account" ? accountDisk : QStringLiteral("another-disk");
            const QString sync = parts[1] == "device" ? device : parts[1];
            // CASE gives base + /NIMBREL, which differs from folder only in case; other gives base
            // + /old.
            const QString path = parts[2] == "same" ? folder : parts[2] == "CASE" ? base + "/NIMBREL" : base + "/old";
            QVERIFY(db->addUser(disk, "tester", sync, path));
        }
        // A record of the account's disk from an earlier pass.
        QVERIFY(db->saveItem(accountDisk, engine::folderItem("F1", root(), "/kept")));
        // The snapshot taken after seeding supplies the id an update must send and the values an
        // untouched row must keep.
        const Row before = rowOf("tester");
        if (!fault.isEmpty()) {
            // device/add 500 becomes the endpoint /disk/api/0/device/add with status 500; noid
            // becomes a 200 whose body has a name and no id.
            const QString endpoint = "/disk/api/0/" + fault.section(' ', 0, 0);
            const QString what = fault.section(' ', 1);
            service->addFault(what == "noid" ? faultOn(endpoint, 200, "{\"name\":\"pc\"}") : faultOn(endpoint, what.toInt()));
        }
        // Clears what was recorded before this point, so the request checks see only the
        // completion's requests.
        service->clearRequests();

        QPointer<SyncWizardBaseDialog> wizard = wizardAtPage3(QStringLiteral("새 PC"), folder);
        QTest::mouseClick(wizard->completionPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);

        // The wizard is gone whatever happened; a message stays on screen.
        QTRY_VERIFY(wizard.isNull());
        const QList<UserNotiDialog*> shown = shownNotices();
        // A failing row leaves exactly one message on screen; a successful row leaves none.
        QCOMPARE(shown.size(), type < 0 ? 0 : 1);
        if (type >= 0)
            QCOMPARE(shown.first()->text(), messageOf(type, arg));

        QStringList made;
        for (const ServiceRequest& r : deviceRequests())
            made << r.endpoint;
        // Requests are compared as a comma-joined string, which is empty when no device request
        // was made.
        QCOMPARE(made.join(','), requests);
        // Every device request carries the new name; an update also sends the stored sync id and
        // the status Y.
        for (const ServiceRequest& r : deviceRequests()) {
            QCOMPARE(r.query.value("name"), QStringLiteral("새 PC"));
            if (r.endpoint == "device/update") {
                QCOMPARE(r.query.value("id"), before.syncId);
                QCOMPARE(r.query.value("status"), QStringLiteral("Y"));
            }
        }

        const Row after = rowOf("tester");
        // The value - means no row may exist.
        QCOMPARE(after.exists, syncIdAfter != "-");
        if (syncIdAfter == "stored") {
            QCOMPARE(after.syncId, before.syncId);
            QCOMPARE(after.path, before.path);
            QCOMPARE(after.diskId, before.diskId);
        } else if (after.exists) {
            QCOMPARE(after.diskId, accountDisk);
            QCOMPARE(after.path, folder);
            if (syncIdAfter == "device") {
                QCOMPARE(after.syncId, device);
            } else {
                // A new id must be non-empty, differ from both the old device and gone, and name a
                // device on the drive called 새 PC.
                QVERIFY(!after.syncId.isEmpty() && after.syncId != device && after.syncId != "gone");
                QVERIFY(drive().device(me, after.syncId).has_value());
                QCOMPARE(drive().device(me, after.syncId)->name, QStringLiteral("새 PC"));
            }
        }
        SyncItem kept;
        // getItemById's result tells whether F1 survived, and it must have been dropped exactly
        // when cleared is set.
        QCOMPARE(db->getItemById(accountDisk, "F1", true, kept), !cleared);

        const bool done = type < 0;
        // start is called once, and only when no message is shown.
        QCOMPARE(controller.calls, done ? QStringList{"start"} : QStringList());
        QCOMPARE(ConfigStore::instance()->value("SyncState"), done ? QStringLiteral("true") : QStringLiteral("false"));
        // The saved login loads back only after a finished set-up.
        QString savedId, savedPassword;
        VelkoSession::instance()->loadSavedLogin(savedId, savedPassword);
        QCOMPARE(savedId == "tester" && savedPassword == "secret", done);
        if (done) {
            QVERIFY(QFileInfo(folder).isDir());
            // The bookmark line is the encoded file URL followed by " Nimbrel".
            QVERIFY(readAll(bookmarksFile()).contains(QUrl::fromLocalFile(folder).toEncoded() + " Nimbrel"));
            // desktop.ini is polled until its text appears instead of being read once.
            QTRY_VERIFY(readAll(folder + "/desktop.ini").contains("Nimbrel 폴더입니다."));
            // The file browser is opened on the folder exactly once.
            QCOMPARE(browser.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
        } else {
            QVERIFY(browser.opened.isEmpty());
            QVERIFY(!QFile::exists(bookmarksFile()));
            QVERIFY(!QFile::exists(folder + "/desktop.ini"));
        }
    }

    // Set up again on the folder an unlink's removal is still emptying (held
    // in a look until after the set-up found it there): the removal takes
    // what the sync held and keeps the folder the set-up chose.
    void completingOnAFolderBeingRemoved()
    {
        const QString folder = base + "/Nimbrel";
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + "/synced.txt");
        // write must report all 6 bytes of "synced".
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("synced") == 6);
        file.close();
        // Taken from the file after it was written, at millisecond precision in UTC, for the item
        // row below.
        const QDateTime modified = QDateTime::fromMSecsSinceEpoch(
            QFileInfo(file.fileName()).lastModified().toMSecsSinceEpoch(), Qt::UTC);
        // The row carries the SHA-1 hex of the contents and the size 6, so it describes the file
        // as it is on disk.
        const SyncItem row("synced.txt", false,
                           QString::fromLatin1(QCryptographicHash::hash("synced", QCryptographicHash::Sha1).toHex()),
                           "F9", root(), 6, ShareNone, QString(), StatusSynced, modified, "1", "/synced.txt");
        // The removal is built now but only run after the set-up has completed on the same folder.
        UnlinkRemoval removal(folder, {row}, {});

        QPointer<SyncWizardBaseDialog> wizard = wizardAtPage3(QStringLiteral("새 PC"), folder);
        QTest::mouseClick(wizard->completionPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);
        QTRY_VERIFY(wizard.isNull());
        QVERIFY(shownNotices().isEmpty());
        QCOMPARE(controller.calls, QStringList{"start"});
        QTRY_VERIFY(readAll(folder + "/desktop.ini").contains("Nimbrel 폴더입니다."));

        // Running it deletes the synced file, while the folder and the desktop.ini the set-up
        // wrote remain.
        QVERIFY(removal.run());
        QVERIFY(!QFile::exists(folder + "/synced.txt"));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(readAll(folder + "/desktop.ini").contains("Nimbrel 폴더입니다."));
    }

    // The sync folder lies on a mount that does not answer when the set-up
    // completes: the program stays live while the look is held, and the
    // folder is told as one that cannot be read. It is no missing folder:
    // the row and the disk's records stay as they were, nothing starts.
    void aFolderThatDoesNotAnswer_data()
    {
        QTest::addColumn<bool>("stored"); // the PC's row names the folder, else none
        QTest::newRow("the stored folder") << true;
        QTest::newRow("a new folder under a held one") << false;
    }
    void aFolderThatDoesNotAnswer()
    {
        QFETCH(bool, stored);
        const QString held = base + "/mount";
        // With a stored row, the held folder itself is the sync folder; otherwise a new subfolder
        // is chosen under it.
        const QString folder = stored ? held : held + "/Nimbrel";
        QVERIFY(QDir().mkpath(held));
        const QString accountDisk = drive().account(me).diskId;
        LocalDatabase* db = LocalDatabase::instance();
        // Only the stored case names the folder in the device's row.
        if (stored)
            QVERIFY(db->addUser(accountDisk, "tester", device, folder));
        QVERIFY(db->saveItem(accountDisk, engine::folderItem("F1", root(), "/kept")));
        const Row before = rowOf("tester");
        HeldLook look(held);
        QPointer<SyncWizardBaseDialog> wizard = wizardAtPage3(QStringLiteral("새 PC"), folder);
        QElapsedTimer took;
        took.start();
        QTest::mouseClick(wizard->completionPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);
        // The folder must not be looked at on the GUI thread.
        QVERIFY2(!look.breaker.heldOnGui, "the folder was looked at on the GUI thread");
        // The look at the held folder must actually have been held.
        QVERIFY(look.hung.held() > 0);
        // The click must return within the chooser's look wait plus 3000 ms.
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        // At least a quarter of the ticks the elapsed time allows must have run, so the event loop
        // kept turning during the wait; if TickMs were 100, for example, 4000 ms would need at
        // least 10 ticks.
        QVERIFY2(look.ticks >= took.elapsed() / HeldLook::TickMs / 4, qPrintable(QString::number(look.ticks)));
        QTRY_VERIFY(wizard.isNull());
        const QList<UserNotiDialog*> shown = shownNotices();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first()->text(), messageOf(UserNotiDialog::FolderCannotBeRead));
        const Row after = rowOf("tester");
        // Row and records are compared with the snapshot, so a folder that cannot be read is not
        // handled as a missing one.
        QCOMPARE(after.exists, before.exists);
        QCOMPARE(after.path, before.path);
        QCOMPARE(after.syncId, before.syncId);
        SyncItem kept;
        QVERIFY(db->getItemById(accountDisk, "F1", true, kept));
        QVERIFY(controller.calls.isEmpty());
        QCOMPARE(ConfigStore::instance()->value("SyncState"), QStringLiteral("false"));
        QVERIFY(browser.opened.isEmpty());
        QVERIFY(!QFile::exists(bookmarksFile()));
    }

    // A new user from the login page to syncing, by clicks alone, with the
    // defaults page 2 offers.
    void wholeSetUpByClicks()
    {
        QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        wizard->loginPage().findChild<QLineEdit*>("lineEdit_state_0_id")->setText("tester");
        wizard->loginPage().findChild<QLineEdit*>("lineEdit_state_0_password")->setText("secret");
        QTest::mouseClick(wizard->loginPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);
        // Pages are counted from 0, so signing in leads to the folder page, 1.
        QCOMPARE(wizard->currentPage(), 1);
        // Page 2 offers this default path, which must not exist until Next creates it.
        const QString folder = wizard->m_sSyncPath;
        QVERIFY(!QFileInfo::exists(folder));
        QTest::mouseClick(wizard->folderPage().findChild<QPushButton*>("btnNext"), Qt::LeftButton);
        QCOMPARE(wizard->currentPage(), 2);
        QVERIFY(QFileInfo(folder).isDir());
        QTest::mouseClick(wizard->completionPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);
        QTRY_VERIFY(wizard.isNull());
        QVERIFY(shownNotices().isEmpty());
        QCOMPARE(controller.calls, QStringList{"start"});
        QCOMPARE(ConfigStore::instance()->value("SyncState"), QStringLiteral("true"));
        const Row row = rowOf("tester");
        QCOMPARE(row.path, folder);
        // With no name typed, the device is registered under the local host name.
        QCOMPARE(drive().device(me, row.syncId)->name, QHostInfo::localHostName());
        // Removed afterwards, so a later run again finds it absent when the folder page opens.
        QDir(folder).removeRecursively();
    }

    void helpLinkAndBack()
    {
        SyncWizardBaseDialog* wizard = wizardAtPage3("pc", base + "/Nimbrel");
        SyncWizardDialog3& page = wizard->completionPage();
        QLabel* help = page.findChild<QLabel*>("label_state_2_6");
        QTest::mouseClick(help, Qt::LeftButton);
        // Clicking the help label opens the help address in the browser.
        QCOMPARE(browser.opened, QList<QUrl>{QUrl(httpsUrl(webHost(), "/disk/popup/help/info.velko"))});
        // Hovering the label sets the page's cursor to a pointing hand, and leaving unsets it,
        // which clears WA_SetCursor.
        QHoverEvent enter(QEvent::HoverEnter, QPointF(2, 2), QPointF(2, 2), QPointF(-1, -1));
        QApplication::sendEvent(help, &enter);
        QCOMPARE(page.cursor().shape(), Qt::PointingHandCursor);
        QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(2, 2));
        QApplication::sendEvent(help, &leave);
        QVERIFY(!page.testAttribute(Qt::WA_SetCursor));

        // Going back to the folder page makes no device request and no controller call.
        QTest::mouseClick(page.findChild<QPushButton*>("btnPrev"), Qt::LeftButton);
        QCOMPARE(wizard->currentPage(), 1);
        QVERIFY(deviceRequests().isEmpty());
        QVERIFY(controller.calls.isEmpty());
    }

    void layoutAndShot()
    {
        // The long folder name exercises the path field and its tooltip.
        const QString folder = base + "/아주 긴 폴더 이름이 들어가는 곳/Nimbrel";
        SyncWizardBaseDialog* wizard = wizardAtPage3(QStringLiteral("내 PC"), folder);
        SyncWizardDialog3& page = wizard->completionPage();
        QLineEdit* name = page.findChild<QLineEdit*>("lineEdit_pcname");
        QLineEdit* path = page.findChild<QLineEdit*>("lineEdit_syncpath");
        // The name field sits 8 px to the right of the path field; both are 221 px wide.
        QCOMPARE(name->geometry(), QRect(85, 106, 221, 20));
        QCOMPARE(path->geometry(), QRect(77, 126, 221, 20));
        QVERIFY(name->isReadOnly() && path->isReadOnly() && !name->hasFrame());
        // The path is shown with native separators, and the tooltip carries the same text.
        QCOMPARE(path->text(), QDir::toNativeSeparators(folder));
        QCOMPARE(path->toolTip(), path->text());
        QCOMPARE(page.findChild<QPushButton*>("btnComplete")->geometry(), QRect(167, 224, 53, 25));
        // The Complete button holds focus when the page opens.
        QCOMPARE(page.focusWidget(), page.findChild<QPushButton*>("btnComplete"));

        const QImage image = shot(wizard->frame(), QStringLiteral("wizard_completion_page"));
        // The page's origin in the shot is the wizard's position plus the page's position.
        const QPoint origin = wizard->pos() + page.pos();
        // The box behind the two fields shows around them.
        const QImage box(QStringLiteral(":/image/res/wizrad3_middle_bg.png"));
        for (const QPoint& p : {QPoint(2, 2), QPoint(150, 2), QPoint(297, 47), QPoint(2, 25)})
            QVERIFY(probe(image, origin + QPoint(16, 100) + p, box.pixelColor(p), 6));
        const QImage title(QStringLiteral(":/image/res/img_title.png"));
        // The title image lies at the page origin, so the same point is compared in both.
        QVERIFY(probe(image, origin + QPoint(165, 24), title.pixelColor(165, 24), 6));
    }
};

NIMBREL_GUI_TEST_MAIN(TestWizardCompletion)
#include "tst_wizardcompletion.moc"
