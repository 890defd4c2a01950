#include "data/ConfigStore.h"
#include "data/SyncItem.h"
#include "net/LifecycleController.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "service/ServiceFixture.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

using Account = CloudModel::Account;

namespace {

// Lowercase hex SHA-1, the form SyncItem::hash and the drive's entries carry, so sha1Hex("report")
// is what a seeded six-byte "report" file must read back as.
QString sha1Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

} // namespace

// Records lifecycle calls by name, in call order, and ignores progress; signInKeepAliveAndLogout
// compares the whole list, so an extra or reordered call fails it.
class FakeController : public LifecycleController {
    Q_OBJECT
public:
    QStringList calls;
    void stop(bool) override { calls << "stop"; }
    void start() override { calls << "start"; }
    void unsync(bool) override { calls << "unsync"; }
    void onProgress(int, QString, qint64, qint64, int) override {}
};

// The program's own API client and login session against the service: each
// operation changes the drive as the client expects and reads back what the
// engine reads.
class TestClientRoundTrip : public QObject, ServiceFixture {
    Q_OBJECT
    QString start; // the history id before the test's own changes

    // The account's sync-history action types after `start`, oldest first,
    // as the client reads them.
    QStringList actions(SyncProtocol& api)
    {
        QVariantMap out;
        // A failed listing yields the single marker "failed", so the exact QCOMPARE in the test
        // prints that instead of a misleading empty or partial list.
        if (!api.historyList("ES", start, 1000, out, false))
            return {"failed"};
        QStringList types;
        for (const QVariant& entry : out.value("list").toList()) {
            const QVariantMap map = entry.toMap();
            // Prepending reverses the service's order, which the class comment says is newest
            // first, into the oldest-first order the expected lists are written in.
            types.prepend(map.value("acttype").toString());
            // An entry that is a task (taskyn not "N") or has a history id of five characters or
            // fewer gets a "bad entry" marker just before its type, so any such entry breaks the
            // exact comparison.
            if (map.value("taskyn").toString() != "N" || map.value("histid").toString().size() <= 5)
                types.prepend("bad entry");
        }
        return types;
    }

private slots:
    void init()
    {
        QVERIFY(startService());
        QVERIFY(signIn());
        // Taken after signIn and before any test step, so `actions`, historyCount and
        // historyCurrentCheck count from here.
        start = drive().currentHistoryId(me);
    }
    void cleanup() { stopService(); }

    void signInKeepAliveAndLogout()
    {
        VelkoSession* session = VelkoSession::instance();
        // A wrong password must fail with loginCode 405 while keeping the session from the
        // fixture's signIn, which the next accountInfo proves.
        QVERIFY(!session->login("tester", "wrong", true));
        QCOMPARE(session->loginCode, 405);
        SyncProtocol api;
        QVariantMap info;
        QVERIFY(api.accountInfo(info)); // the failed attempt left the session alone
        QCOMPARE(info.value("rootId").toString(), root());
        QCOMPARE(info.value("diskId").toString(), drive().account(me).diskId);
        QCOMPARE(info.value("notiCount").toInt(), 5);
        QCOMPARE(info.value("quota_info").toMap().value("quota").toLongLong(), drive().account(me).quota);

        FakeController controller;
        // While the service still accepts the session, the keep-alive must not touch the
        // controller.
        session->loginUpdate();
        QVERIFY(controller.calls.isEmpty());
        // From here the service answers this account's session with 410; the next keep-alive must
        // produce exactly stop then start, and plain API calls then fail with that status.
        service->refuseSessions(me, 410);
        session->loginUpdate();
        QCOMPARE(controller.calls, QStringList({"stop", "start"}));
        QVERIFY(!api.accountInfo(info));
        QCOMPARE(api.lastHttpStatus, 410);

        // A fresh login recovers the session; logout afterwards makes the service answer 401.
        QVERIFY(session->login("tester", "secret", true));
        QVERIFY(api.accountInfo(info));
        session->logout();
        QVERIFY(!api.accountInfo(info));
        QCOMPARE(api.lastHttpStatus, 401);
    }

