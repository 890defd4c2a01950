/*
 * Runs the set-up wizard: one instance kept in a file-level pointer, three pages in a stack inside
 * a frame, and the steps between them. Moving to the folder page asks the server for the account,
 * compares its disk with the stored row and the PC's registration, then fills the page with the
 * stored name and path or with this host's name and a folder under the documents folder. In login
 * mode it may instead end the wizard early and start syncing. Error codes become a message box
 * whose acceptance can open a web page or go on to the completion page.
 */
#include "ui/dialogs/SyncWizardBaseDialog.h"

#include "app/FolderWalk.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/LifecycleController.h"
#include "net/ServiceHosts.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/dialogs/DialogLog.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/dialogs/WizardKeys.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_SyncWizardBaseDialog.h"

#include <QDir>
#include <QHostInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

namespace {

// instance() hands this out; the destructor clears it only when it points at the wizard being
// destroyed, so the next instance() builds a new one.
SyncWizardBaseDialog* g_wizard = nullptr;

// The web storage start page.
QString startPage()
{
    return httpsUrl(webHost(), QStringLiteral("/disk/Index.velko"));
}

// The user's documents folder, or the home folder where there is none or
// it does not answer: looked at off this thread, as a mount that does not
// answer holds the look for good.
QString documentsFolder()
{
    const QString documents = QDir::fromNativeSeparators(
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // An empty location means there is no documents folder to look at.
    if (documents.isEmpty())
        return QDir::homePath();
    // Shared with the look, so a look still running after the wait has given up writes into memory
    // it keeps alive.
    auto there = std::make_shared<std::atomic<bool>>(false);
    // await's false (no end within FolderChooser::LookWaitMs) and a path that is not a directory
    // both fall back to the home folder.
    if (!FolderWalk::await(
            "the wizard's look at the documents folder",
            [documents, there] { *there = FileSystem::instance()->attributes(documents).directory; },
            FolderChooser::LookWaitMs)
        || !*there)
        return QDir::homePath();
    return documents;
}

} // namespace

SyncWizardBaseDialog::SyncWizardBaseDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui_SyncWizardBaseDialog), m_pFrame(nullptr)
{
    ui->setupUi(this);

    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 336;
    m_pFrame->m_nTitleBarHeight = 18;
    m_pFrame->setBackgroundImage(QStringLiteral(":/image/res/bg_syncwizard.png"));
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = BaseFrame::ShowClose;
    m_pFrame->m_nContentLeft = 3;
    m_pFrame->m_nButtonRight = 6;
    m_pFrame->m_nButtonTop = 5;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    // The order of adding fixes the indexes gotoPage uses: 0 login, 1 PC name and folder, 2
    // completion.
    m_pageStack.addWidget(&m_wizardPage1);
    m_pageStack.addWidget(&m_wizardPage2);
    m_pageStack.addWidget(&m_wizardPage3);
    m_wizardPage1.m_pBase = this;
    m_wizardPage2.m_pBase = this;
    m_wizardPage3.m_pBase = this;
    // Starts on the login page with its notice shown.
    gotoPage(0);

    auto* layout = new QVBoxLayout;
    layout->addWidget(&m_pageStack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setLayout(layout);
    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("Nimbrel 싱크 설정"));
}

SyncWizardBaseDialog::~SyncWizardBaseDialog()
{
    delete ui;
    if (g_wizard == this)
        g_wizard = nullptr;
}

SyncWizardBaseDialog* SyncWizardBaseDialog::instance()
{
    if (!g_wizard)
        g_wizard = new SyncWizardBaseDialog(nullptr);
    return g_wizard;
}

void SyncWizardBaseDialog::showWizard()
{
    // In setup mode prepareFolderPage never ends the wizard early.
    m_nMode = SetupMode;
    m_pFrame->showFrame();
    m_wizardPage1.focusUserId();
}

