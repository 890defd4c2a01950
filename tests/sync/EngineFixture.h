#pragma once
// The engine on a thread of its own, without the stand-in service: a
// stand-in for the life-cycle controller, the thread that owns one sync
// manager, a database fault that picks the n-th write, the test's own
// database (support/EngineDatabase.h), and small helpers that lay out and
// read a local tree.
#include "data/LocalDatabase.h"
#include "net/LifecycleController.h"
#include "net/SyncProtocol.h"
#include "support/EngineDatabase.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "sync/SyncManager.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    void unsync(bool) override {}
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

inline void pointAt(const TestHttpServer& server)
{
    SyncProtocol::serverHost = QStringLiteral("127.0.0.1:%1").arg(server.port());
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

// Laying out and reading a local tree.
namespace localtree {

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Names directly inside a local folder, hidden ones too, sorted.
inline QStringList localNames(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace localtree