    void fileAndFolderOperations()
    {
        SyncProtocol api;
        QVariantMap out;
        QVERIFY(api.fileOpsCreateFolder(root(), "새 폴더 1", out));
        const SyncItem folder(out.value("folder").toMap());
        QVERIFY(folder.isDir);
        QCOMPARE(folder.parentId, root());
        QCOMPARE(drive().idAt(me, "/새 폴더 1"), folder.id);
        // A name containing "|" is refused, and the client keeps the service's 411.
        QVERIFY(!api.fileOpsCreateFolder(root(), "a|b", out));
        QCOMPARE(api.lastHttpStatus, 411);

        const QDateTime when(QDate(2013, 1, 2), QTime(3, 4, 5));
        const QString file = drive().seedFile(me, folder.id, "report.final.doc", "report", when);
        // With the flag off and the file enabled the status reads StatusUnknown; below, with the
        // drive's disabled mark set and the flag on, it reads StatusBlocked.
        QVERIFY(api.metaDataQueryFile(file, out, false));
        SyncItem item(out);
        QCOMPARE(item.name, QString("report.final.doc"));
        QCOMPARE(item.hash, sha1Hex("report"));
        QCOMPARE(item.size, qint64(6));
        QCOMPARE(item.parentId, folder.id);
        QCOMPARE(item.modified, when);
        QCOMPARE(item.revision, drive().entry(me, file)->revision);
        QCOMPARE(item.status, int(StatusUnknown));
        drive().setDisabled(file, true);
        QVERIFY(api.metaDataQueryFile(file, out, true));
        QCOMPARE(SyncItem(out).status, int(StatusBlocked));
        drive().setDisabled(file, false);

        QVERIFY(api.fileRename(file, "new name"));
        QCOMPARE(drive().entry(me, file)->name, QString("new name"));
        QVERIFY(api.fileRename(file, ".profile"));
        QCOMPARE(drive().entry(me, file)->name, QString(".profile"));
        // The file goes to the root and then back into the folder; the folder is renamed, moved
        // into `target` and back to the root, so the file ends at /Renamed/.profile.
        QVERIFY(api.fileMove(root(), file));
        QCOMPARE(drive().entry(me, file)->path, QString("/.profile"));
        QVERIFY(api.fileOpsMoveFile(folder.id, file));
        QVERIFY(api.folderRename(folder.id, "Renamed"));
        const QString target = drive().createFolder(me, root(), "target").id;
        QVERIFY(api.folderMove(target, folder.id));
        QVERIFY(api.fileOpsMoveFolder(target, root(), folder.id));
        QCOMPARE(drive().entry(me, file)->path, QString("/Renamed/.profile"));

        QVERIFY(api.fileCopy(file, target, "copy.txt", out));
        // fileCopy answers with a map from the source id to the new copy's id.
        const QString copy = out.value(file).toString();
        QCOMPARE(drive().entry(me, copy)->path, QString("/target/copy.txt"));
        QCOMPARE(drive().entry(me, copy)->hash, sha1Hex("report"));
        // Copying the folder into `target` duplicates its .profile under /target/Renamed with the
        // same contents, which the hash check confirms.
        QVERIFY(api.fileOpsCopyFolder(folder.id, target, out));
        QVERIFY(api.fileOpsCopyFile(file, root(), out));
        QCOMPARE(drive().entry(me, drive().idAt(me, "/target/Renamed/.profile"))->hash, sha1Hex("report"));

        // The listing as the server folder pass indexes it.
        QVERIFY(api.metaDataQueryFolder(target, "1", "1000", out, true));
        // Keys are case-insensitive, so "COPY.TXT" finds copy.txt; target holds exactly copy.txt
        // and the copied Renamed folder, hence both counts of 2.
        QMultiHash<CaseInsensitiveKey, SyncItem> index;
        indexServerEntries(out.value("contents").toList(), index, "/target");
        QCOMPARE(out.value("countContents").toInt(), 2);
        QCOMPARE(index.size(), 2);
        QCOMPARE(index.value(CaseInsensitiveKey("COPY.TXT")).fullPath, QString("/target/copy.txt"));
        QVERIFY(index.value(CaseInsensitiveKey("renamed")).isDir);

        // A deleted file stays listed with status "D" until the drive purges it; a second delete
        // is refused with 404 and, after the purge, so is the metadata query.
        QVERIFY(api.fileOpsDeleteFile(copy));
        QVERIFY(api.metaDataQueryFile(copy, out, false));
        QCOMPARE(out.value("status").toString(), QString("D"));
        QVERIFY(!api.fileOpsDeleteFile(copy));
        QCOMPARE(api.lastHttpStatus, 404); // the engine takes it as already gone
        QVERIFY(api.fileOpsDeleteFolder(target));
        drive().purge();
        QVERIFY(!api.metaDataQueryFile(copy, out, false));
        QCOMPARE(api.lastHttpStatus, 404);

        // Exact order and count of this test's history since `start`; historyCount from the same
        // id must agree at 14.
        QCOMPARE(actions(api), QStringList({"ED0", "EF6", "EF6", "EF3", "EF3", "ED6", "ED0", "ED3", "ED3",
                                            "EF2", "ED2", "EF2", "EF4", "ED4"}));
        int n = 0;
        QVERIFY(api.historyCount(start, "ES", n, true));
        QCOMPARE(n, 14);
        QString current;
        // The current id the client reads must match the drive's, and the check from `start` must
        // report that same id with async false.
        QVERIFY(api.historyCurrent(current, QString(), false));
        QCOMPARE(current, drive().currentHistoryId(me));
        QVERIFY(api.historyCurrentCheck(start, out));
        QCOMPARE(out.value("current").toString(), current);
        QCOMPARE(out.value("async").toBool(), false);
    }

