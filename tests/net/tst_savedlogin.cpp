/*
 * Tests how VelkoSession saves, loads and forgets a login, and how BaseStoreQt keeps binary
 * credential entries as hex text in ConfigStore. Each test writes through the session or the
 * store, then calls reloadSettings, which empties the store's in-memory values and loads them
 * again, so the checks see what the database holds rather than cached values. credentialEntries
 * collects the entries that make up the saved credential. LogCapture records the log, so tests can
 * check which messages appeared and that the password never did.
 */
#include "data/ConfigStore.h"
#include "net/BaseStoreQt.h"
#include "net/VelkoSession.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

#include <QtTest>

namespace {

QString setting(const QString& key)
{
    return ConfigStore::instance()->value(key);
}

// The credential entries as the settings hold them.
QStringList credentialEntries()
{
    // Fifteen entries in a fixed order: index 0 is the base entry, 1 to 7 the _KS entries, and 8
    // to 14 the _FP entries.
    QStringList entries{setting("cred")};
    for (const char* kind : {"_KS", "_FP"}) {
        for (int i = 0; i < 7; ++i)
            entries << setting(QStringLiteral("cred%1%2").arg(kind).arg(i));
    }
    return entries;
}

// Drops the values in memory and reads back what the database holds.
void reloadSettings()
{
    ConfigStore* store = ConfigStore::instance();
    {
        // The values map is cleared under the store's mutex, and the inner scope releases the lock
        // before load() runs.
        QMutexLocker locker(&store->mutex);
        store->values.clear();
    }
    QVERIFY(store->load());
}

} // namespace

class TestSavedLogin : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    std::unique_ptr<LogCapture> capture;
    VelkoSession* session = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(server.listen());
        server.addRoute("GET", "/accounts/logout.do", TestHttpReply::json(""));
        // forgetLogin() sends its logout request to this setting, so it points at the local
        // server, whose route answers with an empty body.
        ConfigStore::instance()->setValue("LogoutServer", QStringLiteral("127.0.0.1:%1").arg(server.port()));
        session = VelkoSession::instance();
        capture = std::make_unique<LogCapture>();
    }
    void cleanupTestCase() { capture.reset(); }
    void init() { capture->clear(); }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("loads");
        QTest::newRow("ASCII") << "s3cret!" << true;
        QTest::newRow("Hangul") << QString::fromUtf8("비밀번호 한글") << true;
        // The limit counts UTF-8 bytes, not characters: 127 bytes still loads, but 128 do not.
        QTest::newRow("127 bytes") << QString(127, 'a') << true;
        QTest::newRow("128 bytes") << QString(128, 'b') << false;
        // Each 가 is three UTF-8 bytes, so 42 of them plus "ab" make 126 + 2 = 128 bytes from only
        // 44 characters.
        QTest::newRow("128 bytes of Hangul") << QString::fromUtf8("가").repeated(42) + "ab" << false;
    }
    void roundTrip()
    {
        QFETCH(QString, password);
        QFETCH(bool, loads);
        session->userId = "tester";
        // The id saved is session->userId, not the first argument: VelkoId comes back as tester
        // below.
        session->saveLogin("unused", password);
        QVERIFY(capture->contains("save login info"));
        QVERIFY(capture->contains("save login info 2"));
        QVERIFY(!capture->mentions("save login failed"));
        reloadSettings();
        QCOMPARE(setting("VelkoId"), QString("tester"));
        // Hex text only: the password is nowhere in clear.
        for (const QString& entry : credentialEntries())
            QVERIFY2(QRegularExpression("^([0-9a-f]{2})+$").match(entry).hasMatch(), qPrintable(entry));

        QString id;
        QString loaded = "unchanged";
        // Saving succeeds for every row, and only loading rejects the 128-byte passwords; it still
        // fills in the id but leaves the password untouched and logs the lost credential.
        QCOMPARE(session->loadSavedLogin(id, loaded), loads);
        QCOMPARE(id, QString("tester"));
        QCOMPARE(loaded, loads ? password : QString("unchanged"));
        QCOMPARE(capture->contains("login lost credential"), !loads);
        QVERIFY(!capture->mentions(password));
    }

    void noEntries()
    {
        QVERIFY(dropSavedPassword());
        ConfigStore::instance()->setValue("VelkoId", "someone");
        QString id;
        QString password = "unchanged";
        QVERIFY(!session->loadSavedLogin(id, password));
        QCOMPARE(id, QString("someone"));
        QCOMPARE(password, QString("unchanged"));
        QVERIFY(capture->contains("login lost credential"));
    }

    void forget()
    {
        session->userId = "tester";
        session->saveLogin("tester", "real-password");
        const QStringList before = credentialEntries();
        session->forgetLogin();
        // forgetLogin() requests the logout path on LogoutServer and clears the login state both
        // in memory and in the settings.
        QCOMPARE(server.requests().last().target, QByteArray("/accounts/logout.do"));
        QVERIFY(!session->loggedIn);
        QCOMPARE(session->userId, QString());
        reloadSettings();
        QCOMPARE(setting("VelkoId"), QString());
        QCOMPARE(setting("SyncState"), QString("false"));
        // The blob and the key shares are new; the check values only depend on
        // the machine.
        const QStringList after = credentialEntries();
        // Only the base entry and the _KS entries are compared, because the _FP entries at 8 to 14
        // come out the same on this machine.
        for (int i = 0; i < 8; ++i)
            QVERIFY2(after[i] != before[i], qPrintable(QString::number(i)));
        QString id = "x";
        QString password;
        // Forgetting leaves a credential that still loads, with an empty id and the literal
        // password compared below.
        QVERIFY(session->loadSavedLogin(id, password));
        QCOMPARE(password, QString("mwqtpnr48"));
        QCOMPARE(id, QString());
    }

    void storeEntries()
    {
        BaseStoreQt store;
        // Each byte becomes two lower-case hex digits: 01, ab, 00 and z (0x7a) give 01ab007a, and
        // the NUL byte is kept because the length is passed.
        QVERIFY(store.write("cred_test", "\x01\xab\x00z", 4));
        QCOMPARE(setting("cred_test"), QString("01ab007a"));
        QVERIFY(store.write("cred_empty", "", 0));
        QCOMPARE(setting("cred_empty"), QString(""));
        // A null buffer asks for the length only; starting from 99 shows the call sets len to 0
        // both for an empty entry and for one that does not exist.
        unsigned len = 99;
        QVERIFY(store.read("cred_empty", nullptr, &len));
        QCOMPARE(len, 0u);
        QVERIFY(store.read("cred_missing", nullptr, &len));
        QCOMPARE(len, 0u);
        QVERIFY(!store.read("cred_test", nullptr, nullptr));

        unsigned char buf[8] = {};
        // A buffer smaller than the four stored bytes fails the read and leaves len as given; a
        // buffer large enough sets len to the byte count.
        len = 3;
        QVERIFY(!store.read("cred_test", buf, &len));
        QCOMPARE(len, 3u);
        len = sizeof buf;
        QVERIFY(store.read("cred_test", buf, &len));
        QCOMPARE(len, 4u);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buf), 4), QByteArray("\x01\xab\x00z", 4));

        // Characters that are not hex digits are skipped.
        ConfigStore::instance()->setValue("cred_loose", "0a:FF");
        len = sizeof buf;
        // Upper-case digits are read too, so 0a:FF gives 0x0a 0xff.
        QVERIFY(store.read("cred_loose", buf, &len));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buf), int(len)), QByteArray("\x0a\xff", 2));
    }
};

QTEST_GUILESS_MAIN(TestSavedLogin)
#include "tst_savedlogin.moc"
