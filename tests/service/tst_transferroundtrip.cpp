/*
 * Runs the FileSyncMgr transfer client against a service that ServiceFixture starts and signs into
 * before each test and stops after. One test uploads a file with a Korean name, checks the drive's
 * hash, size and bytes, then downloads it back. The other adds a fault that cuts a file GET
 * partway, checks the partial file is a prefix, resumes with continueDownload and checks the
 * resume's seek header.
 */
#include "data/ConfigStore.h"
#include "net/FileSyncMgr.h"
#include "net/TransferResult.h"
#include "net/VelkoSession.h"
#include "service/ServiceFixture.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// fillRange writes size/4 32-bit words, so only multiples of 4 are fully filled. Both sizes here
// qualify, e.g. 300*1024 = 307200 bytes = 76800 words. A fixed seed gives the same bytes each run.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// An unopenable file yields an empty array, so a missing download compares unequal to the data.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

} // namespace

// The program's own transfer client against the stand-in service: what goes
// up comes back byte for byte, and a cut download resumes to the whole file.
class TestTransferRoundTrip : public QObject, ServiceFixture {
    Q_OBJECT
    QString dir;

private slots:
    void init()
    {
        QVERIFY(startService());
        QVERIFY(signIn());
        dir = testTempDir() + "/" + QString::fromLatin1(QTest::currentTestFunction());
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir + "/down"));
    }
    void cleanup() { stopService(); }

    void uploadThenDownloadSameBytes()
    {
        const QByteArray data = randomBytes(300 * 1024, 7);
        const QString local = dir + "/보고서.bin";
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
        f.close();

        FileSyncMgr up;
        QCOMPARE(up.upload(local, root(), QString(), QString(), false), int(TransferResult::Success));
        // The upload result holds no id, so the file is looked up by its path.
        const QString id = drive().idAt(me, QString::fromUtf8("/보고서.bin"));
        QVERIFY(!id.isEmpty());
        const auto entry = drive().entry(me, id);
        QVERIFY(entry.has_value());
        QCOMPARE(entry->hash, sha1Hex(data));
        QCOMPARE(entry->size, qint64(data.size()));
        QCOMPARE(drive().content(id), data);

        FileSyncMgr down;
        QCOMPARE(down.download(dir + "/down", root(), id, data.size(), QString::fromUtf8("보고서.bin")),
                 int(TransferResult::Success));
        QCOMPARE(readAll(dir + QString::fromUtf8("/down/보고서.bin")), data);
    }

    void cutDownloadResumesToTheWholeFile()
    {
        const QByteArray data = randomBytes(512 * 1024, 11);
        const QString id = drive().seedFile(me, root(), "big.bin", data);
        ServiceFault cut;
        cut.method = "GET";
        cut.path = "/file/d/*";
        // 524288 * 2 / 5 is 209715 bytes after integer division, well short of the whole file.
        cut.closeAfterBytes = data.size() * 2 / 5;
        service->addFault(cut);

        FileSyncMgr first;
        const int firstResult = first.download(dir + "/down", root(), id, data.size(), "big.bin");
        // Any non-success result is accepted; only the partial file matters next.
        QVERIFY(firstResult != int(TransferResult::Success));
        const QString partial = dir + "/down/big.bin";
        const QByteArray kept = readAll(partial);
        // The partial file must stay on disk and be a strict leading part of the content, because
        // the resume builds on it.
        QVERIFY(kept.size() > 0 && kept.size() < data.size());
        QCOMPARE(kept, data.left(kept.size()));

        // Clearing here makes requests() hold only the resume's traffic, so last() is a resume
        // request.
        service->clearRequests();
        const QString revision = drive().entry(me, id)->revision;
        FileSyncMgr second;
        QCOMPARE(second.continueDownload(partial, root(), id, revision, data.size(), "big.bin"),
                 int(TransferResult::Success));
        QCOMPARE(readAll(partial), data);
        const QList<ServiceRequest> requests = service->requests();
        QVERIFY(!requests.isEmpty());
        QByteArray seek;
        // Header names match in any case, and the last match wins. With no match, seek stays empty
        // and reads as 0, which fails because kept is never empty.
        for (const auto& header : requests.last().headers)
            if (header.first.compare("X-FILE-SEEK-POS", Qt::CaseInsensitive) == 0)
                seek = header.second;
        QCOMPARE(seek.toLongLong(), qint64(kept.size()));
    }
};

QTEST_GUILESS_MAIN(TestTransferRoundTrip)
#include "tst_transferroundtrip.moc"
