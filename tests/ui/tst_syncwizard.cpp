// The set-up wizard's frame against the stand-in service: which page a
// sign-in leads to, what each error shows and opens, and what cannot close it.
#include "WizardFixture.h"

#include "data/PathUtils.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "support/GuiTestMain.h"
#include "ui/dialogs/UserNotiDialog.h"

#include <QDir>
#include <QHostInfo>
#include <QLineEdit>
#include <QStandardPaths>

namespace {

// What gotoPage(1) ended in.
enum Outcome { EarlyClose, Registered, Defaults };

// Expected folder for a fresh setup, computed the same way the wizard is expected to: the
// Documents location if that directory exists on disk, otherwise the home directory, with the
// fixed folder name added by joinPath.
QString defaultFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return joinPath(QDir(documents).exists() ? documents : QDir::homePath(), QStringLiteral("Nimbrel"));
}

// What a page's text field shows.
QString field(QWidget& page, const char* name)
{
    // The name must match a QLineEdit child of the page. findChild gives null when nothing
    // matches, and that null is dereferenced here.
    return page.findChild<QLineEdit*>(QLatin1String(name))->text();
}

} // namespace

// Registering Outcome lets QTest::addColumn<Outcome> and QFETCH carry it through the data rows
// below.
Q_DECLARE_METATYPE(Outcome)

class TestSyncWizard : public QObject, WizardFixture {
    Q_OBJECT
    QString device; // the tester's registered PC

private slots:
    // Runs once for the whole class. The device registered for account me is kept in device, so
    // rows can point either at a PC that is still registered or at the id "gone".
    void initTestCase()
    {
        QVERIFY(startWizardService());
        device = drive().addDevice(me, QStringLiteral("내 PC 100%"));
    }
    void init()
    {
        freshStart();
    }
    // Verifying the close here makes a window left open fail the test that left it, not a later
    // one.
    void cleanup() { QVERIFY(closeAllWindows()); }

