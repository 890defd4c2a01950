// Moving the sync folder: a rename on the same disk, else a copy on the
// thread pool behind the progress window, then the old folder removed.
#include "ui/dialogs/EnvDialog.h"

#include "app/SorvexLog.h"
#include "data/DesktopIntegration.h"
#include "data/DirIterator.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/LifecycleController.h"
#include "net/VelkoSession.h"
#include "platform/FileSystem.h"
#include "sync/SyncManager.h"
#include "ui/dialogs/MoveSyncFolderDlg.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

namespace {

// The GUI thread keeps running events (timers, the tray, replies) while a
// task runs; the modal progress window keeps the user off the settings.
bool waitFor(const QFuture<bool>& future)
{
    QEventLoop loop;
    QFutureWatcher<bool> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!future.isRunning())
            loop.quit();
    });
    check.start(100);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    watcher.waitForFinished();
    return future.result();
}

bool onPool(bool (*task)(const QString&, bool), const QString& path)
{
    return waitFor(QtConcurrent::run(task, path, true));
}

// About a second for whatever held a file to let go, events still running.
void pauseBriefly()
{
    for (int i = 0; i < 100; ++i) {
        QThread::msleep(10);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
}

// A second attempt after a pause; what resists it stays.
void removeWithRetry(const QString& path)
{
    if (!onPool(&removeAllFiles, path)) {
        pauseBriefly();
        onPool(&removeAllFiles, path);
    }
}

QSet<QString> namesIn(const QString& folder)
{
    QSet<QString> names;
    DirIterator it(FileSystem::instance()->resolve(folder), DirIterator::walkFilter());
    while (it.hasNext()) {
        it.next();
        names << it.fileName();
    }
    return names;
}

void restartSyncing()
{
    if (LifecycleController* controller = LifecycleController::instance())
        controller->start();
}

} // namespace

void EnvDialog::setFrameOpacity(qreal opacity)
{
    m_pFrame->setWindowOpacity(opacity);
}

bool EnvDialog::moveSyncFolder(const QString& target)
{
    SorvexLog::click(QStringLiteral("setting"), QStringLiteral("chgfldr"), false);
    if (LifecycleController* controller = LifecycleController::instance())
        controller->stop(false);

    QString diskId, syncId, historyId, status;
    if (!LocalDatabase::instance()->getUser(VelkoSession::instance()->userId, diskId, syncId, historyId, status,
                                            m_sCurPath)) {
        showMessage(UserNotiDialog::SameFolderExists);
        restartSyncing();
        return false;
    }

    FileSystem* fs = FileSystem::instance();
    // An empty folder left from an earlier attempt must not stop a rename;
    // only an empty one goes.
    if (fs->attributes(target).directory)
        fs->removeDirectory(target);

    if (fs->move(m_sCurPath, target) != FileSystem::MoveResult::Moved) {
        const bool targetExisted = fs->attributes(target).exists;
        if (!QDir().mkpath(fs->resolve(target))) {
            showMessage(UserNotiDialog::FolderNotCreated);
            restartSyncing();
            return false;
        }
        // What the target held before (names the sync ignores) is the
        // user's: a failed copy takes away only what it made.
        const QSet<QString> before = targetExisted ? namesIn(target) : QSet<QString>();

        m_pMoveDlg = new MoveSyncFolderDlg(nullptr);
        m_pMoveDlg->setWindowFlags(Qt::FramelessWindowHint);
        m_pMoveDlg->showDialog();
        setFrameOpacity(0.5);

        if (!waitFor(QtConcurrent::run(&copyDirectory, m_sCurPath, target))) {
            if (!targetExisted) {
                removeWithRetry(target);
            } else {
                for (const QString& name : namesIn(target))
                    if (!before.contains(name))
                        removeWithRetry(joinPath(target, name));
            }
            restartSyncing();
            m_pMoveDlg->closeDialog();
            setFrameOpacity(1.0);
            showMessage(UserNotiDialog::FolderNotCreated);
            return false;
        }
        removeWithRetry(m_sCurPath);
        m_pMoveDlg->closeDialog();
    }

    LocalDatabase::instance()->setUserPath(diskId, QDir::fromNativeSeparators(target));
    SyncManager::recordSyncFolderDevice(target);
    createLinksShortcut(target);
    setFrameOpacity(1.0);
    restartSyncing();
    return true;
}
