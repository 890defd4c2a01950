/*
 * Supplies the updater's settings: the installer address from the command line, and the signer
 * key, history page and size limit compiled in from build macros.
 */
#include "updater/UpdaterConfig.h"

#include <UpdaterSigner.h>

QString installerAddress(const QStringList& arguments)
{
    QString address;
    for (int i = 1; i < arguments.size(); ++i) {
        // A trailing "-url" with no value after it is ignored; ++i skips the value taken so it is
        // never read as an option.
        if (arguments.at(i).compare(QLatin1String("-url"), Qt::CaseInsensitive) == 0 && i + 1 < arguments.size())
            address = arguments.at(++i);
    }
    return address;
}

QByteArray expectedSigner()
{
    return QByteArray::fromHex(QByteArrayLiteral(NIMBREL_UPDATE_PUBKEY_HEX));
}

QString updateHistoryUrl()
{
    return QStringLiteral(NIMBREL_UPDATE_HISTORY_URL);
}

qint64 maxInstallerBytes()
{
    return qint64(NIMBREL_UPDATE_MAX_BYTES);
}
