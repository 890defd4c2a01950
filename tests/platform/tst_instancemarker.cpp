#include "platform/posix/InstanceMarker.h"
#include "platform/posix/RuntimeFolder.h"
#include "support/NameSquatter.h"
#include "support/RuntimeScope.h"
#include "support/ScratchFiles.h"
#include "support/StoppedHolder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const Key = "VELKO_MOSSBANK_3B6F0E92-A4D7-4c15-86E2-C09D5F1A7B43";

// Sets an environment variable for one scope.
class EnvScope {
public:
    EnvScope(const char* name, const QByteArray& value) : name(name), old(qgetenv(name)), had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvScope()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    QByteArray old;
    bool had;
};

// The lock file in a private folder of the test's, as the data folder is.
std::string lockIn(const QString& name)
{
    const QString folder = testTempDir() + "/" + name;
    QDir().mkpath(folder);
    chmod(QFile::encodeName(folder).constData(), 0700);
    return QFile::encodeName(folder + "/nimbrel.lock").toStdString();
}

mode_t modeOf(const QString& path)
{
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

class TestInstanceMarker : public QObject {
    Q_OBJECT
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const std::string lock = lockIn("data");

private slots:
    void runtimeFolderIsPrivate_data()
    {
        QTest::addColumn<QString>("setUp"); // what stands at the folder's place first
        QTest::addColumn<bool>("usable");
        QTest::newRow("made fresh") << "nothing" << true;
        QTest::newRow("existing, 0700") << "folder 0700" << true;
        QTest::newRow("existing, open to others") << "folder 0755" << false;
        QTest::newRow("a link to a folder") << "link" << false;
        QTest::newRow("a file") << "file" << false;
    }
    void runtimeFolderIsPrivate()
    {
        QFETCH(QString, setUp);
        QFETCH(bool, usable);
        const QString base = testTempDir() + "/rt-" + QString(QTest::currentDataTag()).replace(' ', '_');
        QVERIFY(QDir().mkpath(base));
        const QString folder = base + "/nimbrel";
        const QByteArray native = QFile::encodeName(folder);
        if (setUp.startsWith("folder")) {
            QCOMPARE(mkdir(native.constData(), setUp.endsWith("0700") ? 0700 : 0755), 0);
            QCOMPARE(chmod(native.constData(), setUp.endsWith("0700") ? 0700 : 0755), 0);
        } else if (setUp == "link") {
            QVERIFY(QDir().mkpath(base + "/elsewhere"));
            QCOMPARE(chmod(QFile::encodeName(base + "/elsewhere").constData(), 0700), 0);
            QVERIFY(QFile::link(base + "/elsewhere", folder));
        } else if (setUp == "file") {
            QFile f(folder);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        EnvScope env("XDG_RUNTIME_DIR", QFile::encodeName(base));
        QCOMPARE(QString::fromStdString(runtimeFolder()), usable ? folder : QString());
        if (usable) {
            QCOMPARE(modeOf(folder), mode_t(0700));
            const int fd = openRuntimeFile("probe", O_RDWR | O_CREAT);
            QVERIFY(fd >= 0);
            QCOMPARE(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(fd);
            QCOMPARE(modeOf(folder + "/probe"), mode_t(0600));
        } else {
            QCOMPARE(openRuntimeFile("probe", O_RDWR | O_CREAT), -1);
            QCOMPARE(InstanceMarker(Key, lock).acquire(), InstanceMarker::State::Neither);
        }
    }

    // Without XDG_RUNTIME_DIR the folder lies in the user's own cache
    // folder, which no other user can make first.
    void withoutRuntimeDirTheCacheFolderServes_data()
    {
        QTest::addColumn<bool>("cacheHomeSet");
        QTest::newRow("XDG_CACHE_HOME") << true;
        QTest::newRow("the home's .cache") << false;
    }
    void withoutRuntimeDirTheCacheFolderServes()
    {
        QFETCH(bool, cacheHomeSet);
        const QString home = testTempDir() + (cacheHomeSet ? "/home-a" : "/home-b");
        const QString cache = cacheHomeSet ? testTempDir() + "/cache/of/user" : home + "/.cache";
        QVERIFY(QDir().mkpath(home));
        EnvScope env("XDG_RUNTIME_DIR", QByteArray());
        EnvScope homeEnv("HOME", QFile::encodeName(home));
        EnvScope cacheEnv("XDG_CACHE_HOME", cacheHomeSet ? QFile::encodeName(cache) : QByteArray());
        QCOMPARE(QString::fromStdString(runtimeFolder()), cache + "/nimbrel-runtime");
        QCOMPARE(modeOf(cache + "/nimbrel-runtime"), mode_t(0700));
        InstanceMarker marker(Key, lock);
        QCOMPARE(marker.acquire(), InstanceMarker::State::Created);
    }

    // Another user (65534) makes first the folder a shared temporary folder
    // would have given us: we start all the same. When the only folder we
    // may use is another user's, the marker's failure names it and why.
    void anotherUsersFolderInOurPlace()
    {
        char shared[] = "/tmp/nimbrel-shared.XXXXXX";
        QVERIFY(mkdtemp(shared));
        const QString sharedFolder = QFile::decodeName(shared);
        const auto removeShared = qScopeGuard([&] { QDir(sharedFolder).removeRecursively(); });
        QCOMPARE(chmod(shared, 01777), 0);
        const auto asOtherUser = [](const QStringList& command) {
            return QProcess::execute("setpriv",
                                     QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command);
        };
        const QString squatted = sharedFolder + QStringLiteral("/nimbrel-%1").arg(geteuid());
        QCOMPARE(asOtherUser({"mkdir", "-m", "0700", squatted}), 0);
        QCOMPARE(asOtherUser({"mkdir", "-m", "0777", sharedFolder + "/runtime"}), 0);
        QCOMPARE(asOtherUser({"mkdir", "-m", "0700", sharedFolder + "/runtime/nimbrel"}), 0);

        const QString cache = testTempDir() + "/cache-of-squatted";
        {
            EnvScope env("XDG_RUNTIME_DIR", QByteArray());
            EnvScope tmpEnv("TMPDIR", QByteArray(shared));
            EnvScope cacheEnv("XDG_CACHE_HOME", QFile::encodeName(cache));
            QCOMPARE(QString::fromStdString(runtimeFolder()), cache + "/nimbrel-runtime");
            InstanceMarker marker(Key, lock);
            QCOMPARE(marker.acquire(), InstanceMarker::State::Created);
        }
        EnvScope env("XDG_RUNTIME_DIR", QFile::encodeName(sharedFolder + "/runtime"));
        QCOMPARE(runtimeFolder(), std::string());
        InstanceMarker marker(Key, lock);
        QCOMPARE(marker.acquire(), InstanceMarker::State::Neither);
        const QString error = QString::fromStdString(marker.error());
        QVERIFY2(error.contains(sharedFolder + "/runtime/nimbrel") && error.contains("another user"),
                 qPrintable(error));
    }

    // The marker is no file: a cleaner emptying the runtime folder, or
    // removing it, takes nothing away, and whatever stands in the folder
    // does not keep the first start out.
    void removingTheRuntimeFilesKeepsTheMarker_data()
    {
        QTest::addColumn<bool>("folderToo");
        QTest::newRow("files removed") << false;
        QTest::newRow("folder removed") << true;
    }
    void removingTheRuntimeFilesKeepsTheMarker()
    {
        QFETCH(bool, folderToo);
        const QString folder = runtime + "/nimbrel";
        QCOMPARE(QString::fromStdString(runtimeFolder()), folder);
        for (const char* entry : {"fifo", "folder", "link"})
            plantOddEntry(folder + "/" + Key + "." + entry, entry, testTempDir() + "/target");
        InstanceMarker first(Key, lock);
        QCOMPARE(first.acquire(), InstanceMarker::State::Created);
        if (folderToo)
            QVERIFY(QDir(folder).removeRecursively());
        else
            for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
                QVERIFY(QFile::remove(folder + "/" + name) || QDir(folder).rmdir(name));
        QCOMPARE(InstanceMarker(Key, lock).acquire(), InstanceMarker::State::Attached);
    }

    // Any local user may bind an abstract name: another user's process
    // holding ours costs the hand-over, never the start. The first start
    // runs and says why later starts cannot reach it; a later start finds
    // the lock held and says it cannot reach the holder.
    void aNameSquattedByAnotherUser_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("heldBy");
        QTest::newRow("listening") << true << "another user (65534)";
        QTest::newRow("bound only") << false << "an unknown process";
    }
    void aNameSquattedByAnotherUser()
    {
        QFETCH(bool, listening);
        QFETCH(QString, heldBy);
        if (geteuid() != 0)
            QSKIP("needs root to act as another user");
        QVERIFY(QFile(QString::fromStdString(lock)).open(QIODevice::WriteOnly));
        std::string problem;
        const std::string name = InstanceMarker::socketName(Key, lock, &problem);
        QVERIFY2(!name.empty(), problem.c_str());
        NameSquatter squatter(name, listening);
        QVERIFY(squatter.bound);
        InstanceMarker marker(Key, lock);
        QCOMPARE(marker.acquire(), InstanceMarker::State::Created);
        QCOMPARE(marker.descriptor(), -1);
        QString why = QString::fromStdString(marker.handOverProblem());
        QVERIFY2(why.contains("held by " + heldBy), qPrintable(why));

        InstanceMarker later(Key, lock);
        QCOMPARE(later.acquire(), InstanceMarker::State::Neither);
        why = QString::fromStdString(later.error());
        QVERIFY2(why.contains("cannot be reached") && why.contains(listening ? heldBy : "nothing answers"),
                 qPrintable(why));
    }

    // The lock decides, whatever the name: a holder in another runtime
    // folder (or network namespace) is not reached, and the later start
    // fails rather than running beside it. So does one that meets a process
    // stopped holding the lock, within seconds.
    void aHeldLockWithoutAHolderToReach_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::newRow("an instance in another runtime folder") << "instance";
        QTest::newRow("a stopped process") << "stopped";
    }
    void aHeldLockWithoutAHolderToReach()
    {
        QFETCH(QString, holder);
        std::unique_ptr<InstanceMarker> first;
        std::unique_ptr<StoppedHolder> stopped;
        if (holder == "instance") {
            const QString elsewhere = testTempDir() + "/runtime-elsewhere";
            QVERIFY(QDir().mkpath(elsewhere));
            EnvScope env("XDG_RUNTIME_DIR", QFile::encodeName(elsewhere));
            first = std::make_unique<InstanceMarker>(Key, lock);
            QCOMPARE(first->acquire(), InstanceMarker::State::Created);
            QVERIFY(first->descriptor() >= 0);
        } else {
            stopped = std::make_unique<StoppedHolder>(QString::fromStdString(lock));
            QVERIFY(stopped->stopped);
        }
        InstanceMarker later(Key, lock);
        QCOMPARE(later.acquire(), InstanceMarker::State::Neither);
        const QString why = QString::fromStdString(later.error());
        QVERIFY2(why.contains(QString::fromStdString(lock)) && why.contains("cannot be reached"), qPrintable(why));
        first.reset();
        stopped.reset();
        QCOMPARE(later.acquire(), InstanceMarker::State::Created);
    }

    // The lock file is opened never through a link and never blocking, and
    // only a regular file of this user counts.
    void onlyOurOwnFileIsTheLock_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("a link") << "link";
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("another user's file") << "foreign";
    }
    void onlyOurOwnFileIsTheLock()
    {
        QFETCH(QString, entry);
        const QString path = QString::fromStdString(lock);
        const QString target = testTempDir() + "/lock-target";
        QVERIFY(QFile(target).open(QIODevice::WriteOnly));
        QFile::remove(path);
        if (entry == "foreign") {
            if (geteuid() != 0)
                QSKIP("needs root to give a file to another user");
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
            QCOMPARE(chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        } else {
            plantOddEntry(path, entry, target);
        }
        const auto cleanUp = qScopeGuard([&] {
            if (!QFile::remove(path))
                QDir().rmdir(path);
        });
        InstanceMarker marker(Key, lock);
        QCOMPARE(marker.acquire(), InstanceMarker::State::Neither);
        const QString why = QString::fromStdString(marker.error());
        QVERIFY2(why.startsWith("instance lock " + path), qPrintable(why));
        QCOMPARE(QFileInfo(target).size(), qint64(0));
    }

    // A first instance drops the asks of later starts, so however many come
    // its queue never fills and each of them still finds it.
    void laterStartsFindTheHolderTimeAfterTime()
    {
        InstanceMarker first(Key, lock);
        QCOMPARE(first.acquire(), InstanceMarker::State::Created);
        for (int i = 0; i < 3 * SOMAXCONN; ++i) {
            if (InstanceMarker(Key, lock).acquire() != InstanceMarker::State::Attached)
                QFAIL(qPrintable(QString("start %1 did not find the holder").arg(i)));
            first.dropWaitingProbes();
        }
    }

    void secondHolderAttachesUntilTheFirstIsGone()
    {
        auto first = std::make_unique<InstanceMarker>(Key, lock);
        QCOMPARE(first->acquire(), InstanceMarker::State::Created);
        QCOMPARE(first->acquire(), InstanceMarker::State::Created);
        InstanceMarker second(Key, lock);
        QCOMPARE(second.acquire(), InstanceMarker::State::Attached);
        // Another data folder's lock is another instance's.
        QCOMPARE(InstanceMarker(Key, lockIn("other-data")).acquire(), InstanceMarker::State::Created);
        first.reset();
        QCOMPARE(second.acquire(), InstanceMarker::State::Created);
    }

    // The first instance's lock loses its name (removed, replaced, its
    // folder moved aside): it takes the name back when nobody holds the
    // file there, and a later start then finds it; when another holds it,
    // it is lost.
    void theLockNameTakenBack_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("keptValue");
        using Kept = InstanceMarker::Kept;
        QTest::newRow("untouched") << "none" << int(Kept::Held);
        QTest::newRow("removed") << "removed" << int(Kept::TakenBack);
        QTest::newRow("replaced by a file nobody holds") << "replaced" << int(Kept::TakenBack);
        QTest::newRow("folder moved aside") << "moved" << int(Kept::TakenBack);
        QTest::newRow("removed, then locked by another start") << "taken" << int(Kept::Lost);
    }
    void theLockNameTakenBack()
    {
        QFETCH(QString, change);
        QFETCH(int, keptValue);
        const auto kept = InstanceMarker::Kept(keptValue);
        const std::string path = lockIn("keep-" + change);
        const QString lockFile = QString::fromStdString(path);
        const QString folder = QFileInfo(lockFile).path();
        const auto cleanUp = qScopeGuard([&] {
            QDir(folder).removeRecursively();
            QDir(folder + ".moved").removeRecursively();
        });
        InstanceMarker first(Key, path);
        QCOMPARE(first.acquire(), InstanceMarker::State::Created);
        std::unique_ptr<InstanceMarker> other;
        if (change == "removed" || change == "taken") {
            QVERIFY(QFile::remove(lockFile));
        } else if (change == "replaced") {
            QVERIFY(writeFile(folder + "/replacement", "x"));
            QCOMPARE(::rename(QFile::encodeName(folder + "/replacement").constData(), path.c_str()), 0);
        } else if (change == "moved") {
            QVERIFY(QDir().rename(folder, folder + ".moved"));
        }
        if (change == "taken") {
            other = std::make_unique<InstanceMarker>(Key, path);
            QCOMPARE(other->acquire(), InstanceMarker::State::Created);
        }
        QCOMPARE(first.keepName(), kept);
        if (kept == InstanceMarker::Kept::Lost) {
            QVERIFY2(QString::fromStdString(first.error()).contains("another process holds the instance lock " + lockFile),
                     first.error().c_str());
            return;
        }
        QCOMPARE(first.keepName(), InstanceMarker::Kept::Held);
        QVERIFY(first.descriptor() >= 0);
        QCOMPARE(modeOf(folder), mode_t(0700));
        if (change != "replaced")
            QCOMPARE(modeOf(lockFile) & 0077, mode_t(0));
        // Nothing but the lock is left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"nimbrel.lock"});
        QCOMPARE(InstanceMarker(Key, path).acquire(), InstanceMarker::State::Attached);
    }

    // A start that opened the lock file before it lost its name finds the
    // file's lock free once the holder took the name back with another: it
    // must not run on that nameless file.
    void aStartOnAFileThatLostItsName()
    {
        const std::string path = lockIn("lost-name");
        InstanceMarker first(Key, path);
        QCOMPARE(first.acquire(), InstanceMarker::State::Created);
        InstanceMarker later(Key, path);
        QCOMPARE(later.acquire(), InstanceMarker::State::Attached);
        QVERIFY(QFile::remove(QString::fromStdString(path)));
        QCOMPARE(first.keepName(), InstanceMarker::Kept::TakenBack);
        QCOMPARE(later.takeOver(300), InstanceMarker::State::Neither);
        QVERIFY2(QString::fromStdString(later.error()).contains("did not end within"), later.error().c_str());
        QCOMPARE(later.acquire(), InstanceMarker::State::Attached);
    }

    // A start whose words were not taken waits for the holder to end, and
    // never attaches: it runs once the holder is gone, or says it did not
    // end.
    void takingOverFromAnEndingHolder()
    {
        const std::string path = lockIn("take-over");
        auto first = std::make_unique<InstanceMarker>(Key, path);
        QCOMPARE(first->acquire(), InstanceMarker::State::Created);
        InstanceMarker later(Key, path);
        QCOMPARE(later.takeOver(200), InstanceMarker::State::Neither);
        QCOMPARE(later.error(), "the instance holding " + path + " did not end within 200 ms");
        // The holder ends while the start waits.
        QElapsedTimer waited;
        waited.start();
        std::thread ending([&first] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            first.reset();
        });
        const InstanceMarker::State state = later.takeOver(5000);
        ending.join();
        QCOMPARE(state, InstanceMarker::State::Created);
        QVERIFY(waited.elapsed() >= 250);
        QVERIFY(later.descriptor() >= 0);
        QCOMPARE(InstanceMarker(Key, path).acquire(), InstanceMarker::State::Attached);
    }

    // The marker must not outlive its holder, however the holder ends.
    void aDeadHolderLeavesNoMarker()
    {
        QProcess holder;
        holder.start(PLATFORM_HELPER, {"hold", Key, QString::fromStdString(lock), "wait"});
        QVERIFY(holder.waitForReadyRead(OutcomeWaitMs));
        QCOMPARE(holder.readAll(), QByteArray("held\n"));
        QCOMPARE(InstanceMarker(Key, lock).acquire(), InstanceMarker::State::Attached);
        holder.kill(); // SIGKILL: no clean-up of any kind
        QVERIFY(holder.waitForFinished(OutcomeWaitMs));
        QCOMPARE(InstanceMarker(Key, lock).acquire(), InstanceMarker::State::Created);
    }

    void aChildOfTheHolderDoesNotKeepTheMarker()
    {
        QProcess holder;
        holder.start(PLATFORM_HELPER, {"hold", Key, QString::fromStdString(lock), "leave-child"});
        QVERIFY(holder.waitForFinished(OutcomeWaitMs));
        QCOMPARE(holder.exitCode(), 0);
        const pid_t child = pid_t(holder.readAll().trimmed().toInt());
        QVERIFY(child > 0);
        QCOMPARE(kill(child, 0), 0); // still running
        const InstanceMarker::State state = InstanceMarker(Key, lock).acquire();
        kill(child, SIGKILL);
        QCOMPARE(state, InstanceMarker::State::Created);
    }
};

QTEST_GUILESS_MAIN(TestInstanceMarker)
#include "tst_instancemarker.moc"
