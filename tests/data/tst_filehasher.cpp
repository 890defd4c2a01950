/*
 * Tests FileHasher and sha1OfFile by sending every read of RegularFileReader through countingRead.
 * That function counts the chunks, logs their sizes on the main thread and can fail one chosen
 * read with EIO. YieldProbe queues itself again on each pass of the main thread's event loop, so
 * each time the hasher yields it records how many chunks have been read and can run a hook. Tests
 * use that hook to shrink the file or set a stop flag partway through. init resets the shared
 * counters before each test, and cleanupTestCase puts the default reader back.
 */
#include "data/FileHasher.h"
#include "data/FileHashing.h"
#include "platform/RegularFileReader.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every raw read goes through here: the tests see how many chunks were read
// and in what sizes, and can make one of them fail.
std::atomic<int> readCount{0};
// Read numbers start at 1, so the value 0 fails no read.
std::atomic<int> failingRead{0};
// Only main-thread reads are logged, so hashing on worker threads never touches this plain list.
QList<qint64> readSizes;

ssize_t countingRead(int fd, void* buf, size_t count)
{
    // n is the 1-based number of this read among all reads since the last reset.
    const int n = ++readCount;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        readSizes.append(qint64(count));
    // Only the read whose number equals failingRead fails; reads before and after it proceed
    // normally.
    if (n == failingRead) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, buf, count);
}

QString writeFile(const QString& name, const QByteArray& data)
{
    const QString path = testTempDir() + "/" + name;
    QFile f(path);
    // qFatal stops the whole test run, so a fixture that cannot be written cannot make a later
    // comparison pass by accident.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QByteArray sha1(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

// Runs a functor at every event pass of this thread, which is what a yield
// of the hasher gives; it notes how many chunks had been read by then.
class YieldProbe : public QObject {
public:
    // The first callback is queued at construction, so it runs only when the hasher first spins
    // the event loop. A hash that never yields leaves chunksAtYield empty.
    explicit YieldProbe(std::function<void(int)> onYield = {}) : onYield(std::move(onYield)) { post(); }
    QList<int> chunksAtYield;

private:
    void post()
    {
        // Each callback queues the next one, so every event-loop pass runs exactly one of them.
        QMetaObject::invokeMethod(this, [this] {
            chunksAtYield.append(readCount);
            if (onYield)
                onYield(int(chunksAtYield.size()));
            post();
        }, Qt::QueuedConnection);
    }
    std::function<void(int)> onYield;
};

} // namespace