    // Each row gives the stored row (its owner id, whether its disk is the account's, whether its
    // PC is still registered) and the mode the wizard opens in. It also gives where gotoPage(1)
    // ends and what the tester's row holds afterwards. In this table the early close happens only
    // in login mode for the id that owns a same-disk row with a registered PC. Registered pages
    // appear only for the tester's own row in that state. Every same-disk row whose PC is gone
    // ends with the tester's syncId emptied.
    void gotoFolderPage_data()
    {
        QTest::addColumn<QString>("rowFor");      // the stored row's id; empty: no row
        QTest::addColumn<bool>("sameDisk");       // the row's disk is the account's
        QTest::addColumn<bool>("deviceKnown");    // the row's PC is still registered
        QTest::addColumn<QString>("loginFor");    // login mode for this id; empty: setup mode
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("testerSyncId"); // the tester's row afterwards: "-" none, "" or the device
        //                          row        same   known  login
        QTest::newRow("no row, setup") << "" << true << true << "" << Defaults << "-";
        QTest::newRow("no row, login") << "" << true << true << "tester" << Defaults << "-";
        QTest::newRow("registered, setup") << "tester" << true << true << "" << Registered << "device";
        QTest::newRow("registered, login same id") << "tester" << true << true << "tester" << EarlyClose << "device";
        QTest::newRow("registered, login for another id") << "tester" << true << true << "other" << Registered
                                                          << "device";
        QTest::newRow("device gone, setup") << "tester" << true << false << "" << Defaults << "";
        QTest::newRow("device gone, login same id") << "tester" << true << false << "tester" << Defaults << "";
        QTest::newRow("other disk, setup") << "tester" << false << true << "" << Defaults << "device";
        QTest::newRow("other disk, login same id") << "tester" << false << true << "tester" << Defaults << "device";
        QTest::newRow("other id's row, login for it") << "other" << true << true << "other" << EarlyClose << "device";
        QTest::newRow("other id's row, device gone") << "other" << true << false << "other" << Defaults << "";
        QTest::newRow("other id's row, other disk") << "other" << false << true << "other" << Defaults << "-";
        QTest::newRow("other id's row, setup") << "other" << true << true << "" << Defaults << "-";
    }
    void gotoFolderPage()
    {
        QFETCH(QString, rowFor);
        QFETCH(bool, sameDisk);
        QFETCH(bool, deviceKnown);
        QFETCH(QString, loginFor);
        QFETCH(Outcome, outcome);
        QFETCH(QString, testerSyncId);
        // Rows with sameDisk false are written under "another-disk", so their disk never equals
        // this account's diskId.
        const QString diskId = drive().account(me).diskId;
        const QString storedPath = testTempDir() + QStringLiteral("/synced/Nimbrel");
        // A row is written only when rowFor is set. Its path is always storedPath, so a Registered
        // outcome can be told apart from defaultFolder().
        if (!rowFor.isEmpty())
            QVERIFY(LocalDatabase::instance()->addUser(sameDisk ? diskId : QStringLiteral("another-disk"), rowFor,
                                                       deviceKnown ? device : QStringLiteral("gone"), storedPath));
        // Nothing saved yet, and the tester signed in as the login page leaves it.
        VelkoSession::instance()->forgetLogin();
        QVERIFY(VelkoSession::instance()->login(QStringLiteral("tester"), QStringLiteral("secret"), true));

        // QPointer, so the deletion of wizard and frame after an early close shows up as null
        // instead of a dangling pointer.
        QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
        QPointer<BaseFrame> frame = wizard->frame();
        // An empty loginFor opens setup mode through showWizard. Otherwise the wizard opens in
        // login mode for that id.
        if (loginFor.isEmpty())
            wizard->showWizard();
        else
            wizard->showLogin(loginFor);
        // As the login page leaves its fields when it asks for page 2.
        wizard->loginPage().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_id"))->setText("tester");
        wizard->loginPage().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_password"))->setText("secret");
        // gotoPage(1) returns 0 in every row. The outcome is read from the page index, the saved
        // state and the controller's calls.
        QCOMPARE(wizard->gotoPage(1), 0);

        // Early close: the controller got exactly one "start" call, the login was saved as
        // tester/secret, the page index stayed 0 and the frame is hidden. QTRY then waits for the
        // deferred deletion of both objects.
        if (outcome == EarlyClose) {
            QString storedId, password;
            QVERIFY(VelkoSession::instance()->loadSavedLogin(storedId, password));
            QCOMPARE(controller.calls, QStringList{"start"});
            QCOMPARE(storedId, QStringLiteral("tester"));
            QCOMPARE(password, QStringLiteral("secret"));
            QCOMPARE(wizard->currentPage(), 0);
            QVERIFY(!frame->isVisible());
            QTRY_VERIFY(frame.isNull() && wizard.isNull());
        } else {
            // Any other outcome starts nothing and leaves the "VelkoId" setting empty. The wizard
            // shows page index 1, the folder page.
            QVERIFY(controller.calls.isEmpty());
            QVERIFY(ConfigStore::instance()->value(QStringLiteral("VelkoId")).isEmpty());
            QCOMPARE(wizard->currentPage(), 1);
            // Registered pages take the device's stored name and storedPath and set m_bSynced.
            // Defaults take the local host name and defaultFolder(). Both text fields mirror these
            // members, with the path in native separators.
            const bool registered = outcome == Registered;
            QCOMPARE(wizard->folderPage().m_bSynced, registered);
            QCOMPARE(wizard->m_sSyncName, registered ? QStringLiteral("내 PC 100%") : QHostInfo::localHostName());
            QCOMPARE(wizard->m_sSyncPath, registered ? storedPath : defaultFolder());
            QCOMPARE(field(wizard->folderPage(), "lineEdit_state_1_comname"), wizard->m_sSyncName);
            QCOMPARE(field(wizard->folderPage(), "lineEdit_state_1_syncpath"),
                     QDir::toNativeSeparators(wizard->m_sSyncPath));
        }

        // The tester's row is checked in every outcome. "-" means no row at all. Otherwise the
        // path is still storedPath and syncId is checked.
        QString disk, syncId, history, status, path;
        const bool hasRow = LocalDatabase::instance()->getUser(QStringLiteral("tester"), disk, syncId, history, status,
                                                               path);
        QCOMPARE(hasRow, testerSyncId != QLatin1String("-"));
        if (hasRow) {
            // "device" resolves to whatever PC id the row was written with, the registered device
            // or "gone". An empty expectation means the syncId was cleared.
            QCOMPARE(syncId, testerSyncId == QLatin1String("device") ? (deviceKnown ? device : QStringLiteral("gone"))
                                                                     : QString());
            QCOMPARE(path, storedPath);
        }
    }