    void accountDevicesAndNotices()
    {
        SyncProtocol api;
        QVariantMap out;
        // The id of the new device comes back under "diskId", and the drive records its type as
        // "W".
        QVERIFY(api.deviceAdd("내 PC", out));
        const QString device = out.value("diskId").toString();
        QCOMPARE(drive().device(me, device)->type, QString("W"));
        QVERIFY(api.deviceInfo(device, out));
        // device/info alone gives the name percent-encoded.
        QCOMPARE(out.value("name").toString(), QString("%EB%82%B4%20PC"));
        // Renaming and setting status "N" shows up in the next device/info; an unknown id such as
        // "PC0" is refused with 404.
        QVERIFY(api.deviceUpdate(device, "PC 2", "N", out));
        QVERIFY(api.deviceInfo(device, out));
        QCOMPARE(out.value("status").toString(), QString("N"));
        QCOMPARE(out.value("name").toString(), QString("PC%202"));
        QVERIFY(api.deviceFeed(device));
        QVERIFY(!api.deviceInfo("PC0", out));
        QCOMPARE(api.lastHttpStatus, 404);

        QString current;
        QVERIFY(api.historyCurrent(current, QString(), false));
        // Both notices are added after `current`, so the "NS" listing from it counts exactly two,
        // newest (msgid 8) first.
        drive().addNotice(me, {{"msgid", "7"}});
        drive().addNotice(me, {{"msgid", "8"}});
        QVERIFY(api.historyList("NS", current, 10, out, false));
        QCOMPARE(out.value("totalCnt").toInt(), 2);
        QCOMPARE(out.value("list").toList().first().toMap().value("msgid").toString(), QString("8"));

        QVariant task;
        // The task id must be non-empty, since the three upload completions below are sent under
        // it.
        QVERIFY(api.historyTaskId(task));
        QVERIFY(!task.toString().isEmpty());
        QVERIFY(api.uploadPathQuery(out));
        QCOMPARE(out.value("uploadpath").toString(), "https://" + service->host());
        QVERIFY(api.uploadComplete(1, task.toString(), root(), "f1"));
        QVERIFY(api.uploadCompleteEF1(2, task.toString(), root(), "f1"));
        QVERIFY(api.uploadCompleteFolder(3, task.toString(), root()));
        QVERIFY(api.notiCall(root(), out));
        QVERIFY(api.fileApiCheck(out));
        QVERIFY(api.versionInfo(out));
        QVERIFY(out.contains("updateInfos"));
        // The prefix is served with a trailing CRLF; infoHost must hand back the bare "u12".
        service->setHostPrefix("u12\r\n");
        QVariant prefix;
        QVERIFY(api.infoHost(prefix));
        QCOMPARE(prefix.toString(), QString("u12"));
    }

    // The answers the engine tells apart, as the client reads them.
    void refusals()
    {
        SyncProtocol api;
        QVariantMap out;
        // A 600-byte file under a 1000-byte quota cannot be copied, so fileCopy fails with 507.
        const QString file = drive().seedFile(me, QString(), "big.bin", QByteArray(600, 'b'));
        const QString deep = drive().makePath(me, "/x/y");
        CloudModel::AccountInfo info = drive().account(me);
        info.quota = 1000;
        drive().setAccount(me, info);
        QVERIFY(!api.fileCopy(file, root(), "c.bin", out));
        QCOMPARE(api.lastHttpStatus, 507);
        CloudModel::Limits limits;
        // With maxDepth 2, moving the file under /x/y is refused with 517.
        limits.maxDepth = 2;
        drive().setLimits(limits);
        QVERIFY(!api.fileMove(deep, file));
        QCOMPARE(api.lastHttpStatus, 517);
        // The root already holds big.bin and /x, so with maxChildren 1 moving /x/z into it is
        // refused with 516.
        limits.maxDepth = 0;
        limits.maxChildren = 1;
        drive().setLimits(limits);
        QVERIFY(!api.folderMove(root(), drive().makePath(me, "/x/z")));
        QCOMPARE(api.lastHttpStatus, 516);

        const QString shared = drive().makePath(me, "/x/y/s");
        // A shared folder below /x blocks deleting /x with 903; shareInfo lists the shared ids
        // inside, and after shareDrop the delete succeeds.
        drive().share(me, shared);
        QVERIFY(!api.fileOpsDeleteFolder(drive().idAt(me, "/x")));
        QCOMPARE(api.lastHttpStatus, 903);
        QVariantList inside;
        QVERIFY(api.shareInfo(drive().idAt(me, "/x"), inside));
        QCOMPARE(inside, QVariantList({shared}));
        QVERIFY(api.shareDrop(shared, false));
        QVERIFY(api.fileOpsDeleteFolder(drive().idAt(me, "/x")));

        // Once the drive forgets the account's history, asking for history from `start` fails with
        // 518.
        drive().forgetHistory(me);
        QVERIFY(!api.historyList("ES", start, 100, out, true));
        QCOMPARE(api.lastHttpStatus, 518);

        QSignalSpy unavailable(&api, &SyncProtocol::serviceUnavailable);
        // Maintenance answers 550 and emits serviceUnavailable once, with the window's start as
        // the first argument and the notice link as the third.
        service->setMaintenance(true, "201107251330", "201107251530", "https://notice");
        QVERIFY(!api.accountInfo(out));
        QCOMPARE(api.lastHttpStatus, 550);
        QCOMPARE(unavailable.size(), 1);
        QCOMPARE(unavailable.first().at(0).toDateTime(), QDateTime(QDate(2011, 7, 25), QTime(13, 30)));
        QCOMPARE(unavailable.first().at(2).toString(), QString("https://notice"));
        service->setMaintenance(false);

        service->refuseSessions(me, 402);
        QVERIFY(!api.accountInfo(out));
        QCOMPARE(api.lastHttpStatus, 402);
    }

