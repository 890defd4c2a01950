// Saving the settings: auto start, the two switches, this PC's name.
#include "ui/dialogs/EnvDialog.h"

#include "app/SorvexLog.h"
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/AutoStartEntry.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui_EnvDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>
#include <QVariantMap>

namespace {

void settingClick(const char* value)
{
    SorvexLog::click(QStringLiteral("setting"), QLatin1String(value), false);
}

// Off is counted on every save, not only when it changes.
void saveSwitch(bool on, const char* click, const char* key)
{
    if (!on)
        settingClick(click);
    ConfigStore::instance()->setValue(QLatin1String(key), on ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

void EnvDialog::setAutoStart(bool on)
{
    if (on)
        AutoStartEntry::turnOn(QCoreApplication::applicationFilePath());
    else
        AutoStartEntry::turnOff();
}

bool EnvDialog::saveSettings()
{
    if (ui->check_AutoStart->isChecked()) {
        setAutoStart(true);
    } else {
        settingClick("noauto");
        setAutoStart(false);
    }
    saveSwitch(ui->check_IPSecurity->isChecked(), "noip", "IPSecurity");
    saveSwitch(ui->check_ShowNotification->isChecked(), "notoast", "ShowNotification");

    QString diskId, syncId, historyId, status;
    if (LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status,
                                           m_sCurPath)) {
        SyncProtocol protocol;
        QVariantMap device;
        if (protocol.deviceInfo(syncId, device)) {
            const QString typed = ui->lineEdit_PCName->text();
            if (typed.trimmed().isEmpty()) {
                showMessage(UserNotiDialog::EnterPcName);
                return false;
            }
            const QString current =
                QUrl::fromPercentEncoding(device.value(QStringLiteral("name")).toString().toUtf8());
            if (typed != current) {
                settingClick("chgname");
                QVariantMap answer;
                if (!protocol.deviceUpdate(syncId, typed, QStringLiteral("Y"), answer)) {
                    showMessage(UserNotiDialog::SetupError, QString::number(protocol.lastHttpStatus));
                    return false;
                }
            }
        }
    }

    const QString target = QDir::fromNativeSeparators(ui->lineEdit_syncpath->text());
    if (target != m_sCurPath && !moveSyncFolder(target))
        return false;
    ConfigStore::instance()->save();
    return true;
}