    void defaultFolderWithAndWithoutDocuments()
    {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // An empty location would make QDir point at the current directory, and removeRecursively
        // would then act on it.
        QVERIFY(!documents.isEmpty());
        QDir(documents).removeRecursively();
        // First pass without Documents: the path falls back to home. After mkpath it must sit
        // under Documents. Each pass closes all windows before the next instance() call.
        for (bool withDocuments : {false, true}) {
            if (withDocuments)
                QVERIFY(QDir().mkpath(documents));
            QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
            wizard->showWizard();
            QCOMPARE(wizard->gotoPage(1), 0);
            QCOMPARE(wizard->m_sSyncPath,
                     (withDocuments ? documents : QDir::homePath()) + QStringLiteral("/Nimbrel"));
            QVERIFY(closeAllWindows());
        }
    }

    // Status of the failed account request, and the message type the notice must show. Only type
    // 1, here for 500, carries the status number as its argument.
    void failedAccountRequestStays_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("type");
        QTest::newRow("402") << 402 << 9;
        QTest::newRow("550") << 550 << 8;
        QTest::newRow("500") << 500 << 1;
    }
    // The fault is injected on the account-info path. gotoPage(1) then returns the status itself,
    // stays on page index 0, shows a notice and starts nothing.
    void failedAccountRequestStays()
    {
        QFETCH(int, status);
        QFETCH(int, type);
        service->addFault(faultOn(QStringLiteral("/disk/api/0/account/info"), status));
        SyncWizardBaseDialog* wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        QCOMPARE(wizard->gotoPage(1), status);
        QCOMPARE(wizard->currentPage(), 0);
        QVERIFY(wizard->lastNotice());
        QCOMPARE(wizard->lastNotice()->text(), messageOf(type, type == 1 ? QString::number(status) : QString()));
        QVERIFY(controller.calls.isEmpty());
    }

    // For each code: the message type and argument of the notice, and what OK leads to. That is
    // either a hand-off target with %1 for the web host, empty to stay on page 0, or "page 3" to
    // move on. Codes 0 and 404 both fall to type 1 with the code as the argument.
    void showError_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("opens"); // the hand-off's target on OK; "page 3": goes on
        // %1 is filled with webHost() only at check time. In the 402 row it is embedded after
        // rtnURL.
        const QString start = QStringLiteral("https://%1/disk/Index.velko");
        QTest::newRow("402") << 402 << 9 << ""
                             << "https://member.test/checkidentity/namecheck/check.velko?svcCode=Px&rtnURL=" + start;
        QTest::newRow("407") << 407 << 3 << "" << start;
        QTest::newRow("410") << 410 << 2 << "" << start;
        QTest::newRow("550") << 550 << 8 << "" << "";
        QTest::newRow("800") << 800 << 10 << "" << "";
        QTest::newRow("888") << 888 << 0 << "" << "";
        QTest::newRow("980") << 980 << 7 << "" << "";
        QTest::newRow("999") << 999 << 4 << "" << "page 3";
        QTest::newRow("0") << 0 << 1 << "0" << "";
        QTest::newRow("404") << 404 << 1 << "404" << "";
    }
    void showError()
    {
        QFETCH(int, code);
        QFETCH(int, type);
        QFETCH(QString, arg);
        QFETCH(QString, opens);
        SyncWizardBaseDialog* wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        // Pending name and path are set before showError, so the 999 row can check they are copied
        // onto the completion page.
        wizard->m_sPendingName = QStringLiteral("pending pc");
        wizard->m_sPendingPath = QStringLiteral("/pending/Nimbrel");
        // The earlier notice is kept to prove that showError makes a new notice rather than
        // reusing the last one.
        UserNotiDialog* earlier = wizard->lastNotice();
        wizard->showError(code);
        QPointer<UserNotiDialog> notice = wizard->lastNotice();
        QVERIFY(notice && notice != earlier);
        QCOMPARE(notice->text(), messageOf(type, arg));
        QVERIFY(notice->frame()->isVisible());

        // After OK the notice is deleted later, hence the QTRY on its QPointer.
        QTest::mouseClick(notice->findChild<QPushButton*>(QStringLiteral("btnOk")), Qt::LeftButton);
        QTRY_VERIFY(notice.isNull());
        // "page 3" is page index 2, the completion page, showing the pending values, with no
        // browser opened.
        if (opens == QLatin1String("page 3")) {
            QCOMPARE(wizard->currentPage(), 2);
            QCOMPARE(field(wizard->completionPage(), "lineEdit_pcname"), QStringLiteral("pending pc"));
            QCOMPARE(field(wizard->completionPage(), "lineEdit_syncpath"), QDir::toNativeSeparators("/pending/Nimbrel"));
            QVERIFY(browser.opened.isEmpty());
        } else if (opens.isEmpty()) {
            QCOMPARE(wizard->currentPage(), 0);
            QVERIFY(browser.opened.isEmpty());
        } else {
            QCOMPARE(browser.opened.size(), 1);
            const QUrl url = browser.opened.first();
            QCOMPARE(url.scheme(), QStringLiteral("https"));
            QCOMPARE(url.authority(), loginHost());
            QCOMPARE(handOffTarget(url), opens.arg(webHost()));
        }
    }

    // From page index 2, the indices -1, 4 and 7 return 0 and change nothing. gotoPage(3) goes
    // back to index 1 with name and path kept, and sends no request to the service after
    // clearRequests.
    void pagesOutOfRangeAndBack()
    {
        SyncWizardBaseDialog* wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        QCOMPARE(wizard->gotoPage(1), 0);
        const QString name = wizard->m_sSyncName;
        const QString path = wizard->m_sSyncPath;
        wizard->gotoPage(2);
        QCOMPARE(wizard->currentPage(), 2);
        service->clearRequests();
        for (int page : {-1, 4, 7}) {
            QCOMPARE(wizard->gotoPage(page), 0);
            QCOMPARE(wizard->currentPage(), 2);
        }
        QCOMPARE(wizard->gotoPage(3), 0);
        QCOMPARE(wizard->currentPage(), 1);
        QCOMPARE(wizard->m_sSyncName, name);
        QCOMPARE(wizard->m_sSyncPath, path);
        QVERIFY(service->requests().isEmpty());
    }

    // Escape is sent both to the wizard and to its login page.
    void escapeDoesNotCloseTheWizard()
    {
        QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        for (QWidget* target : {static_cast<QWidget*>(wizard.data()), static_cast<QWidget*>(&wizard->loginPage())})
            QTest::keyClick(target, Qt::Key_Escape);
        // The 20 ms wait lets any queued close run before the wizard and its frame are checked to
        // be alive and visible.
        QTest::qWait(20);
        QVERIFY(wizard && wizard->frame()->isVisible() && wizard->isVisible());
    }

    // instance() returns the same object twice. Login mode prefills the id field. Geometry is
    // fixed: frame 336x285, wizard at (3,18), and a close button 8x9 at x = 336 - 6 - 8 = 322, y =
    // 5. The frame is non-modal.
    void frameAndOneInstance()
    {
        QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
        QCOMPARE(SyncWizardBaseDialog::instance(), wizard.data());
        wizard->showLogin(QStringLiteral("tester"));
        QCOMPARE(wizard->mode(), int(SyncWizardBaseDialog::LoginMode));
        BaseFrame* frame = wizard->frame();
        QCOMPARE(frame->size(), QSize(336, 285));
        QCOMPARE(frame->windowTitle(), QStringLiteral("Nimbrel 싱크 설정"));
        QCOMPARE(wizard->pos(), QPoint(3, 18));
        QCOMPARE(frame->btnClose.geometry(), QRect(336 - 6 - 8, 5, 8, 9));
        QCOMPARE(frame->windowModality(), Qt::NonModal);
        QCOMPARE(wizard->loginPage().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_id"))->text(),
                 QStringLiteral("tester"));
        // Closing destroys it; the next instance is a fresh one on page 1.
        wizard->gotoPage(3);
        QTest::mouseClick(&frame->btnClose, Qt::LeftButton);
        QTRY_VERIFY(wizard.isNull());
        SyncWizardBaseDialog* fresh = SyncWizardBaseDialog::instance();
        QCOMPARE(fresh->currentPage(), 0);
        QCOMPARE(fresh->mode(), int(SyncWizardBaseDialog::SetupMode));
        fresh->showWizard();
    }
};

NIMBREL_GUI_TEST_MAIN(TestSyncWizard)
#include "tst_syncwizard.moc"
