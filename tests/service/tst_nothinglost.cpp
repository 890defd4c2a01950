/*
 * Tests a loss oracle that records every file content in a local folder and a CloudModel account,
 * then reports any content that no later tree still holds. Each test gets a fresh folder and model
 * from init, with one account whose handle `me` every seeding call uses. The first test moves,
 * overwrites and deletes copies and checks which contents count as lost, kept elsewhere or
 * excused. The second checks treeDifferences, which lists how a local scan and a drive tree
 * disagree.
 */
#include "service/CloudModel.h"
#include "support/NothingLostOracle.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// Lower-case SHA-1 hex, the form the oracle puts in its loss reports.
QString hashOf(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Parent folders are made first so nested paths like docs/b.txt can open. A failed QVERIFY here
// returns only from this helper, so the calling test keeps running.
void write(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

// The oracle that later scenarios share, against a real drive and a real
// folder.
class TestNothingLost : public QObject {
    Q_OBJECT
    QString local;
    std::unique_ptr<CloudModel> model;
    CloudModel::Account me = 0;

private slots:
    void init()
    {
        // One folder per test function, emptied first so files from an earlier run never enter the
        // scans.
        local = testTempDir() + "/" + QTest::currentTestFunction();
        QDir(local).removeRecursively();
        QDir().mkpath(local);
        model = std::make_unique<CloudModel>();
        me = model->addAccount("tester", "secret");
    }

    void contentSurvivesWhereverItGoes()
    {
        write(local + "/a.txt", "local only");
        write(local + "/docs/b.txt", "both");
        const QString docs = model->makePath(me, "/docs");
        model->seedFile(me, docs, "b.txt", "both");
        // The returned id is kept so the later overwrite can target this file.
        const QString old = model->seedFile(me, QString(), "server.txt", "server v1");
        NothingLostOracle oracle;
        // The snapshot must be taken before any change, since loss is judged against it.
        oracle.recordBefore(scanLocalTree(local), model->tree(me));

        // Moved aside under another name, overwritten on the server while a
        // local copy keeps the old content: nothing is lost.
        QVERIFY(QFile::rename(local + "/a.txt", local + "/a(PC-conflict).txt"));
        // "server v1" survives locally after the server overwrite, and "local only" survives under
        // its new name, so no content is lost.
        write(local + "/server.txt", "server v1");
        model->overwrite(me, old, "server v2");
        QCOMPARE(oracle.lost({scanLocalTree(local), model->tree(me)}), QStringList());

        // The only copy of a content gone: reported once, unless on purpose.
        QVERIFY(QFile::remove(local + "/server.txt"));
        // The local copy was the last holder of "server v1", so exactly one entry is expected,
        // with path and hash.
        const QStringList lost = oracle.lost({scanLocalTree(local), model->tree(me)});
        QCOMPARE(lost, QStringList({"/server.txt (" + hashOf("server v1") + ")"}));
        // Set aside elsewhere counts as kept.
        const QString aside = local + "-aside";
        write(aside + "/x", "server v1");
        // Any extra tree passed to lost counts as a place where content is kept.
        QCOMPARE(oracle.lost({scanLocalTree(local), model->tree(me), scanLocalTree(aside)}), QStringList());
        // The hash is upper-cased, and the test expects it to still excuse the loss.
        oracle.allowLoss(hashOf("server v1").toUpper());
        QCOMPARE(oracle.lost({scanLocalTree(local), model->tree(me)}), QStringList());
        QDir(aside).removeRecursively();
    }

    void treesCompared()
    {
        write(local + "/same.txt", "s");
        write(local + "/changed.txt", "local");
        write(local + "/onlyhere.txt", "h");
        write(local + "/shared/.nbinfo", "d123");
        write(local + "/Thumbs.db", "t");
        write(local + "/kind", "file here");
        write(local + "/skipped/long.txt", "l");
        model->seedFile(me, QString(), "same.txt", "s");
        model->seedFile(me, QString(), "changed.txt", "server");
        model->seedFile(me, QString(), "missing.txt", "m");
        model->makePath(me, "/shared");
        model->makePath(me, "/kind");
        model->seedFile(me, model->makePath(me, "/skipped"), "other.txt", "o");
        // The expected list leaves out /skipped, Thumbs.db, shared/.nbinfo and matching files, and
        // is sorted. /kind is a file locally but a folder on the server.
        QCOMPARE(treeDifferences(scanLocalTree(local), model->tree(me), {"/skipped"}),
                 QStringList({"content differs: /changed.txt", "kind differs: /kind",
                              "missing locally: /missing.txt", "only local: /onlyhere.txt"}));
    }
};

QTEST_GUILESS_MAIN(TestNothingLost)
#include "tst_nothinglost.moc"
