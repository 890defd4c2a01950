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
#include "ui/dialogs/DialogLog.h"

#include <QUrl>

namespace {

// Set-up codes of their own (the HTTP statuses of failed requests are shown
// as they are).
const int noDeviceId = 1001;
const int folderNotMade = 444;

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
    db->addUser(diskId, userId, syncId, m_sSyncPath);
    // An unlink's removal of this very folder may still run: it keeps the
    // folder from here on, so the look below finds what the start will.
    UnlinkRemoval::claim(m_sSyncPath);
    // Records of another folder (or of a folder that has gone) would make the
    // first pass delete or re-upload what they describe: start from nothing.
    if (hasRow
        && (m_sSyncPath.compare(storedPath, Qt::CaseInsensitive) != 0 || !fs->attributes(m_sSyncPath).directory))
        db->clearDisk(diskId);

    if (!fs->attributes(m_sSyncPath).directory && !fs->makeDirectory(m_sSyncPath)) {
        qCWarning(lcDialogs, "wizard: cannot make the sync folder");
        showError(folderNotMade);
        return;
    }
    createLinksShortcut(m_sSyncPath);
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
