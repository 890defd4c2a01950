#pragma once
// The application layer against the stand-in service: the tester signed in
// with a saved login, this PC registered as a device with a sync folder and
// its DISKUSER row, the later parts of the program traced, and sync threads
// that run nothing.
#include "app/SeamTrace.h"
#include "app/SyncStartup.h"
#include "app/SyncThread.h"
#include "app/UpdateInfo.h"
#include "app/UserInterface.h"
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "service/ServiceFixture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>
#include <atomic>
#include <QtTest>

// Counts itself; its stop() only records.
class FakeSyncThread : public SyncThread {
public:
    FakeSyncThread() { ++live, ++made, last = this; }
    ~FakeSyncThread() override
    {
        --live;
        if (last == this)
            last = nullptr;
    }
    // Held: its run() waits for the gate, and stop() leaves it running, as
    // the real one does with a pass held in a look.
    bool stop(bool refreshIcon) override
    {
        stops << refreshIcon;
        return wait(QDeadlineTimer(hold ? 0 : 5000));
    }

    static inline std::atomic<QSemaphore*> hold{nullptr};
    static inline int live = 0;
    static inline int made = 0;
    static inline FakeSyncThread* last = nullptr;
    static inline QList<bool> stops;

protected:
    void run() override
    {
        if (QSemaphore* gate = hold) {
            gate->acquire();
            gate->release();
        }
    }
};

class StartupFixture : protected ServiceFixture {
protected:
    // For initTestCase().
    void startFixture()
    {
        capture = std::make_unique<LogCapture>();
        SyncThread::setFactory([] { return new FakeSyncThread; });
        setSeamTracer([this](const QString& call) {
            QMutexLocker locker(&traceMutex);
            traced << call;
        });
    }
    void endFixture()
    {
        setSeamTracer(nullptr);
        SyncThread::setFactory(nullptr);
        capture.reset();
    }

    // For init(): a fresh service and account, this PC set up on it.
    void setUpPc()
    {
        QVERIFY(startService(true));
        setting("Server", service->host());
        QVERIFY(signIn());
        VelkoSession::instance()->saveLogin("tester", "secret");
        deviceId = drive().addDevice(me, "Desk PC");
        static int counter = 0;
        syncRoot = testTempDir() + QStringLiteral("/sync%1").arg(++counter);
        QVERIFY(QDir().mkpath(syncRoot));
        QVERIFY(writeFile(syncRoot + "/notes.txt", "only here"));
        QVERIFY(LocalDatabase::instance()->addUser(diskId(), "tester", deviceId, syncRoot));
        setting("SyncState", "true");
        setting("IPSecurity", "false");
        service->clearRequests();
        FakeSyncThread::made = 0;
        FakeSyncThread::stops.clear();
        UpdateInfo::startDetached = nullptr;
        UserInterface::hooks() = UserInterface();
        SyncStartup::setTimeScale(0.001);
        clearTrace();
        capture->clear();
    }
    void tearDownPc()
    {
        QCOMPARE(FakeSyncThread::live, 0);
        stopService();
    }

    static void setting(const QString& key, const QString& value)
    {
        ConfigStore::instance()->setValue(key, value);
        ConfigStore::instance()->save();
    }
    static QString setting(const QString& key) { return ConfigStore::instance()->value(key); }
    static bool writeFile(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    QString diskId() { return drive().account(me).diskId; }
    // The file's row as a pass leaves a synced one: its bytes, size and time
    // are the row's, so unlinking may take it.
    bool recordSynced(const QString& relative)
    {
        const QString path = syncRoot + relative;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        const QDateTime modified =
            QDateTime::fromMSecsSinceEpoch(QFileInfo(path).lastModified().toMSecsSinceEpoch(), Qt::UTC);
        const SyncItem item(QFileInfo(path).fileName(), false,
                            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()),
                            "row-" + relative, QString(), bytes.size(), ShareNone, QString(), StatusSynced, modified,
                            "1", relative);
        return LocalDatabase::instance()->saveItem(diskId(), item);
    }
    QStringList trace()
    {
        QMutexLocker locker(&traceMutex);
        return traced;
    }
    void clearTrace()
    {
        QMutexLocker locker(&traceMutex);
        traced.clear();
    }
    int callsTo(const QString& endpoint)
    {
        int n = 0;
        for (const ServiceRequest& r : service->requests())
            n += r.endpoint == endpoint;
        return n;
    }
    QList<ServiceRequest> requestsTo(const QString& endpoint)
    {
        QList<ServiceRequest> found = service->requests();
        found.removeIf([&](const ServiceRequest& r) { return r.endpoint != endpoint; });
        return found;
    }
    // The delays of the scheduled starts or probes, as logged.
    QList<qint64> logged(const char* pattern)
    {
        QList<qint64> out;
        const QRegularExpression re(QString::fromLatin1(pattern));
        for (const QString& line : capture->lines()) {
            const QRegularExpressionMatch m = re.match(line);
            if (m.hasMatch())
                out << m.captured(1).toLongLong();
        }
        return out;
    }
    QList<qint64> scheduledStarts() { return logged("^SyncStartup start in (\\d+) ms$"); }
    QList<qint64> probes() { return logged("^SyncStartup probe in (\\d+) ms$"); }

    std::unique_ptr<LogCapture> capture;
    QMutex traceMutex;
    QStringList traced;
    QString deviceId;
    QString syncRoot;
};
