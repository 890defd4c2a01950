// Moving the sync folder: a rename on the same disk, else a copy behind the
// progress window, then the old folder removed; each step on a thread of its
// own, which a program that ends meanwhile leaves behind.
#include "ui/dialogs/EnvDialog.h"

#include "app/FolderWalk.h"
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
#include "ui/dialogs/DialogLog.h"
#include "ui/dialogs/MoveSyncFolderDlg.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

namespace {

// How a step of the move on a thread of its own came out. Left: the program
// is ending while the step still runs (held in a look, perhaps); it is left
// to end by itself, or with the program.
enum class Outcome { Failed, Done, Left };

// The step runs where a look that does not return holds only it; the GUI
// thread keeps running events (timers, the tray, replies, a quit) meanwhile.
// A quit ends the wait at once.
Outcome waitFor(const char* what, std::function<bool()> step,
                QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents)
{
    auto result = std::make_shared<std::atomic<int>>(-1);
    QEventLoop loop;
    QObject context;
    FolderWalk::start(
        what, [step = std::move(step), result] { *result = step() ? 1 : 0; }, &context, [&loop] { loop.quit(); });
    if (*result < 0)
        loop.exec(flags);
    const int ended = *result;
    if (ended < 0)
        qCWarning(lcDialogs, "%s still running as the program ends: left to end by itself", what);
    return ended < 0 ? Outcome::Left : ended ? Outcome::Done : Outcome::Failed;
}

// About a second for whatever held a file to let go, events still running.
void pauseBriefly()
{
    for (int i = 0; i < 100; ++i) {
        QThread::msleep(10);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
}

Outcome removeAll(const QString& path)
{
    return waitFor("the folder move's removal", [path] { return removeAllFiles(path, true); });
}

// A second attempt after a pause; what resists it stays.
bool removeWithRetry(const QString& path)
{
    Outcome outcome = removeAll(path);
    if (outcome == Outcome::Failed) {
        pauseBriefly();
        outcome = removeAll(path);
    }
    return outcome != Outcome::Left;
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

// The move's first looks, and the rename that may make the rest needless.
struct FirstStep {
    bool renamed = false;
    bool recorded = false;
    bool targetExisted = false;
    bool made = false;
    QSet<QString> before;
};

// The new place into the account's row. A write that fails moves the folder
// back, so the row names where it is either way (false then).
bool recordMovedFolder(const QString& diskId, const QString& source, const QString& target)
{
    if (LocalDatabase::instance()->setUserPath(diskId, QDir::fromNativeSeparators(target))) {
        SyncManager::recordSyncFolderDevice(target);
        return true;
    }
    qCWarning(lcDialogs, "folder move: the new place not recorded; moved back");
    if (FileSystem::instance()->move(target, source) != FileSystem::MoveResult::Moved)
        qCWarning(lcDialogs, "folder move: the move back failed; the folder stays at the new place");
    return false;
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

    // User input waits meanwhile, as behind the progress window: the
    // settings must not be saved again, nor closed, under this step.
    auto first = std::make_shared<FirstStep>();
    const Outcome looked = waitFor(
        "the folder move's first step",
        [first, source = m_sCurPath, target, diskId] {
            FileSystem* fs = FileSystem::instance();
            // An empty folder left from an earlier attempt must not stop a
            // rename; only an empty one goes.
            if (fs->attributes(target).directory)
                fs->removeDirectory(target);
            first->renamed = fs->move(source, target) == FileSystem::MoveResult::Moved;
            if (first->renamed) {
                // Recorded by the step that moved, whatever a quit did while
                // it was held: the record follows the folder.
                first->recorded = recordMovedFolder(diskId, source, target);
                return true;
            }
            first->targetExisted = fs->attributes(target).exists;
            first->made = QDir().mkpath(fs->resolve(target));
            // What the target held before (names the sync ignores) is the
            // user's: a failed copy takes away only what it made.
            if (first->made && first->targetExisted)
                first->before = namesIn(target);
            return true;
        },
        QEventLoop::ExcludeUserInputEvents);
    if (looked == Outcome::Left)
        return false;

    if (!first->renamed) {
        if (!first->made) {
            showMessage(UserNotiDialog::FolderNotCreated);
            restartSyncing();
            return false;
        }
        m_pMoveDlg = new MoveSyncFolderDlg(nullptr);
        m_pMoveDlg->setWindowFlags(Qt::FramelessWindowHint);
        m_pMoveDlg->showDialog();
        setFrameOpacity(0.5);

        const Outcome copied = waitFor("the folder move's copy", [source = m_sCurPath, target] {
            return copyDirectory(source, target);
        });
        if (copied != Outcome::Done) {
            // Left: the program ends; the old folder stays the sync folder,
            // and what was copied so far stays at the target.
            bool ending = copied == Outcome::Left;
            if (!ending && !first->targetExisted) {
                ending = !removeWithRetry(target);
            } else if (!ending) {
                auto names = std::make_shared<QSet<QString>>();
                ending = waitFor("the folder move's look at its copy", [names, target] {
                             *names = namesIn(target);
                             return true;
                         }) == Outcome::Left;
                for (auto name = names->cbegin(); !ending && name != names->cend(); ++name)
                    if (!first->before.contains(*name))
                        ending = !removeWithRetry(joinPath(target, *name));
            }
            if (!ending)
                restartSyncing();
            m_pMoveDlg->closeDialog();
            setFrameOpacity(1.0);
            if (!ending)
                showMessage(UserNotiDialog::FolderNotCreated);
            return false;
        }
        // The new place is recorded before the old one is emptied: however
        // the removal ends (the program ending in it, a kill), the next start
        // syncs the whole copy, never a half-emptied folder.
        recordNewPlace(diskId, target);
        const bool removed = removeWithRetry(m_sCurPath);
        m_pMoveDlg->closeDialog();
        if (!removed) {
            setFrameOpacity(1.0);
            return true;
        }
    } else if (first->recorded) {
        createLinksShortcut(target);
    } else {
        showMessage(UserNotiDialog::FolderNotCreated);
        restartSyncing();
        return false;
    }

    setFrameOpacity(1.0);
    restartSyncing();
    return true;
}

void EnvDialog::recordNewPlace(const QString& diskId, const QString& target)
{
    LocalDatabase::instance()->setUserPath(diskId, QDir::fromNativeSeparators(target));
    SyncManager::recordSyncFolderDevice(target);
    createLinksShortcut(target);
}
