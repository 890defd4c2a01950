/*
 * Checks CloudService as an HTTPS peer meets it through ServiceClient, with ServiceFixture
 * providing the service, the drive model, the signed-in account me and a second account,
 * friendAccount. init starts a fresh service and signs in before each slot, and cleanup drops the
 * client before stopping the service. Each slot calls endpoints and then reads the model directly
 * through drive() to check stored content, paths, versions, quotas and history entries.
 * ServiceFault injects status codes, cut or stalled bodies, delays and extra headers. The helpers
 * in the anonymous namespace give SHA-1 hex, percent-encoding and repeatable pseudo-random bytes.
 */
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "service/CloudService.h"
#include "service/ServiceClient.h"
#include "service/ServiceFixture.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QSslSocket>
#include <QtTest>

using Account = CloudModel::Account;

namespace {

QString sha1Hex(const QByteArray& data)
{
    // Gives lowercase hex; the content-refusal test uppercases it to show that hash matching
    // ignores case.
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

QByteArray enc(const QString& text)
{
    // Encodes the UTF-8 bytes, so a space becomes %20 and each Hangul syllable becomes three
    // escaped bytes.
    return text.toUtf8().toPercentEncoding();
}

QByteArray randomBytes(int size, quint32 seed)
{
    // Left uninitialized because every byte is overwritten below; the fixed seed makes the same
    // content every run.
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : out)
        c = char(gen.bounded(256));
    return out;
}

} // namespace

// The service as a bare HTTP client meets it: what each call answers and how
// it changes the drive, its history and its request log.
class TestCloudService : public QObject, ServiceFixture {
    Q_OBJECT
    std::unique_ptr<ServiceClient> client;

    // Gives the fields of the newest entry, or an empty map when there is no history, so a field
    // lookup gives a null QVariant.
    QVariantMap lastEntry(Account account)
    {
        const auto history = drive().history(account);
        return history.isEmpty() ? QVariantMap() : history.last().fields;
    }
    // Used to show that a call which changes nothing adds no history entry.
    int historySize(Account account) { return drive().history(account).size(); }

private slots:
    void init()
    {
        // A failure here skips the slot rather than running it against no service.
        QVERIFY(startService());
        client = std::make_unique<ServiceClient>(*service);
        client->signIn(me);
    }
    void cleanup()
    {
        // The client goes first, while the service it talks to still exists.
        client.reset();
        stopService();
    }

    void loginForm()
    {
        // Clears the session so the form can be tried signed out.
        client->signOut();
        const QByteArray form = "&url=https%3A%2F%2Fweb%2F&slogin=2";
        // The outcome is reported in the login error header: 405 for a wrong password, 404 for an
        // unknown id, 400 for an empty password.
        QCOMPARE(client->post("/accounts/login.do", "id=tester&pw=wrong" + form)
                     .header("X-VelkoLogin-Error"), QByteArray("405"));
        QCOMPARE(client->post("/accounts/login.do", "id=nobody&pw=x" + form)
                     .header("X-VelkoLogin-Error"), QByteArray("404"));
        QCOMPARE(client->post("/accounts/login.do", "id=tester&pw=" + form)
                     .header("X-VelkoLogin-Error"), QByteArray("400"));
        // Without a session the API answers with HTTP status 401.
        QCOMPARE(client->get("/disk/api/0/account/info?cd=DAV&v=1").status, 401);

        const ServiceAnswer ok = client->post("/accounts/login.do", "id=tester&pw=secret" + form);
        QCOMPARE(ok.header("X-VelkoLogin-Error"), QByteArray("200"));
        const ServiceAnswer info = client->get("/disk/api/0/account/info?cd=DAV&v=1");
        QCOMPARE(info.status, 200);
        QCOMPARE(info.object()["rootId"].toString(), root());
        QCOMPARE(info.object()["diskId"].toString(), drive().account(me).diskId);
        // auth.gif reports the session state in the same header as the login form.
        QCOMPARE(client->get("/accounts/auth.gif").header("X-VelkoLogin-Error"), QByteArray("200"));

        client->get("/accounts/logout.do");
        QCOMPARE(client->get("/disk/api/0/account/info?cd=DAV&v=1").status, 401);
        QCOMPARE(client->get("/accounts/auth.gif").header("X-VelkoLogin-Error"), QByteArray("401"));

        // A loginCode set on the account is returned (406 here) even with the right password, and
        // no cookie is set.
        CloudModel::AccountInfo info2 = drive().account(me);
        info2.loginCode = 406;
        drive().setAccount(me, info2);
        const ServiceAnswer locked = client->post("/accounts/login.do", "id=tester&pw=secret" + form);
        QCOMPARE(locked.header("X-VelkoLogin-Error"), QByteArray("406"));
        QVERIFY(locked.header("Set-Cookie").isEmpty());
    }

