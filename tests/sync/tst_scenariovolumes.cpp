#include "StandInFixture.h"

#include "support/DbInspect.h"
#include "sync/SyncResultCode.h"

#include <QFileInfo>
#include <QMutex>
#include <QtTest>

using namespace localtree;

// Volumes mounted on folders, as the platform's looks report them: every
// entry at or below a mount point (a link's target judged where it leads)
// is on that volume's device; unmounting it leaves the folder as one of
// its parent's volume. What a volume holds is what the test leaves in the
// folder.
class MountedVolumes : public FileSystem {
public:
    MountedVolumes() { setInstance(this); }
    ~MountedVolumes() override { setInstance(nullptr); }
    MountedVolumes(const MountedVolumes&) = delete;
    MountedVolumes& operator=(const MountedVolumes&) = delete;

    // device 0 unmounts.
    void mount(const QString& folder, quint64 device)
    {
        QMutexLocker lock(&mutex);
        const QString at = QFileInfo(folder).canonicalFilePath();
        if (device == 0)
            mounts.remove(at);
        else
            mounts.insert(at, device);
    }

    Attributes attributes(const QString& path) override
    {
        Attributes facts = FileSystem::attributes(path);
        if (!facts.exists || facts.cannotLook())
            return facts;
        // Where the entry (a link's target) really is.
        const QString real = QFileInfo(path).canonicalFilePath();
        QMutexLocker lock(&mutex);
        qsizetype longest = -1;
        for (auto it = mounts.cbegin(); it != mounts.cend(); ++it) {
            if ((real == it.key() || real.startsWith(it.key() + QLatin1Char('/'))) && it.key().size() > longest) {
                longest = it.key().size();
                facts.device = it.value();
            }
        }
        return facts;
    }
    // Paths whose look fails as on a failing disk.
    void failLook(const QString& path)
    {
        QMutexLocker lock(&mutex);
        failing.insert(path);
    }

protected:
    int lookAt(const QByteArray& path, struct stat* st, bool follow) override
    {
        {
            QMutexLocker lock(&mutex);
            if (failing.contains(QFile::decodeName(path)))
                return EIO;
        }
        return FileSystem::lookAt(path, st, follow);
    }

private:
    QMutex mutex;
    QHash<QString, quint64> mounts;
    QSet<QString> failing;
};

// A folder that was its own volume when it was synced (a volume mounted
// inside the sync folder, or a linked folder's target), and is now an empty
// folder of another volume (unmounted, or an empty one mounted over it), is
// no deletion of what it held: it is left out and told, nothing of it
// changes on the service, and once the volume is back everything settles
// with the same ids and no copy.
class TestScenarioVolumes : public QObject, ScenarioFixture {
    Q_OBJECT

    static constexpr quint64 volumeA = 0xA1000;
    static constexpr quint64 volumeB = 0xB2000;
    static constexpr quint64 volumeC = 0xC3000;
    const QString linked = QStringLiteral("/Other/linked");

    // Where the folder's content lies on disk.
    QString onDisk(const QString& folder) const { return folder == linked ? target() : local(folder); }

    static bool moveContents(const QString& from, const QString& to)
    {
        QDir().mkpath(to);
        const QStringList names =
            QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            if (!QDir().rename(from + '/' + name, to + '/' + name))
                return false;
        }
        return true;
    }
    // Folder id and device of every volume record.
    QStringList records() { return sqlRows(dbFile, QStringLiteral("SELECT FOLDERID, DEVICE FROM FOLDERDEVICE")); }
    QString record(const QString& folder, quint64 device)
    {
        return idAt(folder) + QLatin1Char('|') + QString::number(device);
    }

    // The local scan takes the link for a file: what it leads to is
    // compared on its own.
    void settled()
    {
        checkSettled({linked}, {scanLocalTree(target())});
        QList<TreeEntry> behind;
        for (const TreeEntry& e : drive().tree(me)) {
            if (e.path.startsWith(linked + QLatin1Char('/')))
                behind << TreeEntry{e.path.mid(linked.size()), e.isDir, e.hash, e.size};
        }
        QCOMPARE(treeDifferences(scanLocalTree(target()), behind, {}), QStringList());
    }

    // /Docs and its sub-folders, a folder linked in from outside, and a
    // folder elsewhere, synced; the folder under test on volume syncedOn
    // (0: its parent's) from the start.
    void seedTree(MountedVolumes& volumes, const QString& folder, quint64 syncedOn)
    {
        for (const char* f : {"/Docs", "/Docs/Sub", "/Docs/Sub/Deep"}) {
            const QString path = QString::fromUtf8(f);
            seed(path + "/changed.txt", content(qPrintable("as first synced in " + path), 300));
            seed(path + "/gone.txt", content(qPrintable("to be deleted there, in " + path), 400));
        }
        seed("/Other/o.txt", content("elsewhere", 150));
        QVERIFY(QDir().mkpath(target() + "/ldeep"));
        QVERIFY(writeFile(target() + "/changed.txt", content("linked, as first synced", 500)));
        QVERIFY(writeFile(target() + "/gone.txt", content("linked, to be deleted there", 600)));
        QVERIFY(writeFile(target() + "/ldeep/l2.txt", content("linked, deeper", 700)));
        QVERIFY(QDir().mkpath(local("/Other")));
        QVERIFY(QFile::link(target(), local(linked)));
        if (syncedOn != 0) {
            QVERIFY(QDir().mkpath(onDisk(folder)));
            volumes.mount(onDisk(folder), syncedOn);
        }
        settled();
        QCOMPARE(serverContent(linked + "/ldeep/l2.txt"), content("linked, deeper", 700));
        // Only a folder on a volume of its own has a record.
        QCOMPARE(records(), syncedOn != 0 ? QStringList{record(folder, syncedOn)} : QStringList());
    }

