#include "app/UpdateInfo.h"

#include "app/SeamTrace.h"

#include <QCoreApplication>

std::function<void(UpdateInfo&)> UpdateInfo::checkScript;
std::function<bool(const UpdateInfo&)> UpdateInfo::launchScript;

bool UpdateInfo::check()
{
    traceSeam(QStringLiteral("UpdateInfo::check"));
    if (checkScript)
        checkScript(*this);
    return needUpdate;
}

bool UpdateInfo::launchUpdater()
{
    if (!needUpdate)
        return false;
    traceSeam(QStringLiteral("UpdateInfo::launchUpdater ") + updateurl);
    if (!launchScript || !launchScript(*this))
        return false;
    updaterLaunched = true;
    QCoreApplication::quit();
    return true;
}