    void sessionRefusals_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("ended") << 401;
        QTest::newRow("payment") << 402;
        QTest::newRow("re-login") << 407;
        QTest::newRow("gone") << 410;
    }
    void sessionRefusals()
    {
        QFETCH(int, code);
        // The refused session answers every call with the given code: as HTTP status for the API,
        // in the login header for auth.gif, and in X-CODE for uploads; the upload must store
        // nothing.
        service->refuseSessions(me, code);
        QCOMPARE(client->get("/disk/api/0/account/info?cd=DAV&v=1").status, code);
        QCOMPARE(client->get("/accounts/auth.gif").header("X-VelkoLogin-Error"), QByteArray::number(code));
        QCOMPARE(client->upload(root(), "a.txt", "x").header("X-CODE"), QByteArray::number(code));
        QVERIFY(drive().children(me, root()).isEmpty());
        // The refusal covers only the old session, so a new sign-in works again.
        client->signIn(me); // a new login is a new session
        QCOMPARE(client->get("/disk/api/0/account/info?cd=DAV&v=1").status, 200);
    }

    void devices()
    {
        // The name has Hangul and spaces and is percent-encoded; the diskId in the answer is the
        // new device's id.
        const ServiceAnswer added = client->get("/disk/api/0/device/add?name=" + enc("내 PC 1")
                                                + "&type=W&installyn=Y&cd=DAV");
        QCOMPARE(added.status, 200);
        const QString id = added.object()["diskId"].toString();
        QVERIFY(!id.isEmpty());
        QCOMPARE(drive().device(me, id)->name, QString("내 PC 1"));
        ServiceAnswer info = client->get("/disk/api/0/device/info?device_id=" + id.toUtf8() + "&cd=DAV");
        QCOMPARE(info.object()["status"].toString(), QString("Y"));
        QCOMPARE(client->get("/disk/api/0/device/update?id=" + id.toUtf8()
                             + "&name=PC&type=W&status=N&installyn=Y&cd=DAV").status, 200);
        info = client->get("/disk/api/0/device/info?device_id=" + id.toUtf8() + "&cd=DAV");
        QCOMPARE(info.object()["status"].toString(), QString("N"));
        QCOMPARE(info.object()["name"].toString(), QString("PC"));
        QCOMPARE(client->get("/disk/api/0/device/feed?id=" + id.toUtf8() + "&cd=DAV").status, 200);
        drive().removeDevice(me, id);
        QCOMPARE(client->get("/disk/api/0/device/info?device_id=" + id.toUtf8() + "&cd=DAV").status, 404);
        // The device is already removed and would give 404, so the 400 shows that a missing cd=DAV
        // is refused before the lookup.
        QCOMPARE(client->get("/disk/api/0/device/info?device_id=" + id.toUtf8()).status, 400); // no cd=DAV
    }

    // Each call as the client sends it, what it changes and the history entry
    // it leaves.
    void fileAndFolderOperations()
    {
        const QString startId = drive().currentHistoryId(me);
        QVERIFY(startId.size() > 5);

        // check_folder creates the folder and logs ED0, with folderid set to the new folder's id.
        ServiceAnswer a = client->post("/disk/api/0/fileops/check_folder?cd=DAV",
                                       "folderid=" + root().toUtf8() + "&foldername=" + enc("문서 Docs"));
        QCOMPARE(a.status, 200);
        const QString docs = a.object()["folder"].toObject()["id"].toString();
        QCOMPARE(drive().idAt(me, "/문서 Docs"), docs);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("ED0"));
        QCOMPARE(lastEntry(me)["folderid"].toString(), docs);
        QCOMPARE(lastEntry(me)["foldername"].toString(), QString("문서 Docs"));
        const int afterCreate = historySize(me);
        // A name that differs only in letter case returns the existing folder and adds no history
        // entry.
        a = client->post("/disk/api/0/fileops/check_folder?cd=DAV",
                         "folderid=" + root().toUtf8() + "&foldername=" + enc("문서 DOCS"));
        QCOMPARE(a.object()["folder"].toObject()["id"].toString(), docs); // already there: no change
        QCOMPARE(historySize(me), afterCreate);
        // A colon in the name (%3A) is refused with 411.
        QCOMPARE(client->post("/disk/api/0/fileops/check_folder?cd=DAV",
                              "folderid=" + root().toUtf8() + "&foldername=a%3Ab").status, 411);

        // A new upload logs EF0 with the name split at its last dot: "a b.txt" gives filename "a
        // b" and extension "txt".
        a = client->upload(docs, "a b.txt", "first");
        QCOMPARE(a.header("X-CODE"), QByteArray("200"));
        const QString file = QString::fromUtf8(a.header("X-FILEID"));
        const QByteArray rev1 = a.header("X-REVISIONID");
        QCOMPARE(drive().content(file), QByteArray("first"));
        QVariantMap e = lastEntry(me);
        QCOMPARE(e["acttype"].toString(), QString("EF0"));
        QCOMPARE(e["fileid"].toString(), file);
        QCOMPARE(e["filename"].toString(), QString("a b"));
        QCOMPARE(e["extension"].toString(), QString("txt"));
        QCOMPARE(e["folderid"].toString(), docs);

        // Names that differ only in case clash, giving X-CODE 409.
        QCOMPARE(client->upload(docs, "A B.TXT", "clash").header("X-CODE"), QByteArray("409"));
        // An overwrite naming the current revision keeps the file id, gets a new revision and logs
        // EF1.
        a = client->upload(docs, "a b.txt", "second",
                           {{"X-REVISIONID", rev1}, {"X-UPLOADMODE", "OVERWRITE"}});
        QCOMPARE(a.header("X-CODE"), QByteArray("200"));
        QCOMPARE(QString::fromUtf8(a.header("X-FILEID")), file);
        QVERIFY(a.header("X-REVISIONID") != rev1);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF1"));
        // The first revision is now outdated, so naming it again is refused with 422.
        QCOMPARE(client->upload(docs, "a b.txt", "stale",
                                {{"X-REVISIONID", rev1}, {"X-UPLOADMODE", "OVERWRITE"}})
                     .header("X-CODE"), QByteArray("422"));
        // An overwrite that names no revision, sent with the extra query, is accepted; the file
        // now has three stored versions.
        a = client->upload(docs, "a b.txt", "third", {{"X-UPLOADMODE", "OVERWRITE"}}, "&fix=1");
        QCOMPARE(a.header("X-CODE"), QByteArray("200"));
        QCOMPARE(drive().versions(file).size(), 3);
        QCOMPARE(drive().content(file), QByteArray("third"));

        // Rename takes base name and extension separately and stores them joined by a dot,
        // "report.final" + "md" giving "report.final.md", while EF6 keeps them apart.
        QCOMPARE(client->get("/disk/api/0/file/rename?fileid=" + file.toUtf8()
                             + "&filename=report.final&extension=md&cd=DAV").status, 200);
        QCOMPARE(drive().entry(me, file)->name, QString("report.final.md"));
        e = lastEntry(me);
        QCOMPARE(e["acttype"].toString(), QString("EF6"));
        QCOMPARE(e["filename"].toString(), QString("report.final"));
        QCOMPARE(e["extension"].toString(), QString("md"));

        QCOMPARE(client->get("/disk/api/0/file/move?target=" + root().toUtf8() + "&fileid="
                             + file.toUtf8() + "&cd=DAV").status, 200);
        QCOMPARE(drive().entry(me, file)->path, QString("/report.final.md"));
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF3"));
        QCOMPARE(lastEntry(me)["tofolderid"].toString(), root());

        // The copy answer maps the source id to the new id, both at the top level and under
        // "file"; the copy has the source's content hash.
        a = client->post("/disk/api/0/file/copy?cd=DAV", "targetfolderid=" + docs.toUtf8()
                         + "&fileid=" + file.toUtf8() + "&filenm=" + enc("copy of.md"));
        QCOMPARE(a.status, 200);
        const QString copy = a.object()[file].toString();
        QCOMPARE(a.object()["file"].toObject()[file].toString(), copy);
        QCOMPARE(drive().entry(me, copy)->path, "/문서 Docs/copy of.md");
        QCOMPARE(drive().entry(me, copy)->hash, sha1Hex("third"));
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF2"));

        QCOMPARE(client->get("/disk/api/0/folder/rename?folderid=" + docs.toUtf8()
                             + "&foldername=Papers&cd=DAV").status, 200);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("ED6"));
        const QString archive = drive().createFolder(me, root(), "Archive").id;
        // Moving a folder carries its contents, so the copy's path follows: /Archive/Papers/copy
        // of.md.
        QCOMPARE(client->get("/disk/api/0/folder/move?target=" + archive.toUtf8() + "&folderid="
                             + docs.toUtf8() + "&cd=DAV").status, 200);
        QCOMPARE(drive().entry(me, copy)->path, QString("/Archive/Papers/copy of.md"));
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("ED3"));
        // Papers now lies inside Archive, so moving Archive into Papers would put it inside itself
        // and is refused with 400.
        QCOMPARE(client->get("/disk/api/0/folder/move?target=" + docs.toUtf8() + "&folderid="
                             + archive.toUtf8() + "&cd=DAV").status, 400); // into itself

        // A deleted file keeps status "D" in its metadata until purge; after purge it is 404, and
        // deleting it again gives 206 with a per-id error array holding 404.
        a = client->post("/disk/api/0/fileops/delete?cd=DAV", "fileid=" + file.toUtf8());
        QCOMPARE(a.status, 200);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF4"));
        a = client->get("/disk/api/0/metadata/" + file.toUtf8() + "?cd=DAV");
        QCOMPARE(a.object()["status"].toString(), QString("D"));
        drive().purge();
        QCOMPARE(client->get("/disk/api/0/metadata/" + file.toUtf8() + "?cd=DAV").status, 404);
        a = client->post("/disk/api/0/fileops/delete?cd=DAV", "fileid=" + file.toUtf8());
        QCOMPARE(a.status, 206);
        QCOMPARE(a.object()["file"].toObject()[file].toArray().at(0).toInt(), 404);

        // Deleting a folder marks everything under it deleted and brings the used bytes to zero.
        a = client->post("/disk/api/0/fileops/delete?cd=DAV", "folderid=" + archive.toUtf8());
        QCOMPARE(a.status, 200);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("ED4"));
        QVERIFY(drive().entry(me, copy)->deleted);
        QVERIFY(drive().children(me, root()).isEmpty());
        QCOMPARE(drive().usedBytes(me), qint64(0));
        // Every content stays among the stored versions.
        QCOMPARE(drive().versions().size(), 4);

        // Each change left one entry, ids growing, all to be applied.
        QList<CloudModel::HistoryEntry> entries;
        // Twelve entries: ED0, EF0, EF1, the third upload, EF6, EF3, EF2, ED6, the Archive created
        // directly in the model, ED3, EF4 and ED4; the refused calls add none.
        QCOMPARE(drive().historyAfter(me, false, startId, entries), 200);
        QCOMPARE(entries.size(), 12);
        // History ids are numbers, compared against the start id and then against each other, so
        // each must be greater than the last.
        qint64 previous = startId.toLongLong();
        for (const auto& entry : entries) {
            QVERIFY(entry.id > previous);
            previous = entry.id;
            QCOMPARE(entry.fields["taskyn"].toString(), QString("N"));
            QCOMPARE(entry.fields["diskid"].toString(), drive().account(me).diskId);
        }
    }

    void historyQueries()
    {
        const QByteArray start = drive().currentHistoryId(me).toUtf8();
        const QString a = drive().createFolder(me, root(), "a").id;
        // The notice is a separate kind of entry, so only the three folder changes show up in the
        // change history.
        drive().addNotice(me, {{"msg", "hello"}});
        drive().createFolder(me, a, "b");
        drive().rename(me, a, "c");
        QList<CloudModel::HistoryEntry> all;
        // With false and an empty id, the call lists every change entry of the account.
        drive().historyAfter(me, false, QString(), all);
        QCOMPARE(all.size(), 3);

        // hmode=ES lists the change entries after histid, newest first; totalCnt counts them and
        // histid in the answer is the current id.
        ServiceAnswer list = client->get("/disk/api/1/history?hmode=ES&histid=" + start + "&cd=DAV&v=1");
        QCOMPARE(list.object()["totalCnt"].toInt(), 3);
        QJsonArray entries = list.object()["list"].toArray();
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.at(0).toObject()["acttype"].toString(), QString("ED6")); // newest first
        QCOMPARE(entries.at(2).toObject()["acttype"].toString(), QString("ED0"));
        QCOMPARE(list.object()["histid"].toString(), drive().currentHistoryId(me));

        // The async page of length 2 holds the two entries right after start, still newest first,
        // so index 1 is the first entry made.
        list = client->get("/disk/api/1/history/async?hmode=ES&histid=" + start + "&length=2&cd=DAV&v=1");
        QCOMPARE(list.object()["totalCnt"].toInt(), 3);
        entries = list.object()["list"].toArray();
        QCOMPARE(entries.size(), 2); // the two right after the id
        QCOMPARE(entries.at(1).toObject()["histid"].toString(), QString::number(all.at(0).id));

        const QByteArray second = QByteArray::number(all.at(1).id);
        // cnt counts the entries after the given id: after the second of three there is 1. With
        // hmode=NS it counts notices: 1.
        QCOMPARE(client->get("/disk/api/0/history/cnt?historyid=" + second + "&hmode=ES&cd=DAV").json().toInt(), 1);
        QCOMPARE(client->get("/disk/api/0/history/cnt/async?historyid=" + start + "&hmode=NS&cd=DAV").json().toInt(), 1);
        list = client->get("/disk/api/1/history?hmode=NS&histid=" + start + "&length=10&cd=DAV&v=1");
        QCOMPARE(list.object()["list"].toArray().at(0).toObject()["msg"].toString(), QString("hello"));

        const QString current = drive().currentHistoryId(me);
        QCOMPARE(client->get("/disk/api/0/history/current?cd=DAV&v=1").json().toString(), current);
        // The histid given here does not change the current id returned.
        QCOMPARE(client->get("/disk/api/0/history/current/async?cd=DAV&v=1&histid=1").json().toString(), current);
        // The async flag follows the drive setting, so it reads false until setAsyncHistory(true).
        ServiceAnswer check = client->get("/disk/api/0/history/current/check?cd=DAV&histid=" + start);
        QCOMPARE(check.object()["current"].toString(), current);
        QCOMPARE(check.object()["async"].toBool(), false);
        drive().setAsyncHistory(true);
        check = client->get("/disk/api/0/history/current/check?cd=DAV");
        QCOMPARE(check.object()["async"].toBool(), true);

        const ServiceAnswer byFolder = client->get("/disk/api/0/history/" + start + "/?folderid="
                                                   + a.toUtf8() + "&hmode=ES&cd=DAV");
        // Filtered by folder a, two of the three entries remain.
        QCOMPARE(byFolder.json().toArray().size(), 2);

        // A histid that is not a number is refused with 400.
        QCOMPARE(client->get("/disk/api/1/history?hmode=ES&histid=x1&cd=DAV&v=1").status, 400);
        // Once history is forgotten, asking from an older id gives 518, while asking from the
        // current id gives 200 with nothing to list.
        drive().forgetHistory(me);
        QCOMPARE(client->get("/disk/api/1/history?hmode=ES&histid=" + start + "&cd=DAV&v=1").status, 518);
        QCOMPARE(client->get("/disk/api/0/history/cnt?historyid=" + start + "&hmode=ES&cd=DAV").status, 518);
        list = client->get("/disk/api/1/history?hmode=ES&histid=" + current.toUtf8() + "&cd=DAV&v=1");
        QCOMPARE(list.status, 200);
        QCOMPARE(list.object()["totalCnt"].toInt(), 0);
        QCOMPARE(client->get("/disk/api/0/history/taskid?cd=DAV").json().toString().size(), 8);
    }

    void uploadRefusals_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("xCode");
        QTest::newRow("quota") << "quota" << "a.txt" << QByteArray("421");
        QTest::newRow("size limit") << "size" << "a.txt" << QByteArray("426");
        QTest::newRow("blocked name") << "block" << "setup.exe" << QByteArray("411");
        QTest::newRow("invalid name") << "" << "a:b" << QByteArray("411");
        QTest::newRow("refused content") << "refuse" << "a.txt" << QByteArray("508");
        QTest::newRow("short body") << "short" << "a.txt" << QByteArray("400");
        QTest::newRow("unknown folder") << "folder" << "a.txt" << QByteArray("404");
        QTest::newRow("overwrite of nothing") << "overwrite" << "a.txt" << QByteArray("422");
    }
    void uploadRefusals()
    {
        QFETCH(QString, rule);
        QFETCH(QString, name);
        QFETCH(QByteArray, xCode);
        // Numbers are set so each rule fails by one byte: used.bin takes 1000, so a 2000-byte
        // upload needs 3000 against a quota of 2999; the size limit is 1999; and a declared
        // X-CONTENT-LENGTH of 2001 is one more than is sent.
        const QByteArray content(2000, 'c');
        drive().seedFile(me, root(), "used.bin", QByteArray(1000, 'u'));
        const int versionsBefore = drive().versions().size();
        CloudModel::AccountInfo info = drive().account(me);
        CloudModel::Limits limits = drive().limits();
        TestHttpHeaders extra;
        QString folder = root();
        if (rule == "quota") {
            info.quota = 2999;
            drive().setAccount(me, info);
        } else if (rule == "size") {
            limits.maxFileSize = 1999;
            drive().setLimits(limits);
        } else if (rule == "block") {
            // The pattern is uppercase yet blocks setup.exe, so name blocking ignores case.
            drive().blockName("*.EXE");
        } else if (rule == "refuse") {
            // The refused hash is given in uppercase hex and must still match the content's hash.
            drive().refuseContent(sha1Hex(content).toUpper());
        } else if (rule == "short") {
            extra = {{"X-CONTENT-LENGTH", "2001"}};
        } else if (rule == "folder") {
            folder = "d999999999";
        } else if (rule == "overwrite") {
            // Revision 7 is named for a file that does not exist, so the overwrite has nothing to
            // replace.
            extra = {{"X-REVISIONID", "7"}, {"X-UPLOADMODE", "OVERWRITE"}};
        }
        const ServiceAnswer answer = client->upload(folder, name, content, extra);
        QCOMPARE(answer.header("X-CODE"), xCode);
        // Refusals come in X-CODE under HTTP 200, with no file id, no new version and only
        // used.bin in the root.
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.header("X-FILEID").isEmpty());
        QCOMPARE(drive().versions().size(), versionsBefore);
        QCOMPARE(drive().children(me, root()).size(), 1);
    }

    // A body cut off by a dropped connection is never stored, and the next
    // upload on a new connection starts clean.
    void uploadCutMidBody()
    {
        QSslSocket socket;
        // A raw socket is used so the body can be cut off partway.
        socket.connectToHostEncrypted("127.0.0.1", service->port());
        QTRY_VERIFY(socket.isEncrypted());
        QByteArray cookies;
        // The session cookies from a fresh sign-in are joined into one Cookie header.
        for (const QNetworkCookie& c : service->signIn(me))
            cookies += c.name() + '=' + c.value() + "; ";
        // The headers announce 100000 bytes but only 40000 follow.
        socket.write("POST /file/u/?cd=DAV HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies
                     + "\r\nX-FOLDERID: " + root().toUtf8()
                     + "\r\nX-FILENAME: cut.bin\r\nX-CONTENT-LENGTH: 100000\r\nContent-Length: 100000\r\n\r\n"
                     + QByteArray(40000, 'x'));
        // Waits until everything is written, then 50 ms more, so the server has the partial body
        // before the abort.
        QTRY_COMPARE(socket.encryptedBytesToWrite() + socket.bytesToWrite(), 0);
        QTest::qWait(50);
        socket.abort();
        // The request log must hold the cut request marked as not complete.
        QTRY_VERIFY(!service->requests().isEmpty() && !service->requests().last().complete);
        QVERIFY(drive().children(me, root()).isEmpty());
        QVERIFY(drive().versions().isEmpty());

        // A new upload on a new connection must succeed with its own content only.
        const ServiceAnswer answer = client->upload(root(), "whole.bin", "whole");
        QCOMPARE(answer.header("X-CODE"), QByteArray("200"));
        QCOMPARE(drive().content(QString::fromUtf8(answer.header("X-FILEID"))), QByteArray("whole"));
    }

    void downloadAndResume()
    {
        // 300000 bytes leave room to cut the transfer at 120000.
        const QByteArray content = randomBytes(300000, 7);
        const QString folder = drive().makePath(me, "/in");
        const QDateTime modified(QDate(2013, 1, 2), QTime(3, 4, 5));
        const QString id = drive().seedFile(me, folder, "보고 서.bin", content, modified);
        const QString revision = drive().entry(me, id)->revision;

        ServiceAnswer whole = client->download(folder, id);
        QCOMPARE(whole.header("X-CODE"), QByteArray("200"));
        QCOMPARE(whole.body, content);
        // ETAG is the SHA-1 of the content, the raw name is percent-encoded, and the modified time
        // is given as yyyyMMddhhmmss.
        QCOMPARE(whole.header("ETAG"), sha1Hex(content).toLatin1());
        QCOMPARE(whole.header("X-RAWFILENAME"), enc("보고 서.bin"));
        QCOMPARE(whole.header("X-REVISIONID"), revision.toLatin1());
        QCOMPARE(whole.header("X-FILEMODIFIED"), QByteArray("20130102030405"));
        QCOMPARE(whole.header("Content-Length"), QByteArray("300000"));

        // The fault closes the connection after 120000 body bytes, so the client keeps that prefix
        // and gets RemoteHostClosedError.
        ServiceFault cut;
        cut.path = "/file/d/*";
        cut.closeAfterBytes = 120000;
        service->addFault(cut);
        const ServiceAnswer part = client->download(folder, id);
        QCOMPARE(part.error, int(QNetworkReply::RemoteHostClosedError));
        QCOMPARE(part.body, content.left(120000));
        // Resuming at offset 120000 with the same revision sends the remaining 300000 - 120000 =
        // 180000 bytes.
        const ServiceAnswer rest = client->download(folder, id, revision, 120000);
        QCOMPARE(rest.header("X-CODE"), QByteArray("200"));
        QCOMPARE(rest.header("Content-Length"), QByteArray("180000"));
        QCOMPARE(part.body + rest.body, content);
        QCOMPARE(rest.header("ETAG"), sha1Hex(content).toLatin1()); // of the whole file

        // An offset past the end gives 400, a wrong revision 420, the wrong folder 404, refused
        // content 508, a disabled file 403 with no ETAG, and a removed file 404.
        QCOMPARE(client->download(folder, id, revision, 300001).header("X-CODE"), QByteArray("400"));
        QCOMPARE(client->download(folder, id, "1" + revision, 10).header("X-CODE"), QByteArray("420"));
        QCOMPARE(client->download(root(), id).header("X-CODE"), QByteArray("404"));
        drive().refuseContent(sha1Hex(content));
        QCOMPARE(client->download(folder, id).header("X-CODE"), QByteArray("508"));
        drive().setDisabled(id, true);
        const ServiceAnswer blocked = client->download(folder, id);
        QCOMPARE(blocked.header("X-CODE"), QByteArray("403"));
        QVERIFY(blocked.header("ETAG").isEmpty());
        drive().remove(me, id);
        QCOMPARE(client->download(folder, id).header("X-CODE"), QByteArray("404"));
    }

    void faultMatching_data()
    {
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("times");
        QTest::addColumn<QList<int>>("statuses");
        // nth is the 1-based matching call at which the fault starts, and times is how often it
        // applies, 0 meaning no limit: nth 2, times 1 hits the second call only.
        QTest::newRow("second call only") << 2 << 1 << QList<int>{200, 503, 200, 200};
        QTest::newRow("first two") << 1 << 2 << QList<int>{503, 503, 200, 200};
        QTest::newRow("from the third on") << 3 << 0 << QList<int>{200, 200, 503, 503};
    }
    void faultMatching()
    {
        QFETCH(int, nth);
        QFETCH(int, times);
        QFETCH(QList<int>, statuses);
        ServiceFault fault;
        fault.method = "GET";
        fault.path = "/disk/api/0/account/*";
        fault.nth = nth;
        fault.times = times;
        fault.status = 503;
        service->addFault(fault);
        QList<int> seen;
        for (int i = 0; i < statuses.size(); ++i) {
            seen << client->get("/disk/api/0/account/info?cd=DAV&v=1").status;
            // This path does not match the fault's pattern, so it does not count toward nth.
            client->get("/disk/api/0/version?cd=DAV&v=1"); // another path: not counted
        }
        QCOMPARE(seen, statuses);
    }

    void faultEffects()
    {
        const QString file = drive().seedFile(me, root(), "f.txt", "0123456789");

        // In place of the answer: nothing changes unless the fault says so.
        ServiceFault refused;
        refused.path = "/disk/api/0/file/rename";
        refused.status = 500;
        service->addFault(refused);
        const QByteArray rename = "/disk/api/0/file/rename?fileid=" + file.toUtf8() + "&filename=g&extension=txt&cd=DAV";
        QCOMPARE(client->get(rename).status, 500);
        QCOMPARE(drive().entry(me, file)->name, QString("f.txt"));
        // With applied set the real handler runs, but closeBeforeHeaders drops the connection
        // unanswered: the client gets status 0 and a closed error while the file is renamed to
        // g.txt.
        refused.applied = true;
        refused.closeBeforeHeaders = true;
        refused.times = 0; // Qt resends a request once when a kept connection closes unanswered
        // Removes the earlier fault on this path before the changed copy is added.
        service->clearFaults();
        service->addFault(refused);
        const ServiceAnswer closed = client->get(rename);
        QCOMPARE(closed.status, 0);
        QCOMPARE(closed.error, int(QNetworkReply::RemoteHostClosedError));
        QCOMPARE(drive().entry(me, file)->name, QString("g.txt"));
        service->clearFaults();

        ServiceFault maintenance;
        maintenance.path = "/disk/api/0/account/info";
        // A maintenance fault answers 550 with start, end and admin-URL headers.
        maintenance.maintenance = true;
        service->addFault(maintenance);
        const ServiceAnswer down = client->get("/disk/api/0/account/info?cd=DAV&v=1");
        QCOMPARE(down.status, 550);
        QCOMPARE(down.header("X-STARTTIME"), QByteArray("201107251330"));
        QVERIFY(!down.header("X-ENDTIME").isEmpty());
        QVERIFY(!down.header("X-ADMINURL").isEmpty());

        ServiceFault xcode;
        xcode.path = "/file/u/";
        xcode.xCode = 560;
        // An xCode fault puts 560 in X-CODE, and the upload is not stored, so the root keeps its
        // one file.
        service->addFault(xcode);
        QCOMPARE(client->upload(root(), "n.txt", "n").header("X-CODE"), QByteArray("560"));
        QCOMPARE(drive().children(me, root()).size(), 1);

        // On top of the answer.
        ServiceFault wrong;
        wrong.path = "/file/d/*";
        wrong.headers = {{"ETAG", QByteArray(40, 'a')}, {"X-RAWFILENAME", "other.txt"},
                         {"X-DELAY", "10"}};
        service->addFault(wrong);
        ServiceAnswer d = client->download(root(), file);
        QCOMPARE(d.body, QByteArray("0123456789"));
        QCOMPARE(d.header("ETAG"), QByteArray(40, 'a'));
        QCOMPARE(d.header("X-RAWFILENAME"), QByteArray("other.txt"));
        QCOMPARE(d.header("X-DELAY"), QByteArray("10"));
        ServiceFault shorter;
        shorter.path = "/file/d/*";
        // Overriding Content-Length with 4 makes the client read only the first four bytes,
        // "0123".
        shorter.headers = {{"Content-Length", "4"}};
        service->addFault(shorter);
        d = client->download(root(), file);
        QCOMPARE(d.header("Content-Length"), QByteArray("4"));
        QCOMPARE(d.body, QByteArray("0123"));

        ServiceFault listing;
        listing.path = "/disk/api/0/metadata/*";
        // dropListingId 0 removes the id key from the first listed item; its name shows as "g"
        // because the earlier rename was applied and the extension is listed apart.
        listing.dropListingId = 0;
        service->addFault(listing);
        const QJsonObject meta = client->get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV").object();
        QCOMPARE(meta["countContents"].toInt(), 1);
        QVERIFY(!meta["contents"].toArray().at(0).toObject().contains("id"));
        QCOMPARE(meta["contents"].toArray().at(0).toObject()["name"].toString(), QString("g"));

        ServiceFault slow;
        slow.path = "/disk/api/0/version";
        // The answer comes at least 150 ms late but is otherwise normal.
        slow.delayMs = 150;
        service->addFault(slow);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(client->get("/disk/api/0/version?cd=DAV&v=1").status, 200);
        QVERIFY(clock.elapsed() >= 150);

        ServiceFault stall;
        stall.path = "/file/d/*";
        // After 3 body bytes the transfer stalls with the connection open, so only the client's
        // 300 ms wait ends it.
        stall.stallAfterBytes = 3;
        service->addFault(stall);
        const ServiceAnswer stalled = client->send("GET", "/file/d/" + root().toUtf8() + '/' + file.toUtf8() + "/?cd=DAV",
                                                   QByteArray(), {}, 300);
        QCOMPARE(stalled.error, int(QNetworkReply::OperationCanceledError)); // our wait gave up
        ServiceFault silent;
        silent.path = "/disk/api/0/account/info";
        // A delay of -1 means no answer is ever sent.
        silent.delayMs = -1;
        service->addFault(silent);
        const ServiceAnswer unanswered = client->send("GET", "/disk/api/0/account/info?cd=DAV&v=1", QByteArray(), {}, 300);
        QCOMPARE(unanswered.status, 0);
        QCOMPARE(unanswered.error, int(QNetworkReply::OperationCanceledError));
    }

    void maintenance()
    {
        // Maintenance answers API calls with 550 and the given end time and notice URL, while
        // uploads report 503 in X-CODE.
        service->setMaintenance(true, "201107251330", "201107252400", "https://notice");
        const ServiceAnswer api = client->get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV");
        QCOMPARE(api.status, 550);
        QCOMPARE(api.header("X-ENDTIME"), QByteArray("201107252400"));
        QCOMPARE(api.header("X-ADMINURL"), QByteArray("https://notice"));
        QCOMPARE(client->upload(root(), "a", "a").header("X-CODE"), QByteArray("503"));
        service->setMaintenance(false);
        QCOMPARE(client->upload(root(), "a", "a").header("X-CODE"), QByteArray("200"));
    }

    void listingPagesAndKeys()
    {
        const QString folder = drive().makePath(me, "/many");
        // 22 files n00 to n21, plus three more files and one folder, make 26 entries.
        for (int i = 0; i < 22; ++i)
            drive().seedFile(me, folder, QStringLiteral("n%1.txt").arg(i, 2, 10, QLatin1Char('0')), "x");
        drive().seedFile(me, folder, "report.final.doc", "r", QDateTime(QDate(2013, 1, 2), QTime(3, 4, 5)));
        drive().seedFile(me, folder, ".profile", "p");
        drive().seedFile(me, folder, "trailing.", "t");
        drive().seedFolder(me, folder, "sub.dir");
        QStringList names;
        // Pages of 10 give 10, 10 and 6 entries, each reporting the full count of 26.
        for (int page = 1; page <= 3; ++page) {
            const QJsonObject meta = client->get("/disk/api/0/metadata/" + folder.toUtf8() + "/?async=true&to="
                                                 + QByteArray::number(page) + "&length=10&cd=DAV").object();
            QCOMPARE(meta["countContents"].toInt(), 26);
            QCOMPARE(meta["contents"].toArray().size(), page < 3 ? 10 : 6);
            for (const QJsonValue& v : meta["contents"].toArray()) {
                const QJsonObject o = v.toObject();
                // Name and extension joined by '|' show how names are split: "report.final.doc"
                // gives "report.final|doc", ".profile" gives "|profile", "trailing." keeps its dot
                // with no extension, and a folder name is never split.
                names << o["name"].toString() + '|' + o["extension"].toString();
                QCOMPARE(o["parentId"].toString(), folder);
                if (o["name"].toString() == "report.final") {
                    QCOMPARE(o["modified"].toString(), QString("20130102030405"));
                    QCOMPARE(o["hash"].toString(), sha1Hex("r"));
                    QCOMPARE(o["bytes"].toInt(), 1);
                    QCOMPARE(o["isDir"].toBool(), false);
                    QCOMPARE(o["disable"].toBool(), false);
                    QCOMPARE(o["status"].toString(), QString("N"));
                    QCOMPARE(o["shareRootYn"].toString(), QString("N"));
                    QVERIFY(!o["revision"].toString().isEmpty());
                }
            }
        }
        QCOMPARE(names.size(), 26);
        QVERIFY(names.contains("report.final|doc"));
        QVERIFY(names.contains("|profile"));
        QVERIFY(names.contains("trailing.|"));
        QVERIFY(names.contains("sub.dir|"));
        // The answer describes the folder itself (its name and parent) along with a single child.
        const QJsonObject first = client->get("/disk/api/0/metadata/" + folder.toUtf8() + "/?to=1&length=1&cd=DAV").object();
        QCOMPARE(first["contents"].toArray().size(), 1);
        QCOMPARE(first["name"].toString(), QString("many"));
        QCOMPARE(first["parentId"].toString(), root());
        // A deleted one is left out of the pages, also once purged.
        QVERIFY(drive().remove(me, drive().idAt(me, "/many/n03.txt")).ok());
        for (const bool purged : {false, true}) {
            if (purged)
                drive().purge();
            const QJsonObject last = client->get("/disk/api/0/metadata/" + folder.toUtf8()
                                                 + "/?to=3&length=10&cd=DAV").object();
            QCOMPARE(last["countContents"].toInt(), 25);
            QCOMPARE(last["contents"].toArray().size(), 5);
        }

        // A seeded case clash is listed as it stands.
        drive().seedFile(me, root(), "A.txt", "1");
        drive().seedFile(me, root(), "a.txt", "2");
        const QJsonObject top = client->get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV").object();
        QCOMPARE(top["countContents"].toInt(), 3);
        QCOMPARE(drive().upload(me, root(), "A.TXT", "3").status, 409);
    }

    // Among names that differ only in letter case (seeded, so they stand side
    // by side) a lookup takes the exact one, else the last one listed; the
    // folder's own come before the shares mounted into it, and renames,
    // moves and deletions change what is found.
    void lookupAmongCaseVariants_data()
    {
        // Steps: "+name" seeds a file, "^name" joins a friend's shared folder,
        // "=i:name" renames item i, ">i" moves it aside, "<i" back, "-i" deletes it.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("found"); // the item by the step that made it; -1 none
        QTest::newRow("exact among variants") << QStringList{"+readme.TXT", "+Readme.txt", "+README.TXT"}
                                              << "Readme.txt" << 1;
        // No exact "a.txt" exists, so the last listed variant, A.TXT (item 2), is found.
        QTest::newRow("last variant") << QStringList{"+a.TXT", "+A.txt", "+A.TXT"} << "a.txt" << 2;
        QTest::newRow("no variant") << QStringList{"+a.txt", "+ab.txt"} << "b.txt" << -1;
        QTest::newRow("deleted variant") << QStringList{"+a.TXT", "+A.TXT", "-1"} << "a.txt" << 0;
        QTest::newRow("deleted exact") << QStringList{"+a.txt", "+A.TXT", "-0"} << "a.txt" << 1;
        QTest::newRow("recased") << QStringList{"+a.TXT", "+A.TXT", "=1:a.Txt"} << "A.TXT" << 1;
        QTest::newRow("recased exact") << QStringList{"+a.TXT", "+A.TXT", "=1:a.Txt"} << "a.TXT" << 0;
        QTest::newRow("renamed away") << QStringList{"+a.TXT", "+b.txt", "=0:c.txt"} << "A.txt" << -1;
        QTest::newRow("renamed to") << QStringList{"+a.TXT", "+b.txt", "=0:c.txt"} << "C.TXT" << 0;
        QTest::newRow("moved aside") << QStringList{"+a.txt", "+b.txt", ">0"} << "A.txt" << -1;
        QTest::newRow("moved back") << QStringList{"+a.txt", "+b.txt", ">0", "<0"} << "A.txt" << 0;
        QTest::newRow("moved back, then a variant")
            << QStringList{"+a.txt", "+b.txt", ">0", "<0", "+A.TXT"} << "a.TXT" << 2;
        // The own TEAM and Team are listed before the mounted share, so for the inexact "tEAM" the
        // last variant is the mount, item 0.
        QTest::newRow("mount after own") << QStringList{"^team", "+TEAM", "+Team"} << "tEAM" << 0;
        QTest::newRow("mount not exact") << QStringList{"^team", "+TEAM", "+Team"} << "Team" << 2;
        QTest::newRow("renamed mount") << QStringList{"^team", "=0:crew", "+CREW"} << "Crew" << 0;
        // There is no exact match, and σοφός is not a variant, so the last variant of "Äpfel.txt"
        // is äpfel.TXT, item 1.
        QTest::newRow("other scripts") << QStringList{"+ÄPFEL.txt", "+äpfel.TXT", "+σοφός"} << "Äpfel.txt" << 1;
        // "ΣΟΦΌΣ" must match "σοφός" even though its last letter is the final sigma ς.
        QTest::newRow("final sigma") << QStringList{"+ÄPFEL.txt", "+σοφός"} << "ΣΟΦΌΣ" << 1;
    }
    void lookupAmongCaseVariants()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, name);
        QFETCH(int, found);
        const QString folder = drive().makePath(me, "/f");
        const QString aside = drive().makePath(me, "/aside");
        QStringList items;
        for (const QString& step : steps) {
            const QString arg = step.mid(1);
            // The item index comes before ':', so "=1:a.Txt" renames items[1] to "a.Txt".
            const auto item = [&] { return items.at(arg.section(':', 0, 0).toInt()); };
            switch (step.at(0).unicode()) {
            case '+':
                items << drive().seedFile(me, folder, arg, "x");
                break;
            case '^': {
                // The friend's folder is shared and joined into /f; its id stands for the step's
                // item.
                const QString shared = drive().makePath(friendAccount, '/' + arg);
                QVERIFY(drive().share(friendAccount, shared).ok());
                QVERIFY(drive().join(me, shared, folder).ok());
                items << shared;
                break;
            }
            case '=':
                QVERIFY(drive().rename(me, item(), arg.section(':', 1)).ok());
                break;
            case '>':
                QVERIFY(drive().move(me, item(), aside).ok());
                break;
            case '<':
                QVERIFY(drive().move(me, item(), folder).ok());
                break;
            case '-':
                QVERIFY(drive().remove(me, item()).ok());
                break;
            }
        }
        // -1 expects an empty id, meaning nothing is found.
        QCOMPARE(drive().idAt(me, "/f/" + name), found < 0 ? QString() : items.at(found));
    }

    // A copy is a new item: beside its source it needs a name that differs
    // from the source's in more than letter case, in any script.
    void copyBesideItsSource()
    {
        const QString file = drive().seedFile(me, root(), "äpfel.txt", "apples");
        const auto copyAs = [&](const QString& name) {
            return client->post("/disk/api/0/file/copy?cd=DAV", "targetfolderid=" + root().toUtf8() + "&fileid="
                                                                     + file.toUtf8() + "&filenm=" + enc(name)).status;
        };
        // "ÄPFEL.txt" differs from "äpfel.txt" only in case and so clashes just as the identical
        // name does; "Äpfel (2).txt" is a new name.
        QCOMPARE(copyAs("ÄPFEL.txt"), 409);
        QCOMPARE(copyAs("äpfel.txt"), 409);
        QCOMPARE(copyAs("Äpfel (2).txt"), 200);
        QCOMPARE(drive().children(me, root()).size(), 2);
        // A move onto its own place is no clash.
        QCOMPARE(client->get("/disk/api/0/file/move?target=" + root().toUtf8() + "&fileid=" + file.toUtf8()
                             + "&cd=DAV").status, 200);
    }

    void limitsOfMovesAndCopies()
    {
        // A 600-byte file under a 1000-byte quota: a copy would bring usage to 1200, so it is
        // refused with 507.
        const QString file = drive().seedFile(me, root(), "big.bin", QByteArray(600, 'b'));
        const QString a = drive().makePath(me, "/a");
        const QString deep = drive().makePath(me, "/x/y");
        CloudModel::AccountInfo info = drive().account(me);
        info.quota = 1000;
        drive().setAccount(me, info);
        const QByteArray copy = "targetfolderid=" + a.toUtf8() + "&fileid=" + file.toUtf8() + "&filenm=c.bin";
        ServiceAnswer answer = client->post("/disk/api/0/file/copy?cd=DAV", copy);
        QCOMPARE(answer.status, 507);
        info.quota = 10000;
        drive().setAccount(me, info);

        // A fresh Limits with at most 3 children and depth 2: moving or copying into /x/y goes too
        // deep (517), and a copy into the root, which already holds big.bin, a and x, would be a
        // fourth child (516).
        CloudModel::Limits limits;
        limits.maxChildren = 3;
        limits.maxDepth = 2;
        drive().setLimits(limits);
        QCOMPARE(client->get("/disk/api/0/file/move?target=" + deep.toUtf8() + "&fileid=" + file.toUtf8() + "&cd=DAV").status, 517);
        QCOMPARE(client->get("/disk/api/0/fileops/move?current=" + root().toUtf8() + "&target=" + deep.toUtf8()
                             + "&folderid=" + a.toUtf8() + "&cd=DAV").status, 517);
        QCOMPARE(client->post("/disk/api/0/file/copy?cd=DAV", "targetfolderid=" + root().toUtf8() + "&fileid="
                              + file.toUtf8() + "&filenm=c.bin").status, 516);
        // /a holds nothing yet, so the same copy into it passes.
        QCOMPARE(client->post("/disk/api/0/file/copy?cd=DAV", copy).status, 200);
        answer = client->post("/disk/api/0/fileops/copy?cd=DAV", "folderid=" + a.toUtf8() + "&targetfolderid=" + deep.toUtf8());
        QCOMPARE(answer.status, 517);
        // Default limits lift the caps, so the folder copy lands at /x/y/a, keeps its file's
        // content hash and logs ED2.
        drive().setLimits(CloudModel::Limits());
        answer = client->post("/disk/api/0/fileops/copy?cd=DAV", "folderid=" + a.toUtf8() + "&targetfolderid=" + deep.toUtf8());
        QCOMPARE(answer.status, 200);
        const QString copied = answer.object()["folder"].toObject()[a].toString();
        QCOMPARE(drive().entry(me, copied)->path, QString("/x/y/a"));
        QCOMPARE(drive().children(me, copied).first().hash, sha1Hex(QByteArray(600, 'b')));
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("ED2"));
    }

    // A folder that holds shares is deleted only once its shares end.
    void foldersHoldingShares()
    {
        const QString outer = drive().makePath(me, "/outer");
        const QString shared = drive().makePath(me, "/outer/shared");
        // Sharing logs S0; the owner's own shared folder is listed with shareyn "F".
        QVERIFY(drive().share(me, shared).ok());
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("S0"));
        QCOMPARE(client->get("/disk/api/0/metadata/" + shared.toUtf8() + "/?cd=DAV").object()["shareyn"].toString(), QString("F"));
        // A folder holding a share is not deleted: 206 with code 903 for it, and shareinfo lists
        // the share inside.
        ServiceAnswer answer = client->post("/disk/api/0/fileops/delete?cd=DAV", "folderid=" + outer.toUtf8());
        QCOMPARE(answer.status, 206);
        QCOMPARE(answer.object()["folder"].toObject()[outer].toArray().at(0).toInt(), 903);
        QVERIFY(!drive().entry(me, outer)->deleted);
        answer = client->get("/disk/api/0/shareinfo?folderid=" + outer.toUtf8() + "&cd=DAV");
        QCOMPARE(answer.object()["data"].toObject()["folderIdList"].toArray(), QJsonArray{shared});
        // Dropping with deleteyn=N ends the share and logs S2; a second drop finds no share and
        // gives 400.
        QCOMPARE(client->get("/disk/api/0/drop?folderid=" + shared.toUtf8() + "&deleteyn=N&cd=DAV").status, 200);
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("S2"));
        QCOMPARE(client->get("/disk/api/0/drop?folderid=" + shared.toUtf8() + "&deleteyn=N&cd=DAV").status, 400);
        // With the share ended, deleting the outer folder succeeds and takes the former share with
        // it.
        QCOMPARE(client->post("/disk/api/0/fileops/delete?cd=DAV", "folderid=" + outer.toUtf8()).status, 200);
        QVERIFY(drive().entry(me, shared)->deleted);
    }

    // Another account's share as this account sees it, and each side's
    // changes in the other's history.
    void sharesAcrossAccounts()
    {
        const QString team = drive().makePath(friendAccount, "/Team");
        const QString plan = drive().seedFile(friendAccount, team, "plan.txt", "plan");
        const QString secret = drive().seedFile(friendAccount, QString(), "secret.txt", "s");
        // Joining a folder that is not yet shared is refused with 400.
        QCOMPARE(drive().join(me, team, root()).status, 400); // not shared yet
        QVERIFY(drive().share(friendAccount, team).ok());
        QVERIFY(drive().join(me, team, root()).ok());
        QVariantMap e = lastEntry(me);
        QCOMPARE(e["acttype"].toString(), QString("S1"));
        QCOMPARE(e["folderid"].toString(), team);
        QCOMPARE(e["diskid"].toString(), drive().account(me).diskId);

        // The joined folder keeps the owner's ids and is reported with shareRootYn "Y", shareyn
        // "T" and this account's root as parent.
        QJsonObject meta = client->get("/disk/api/0/metadata/" + team.toUtf8() + "/?cd=DAV").object();
        QCOMPARE(meta["shareRootYn"].toString(), QString("Y"));
        QCOMPARE(meta["shareyn"].toString(), QString("T"));
        QCOMPARE(meta["parentId"].toString(), root());
        QCOMPARE(meta["contents"].toArray().at(0).toObject()["id"].toString(), plan);
        // The owner's items outside the share stay unseen: 404 for metadata and download.
        QCOMPARE(client->get("/disk/api/0/metadata/" + secret.toUtf8() + "?cd=DAV").status, 404);
        QCOMPARE(client->download(drive().account(friendAccount).rootId, secret).header("X-CODE"), QByteArray("404"));

        // The owner's upload shows in the member's history as EF0, and the member's rename shows
        // in both histories as EF6.
        const QString added = drive().upload(friendAccount, team, "new.txt", "new").id;
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF0"));
        QCOMPARE(lastEntry(me)["fileid"].toString(), added);
        QCOMPARE(client->get("/disk/api/0/file/rename?fileid=" + plan.toUtf8() + "&filename=plan2&extension=txt&cd=DAV").status, 200);
        QCOMPARE(lastEntry(friendAccount)["acttype"].toString(), QString("EF6"));
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF6"));
        // Moved out of the share: a deletion for the member.
        QVERIFY(drive().move(friendAccount, added, drive().account(friendAccount).rootId).ok());
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("EF4"));
        QCOMPARE(lastEntry(friendAccount)["acttype"].toString(), QString("EF3"));
        // An upload into the share counts against its owner's quota.
        QCOMPARE(client->upload(team, "mine.txt", "12345").header("X-CODE"), QByteArray("200"));
        // Used bytes go to the owner: plan 4 + secret 1 + new 3 + mine 5 = 13, while the member
        // uses 0.
        QCOMPARE(drive().usedBytes(friendAccount), qint64(4 + 1 + 3 + 5));
        QCOMPARE(drive().usedBytes(me), qint64(0));

        // Withdrawing takes a copy under a new id at the same path, holding the two files then in
        // the share, and logs S3 from the share to the copy; the share itself is gone for the
        // member.
        const ServiceAnswer withdrawn = client->get("/disk/api/0/withdraw?folderid=" + team.toUtf8() + "&cd=DAV");
        QCOMPARE(withdrawn.status, 200);
        const QString copy = withdrawn.object()["data"].toObject()[team].toString();
        QVERIFY(!copy.isEmpty() && copy != team);
        e = lastEntry(me);
        QCOMPARE(e["acttype"].toString(), QString("S3"));
        QCOMPARE(e["fromfolderid"].toString(), team);
        QCOMPARE(e["tofolderid"].toString(), copy);
        QCOMPARE(drive().entry(me, copy)->path, QString("/Team"));
        QCOMPARE(drive().children(me, copy).size(), 2);
        QCOMPARE(client->get("/disk/api/0/metadata/" + team.toUtf8() + "/?cd=DAV").status, 404);
        QCOMPARE(drive().children(friendAccount, team).size(), 2); // the owner keeps the share

        // The owner ends the share: its members lose the folder.
        QVERIFY(drive().join(me, team, drive().makePath(me, "/again")).ok());
        QVERIFY(drive().drop(friendAccount, team, false).ok());
        QCOMPARE(lastEntry(me)["acttype"].toString(), QString("S5"));
        QCOMPARE(lastEntry(friendAccount)["acttype"].toString(), QString("S2"));
        QVERIFY(!drive().entry(me, team));
    }

    void requestLog()
    {
        client->get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV");
        client->get("/disk/api/0/account/info?cd=DAV&v=1");
        // Reads alone are not counted as mutating and upload no bytes.
        QList<ServiceRequest> log = service->requests();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).endpoint, QString("metadata"));
        QVERIFY(!CloudService::anyMutating(log));
        QCOMPARE(CloudService::uploadBytes(log), 0);

        // The upload and the new folder are log entries 2 and 3; uploadBytes sums the 1234 body
        // bytes.
        client->upload(root(), "u.bin", QByteArray(1234, 'u'));
        client->post("/disk/api/0/fileops/check_folder?cd=DAV", "folderid=" + root().toUtf8() + "&foldername=f");
        log = service->requests();
        QVERIFY(CloudService::anyMutating(log));
        QCOMPARE(CloudService::uploadBytes(log), 1234);
        QCOMPARE(log.at(2).endpoint, QString("upload"));
        QCOMPARE(log.at(2).query.value("cd"), QString("DAV"));
        QCOMPARE(log.at(3).form.value("foldername"), QString("f"));
        service->clearRequests();
        QVERIFY(service->requests().isEmpty());
    }

    void webAndHostCalls()
    {
        service->setVersionInfo("{\"updateInfos\":[{\"channel\":\"W\",\"curver\":\"1.0.0.200\"}]}");
        QCOMPARE(client->get("/disk/api/0/version?cd=DAV&v=1").object()["updateInfos"].toArray().size(), 1);
        // The host prefix is returned exactly as set, CRLF included.
        service->setHostPrefix("p7\r\n");
        QCOMPARE(client->get("/info/host").body, QByteArray("p7\r\n"));
        // The upload path points back to this service's own host.
        QCOMPARE(client->get("/file/c.json?cd=DAV").object()["uploadpath"].toString(),
                 "https://" + service->host());
        QCOMPARE(client->get("/file/api/0/check?cd=DAV").status, 200);
        QCOMPARE(client->get("/disk/api/0/upload/complete?uploadcnt=2&folderid=" + root().toUtf8()
                             + "&fileid=&taskid=TK1&acttype=EF1&cd=DAV").status, 200);
        QCOMPARE(client->get("/disk/api/0/noti/call?folderid=" + root().toUtf8() + "&cd=DAV").status, 200);

        // The ALID value comes from the last cookie of a fresh sign-in; a valid one redirects with
        // 302 to the given URL, and a stale one redirects to /accounts/login.
        const QByteArray alid = service->signIn(me).last().value();
        ServiceAnswer handOff = client->get("/accounts/cookielogin.do?url=" + enc("https://web/history#x")
                                            + "&TS=&HTS=&RZ_CU=&PROF=&ALID=" + alid);
        QCOMPARE(handOff.status, 302);
        QCOMPARE(handOff.header("Location"), QByteArray("https://web/history#x"));
        handOff = client->get("/accounts/cookielogin.do?url=x&ALID=stale");
        QCOMPARE(handOff.header("Location"), QByteArray("/accounts/login"));
    }

    // Served from its own thread while the test acts as another device.
    void ownThread()
    {
        // The client is dropped first because it was built on the service that is about to be
        // replaced.
        client.reset();
        QVERIFY(startService(true));
        client = std::make_unique<ServiceClient>(*service);
        client->signIn(me);
        // Two threads seed 40 files each directly in the model while the service answers 10
        // uploads: 80 + 10 = 90 entries in the root.
        runOnThreads(2, [&](int index) {
            for (int i = 0; i < 40; ++i)
                drive().seedFile(me, root(), QStringLiteral("t%1-%2").arg(index).arg(i), "x");
        });
        for (int i = 0; i < 10; ++i)
            QCOMPARE(client->upload(root(), QStringLiteral("u%1").arg(i), "u").header("X-CODE"), QByteArray("200"));
        const QJsonObject meta = client->get("/disk/api/0/metadata/" + root().toUtf8() + "/?cd=DAV").object();
        QCOMPARE(meta["countContents"].toInt(), 90);
    }
};

QTEST_GUILESS_MAIN(TestCloudService)
#include "tst_cloudservice.moc"