    void faultOnTheNthCallOnly()
    {
        SyncProtocol api;
        QVariantMap out;
        const QString file = drive().seedFile(me, QString(), "a.txt", "a");
        drive().seedFile(me, QString(), "b.txt", "b");
        // The fault matches every metadata path but fires only on the second matching call, so the
        // first and third queries of the same file succeed.
        ServiceFault fault;
        fault.path = "/disk/api/0/metadata/*";
        fault.nth = 2;
        fault.status = 500;
        service->addFault(fault);
        QVERIFY(api.metaDataQueryFile(file, out, false));
        QVERIFY(!api.metaDataQueryFile(file, out, false));
        QCOMPARE(api.lastHttpStatus, 500);
        QVERIFY(api.metaDataQueryFile(file, out, false));

        // A listing entry without an id drops out of the engine's index, so
        // the count no longer matches.
        fault = ServiceFault();
        fault.path = "/disk/api/0/metadata/*";
        fault.dropListingId = 1;
        service->addFault(fault);
        QVERIFY(api.metaDataQueryFolder(root(), "1", "1000", out, false));
        QMultiHash<CaseInsensitiveKey, SyncItem> index;
        // Both seeded files are listed and counted, but the entry without an id is left out of the
        // index, leaving one.
        indexServerEntries(out.value("contents").toList(), index, "/");
        QCOMPARE(out.value("countContents").toInt(), 2);
        QCOMPARE(index.size(), 1);
    }

    void sharesAcrossAccounts()
    {
        SyncProtocol api;
        QVariantMap out;
        // The folder belongs to friendAccount, is shared and then joined into this account's root,
        // so it reads as shareType 2 with the root as parent and one child.
        const QString team = drive().makePath(friendAccount, "/Team");
        drive().seedFile(friendAccount, team, "plan.txt", "plan");
        drive().share(friendAccount, team);
        drive().join(me, team, root());
        QVERIFY(api.metaDataQueryFolder(team, "1", "1", out, false));
        SyncItem shared(out);
        QCOMPARE(shared.shareType, 2);
        QCOMPARE(shared.parentId, root());
        QCOMPARE(out.value("contents").toList().size(), 1);

        // Withdrawing replaces the joined share with this account's own copy; "data" maps the
        // shared folder's id to the copy's id, and the copy keeps /Team and the file's contents.
        QVERIFY(api.shareWithdraw(team, out));
        const QString copy = out.value("data").toMap().value(team).toString();
        QCOMPARE(drive().entry(me, copy)->path, QString("/Team"));
        QCOMPARE(drive().children(me, copy).first().hash, sha1Hex("plan"));
        QVERIFY(api.historyList("ES", start, 100, out, false));
        // The listing is newest first, so the first entry is the withdrawal, recorded as "S3" from
        // the shared id to the copy.
        const QVariantMap last = out.value("list").toList().first().toMap();
        QCOMPARE(last.value("acttype").toString(), QString("S3"));
        QCOMPARE(last.value("fromfolderid").toString(), team);
        QCOMPARE(last.value("tofolderid").toString(), copy);
        // Once withdrawn, the shared id is no longer reachable for this account and a repeat gets
        // 404.
        QVERIFY(!api.shareWithdraw(team, out));
        QCOMPARE(api.lastHttpStatus, 404);
    }
};

QTEST_GUILESS_MAIN(TestClientRoundTrip)
#include "tst_clientroundtrip.moc"
