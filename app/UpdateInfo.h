#pragma once
#include <QString>
#include <functional>

// The outcome of the last update check. Until the version check and the
// updater hand-off exist, check() finds what checkScript puts in the record
// (nothing when unset) and launchUpdater() starts what launchScript says.
class UpdateInfo {
public:
    bool needUpdate = false;
    bool stop = false;
    bool updaterLaunched = false;
    QString curver;
    QString updateurl;

    // needUpdate after asking the service.
    bool check();
    // With needUpdate: starts the updater and quits the application; true
    // when it was started.
    bool launchUpdater();

    static std::function<void(UpdateInfo& info)> checkScript;
    static std::function<bool(const UpdateInfo& info)> launchScript;
};
