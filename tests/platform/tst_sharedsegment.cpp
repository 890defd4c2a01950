#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SharedSegment.h"
#include "support/RuntimeScope.h"
#include "support/StoppedHolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <QElapsedTimer>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string Key = "segment-under-test";
constexpr std::size_t Size = 64;

QString segmentPath()
{
    return QString::fromStdString(runtimeFolder() + '/' + Key);
}

int helper(const char* mode)
{
    return QProcess::execute(PLATFORM_HELPER, {"segment", QString::fromStdString(Key), mode});
}

// A helper holding a segment until the test kills it.
class Holder {
public:
    Holder()
    {
        process.start(PLATFORM_HELPER, {"segment", QString::fromStdString(Key), "hold"});
        ok = process.waitForReadyRead(OutcomeWaitMs) && process.readLine().trimmed() == "held";
    }
    ~Holder()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void kill()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    QProcess process;
    bool ok = false;
};

} // namespace

class TestSharedSegment : public QObject {
    Q_OBJECT

private slots:
    // A runtime folder of each test's own.
    void init() { useFreshRuntimeFolder(); }

    void existsWhileAHandleHoldsIt()
    {
        int error = 0;
        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, ENOENT);
        {
            auto receiver = SharedSegment::create(Key, Size, error);
            QVERIFY(receiver);
            QCOMPARE(receiver->size(), Size);
            struct stat info;
            QCOMPARE(stat(QFile::encodeName(segmentPath()).constData(), &info), 0);
            QCOMPARE(int(info.st_mode & 07777), 0600);

            QVERIFY(!SharedSegment::create(Key, Size, error));
            QCOMPARE(error, EEXIST);
            auto sender = SharedSegment::attach(Key, Size, error);
            QVERIFY(sender);
            auto other = SharedSegment::createOrAttach(Key, Size, error);
            QVERIFY(other);
            std::strcpy(sender->data(), "through");
            QCOMPARE(receiver->data(), "through");
            QCOMPARE(other->data(), "through");
            QVERIFY(!SharedSegment::attach(Key, Size * 2, error));
            QCOMPARE(error, EINVAL);
        }
        QVERIFY(!QFile::exists(segmentPath()));
        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, ENOENT);
    }

    // A holder that was killed leaves its file behind: nobody attaches to
    // it, and a new segment takes its place, counting from 0.
    void aKilledHoldersFileIsLeftOver()
    {
        Holder holder;
        QVERIFY(holder.ok);
        int error = 0;
        {
            auto sender = SharedSegment::attach(Key, Size, error);
            QVERIFY(sender);
            std::strcpy(sender->data(), "old");
            QVERIFY(sender->post(error));
        }
        holder.kill();
        QVERIFY(QFile::exists(segmentPath()));
        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, ENOENT);

        auto fresh = SharedSegment::createOrAttach(Key, Size, error);
        QVERIFY(fresh);
        QCOMPARE(fresh->data()[0], '\0'); // a new file, not the old one
        QCOMPARE(helper("post"), 0);
        QVERIFY(fresh->wait(error));
        QVERIFY(!QFile::exists(segmentPath() + ".new"));
    }

    // A post outlives its poster, and a lock its holder.
    void whatAnEndedProcessLeaves()
    {
        int error = 0;
        auto receiver = SharedSegment::create(Key, Size, error);
        QVERIFY(receiver);
        QCOMPARE(helper("post"), 0);
        QCOMPARE(helper("post"), 0);
        QVERIFY(receiver->wait(error));
        QVERIFY(receiver->wait(error));
        QCOMPARE(helper("lock"), 0);
        QVERIFY(receiver->lock());
        receiver->unlock();
        QVERIFY(receiver->lock());
        receiver->unlock();
    }

    // Whatever else stands under a segment's name (planted, or left by
    // something else) reads as no segment, at once: opening a FIFO would
    // block for ever. A creator puts a segment in its place.
    void anOddEntryIsNoSegment_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("link to a live segment") << "link";
    }
    void anOddEntryIsNoSegment()
    {
        QFETCH(QString, entry);
        const QByteArray path = QFile::encodeName(segmentPath());
        int error = 0;
        std::unique_ptr<SharedSegment> elsewhere;
        if (entry == "link") {
            elsewhere = SharedSegment::create("elsewhere", Size, error);
            QVERIFY(elsewhere);
        }
        plantOddEntry(segmentPath(), entry, QString::fromStdString(runtimeFolder() + "/elsewhere"));
        // In another process, so a blocking open ends in a kill, not a hang.
        QProcess reader;
        reader.start(PLATFORM_HELPER, {"segment", QString::fromStdString(Key), "read"});
        const bool ended = reader.waitForFinished(OutcomeWaitMs);
        if (!ended)
            reader.kill();
        QVERIFY2(ended, "the reader hung on the entry");
        QCOMPARE(reader.readAll().trimmed(), QByteArray::number(ENOENT));
        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, ENOENT);

        auto fresh = SharedSegment::createOrAttach(Key, Size, error);
        QVERIFY2(fresh, std::strerror(error));
        struct stat info;
        QCOMPARE(lstat(path.constData(), &info), 0);
        QVERIFY(S_ISREG(info.st_mode));
        QVERIFY(SharedSegment::attachForReading(Key, Size, error));
    }

    // A reading handle does not hold the segment: when the writers let go,
    // the kept reader sees it at once and a new segment takes the name.
    void aReaderDoesNotHoldTheSegment()
    {
        Holder holder;
        QVERIFY(holder.ok);
        int error = 0;
        auto reader = SharedSegment::attachForReading(Key, Size, error);
        QVERIFY(reader);
        QVERIFY(reader->heldByOthers());
        QVERIFY(reader->stillNamed());
        holder.kill();
        QVERIFY(!reader->heldByOthers());
        QVERIFY(!SharedSegment::attachForReading(Key, Size, error));
        QCOMPARE(error, ENOENT);
        auto fresh = SharedSegment::create(Key, Size, error);
        QVERIFY(fresh);
        QVERIFY(!reader->stillNamed());
    }

    // A process stopped while it holds the folder's lock (a debugger, a
    // frozen file manager) delays a create by a bounded wait only; once it
    // is gone creates work again.
    void aStoppedHolderOfTheFolderLock()
    {
        StoppedHolder holder(QString::fromStdString(runtimeFolder()) + "/segment.lock");
        QVERIFY(holder.stopped);
        QElapsedTimer clock;
        clock.start();
        int error = 0;
        QVERIFY(!SharedSegment::create(Key, Size, error));
        QCOMPARE(error, ETIMEDOUT);
        // The wait is a second; unbounded, it would last as long as the holder.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        holder.kill();
        QVERIFY(SharedSegment::create(Key, Size, error));
    }

    // A file that is too short to hold a segment is never mapped (touching
    // it would fault).
    void aShortFileIsRefused()
    {
        QFile file(segmentPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("short");
        file.close();
        const int fd = open(QFile::encodeName(segmentPath()).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        struct flock mark = {};
        mark.l_type = F_RDLCK;
        mark.l_whence = SEEK_SET;
        QCOMPARE(fcntl(fd, F_OFD_SETLK, &mark), 0); // as if a holder had it
        int error = 0;
        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, EINVAL);
        // Held or not, a file cut short is no segment: a create takes its
        // place.
        auto fresh = SharedSegment::create(Key, Size, error);
        QVERIFY(fresh);
        QVERIFY(fresh->stillNamed());
        close(fd);
    }

    // Any process of the user can cut a segment's file short under its
    // holders: every use fails, none faults, and the holders see the name
    // no longer leads to a whole segment.
    void aFileCutShortUnderItsHolders_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::newRow("emptied") << qint64(0);
        QTest::newRow("payload only") << qint64(Size);
    }
    void aFileCutShortUnderItsHolders()
    {
        QFETCH(qint64, length);
        int error = 0;
        auto receiver = SharedSegment::create(Key, Size, error);
        QVERIFY(receiver);
        auto sender = SharedSegment::attach(Key, Size, error);
        QVERIFY(sender);
        QVERIFY(sender->write(0, "before", 7));
        QCOMPARE(truncate(QFile::encodeName(segmentPath()).constData(), off_t(length)), 0);

        char bytes[8] = {};
        QVERIFY(!sender->write(0, "after", 6));
        QCOMPARE(receiver->read(0, bytes, sizeof bytes), length >= qint64(sizeof bytes));
        QVERIFY(!sender->post(error));
        QCOMPARE(receiver->waitWithin(100), EINVAL);
        QVERIFY(!receiver->intact() && !receiver->stillNamed() && !sender->stillNamed());
        // The lock lies outside the file's bytes: still had and let go.
        QCOMPARE(receiver->lockWithin(1000), 0);
        receiver->unlock();

        auto fresh = SharedSegment::create(Key, Size, error);
        QVERIFY(fresh);
        auto again = SharedSegment::attach(Key, Size, error);
        QVERIFY(again);
        QVERIFY(again->post(error));
        QCOMPARE(fresh->waitWithin(1000), 0);
    }

    // The trailer behind the payload written over under its holders: an
    // attach is refused, the holders see the name no longer leads to their
    // segment, and a create makes a fresh one in its place, which its
    // holders' handles meet again.
    void aTrailerWrittenOver_data()
    {
        QTest::addColumn<bool>("mapped");
        QTest::newRow("by a write") << false;
        QTest::newRow("through a mapping") << true;
    }
    void aTrailerWrittenOver()
    {
        QFETCH(bool, mapped);
        int error = 0;
        auto receiver = SharedSegment::create(Key, Size, error);
        QVERIFY(receiver);
        auto sender = SharedSegment::attach(Key, Size, error);
        QVERIFY(sender);
        QVERIFY(receiver->stillNamed() && sender->stillNamed());
        QVERIFY(writeOverTrailer(segmentPath().toStdString(), mapped));

        QVERIFY(!SharedSegment::attach(Key, Size, error));
        QCOMPARE(error, EINVAL);
        QVERIFY(!receiver->stillNamed() && !sender->stillNamed());
        auto fresh = SharedSegment::createOrAttach(Key, Size, error);
        QVERIFY2(fresh, std::to_string(error).c_str());
        QVERIFY(fresh->stillNamed());
        auto again = SharedSegment::attach(Key, Size, error);
        QVERIFY(again);
        QVERIFY(again->post(error));
        QCOMPARE(fresh->waitWithin(1000), 0);
    }

    // The mapping of a file cut short under its holders: an access past the
    // new end finds zeros instead of ending the process, marks that handle
    // broken, and its later uses of the mapping fail; before the new end the
    // mapping serves as before.
    void theMappingOfAFileCutShort_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("breaks");
        QTest::newRow("emptied") << qint64(0) << qint64(0) << true;
        QTest::newRow("first page left, used there") << qint64(4096) << qint64(0) << false;
        QTest::newRow("first page left, used past it") << qint64(4096) << qint64(4096) << true;
    }
    void theMappingOfAFileCutShort()
    {
        QFETCH(qint64, length);
        QFETCH(qint64, offset);
        QFETCH(bool, breaks);
        constexpr std::size_t ThreePages = 3 * 4096;
        const auto at = std::size_t(offset);
        int error = 0;
        auto writer = SharedSegment::create(Key, ThreePages, error);
        QVERIFY(writer);
        auto reader = SharedSegment::attachForReading(Key, ThreePages, error);
        QVERIFY(reader);
        const char before[] = "before";
        QVERIFY(writer->copyIn(at, before, sizeof before));
        QCOMPARE(truncate(QFile::encodeName(segmentPath()).constData(), off_t(length)), 0);

        const char after[] = "after";
        QCOMPARE(writer->copyIn(at, after, sizeof after), !breaks);
        QCOMPARE(writer->broken(), breaks);
        char seen[sizeof after] = {};
        QCOMPARE(reader->copyOut(at, seen, sizeof seen), !breaks);
        QCOMPARE(reader->broken(), breaks);
        if (!breaks)
            QCOMPARE(QByteArray(seen), QByteArray(after));
        else
            QVERIFY(!writer->copyOut(0, seen, sizeof seen));
        QVERIFY(!writer->stillNamed());
        // The lock lies on the mapping too: had (on zeros when broken), let go.
        QCOMPARE(writer->lockWithin(1000), 0);
        writer->unlock();
    }
};

QTEST_GUILESS_MAIN(TestSharedSegment)
#include "tst_sharedsegment.moc"