private slots:
    void initTestCase() { startObserving(); }
    void cleanupTestCase() { stopObserving(); }
    void init() { startScenario(); }
    void cleanup() { stopScenario(); }

    void volumeAway_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<quint64>("syncedOn"); // 0: its parent's volume
        QTest::addColumn<quint64>("awayOn");   // 0: unmounted, its parent's volume
        QTest::addColumn<quint64>("backOn");
        QTest::addColumn<bool>("down"); // gone while the program is down, else while it runs
        const struct {
            const char* name;
            const char* folder;
            quint64 syncedOn;
            quint64 awayOn;
            quint64 backOn;
        } rows[] = {
            {"a volume unmounted", "/Docs", volumeA, 0, volumeA},
            {"a volume unmounted, back under another number", "/Docs", volumeA, 0, volumeC},
            {"an empty volume mounted over a volume", "/Docs", volumeA, volumeB, volumeA},
            {"a volume below another folder unmounted", "/Docs/Sub", volumeA, 0, volumeA},
            {"an empty volume mounted over a plain folder", "/Docs/Sub", 0, volumeB, 0},
            {"a linked folder's target unmounted", "/Other/linked", volumeA, 0, volumeA},
        };
        for (const auto& row : rows) {
            for (const bool down : {false, true})
                QTest::addRow("%s, %s", row.name, down ? "while down" : "while running")
                    << QString::fromUtf8(row.folder) << row.syncedOn << row.awayOn << row.backOn << down;
        }
    }
    void volumeAway()
    {
        QFETCH(QString, folder);
        QFETCH(quint64, syncedOn);
        QFETCH(quint64, awayOn);
        QFETCH(quint64, backOn);
        QFETCH(bool, down);
        MountedVolumes volumes;
        seedTree(volumes, folder, syncedOn);
        const LeftOutFolder s = startLeftOut(folder);

        if (down)
            engine.reset();
        QVERIFY(moveContents(onDisk(folder), away()));
        volumes.mount(onDisk(folder), awayOn);
        changeWhileLeftOut(s);

        // The push's pass, then the tray's sync-now (a full pass).
        for (const bool full : {false, true}) {
            // A copy of one of its files made elsewhere is no move of it,
            // even in a pass that replays nothing first.
            if (full)
                QVERIFY(put("/Other/copied.txt", s.before));
            checkLeftOutPass(s, pass(full), !full);
            if (full)
                QCOMPARE(serverContent("/Other/copied.txt"), s.before);
            // Nothing came down into the bare folder.
            QCOMPARE(localNames(onDisk(folder)), QStringList());
        }

        // The volume is back (while down, back while down too):
        // everything settles, the same ids, no copy, the other device's
        // changes carried here.
        if (down)
            engine.reset();
        QVERIFY(moveContents(away(), onDisk(folder)));
        volumes.mount(onDisk(folder), backOn);
        settled();
        checkBack(s, folder == linked);
        QCOMPARE(records(), backOn != 0 ? QStringList{record(folder, backOn)} : QStringList());
    }

    // Another device renames the folder while its volume is away: nothing
    // happens to the bare folder here (the walks never reach what the
    // history names), and once the volume is back the rename is carried
    // to it with the same ids and no copy.
    void renamedThereWhileAway()
    {
        MountedVolumes volumes;
        seedTree(volumes, QStringLiteral("/Docs"), volumeA);
        const QString id = idAt("/Docs");
        const QString file = idAt("/Docs/Sub/changed.txt");
        remember();
        QVERIFY(moveContents(local("/Docs"), away()));
        volumes.mount(local("/Docs"), 0);
        QVERIFY(drive().rename(me, id, QStringLiteral("Papers")).ok());

        const PassRun run = pass();
        QVERIFY2(!run.ok, qPrintable(describe(run)));
        QCOMPARE(run.result.path, local("/Docs"));
        QVERIFY(QFileInfo(local("/Docs")).isDir());
        QVERIFY(!exists("/Papers"));
        QCOMPARE(idAt("/Papers"), id);

        QVERIFY(moveContents(away(), local("/Docs")));
        volumes.mount(local("/Docs"), volumeA);
        settled();
        QCOMPARE(idAt("/Papers/Sub/changed.txt"), file);
        QVERIFY(!exists("/Docs"));
        QCOMPARE(conflictCopiesIn("/Papers"), QStringList());
    }

    // The program killed at each database write of the first sync down into
    // a volume mounted inside the sync folder (nothing written or read from
    // there on, the pass stopped), started again as after a crash, and the
    // volume then unmounted: whatever the moment, nothing goes from the
    // service.
    void killedInFirstSyncThenUnmounted()
    {
        for (int kill = 1;; ++kill) {
            if (kill > 1) {
                stopScenario();
                startScenario();
            }
            MountedVolumes volumes;
            seed("/Docs/a.txt", content("a", 100));
            seed("/Docs/Sub/b.txt", content("b", 200));
            seed("/Docs/Sub/Deep/c.txt", content("c", 300));
            const QHash<QString, QString> ids = idsNow();
            QVERIFY(QDir().mkpath(local("/Docs")));
            volumes.mount(local("/Docs"), volumeA);

            bool killed = false;
            passKilledAtWrite(kill, false, &killed);

            QVERIFY(moveContents(local("/Docs"), away()));
            volumes.mount(local("/Docs"), 0);
            for (const bool full : {false, true}) {
                const PassRun run = pass(full);
                QVERIFY2(run.calls(QStringLiteral("fileops/delete")) == 0,
                         qPrintable(QStringLiteral("killed at write %1: %2").arg(kill).arg(describe(run))));
            }
            QCOMPARE(idsNow(), ids);
            QDir(away()).removeRecursively();
            // Every write of the first sync was a kill point.
            if (!killed)
                break;
        }
    }

    // A full pass that finds a volume still away, and leaves out a file of
    // the user's that only the local walk meets, killed at each database
    // write: whatever the moment, the note still names the volume, and once
    // it is back everything settles.
    void killedInFullPassWithVolumeAway()
    {
        MountedVolumes volumes;
        seedTree(volumes, QStringLiteral("/Docs"), volumeA);
        const LeftOutFolder s = startLeftOut(QStringLiteral("/Docs"));
        QVERIFY(moveContents(local("/Docs"), away()));
        volumes.mount(local("/Docs"), 0);
        QVERIFY(put("/Other/failing.txt", content("a file whose look fails", 800)));
        volumes.failLook(local("/Other/failing.txt"));
        changeWhileLeftOut(s);
        QCOMPARE(pass().code(), int(ResultAccessError));
        const QString awayLine = QString::number(volumeA) + QLatin1Char('|') + local("/Docs");
        QStringList noted = note();
        noted.sort();
        QStringList expected{awayLine, local("/Other/failing.txt")};
        expected.sort();
        QCOMPARE(noted, expected);

        for (int kill = 1;; ++kill) {
            bool killed = false;
            const PassRun run = passKilledAtWrite(kill, true, &killed);
            QVERIFY2(note().contains(awayLine),
                     qPrintable(QStringLiteral("killed at write %1: %2").arg(kill).arg(note().join(", "))));
            QVERIFY2(run.calls(QStringLiteral("fileops/delete")) == 0, qPrintable(describe(run)));
            if (!killed)
                break;
        }

        QVERIFY(moveContents(away(), local("/Docs")));
        volumes.mount(local("/Docs"), volumeA);
        QVERIFY(QFile::remove(local("/Other/failing.txt")));
        settled();
        checkBack(s, false);
        QCOMPARE(note(), QStringList());
    }

    // A folder on a volume of its own that the user empties, the volume
    // still there, is a deletion as any other; one whose entries are back
    // in it on its parent's volume is an ordinary folder again, and nothing
    // of it goes.
    void volumeThere_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("unmounted");
        QTest::addColumn<bool>("emptied");
        QTest::newRow("emptied on its own volume") << "/Docs/Sub" << false << true;
        QTest::newRow("a linked folder's target emptied on its own volume") << linked << false << true;
        QTest::newRow("unmounted, its entries copied into the bare folder") << "/Docs" << true << false;
    }
    void volumeThere()
    {
        QFETCH(QString, folder);
        QFETCH(bool, unmounted);
        QFETCH(bool, emptied);
        MountedVolumes volumes;
        seedTree(volumes, folder, volumeA);
        const QStringList held = {folder + "/changed.txt", folder + "/gone.txt"};
        const QHash<QString, QString> ids = idsNow();
        if (emptied) {
            for (const TreeEntry& e : drive().tree(me)) {
                if (e.path.startsWith(folder + QLatin1Char('/')) && !e.isDir)
                    oracle.allowLoss(e.hash);
            }
        }
        remember();

        if (emptied) {
            for (const QString& name : localNames(onDisk(folder))) {
                const QString path = onDisk(folder) + '/' + name;
                QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
            }
        }
        if (unmounted)
            volumes.mount(onDisk(folder), 0);

        const PassRun run = pass();
        QVERIFY2(run.ok, qPrintable(describe(run)));
        for (const QString& path : held)
            QVERIFY2(idAt(path).isEmpty() == emptied, qPrintable(path));
        QCOMPARE(idAt(folder), ids.value(folder));
        settled();
        QCOMPARE(records(), unmounted ? QStringList() : QStringList{record(folder, volumeA)});
    }
};

QTEST_GUILESS_MAIN(TestScenarioVolumes)
#include "tst_scenariovolumes.moc"
