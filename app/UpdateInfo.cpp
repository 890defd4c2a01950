/*
 * Asks the service for version details and takes the first entry whose channel is "win", matched
 * without regard to case, keeping its version, installer address and stop flag. needUpdate is set
 * when that version is newer than the built one. launchUpdater acts only on that flag, so check
 * must have run first. It starts the updater detached, through the startDetached seam when one is
 * set, and quits the application only once the start succeeded.
 */
#include "app/UpdateInfo.h"

#include "app/AppLog.h"
#include "app/SeamTrace.h"
#include "data/PathUtils.h"
#include "net/SyncProtocol.h"

#include <NimbrelVersion.h>

#include <QCoreApplication>
#include <QProcess>
#include <QVariantList>

QString UpdateInfo::updaterFolder;
std::function<bool(const QString&, const QStringList&)> UpdateInfo::startDetached;

bool UpdateInfo::check()
{
    qCDebug(lcApp, "check update");
    QVariantMap answer;
    {
        SyncProtocol protocol;
        // On a failed call the earlier needUpdate is returned, and curver, updateurl and stop stay
        // as they were.
        if (!protocol.versionInfo(answer))
            return needUpdate;
    }
    const QVariantList entries = answer.value(QStringLiteral("updateInfos")).toList();
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        // Only the first matching entry counts. With none, the fields keep their earlier values,
        // and needUpdate below is worked out again from them.
        if (map.value(QStringLiteral("channel")).toString().compare(QLatin1String("win"), Qt::CaseInsensitive) != 0)
            continue;
        curver = map.value(QStringLiteral("curver")).toString();
        updateurl = map.value(QStringLiteral("updateurl")).toString();
        stop = map.value(QStringLiteral("stop")).toInt() != 0;
        break;
    }
    // An empty version or address never counts as an update, whatever the comparison would say.
    needUpdate = !curver.isEmpty() && !updateurl.isEmpty()
                 && compareVersions(curver, QStringLiteral(NIMBREL_VERSION)) > 0;
    qCDebug(lcApp, "update = %d, %s, %s", needUpdate ? 1 : 0, qUtf8Printable(curver), qUtf8Printable(updateurl));
    return needUpdate;
}

bool UpdateInfo::launchUpdater()
{
    if (!needUpdate)
        return false;
    traceSeam(QStringLiteral("UpdateInfo::launchUpdater ") + updateurl);
    const QString folder = updaterFolder.isEmpty() ? QCoreApplication::applicationDirPath() : updaterFolder;
    const QString program = joinPath(folder, QStringLiteral("NimbrelUpdater"));
    qCDebug(lcApp, "\"%s\" updater excuted", qUtf8Printable(program));
    // Detached: a child holding pipes to a program that has quit would die
    // of SIGPIPE. An argument list, never a command line.
    const QStringList arguments{QStringLiteral("-url"), updateurl};
    const bool started = startDetached ? startDetached(program, arguments)
                                       : QProcess::startDetached(program, arguments);
    if (!started)
        return false;
    updaterLaunched = true;
    QCoreApplication::quit();
    return true;
}