class TestFileHasher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { RegularFileReader::setReadFunction(countingRead); }
    void cleanupTestCase() { RegularFileReader::setReadFunction(nullptr); }
    void init()
    {
        readCount = 0;
        failingRead = 0;
        readSizes.clear();
    }

    // Chunks are 4096 bytes. For maxBytes 10000 the reads are 4096 + 4096 + 1808, with 10000 -
    // 8192 = 1808. A maxBytes of -1 means the whole file, while 0 or any other negative value
    // reads nothing and gives the digest of no bytes.
    void digests_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<qint64>("hashed");
        QTest::addColumn<QList<qint64>>("chunks");
        QTest::newRow("empty file") << qint64(0) << qint64(-1) << qint64(0) << QList<qint64>{};
        QTest::newRow("one chunk") << qint64(4096) << qint64(-1) << qint64(4096) << QList<qint64>{4096};
        QTest::newRow("two chunks") << qint64(4097) << qint64(-1) << qint64(4097) << QList<qint64>{4096, 1};
        QTest::newRow("first 10000 bytes") << qint64(50000) << qint64(10000) << qint64(10000)
                                           << QList<qint64>{4096, 4096, 1808};
        QTest::newRow("maxBytes 0") << qint64(5000) << qint64(0) << qint64(0) << QList<qint64>{};
        QTest::newRow("negative maxBytes") << qint64(5000) << qint64(-7) << qint64(0) << QList<qint64>{};
    }
    // Checks the digest, the read sizes for hash() alone (readSizes is compared before hashHex
    // reads again), the hex form, and, for whole files, sha1OfFile.
    void digests()
    {
        QFETCH(qint64, fileSize);
        QFETCH(qint64, maxBytes);
        QFETCH(qint64, hashed);
        QFETCH(QList<qint64>, chunks);
        const QByteArray data = patternData(fileSize);
        const QString path = writeFile(QStringLiteral("digest.bin"), data);
        const QByteArray expected = sha1(data.left(hashed));

        FileHasher hasher;
        QCOMPARE(hasher.hash(path, maxBytes, 5), expected);
        QCOMPARE(readSizes, chunks);
        QCOMPARE(hasher.hashHex(path, maxBytes, 5), QString::fromLatin1(expected.toHex()));
        if (maxBytes == -1)
            QCOMPARE(sha1OfFile(path), expected);
    }

    // The file is about 769 chunks, fewer than the 1000000-chunk yield interval, so this hash
    // never yields.
    void largeFileMatchesReference()
    {
        const QByteArray data = patternData(3 * 1024 * 1024 + 77);
        const QString path = writeFile(QStringLiteral("large.bin"), data);
        QCOMPARE(sha1OfFile(path), sha1(data));
        QCOMPARE(FileHasher().hash(path, -1, 1000000), sha1(data));
    }

    // Over 20 chunks, a yieldEvery of 1 or less gives a pass after every chunk (1..20). A value of
    // 2 gives passes at 1, 3, ..., 19, and 5 gives passes at 4, 9, 14 and 19.
    void yields_data()
    {
        QTest::addColumn<qint64>("yieldEvery");
        QTest::addColumn<QList<int>>("after");
        QList<int> every;
        QList<int> odd;
        for (int i = 1; i <= 20; ++i) {
            every << i;
            if (i % 2)
                odd << i;
        }
        QTest::newRow("0") << qint64(0) << every;
        QTest::newRow("1") << qint64(1) << every;
        QTest::newRow("negative") << qint64(-3) << every;
        QTest::newRow("2") << qint64(2) << odd;
        QTest::newRow("5") << qint64(5) << QList<int>{4, 9, 14, 19};
    }
    void yields()
    {
        QFETCH(qint64, yieldEvery);
        QFETCH(QList<int>, after);
        const QByteArray data = patternData(20 * 4096);
        const QString path = writeFile(QStringLiteral("yields.bin"), data);
        YieldProbe probe;
        QCOMPARE(FileHasher().hash(path, -1, yieldEvery), sha1(data));
        QCOMPARE(probe.chunksAtYield, after);
    }

    // The file is cut to 6000 bytes at the first yield, after one chunk. The digest covers exactly
    // those 6000 bytes, and the probe still sees 20 passes, as many as the original 20 chunks.
    void shrinkingFileHashesWhatItHeld()
    {
        const QByteArray data = patternData(20 * 4096);
        const QString path = writeFile(QStringLiteral("shrinks.bin"), data);
        YieldProbe probe([&](int yield) {
            if (yield == 1)
                QVERIFY(QFile::resize(path, 6000));
        });
        QCOMPARE(FileHasher().hash(path, -1, 1), sha1(data.left(6000)));
        QCOMPARE(probe.chunksAtYield.size(), 20);
    }

    void readErrorGivesNoDigest()
    {
        const QString path = writeFile(QStringLiteral("failing.bin"), patternData(100 * 4096));
        // The second read fails, after one chunk has been read.
        failingRead = 2;
        QVERIFY(FileHasher().hash(path, -1, 5).isEmpty());
        // The count is reset so that the second read of the next call fails as well.
        readCount = 0;
        QVERIFY(sha1OfFile(path).isEmpty());
        readCount = 0;
        QVERIFY(FileHasher().hashHex(path, -1, 5).isEmpty());
    }

    // A cancel made before hashing makes hash and hashHex return empty without reading.
    void cancelBeforeHash()
    {
        const QString path = writeFile(QStringLiteral("cancel.bin"), patternData(3 * 4096));
        const QString empty = writeFile(QStringLiteral("cancel-empty.bin"), QByteArray());
        FileHasher hasher;
        hasher.cancel();
        QVERIFY(hasher.hash(path, -1, 5).isEmpty());
        QVERIFY(hasher.hashHex(path, -1, 5).isEmpty());
        QCOMPARE(readCount.load(), 0);
        // An empty file is settled before the flag is looked at.
        QCOMPARE(hasher.hash(empty, -1, 5), sha1(QByteArray()));
        // The flag stays until the owner resets it.
        QVERIFY(hasher.hash(path, -1, 5).isEmpty());
        hasher.reset();
        QCOMPARE(hasher.hash(path, -1, 5), sha1(patternData(3 * 4096)));
    }

    void cancelDuringHash_data()
    {
        QTest::addColumn<int>("cancelAtYield");
        QTest::addColumn<bool>("digest");
        QTest::newRow("after chunk 3") << 3 << false;
        QTest::newRow("after the last chunk") << 8 << true;
    }
    // The owner's flag is set at the chosen yield. At yield 3 the result is empty. At yield 8, all
    // 8 chunks have already been read, so the full digest comes back.
    void cancelDuringHash()
    {
        QFETCH(int, cancelAtYield);
        QFETCH(bool, digest);
        const QByteArray data = patternData(8 * 4096);
        const QString path = writeFile(QStringLiteral("cancel-during.bin"), data);
        // The owner's own stop flag, set the way a stop from another thread would.
        std::atomic<bool> stop{false};
        FileHasher hasher(&stop);
        YieldProbe probe([&](int yield) {
            if (yield == cancelAtYield)
                stop = true;
        });
        QCOMPARE(hasher.hash(path, -1, 1), digest ? sha1(data) : QByteArray());
        // With a yield after each chunk, the hasher stops before reading another chunk, so reads
        // equal the yield number.
        QCOMPARE(readCount.load(), cancelAtYield);
        // reset also clears the flag the owner passed in.
        hasher.reset();
        QVERIFY(!stop);
    }

    // Another thread cancels once two chunks have been read. Fewer than 2000 reads show the hash
    // stopped early instead of reaching the end.
    void cancelFromAnotherThread()
    {
        const QString path = writeFile(QStringLiteral("cancel-thread.bin"), patternData(2000 * 4096));
        FileHasher hasher;
        QThread* stopper = QThread::create([&] {
            // Spins without sleeping; readCount is atomic, so the increments from the main thread
            // are seen here.
            while (readCount < 2)
                QThread::yieldCurrentThread();
            hasher.cancel();
        });
        stopper->start();
        QVERIFY(hasher.hash(path, -1, 1).isEmpty());
        QVERIFY(stopper->wait(QDeadlineTimer(OutcomeWaitMs)));
        delete stopper;
        QVERIFY(readCount < 2000);
    }

    void unreadable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "missing.bin";
        QTest::newRow("folder") << "folder";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to fifo") << "fifo-link";
        QTest::newRow("dangling link") << "dangling-link";
    }
    void unreadable()
    {
        QFETCH(QString, name);
        const QString dir = testTempDir() + "/unreadable";
        QDir().mkpath(dir + "/folder");
        const QByteArray fifo = QFile::encodeName(dir + "/fifo");
        // The fixtures stay in the shared scratch folder, so they are made only for the first data
        // row.
        if (!QFile::exists(dir + "/fifo")) {
            QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
            QVERIFY(QFile::link(dir + "/fifo", dir + "/fifo-link"));
            QVERIFY(QFile::link(dir + "/missing.bin", dir + "/dangling-link"));
        }
        const QString path = dir + "/" + name;

        // Run off this thread so that a hash stuck opening the FIFO fails
        // here instead of hanging the test; a writer end releases it.
        QByteArray a = "x", b = "x";
        QString c = "x";
        QThread* worker = QThread::create([&] {
            FileHasher hasher;
            a = hasher.hash(path, -1, 5);
            c = hasher.hashHex(path, -1, 5);
            b = sha1OfFile(path);
        });
        worker->start();
        // If the worker is still blocked, the write end of the FIFO is opened without blocking to
        // release an open() stuck on the read end. The attempt is repeated three times, one second
        // apart.
        const bool returned = worker->wait(QDeadlineTimer(OutcomeWaitMs));
        if (!returned) {
            for (int i = 0; i < 3; ++i) {
                const int w = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
                if (w >= 0)
                    ::close(w);
                worker->wait(QDeadlineTimer(1000));
            }
        }
        delete worker;
        QVERIFY2(returned, "hashing blocked");
        QVERIFY(a.isEmpty());
        QVERIFY(b.isEmpty());
        QVERIFY(c.isEmpty());
    }

    // A link to a regular file is followed and hashed as its target.
    void linkToFileIsHashed()
    {
        const QByteArray data = patternData(5000);
        const QString target = writeFile(QStringLiteral("target.bin"), data);
        const QString link = testTempDir() + "/link.bin";
        QFile::remove(link);
        QVERIFY(QFile::link(target, link));
        QCOMPARE(FileHasher().hash(link, -1, 5), sha1(data));
        QCOMPARE(sha1OfFile(link), sha1(data));
    }
};

QTEST_GUILESS_MAIN(TestFileHasher)
#include "tst_filehasher.moc"
