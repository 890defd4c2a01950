// The wizard's finish: the PC's registration, the account's row, the folder
// and its look, the saved login and the start of syncing.
#include "ui/dialogs/SyncWizardBaseDialog.h"

#include "app/FolderWalk.h"
#include "app/UnlinkRemoval.h"
#include "data/ConfigStore.h"
#include "data/DesktopIntegration.h"
#include "data/LocalDatabase.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "platform/UrlOpener.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/dialogs/DialogLog.h"

#include <QPointer>
#include <QUrl>
#include <atomic>
#include <memory>

namespace {

// Set-up codes of their own (the HTTP statuses of failed requests are shown
// as they are).
const int noDeviceId = 1001;
const int folderNotMade = 444;
// The folder's look failed or did not answer (as the folder page tells it).
const int folderCannotLook = 970;

} // namespace

int SyncWizardBaseDialog::registerDevice(SyncProtocol& protocol, QString& syncId)
{
    QVariantMap reply;
    if (!protocol.deviceAdd(m_sSyncName, reply))
        return protocol.lastHttpStatus;
    // The service answers with the new device's id under "diskId".
    syncId = reply.value(QStringLiteral("diskId")).toString();
    return syncId.isEmpty() ? noDeviceId : 0;
}

void SyncWizardBaseDialog::completeSetup()
{
    const QString userId = VelkoSession::instance()->userId;
    LocalDatabase* db = LocalDatabase::instance();
    FileSystem* fs = FileSystem::instance();
    SyncProtocol protocol;

    QString diskId, syncId, historyId, status, storedPath;
    const bool hasRow = db->getUser(userId, diskId, syncId, historyId, status, storedPath);
    QVariantMap account;
    if (!protocol.accountInfo(account)) {
        showError(protocol.lastHttpStatus);
        return;
    }
    const QString accountDiskId = account.value(QStringLiteral("diskId")).toString();

    int failure = 0;
    if (!hasRow || diskId != accountDiskId || syncId.isEmpty()) {
        diskId = accountDiskId;
        failure = registerDevice(protocol, syncId);
    } else {
        QVariantMap reply;
        if (!protocol.deviceUpdate(syncId, m_sSyncName, QStringLiteral("Y"), reply))
            failure = protocol.lastHttpStatus == 404 ? registerDevice(protocol, syncId) : protocol.lastHttpStatus;
    }
    if (failure) {
        showError(failure);
        return;
    }
    // An unlink's removal of this very folder may still run: it keeps the
    // folder from here on, so the look below finds what the start will.
    UnlinkRemoval::claim(m_sSyncPath);
    // Every look at the folder runs off this thread: a folder on a mount
    // that does not answer holds its look, never the program or a quit.
    // One that cannot be looked at is no missing folder: its records stay,
    // and nothing of this PC's row changes.
    const QPointer<SyncWizardBaseDialog> self(this);
    auto looked = std::make_shared<FileSystem::Attributes>();
    const QString path = m_sSyncPath;
    if (!FolderWalk::await("the wizard's look at the sync folder", [fs, path, looked] { *looked = fs->attributes(path); },
                           FolderChooser::LookWaitMs)
        || looked->cannotLook()) {
        qCWarning(lcDialogs, "wizard: the sync folder cannot be looked at");
        if (self)
            showError(folderCannotLook);
        return;
    }
    if (!self)
        return;
    db->addUser(diskId, userId, syncId, m_sSyncPath);
    // Records of another folder (or of a folder that has gone) would make the
    // first pass delete or re-upload what they describe: start from nothing.
    if (hasRow && (m_sSyncPath.compare(storedPath, Qt::CaseInsensitive) != 0 || !looked->directory))
        db->clearDisk(diskId);

    auto made = std::make_shared<std::atomic<bool>>(false);
    // A step that ends after the wizard gave up on it adds no shortcut: a
    // later set-up may have made its own.
    auto givenUp = std::make_shared<std::atomic<bool>>(false);
    const bool ended = FolderWalk::await(
        "the wizard's making of the sync folder",
        [fs, path, there = looked->directory, made, givenUp] {
            if (!there && !fs->makeDirectory(path))
                return;
            *made = true;
            if (!*givenUp)
                createLinksShortcut(path);
        },
        FolderChooser::LookWaitMs);
    *givenUp = !ended;
    if (!self)
        return;
    if (!ended || !*made) {
        qCWarning(lcDialogs, "wizard: cannot make the sync folder%s", ended ? "" : " (no answer)");
        showError(ended ? folderNotMade : folderCannotLook);
        return;
    }
    // Looks into the folder: where a mount inside it that does not answer
    // holds only that look.
    FolderWalk::start(
        "the sync folder's look", [path = m_sSyncPath] { setFolderIcon(path, FolderIconSyncFolder); }, nullptr,
        nullptr);
    openUrl(QUrl::fromUserInput(m_sSyncPath));
    m_wizardPage1.saveLogin();
    ConfigStore* config = ConfigStore::instance();
    config->setValue(QStringLiteral("SyncState"), QStringLiteral("true"));
    config->save();
    startSyncing();
}