void SyncWizardBaseDialog::showLogin(const QString& id)
{
    m_nMode = LoginMode;
    m_pFrame->showFrame();
    m_sLoginId = id;
    m_wizardPage1.setUserId(id);
    QString diskId, syncId, historyId, status, path;
    // The disk id is cleared on a failed lookup, so no partly filled value takes part in the
    // comparison in prepareFolderPage.
    if (!LocalDatabase::instance()->getUser(id, diskId, syncId, historyId, status, path))
        diskId.clear();
    m_sLoginDiskId = diskId;
}

void SyncWizardBaseDialog::closeDialog()
{
    m_pFrame->close();
}

int SyncWizardBaseDialog::gotoPage(int page)
{
    switch (page) {
    case 0:
        m_wizardPage1.showNotice(QStringLiteral("싱크를 위해 아이디와 비밀번호는 자동저장됩니다."),
                                 QStringLiteral("777777"));
        m_pageStack.setCurrentIndex(0);
        return 0;
    case 1: {
        // A failed account request leaves the current page, and so does an early end, as the
        // wizard is closing then.
        bool closedEarly = false;
        const int status = prepareFolderPage(closedEarly);
        if (status == 0 && !closedEarly)
            m_pageStack.setCurrentIndex(1);
        return status;
    }
    case 2:
        m_wizardPage3.setSyncInfo(m_sSyncName, QDir::toNativeSeparators(m_sSyncPath));
        m_pageStack.setCurrentIndex(2);
        return 0;
    case 3:
        // Back from the completion page: page 2 as it was left.
        m_pageStack.setCurrentIndex(1);
        return 0;
    // Any other index changes nothing and reports success.
    default:
        return 0;
    }
}

int SyncWizardBaseDialog::prepareFolderPage(bool& closedEarly)
{
    SyncProtocol protocol;
    QVariantMap reply;
    if (!protocol.accountInfo(reply)) {
        const int status = protocol.lastHttpStatus;
        // Shown through showError and returned to the page, so an unlisted status such as 500
        // shows SetupError with "500".
        showError(status);
        return status;
    }
    const QString accountDiskId = reply.value(QStringLiteral("diskId")).toString();
    const QString userId = VelkoSession::instance()->userId;
    LocalDatabase* db = LocalDatabase::instance();

    QString diskId, syncId, historyId, status, path;
    bool registered = false; // page 2 shows the stored registration
    if (db->getUser(userId, diskId, syncId, historyId, status, path)) {
        // Only a stored row for this account's disk counts; a row for another disk falls through
        // to the defaults.
        if (diskId == accountDiskId) {
            reply.clear();
            if (!protocol.deviceInfo(syncId, reply)) {
                // The PC's registration is gone: forget it, offer the defaults.
                db->addUser(diskId, userId, QString(), path);
            } else if (m_nMode == LoginMode && userId == m_sLoginId) {
                finishLogin();
                closedEarly = true;
                return 0;
            } else {
                // The server keeps the name percent-encoded: "My%20PC" shows as "My PC".
                m_sSyncName = QUrl::fromPercentEncoding(reply.value(QStringLiteral("name")).toString().toUtf8());
                m_sSyncPath = path;
                registered = true;
            }
        }
    } else if (m_nMode == LoginMode && m_sLoginDiskId == accountDiskId) {
        // Another id of the same disk: it takes over the row of the id the
        // wizard was opened for when that PC is still registered.
        QString loginDiskId, loginSyncId, loginHistoryId, loginStatus, loginPath;
        // The signed-in id has no row; the row of the id the wizard was opened for is used only
        // when it belongs to the same disk.
        if (db->getUser(m_sLoginId, loginDiskId, loginSyncId, loginHistoryId, loginStatus, loginPath)
            && loginDiskId == accountDiskId) {
            reply.clear();
            if (protocol.deviceInfo(loginSyncId, reply)) {
                // The new id takes over that row's disk, sync id and path.
                db->addUser(loginDiskId, userId, loginSyncId, loginPath);
                finishLogin();
                closedEarly = true;
                return 0;
            }
            // The registration is gone: the row moves to the new id without a sync id, and the
            // defaults follow.
            db->addUser(loginDiskId, userId, QString(), loginPath);
        }
    }
    // Defaults: this host's name and a Nimbrel folder in the documents folder, or in the home
    // folder when there is none.
    if (!registered) {
        m_sSyncName = QHostInfo::localHostName();
        m_sSyncPath = joinPath(documentsFolder(), QStringLiteral("Nimbrel"));
    }
    m_wizardPage2.setSyncInfo(m_sSyncName, m_sSyncPath, registered);
    qCDebug(lcDialogs, "m_wizardPage2.setSyncInfo m_sSyncName = %s, m_sSyncPath = %s bSynced = %d ",
            m_sSyncName.toUtf8().constData(), m_sSyncPath.toUtf8().constData(), registered ? 1 : 0);
    return 0;
}

