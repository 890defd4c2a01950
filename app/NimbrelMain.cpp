#include "app/NimbrelMain.h"

#include "app/AppLog.h"
#include "app/CrashHook.h"
#include "app/FolderWalk.h"
#include "app/InvokeThread.h"
#include "app/LogHandler.h"
#include "app/SorvexLog.h"
#include "app/SyncHashChecker.h"
#include "app/SyncStartup.h"
#include "app/SyncThread.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "net/HandOffPage.h"
#include "net/VelkoSession.h"
#include "NimbrelVersion.h"
#include "platform/TerminationSignal.h"
#include "platform/posix/InstanceMarker.h"
#include "platform/posix/RegistryStore.h"
#include "platform/posix/RuntimeNameWatch.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

const char* const MarkerKey = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

// A start whose words the running instance did not take waits this long for
// it to end (its teardown stops a sync pass) before it gives up.
constexpr int EndingWaitMs = 10000;
// Without a watch on the lock's name (no inotify room), it is looked at this
// often instead.
constexpr int LockRoundMs = 5000;

QString setting(const char* key)
{
    return ConfigStore::instance()->value(QString::fromLatin1(key));
}

bool isSwitch(const QString& argument, const char* name)
{
    return argument.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

QIcon programIcon()
{
    static const struct {
        const char* path;
        int size;
    } images[] = {
        {":/image/res/Nimbrel_8_16.png", 16},   {":/image/res/Nimbrel_8_32.png", 32},
        {":/image/res/Nimbrel_8_48.png", 48},   {":/image/res/Nimbrel_32_16.png", 16},
        {":/image/res/Nimbrel_32_32.png", 32},  {":/image/res/Nimbrel_32_48.png", 48},
        {":/image/res/Nimbrel_32_64.png", 64},  {":/image/res/Nimbrel_32_256.png", 256},
    };
    QIcon icon;
    for (const auto& image : images)
        icon.addFile(QString::fromLatin1(image.path), QSize(image.size, image.size), QIcon::Normal, QIcon::Off);
    return icon;
}

// "-unsync": only asks; the exit code carries the answer.
int unsyncAnswer()
{
    if (setting("SyncState") == QLatin1String("false"))
        return 3;
    bool checked = false;
    if (!UserInterface::askRemoval(checked))
        return 0;
    return checked ? 1 : 2;
}

// How long "-remove" waits for the folder's removal.
constexpr int removeWaitMs = 60000;

// "-remove" [flag]: unlinks this PC, deleting the folder's content unless the
// flag is "0".
int removeThisPc(const QStringList& arguments, int index)
{
    SorvexLog::click(QStringLiteral("remove"), QStringLiteral("remove"), true);
    if (setting("SyncState") == QLatin1String("false"))
        return 0;
    const bool clear = index + 1 >= arguments.size() || arguments.at(index + 1) != QLatin1String("0");
    VelkoSession* session = VelkoSession::instance();
    QString id, password;
    if (!session->loadSavedLogin(id, password))
        return 1;
    const bool loggedIn =
        session->login(id, password, setting("IPSecurity").compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
    password.fill(QLatin1Char('\0'));
    if (!loggedIn)
        return 2;
    SyncStartup unlinker;
    unlinker.unsync(clear);
    // The folder's removal runs on a thread of its own; a mount inside it
    // that does not answer holds the installer a bounded time, and the
    // program then ends without it.
    if (unlinker.folderWork() > 0) {
        QEventLoop loop;
        QObject::connect(&unlinker, &SyncStartup::folderWorkEnded, &loop, &QEventLoop::quit);
        QTimer::singleShot(removeWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return 0;
}

} // namespace

QString instanceLockPath()
{
    return joinPath(dataDirectory(), QStringLiteral("nimbrel.lock"));
}

int nimbrelMain(QApplication& app, const QStringList& arguments)
{
    // Who runs is decided before anything of the program's data is opened.
    // The installation's switches run whatever the answer, as they always
    // did; holding the lock meanwhile keeps a normal start from syncing
    // beside them.
    bool installerSwitch = false;
    for (const QString& argument : arguments)
        installerSwitch = installerSwitch || isSwitch(argument, "-unsync") || isSwitch(argument, "-remove");
    auto marker = std::make_unique<InstanceMarker>(MarkerKey, QFile::encodeName(instanceLockPath()).toStdString());
    const InstanceMarker::State markerState = marker->acquire();
    // Without a marker a start cannot tell whether it would be a second
    // engine on the same data, and a holder it cannot reach gets no words:
    // saying nothing and ending as a second start would leave the user with
    // no program and no reason.
    if (markerState == InstanceMarker::State::Neither && !installerSwitch) {
        qCCritical(lcApp, "instance marker failed: %s", marker->error().c_str());
        std::fprintf(stderr, "Nimbrel: cannot start: %s\n", marker->error().c_str());
        return 1;
    }

    setLogThreshold(setting("LogLevel"));
    app.setQuitOnLastWindowClosed(false);
    qCInfo(lcApp, "main start");
    // Every start changes a setting sooner or later; a process stopped
    // holding their lock would fail each change, so the start says so.
    if (!RegistryStore::canChange(RegistryStore::Root::CurrentUser)) {
        const std::string lock = RegistryStore::filePath(RegistryStore::Root::CurrentUser) + ".lock";
        qCCritical(lcApp, "settings lock not had: %s", lock.c_str());
        std::fprintf(stderr, "Nimbrel: cannot start: another process holds %s\n", lock.c_str());
        return 1;
    }
    installCrashHook(dataDirectory(), QStringLiteral("Crashpost"), QStringLiteral("Nimbrel"),
                     QStringLiteral(NIMBREL_VERSION));
    app.setWindowIcon(programIcon());

    // Destroyed in reverse order: the tray, the controller, the SIGTERM
    // hook, the command channel; the marker, taken first, goes last, so no
    // other start runs until this one's teardown is over.
    InvokeThread invokeThread;
    std::unique_ptr<TerminationSignal> termination;
    std::unique_ptr<QSocketNotifier> probes;
    std::unique_ptr<SyncStartup> startup;
    std::unique_ptr<QObject> mainDialog;
    // The statistics sender belongs to this thread; clicks from the command
    // channel's thread are handed to it.
    SorvexLog::instance();

    for (int i = 0; i < arguments.size(); ++i) {
        qCDebug(lcApp, "argv[ %d ] is [ \"%s\" ]", i, qUtf8Printable(arguments.at(i)));
        if (isSwitch(arguments.at(i), "-unsync"))
            return unsyncAnswer();
        if (isSwitch(arguments.at(i), "-remove"))
            return removeThisPc(arguments, i);
    }

    if (setting("FirstRun").compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        SorvexLog::click(QStringLiteral("install"), QStringLiteral("total"), false);
        ConfigStore::instance()->setValue(QStringLiteral("FirstRun"), QStringLiteral("true"));
        ConfigStore::instance()->setValue(QStringLiteral("AppPath"), QCoreApplication::applicationFilePath());
        ConfigStore::instance()->save();
    }

    if (markerState != InstanceMarker::State::Created) {
        // Done only when a running instance took the words. An instance
        // that is ending (or does not answer) is waited for, and this start
        // runs in its place.
        const InvokeThread::Delivery delivery =
            invokeThread.deliver(arguments.isEmpty() ? QStringList{QStringLiteral("-dual")} : arguments);
        if (delivery == InvokeThread::Delivery::Taken)
            return 0;
        const char* why = InvokeThread::describe(delivery);
        if (delivery == InvokeThread::Delivery::TooLong) {
            qCCritical(lcApp, "arguments not handed over: %s", why);
            std::fprintf(stderr, "Nimbrel: arguments not handed over to the running instance: %s\n", why);
            return 1;
        }
        qCInfo(lcApp, "arguments not handed over: %s; waiting for the instance to end", why);
        if (marker->takeOver(EndingWaitMs) != InstanceMarker::State::Created) {
            qCCritical(lcApp, "instance marker failed: %s: %s", why, marker->error().c_str());
            std::fprintf(stderr, "Nimbrel: cannot start: %s, and %s\n", why, marker->error().c_str());
            return 1;
        }
        qCInfo(lcApp, "the running instance ended: this start runs");
    }

    // Later starts ask who holds the marker; their asks must not pile up.
    const auto listenForProbes = [&] {
        probes.reset();
        if (marker->descriptor() >= 0) {
            probes = std::make_unique<QSocketNotifier>(marker->descriptor(), QSocketNotifier::Read);
            QObject::connect(probes.get(), &QSocketNotifier::activated, &app,
                             [&marker] { marker->dropWaitingProbes(); });
        } else {
            // Another user's process on the name stops the hand-over only:
            // later starts say they cannot reach this one, and this one runs.
            qCWarning(lcApp, "instance marker: later starts cannot reach this one: %s",
                      marker->handOverProblem().c_str());
        }
    };
    listenForProbes();

    // The one instance: pages an earlier run left, with login cookies in
    // them, go; SIGTERM (a logout, kill) ends this run as "-close" does,
    // through the teardown below.
    HandOffPage::removeLeftovers();
    termination = std::make_unique<TerminationSignal>();
    QObject::connect(termination.get(), &TerminationSignal::arrived, &app, [] {
        qCInfo(lcApp, "main terminate");
        QCoreApplication::quit();
    });

    bool close = false;
    for (int i = 0; i < arguments.size(); ++i) {
        qCDebug(lcApp, "args[ %d ] is [ \"%s\" ]\n", i, qUtf8Printable(arguments.at(i)));
        close = close || isSwitch(arguments.at(i), "-close");
    }
    if (close)
        return 0;

    // The lock's name must keep leading to the file this process holds: a
    // clean-up that removes it, or moves the data folder aside, would let a
    // later start lock a file of its own and sync beside this one. The
    // name is looked at when the watch has news of it and taken back; when
    // another process holds it already, this one ends.
    bool lockLost = false;
    QObject lockKeeper;
    std::function<void()> keepLock;
    RuntimeNameWatch lockWatch(RuntimeNameWatch::OneFile{}, QFile::encodeName(instanceLockPath()).toStdString(), [&] {
        QMetaObject::invokeMethod(&lockKeeper, [&keepLock] { keepLock(); }, Qt::QueuedConnection);
    });
    keepLock = [&] {
        for (int round = 0; round < 3 && !lockLost; ++round) {
            const bool watching = lockWatch.arm();
            switch (marker->keepName()) {
            case InstanceMarker::Kept::Held:
                if (!watching)
                    QTimer::singleShot(LockRoundMs, &lockKeeper, [&keepLock] { keepLock(); });
                return;
            case InstanceMarker::Kept::TakenBack:
                qCWarning(lcApp, "instance lock taken back: %s", qUtf8Printable(instanceLockPath()));
                listenForProbes();
                continue; // watched again, and looked at once more
            case InstanceMarker::Kept::Lost:
                lockLost = true;
                qCCritical(lcApp, "instance lock lost: %s: this instance stops syncing and ends",
                           marker->error().c_str());
                std::fprintf(stderr, "Nimbrel: %s: this instance stops syncing and ends\n", marker->error().c_str());
                invokeThread.closeToSenders();
                QCoreApplication::exit(1);
                return;
            case InstanceMarker::Kept::Unsure:
                qCWarning(lcApp, "instance lock: %s", marker->error().c_str());
                QTimer::singleShot(LockRoundMs, &lockKeeper, [&keepLock] { keepLock(); });
                return;
            }
        }
    };
    keepLock();

    startup = std::make_unique<SyncStartup>();
    QObject::connect(&app, &QGuiApplication::commitDataRequest, startup.get(), &SyncStartup::commitData);
    QObject::connect(&invokeThread, &InvokeThread::quitRequested, &app, &QCoreApplication::quit);
    invokeThread.start(QThread::InheritPriority);
    // However this run ends, later starts are told at once that it takes
    // no more words, and wait for it to end.
    const auto refuseWords = qScopeGuard([&invokeThread] { invokeThread.closeToSenders(); });

    // The tray connects itself to the controller, which must exist first.
    mainDialog.reset(UserInterface::mainDialog());
    if (mainDialog) {
        QObject* dialog = mainDialog.get();
        QObject::connect(&invokeThread, SIGNAL(showEnv()), dialog, SLOT(onShowEnv()));
        QObject::connect(&invokeThread, SIGNAL(showDuplicateToast()), dialog, SLOT(onShowDuplicateToast()));
        QObject::connect(dialog, SIGNAL(SyncToServer()), startup.get(), SLOT(onSyncToServer()));
        QObject::connect(dialog, SIGNAL(SyncFromServer()), startup.get(), SLOT(onSyncFromServer()));
    }

    startup->start();
    if (startup->updateInfo().updaterLaunched)
        return 0;
    qCDebug(lcApp, "main eventloop starting");
    // A SIGTERM, or the lock lost, during the start came before there was a
    // loop to end.
    const int result = lockLost ? 1 : TerminationSignal::hasArrived() ? 0 : app.exec();
    invokeThread.closeToSenders();
    SorvexLog::saveCookies();
    qCDebug(lcApp, "main end");
    return result;
}

int endProgram(int code)
{
    // A hash check left running in a look holds the database as a pass
    // does: the process's own teardown must not go on beside it either.
    const int left = SyncThread::leftRunning() + SyncHashChecker::walking();
    // A walk of the folder (a redraw, unlinking's removal) held in a look
    // cannot be waited for either.
    const int walks = FolderWalk::running();
    if (left + walks == 0)
        return code;
    if (left > 0)
        qCCritical(lcApp, "the sync engine has not ended (%d thread(s) left running): the program ends without it",
                   left);
    if (walks > 0)
        qCCritical(lcApp, "%d walk(s) of the sync folder still running: the program ends without them", walks);
    std::fflush(nullptr);
    ::_exit(code);
}
