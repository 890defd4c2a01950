#pragma once
#include <QString>
#include <QStringList>
#include <functional>

// The outcome of the last update check, kept by the life-cycle controller.
class UpdateInfo {
public:
    bool needUpdate = false;
    bool stop = false;
    bool updaterLaunched = false;
    QString curver;
    QString updateurl;

    // needUpdate after asking the service; a failed call leaves the previous
    // result in force.
    bool check();
    // With needUpdate: starts NimbrelUpdater from the application's folder
    // with "-url" and the installer's address, and quits the application;
    // true when it was started.
    bool launchUpdater();

    // Test seams: the folder the updater is started from (empty: the
    // application's), and how a detached process is started (null:
    // QProcess::startDetached).
    static QString updaterFolder;
    static std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
};