void SyncWizardBaseDialog::finishLogin()
{
    // The frame closes first; the login page's saveLogin and the controller's start then run.
    closeDialog();
    m_wizardPage1.saveLogin();
    startSyncing();
}

void SyncWizardBaseDialog::startSyncing()
{
    if (LifecycleController* controller = LifecycleController::instance())
        controller->start();
    else
        qCWarning(lcDialogs, "wizard: no controller to start");
}

void SyncWizardBaseDialog::showError(int code)
{
    // Each call makes a new box; m_pNotiDlg keeps only the latest, which lastNotice() returns.
    auto* notice = new UserNotiDialog(nullptr);
    m_pNotiDlg = notice;
    int type = UserNotiDialog::SetupError;
    QString argument;
    switch (code) {
    // Only 402, 407, 410 and 999 lead on when the box is accepted: 402 to the real-name page, 407
    // and 410 to the web start page, 999 to the completion page.
    case 402:
        type = UserNotiDialog::RealNameMissing;
        connect(notice, &QDialog::accepted, this, &SyncWizardBaseDialog::showRealNamePage);
        break;
    case 407:
        type = UserNotiDialog::OtherIdInUse;
        connect(notice, &QDialog::accepted, this, &SyncWizardBaseDialog::showTopPage);
        break;
    case 410:
        type = UserNotiDialog::FirstUse;
        connect(notice, &QDialog::accepted, this, &SyncWizardBaseDialog::showTopPage);
        break;
    case 550:
        type = UserNotiDialog::Maintenance;
        break;
    case 800:
        type = UserNotiDialog::NotFixedDrive;
        break;
    case 888:
        type = UserNotiDialog::EnterPcName;
        break;
    case 970:
        type = UserNotiDialog::FolderCannotBeRead;
        break;
    case 980:
        type = UserNotiDialog::FolderNotCreated;
        break;
    case 999:
        type = UserNotiDialog::MergeQuestion;
        connect(notice, &QDialog::accepted, this, &SyncWizardBaseDialog::gotoNetPage);
        break;
    default:
        // Any code not listed here, HTTP statuses included, shows SetupError with the number as
        // its argument.
        argument = QString::number(code);
        break;
    }
    notice->setMessage(type, argument);
    notice->showDialog();
}

void SyncWizardBaseDialog::keyPressEvent(QKeyEvent* event)
{
    // QDialog's own key handling, such as Esc rejecting, is never called.
    takeWizardKey(event);
}

void SyncWizardBaseDialog::showTopPage()
{
    VelkoSession::webLoginUrl(startPage());
}

void SyncWizardBaseDialog::gotoNetPage()
{
    // The pending name and path are copied before page 2 is built, so the completion page shows
    // them.
    m_sSyncName = m_sPendingName;
    m_sSyncPath = m_sPendingPath;
    gotoPage(2);
}

void SyncWizardBaseDialog::showRealNamePage()
{
    // The return address stays as it is inside the target: it holds no "&",
    // "#" or "?", and the hand-off encodes the whole target.
    VelkoSession::webLoginUrl(httpsUrl(memberHost(), QStringLiteral("/checkidentity/namecheck/check.velko"))
                              + QStringLiteral("?svcCode=Px&rtnURL=") + startPage());
}
