#pragma once
// Shared by the engine tests: a stand-in for the life-cycle controller, a
// thread that owns one sync manager, a database fault that picks the n-th
// write, and a fresh account in a database of the test's own.
#include "data/LocalDatabase.h"
#include "net/LifecycleController.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "sync/SyncManager.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <memory>
#include <utility>

// The controller the manager reports its progress to. No Q_OBJECT: the slot
// is the base class's, and a queued call reaches this override through it.
class FakeController : public LifecycleController {
public:
    void stop(bool) override {}
    void start() override {}
    void onProgress(int type, QString sPath, qint64 bytesProgress, qint64 bytesTotal, int speed) override
    {
        QMutexLocker lock(&mutex);
        reports << QStringLiteral("%1|%2|%3|%4|%5").arg(type).arg(sPath).arg(bytesProgress).arg(bytesTotal).arg(speed);
        onThread = onThread && QThread::currentThread() == thread();
    }
    QStringList progress() const
    {
        QMutexLocker lock(&mutex);
        return reports;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        reports.clear();
    }
    bool onThread = true; // every report ran on the controller's thread

private:
    mutable QMutex mutex;
    QStringList reports;
};

// A sync manager built on, living on and deleted on a thread of its own, as
// the scheduler thread keeps it.
class EngineThread {
public:
    EngineThread()
    {
        thread.start();
        context.moveToThread(&thread);
        call([this] { manager = new SyncManager; });
    }
    ~EngineThread()
    {
        call([this] {
            delete manager;
            manager = nullptr;
        });
        thread.quit();
        thread.wait();
    }
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Runs f on the engine's thread and waits for it.
    template <typename F> void call(F f) { QMetaObject::invokeMethod(&context, std::move(f), Qt::BlockingQueuedConnection); }
    // Runs f on the engine's thread later; returns at once.
    template <typename F> void post(F f) { QMetaObject::invokeMethod(&context, std::move(f), Qt::QueuedConnection); }

    bool init()
    {
        bool ok = false;
        call([&] { ok = manager->init(); });
        return ok;
    }

    SyncManager* manager = nullptr;

private:
    QThread thread;
    QObject context; // destroyed before the thread object
};

// Fails, or only counts, the database's writes from the n-th on (counting
// from 1) while it lives.
class DbWriteFault {
public:
    explicit DbWriteFault(int failFrom = 0, int failCount = 1) : failFrom(failFrom), failCount(failCount)
    {
        LocalDatabase::setFailHook([this](LocalDatabase::Step step, const QString& sql) {
            if (step != LocalDatabase::Step::Execute || !isWrite(sql))
                return false;
            const int n = ++writes;
            return this->failFrom > 0 && n >= this->failFrom && n < this->failFrom + this->failCount;
        });
    }
    ~DbWriteFault() { LocalDatabase::setFailHook({}); }
    DbWriteFault(const DbWriteFault&) = delete;
    DbWriteFault& operator=(const DbWriteFault&) = delete;

    static bool isWrite(const QString& sql)
    {
        const QString verb = sql.trimmed().section(QLatin1Char(' '), 0, 0).toUpper();
        return verb == QLatin1String("INSERT") || verb == QLatin1String("UPDATE") || verb == QLatin1String("DELETE");
    }

    std::atomic<int> writes{0};

private:
    const int failFrom;
    const int failCount;
};

namespace engine {

inline const QString userId = QStringLiteral("tester");
inline const QString disk = QStringLiteral("DISK-1");
inline const QString device = QStringLiteral("DEV-1");

// A database file of the test's own, empty but for the signed-in user's
// account row (when withUser) with status "G".
inline QString freshDatabase(const QString& rootPath, bool withUser = true, const QString& historyId = QString(),
                             const QString& diskId = disk, const QString& deviceId = device)
{
    static int counter = 0;
    const QString file = testTempDir() + QStringLiteral("/engine-%1.sqlite").arg(++counter);
    LocalDatabase::reopenForTests(file);
    VelkoSession::instance()->userId = userId;
    if (withUser) {
        LocalDatabase* db = LocalDatabase::instance();
        db->addUser(diskId, userId, deviceId, rootPath);
        db->setUserStatus(diskId, QStringLiteral("G"));
        if (!historyId.isEmpty())
            db->setUserHistoryId(diskId, historyId);
    }
    return file;
}

inline void pointAt(const TestHttpServer& server)
{
    SyncProtocol::serverHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
}

inline SyncItem folderItem(const QString& id, const QString& parentId, const QString& path, int shareType = 0)
{
    const QString name = path == QLatin1String("/") ? QString() : path.section(QLatin1Char('/'), -1);
    return SyncItem(name, true, QString(), id, parentId, 0, shareType, QString(), StatusSynced, QDateTime(),
                    QString(), path);
}

inline SyncItem fileItem(const QString& id, const QString& parentId, const QString& path, int status = StatusSynced)
{
    return SyncItem(path.section(QLatin1Char('/'), -1), false, QStringLiteral("ab"), id, parentId, 1, 0, QString(),
                    status, QDateTime(), QStringLiteral("r1"), path);
}

} // namespace engine

// What the engine's test cases start from: a scripted server serving from a
// thread of its own (the engine's calls block the test's thread), the
// controller, a log capture and the sync folder's path.
class ScriptedEngineTest {
protected:
    void startScripted()
    {
        server = std::make_unique<TestHttpServer>(TestHttpServer::Tls::Trusted);
        QVERIFY(server->listen());
        server->runOnOwnThread();
        engine::pointAt(*server);
        controller = std::make_unique<FakeController>();
        capture = std::make_unique<LogCapture>();
        syncRoot = testTempDir() + QStringLiteral("/root");
    }
    void stopScripted()
    {
        capture.reset();
        server.reset();
        controller.reset();
    }

    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<FakeController> controller;
    std::unique_ptr<LogCapture> capture;
    QString syncRoot;
};

// For engine tests that need no scripted server: the controller the manager
// reports to and a log capture, made once QtTest has set up its handler.
class ObservedEngineTest {
protected:
    void startObserving()
    {
        controller = std::make_unique<FakeController>();
        capture = std::make_unique<LogCapture>();
    }
    void stopObserving()
    {
        capture.reset();
        controller.reset();
    }

    std::unique_ptr<FakeController> controller;
    std::unique_ptr<LogCapture> capture;
};
