/*
 * Tests storing a secret so that it can be read back only on a machine whose facts still mostly
 * match. storeSecret writes an encrypted blob under the given name, and for each machine factor it
 * writes a share and a check value. loadSecret reads the factors again; the changed-facts rows
 * show it succeeds with two differing factors and fails with three. MemoryStore holds the entries
 * and can be made to fail writes, while FakeFacts replaces the machine through
 * MachineFacts::setInstance, installed by init and removed by cleanup. The helpers turn each
 * result into text, so one value can show the return code, the length or the secret.
 */
#include "net/BaseStore.h"
#include "net/CredentialStore.h"
#include "net/FingerPrintWithQt.h"
#include "net/ICryptor.h"
#include "net/VelkoAuth.h"
#include "platform/MachineFacts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>
#include <map>
#include <memory>

namespace {

// Entries in memory, read the way the settings-backed store reads them.
class MemoryStore : public BaseStore {
public:
    // Follows a two-call protocol: a null buf asks for the size through len, and a buffer smaller
    // than the entry fails without copying. A name never written reads as empty with success, the
    // same as an entry truncated to zero.
    bool read(const char* name, unsigned char* buf, unsigned* len) override
    {
        if (!len)
            return false;
        const QByteArray bytes = entries.count(name) ? entries.at(name) : QByteArray();
        if (!buf) {
            *len = unsigned(bytes.size());
            return true;
        }
        if (*len < unsigned(bytes.size()))
            return false;
        memcpy(buf, bytes.constData(), size_t(bytes.size()));
        *len = unsigned(bytes.size());
        return true;
    }
    // writesLeft counts down the writes still allowed. At 0 this write and every later one fail,
    // and -1 never reaches 0, so writes never fail.
    bool write(const char* name, const char* data, int len) override
    {
        if (writesLeft == 0)
            return false;
        if (writesLeft > 0)
            --writesLeft;
        entries[name] = QByteArray(data, len);
        return true;
    }

    std::map<std::string, QByteArray> entries;
    int writesLeft = -1;  // -1: never fails
};

// Each getter hands back its field and reports failure when its key is in failing; the value is
// written either way.
class FakeFacts : public MachineFacts {
public:
    bool homePath(QString& v) override { v = home; return !failing.contains("home"); }
    bool processorName(QString& v) override { v = cpu; return !failing.contains("cpu"); }
    bool memoryGiB(quint64& v) override { v = gib; return !failing.contains("memory"); }
    bool networkAddresses(QStringList& v) override { v = macs; return !failing.contains("mac"); }
    bool osRelease(QString& id, QString& version) override
    {
        id = osId;
        version = osVersion;
        return !failing.contains("os");
    }
    bool displayDevices(QStringList& v) override { v = displays; return !failing.contains("display"); }
    bool hostName(QString& v) override { v = host; return !failing.contains("host"); }
    bool userName(QString& v) override { v = user; return !failing.contains("user"); }

    // Alters one fact so that its factor text changes. Host and user feed the same factor text.
    void change(const QString& fact)
    {
        if (fact == "home") home += "2";
        else if (fact == "cpu") cpu += " v2";
        else if (fact == "memory") gib *= 2;
        else if (fact == "mac") macs << "0a:00:27:00:00:00";
        else if (fact == "os") osVersion = "13";
        else if (fact == "display") displays.clear();
        else if (fact == "host") host += "-new";
        else if (fact == "user") user += "2";
        else QFAIL(qPrintable("unknown fact " + fact));
    }

    QString home = "/home/tester";
    QString cpu = QString::fromUtf8("Test CPU ® 3.00GHz");
    quint64 gib = 16;
    QStringList macs{"02:00:00:00:00:01", "52:54:00:12:34:56"};
    QString osId = "debian";
    QString osVersion = "12";
    QStringList displays{"10de:2684", "8086:46a6"};
    QString host = "host1";
    QString user = "tester";
    QSet<QString> failing;
};

// The texts the fake facts above stand for, in factor order.
const char* const fakeTexts[FactorCount] = {
    "/home/tester",
    "Test CPU \xc2\xae 3.00GHz",
    "17179869184",
    "02:00:00:00:00:0152:54:00:12:34:56",
    "debian 12",
    "10de:2684 8086:46a6",
    "host1 tester",
};

// Builds exactly the given number of bytes from three-byte UTF-8 characters, padded with 'x'. For
// 127 that is 42 characters (126 bytes) and one 'x'; for 128 it is the same characters and two
// 'x'.
QByteArray hangul(int bytes)
{
    QByteArray s;
    while (s.size() + 3 <= bytes)
        s += QString::fromUtf8("한").toUtf8();
    return s + QByteArray(bytes - s.size(), 'x');
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Every test stores under the one name "cred", so the entries are "cred", "cred_KS<i>" and
// "cred_FP<i>".
int store(MemoryStore& s, const QByteArray& secret, const char* seed = nullptr)
{
    return storeSecret(secret.constData(), int(secret.size()), &s, "cred", seed);
}

// The loaded secret, or the result code as text.
QByteArray load(MemoryStore& s, int capacity = 128, const char* seed = nullptr)
{
    // The buffer starts filled with 0xAA so that bytes loadSecret leaves unwritten cannot pass for
    // a NUL terminator.
    QByteArray buf(capacity, '\xAA');
    int len = capacity;
    const int rc = loadSecret(buf.data(), &len, &s, "cred", seed);
    // len is reported on failure too, because a buffer that is too small gets the size it needs
    // written there.
    if (rc != 0)
        return "rc " + QByteArray::number(rc) + " len " + QByteArray::number(len);
    // On success len must come back unchanged, and the secret is read up to the first NUL inside
    // the buffer.
    if (len != capacity)
        return "length changed";
    return buf.left(int(qstrnlen(buf.constData(), uint(capacity))));
}

} // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT
    FakeFacts* facts = nullptr;

private slots:
    // Deletes any left-over instance, so each test starts with fresh FakeFacts holding the default
    // facts with nothing failing.
    void init()
    {
        delete facts;
        facts = new FakeFacts;
        MachineFacts::setInstance(facts);
    }
    // The instance is cleared before the fakes are deleted, so MachineFacts is not left holding a
    // pointer to freed memory.
    void cleanup()
    {
        MachineFacts::setInstance(nullptr);
        delete facts;
        facts = nullptr;
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QByteArray>("loaded");
        QTest::newRow("ascii") << QByteArray("s3cret Pass!") << 128 << QByteArray("s3cret Pass!");
        QTest::newRow("hangul") << QString::fromUtf8("비밀번호 한글").toUtf8() << 128
                                << QString::fromUtf8("비밀번호 한글").toUtf8();
        QTest::newRow("empty") << QByteArray() << 128 << QByteArray();
        // The secret needs one byte more than its length for the NUL. 127 bytes fit in 128; 128
        // bytes fail with -3 and len 129, the size needed.
        QTest::newRow("127 bytes fit with the NUL") << hangul(127) << 128 << hangul(127);
        QTest::newRow("128 bytes do not") << hangul(128) << 128 << QByteArray("rc -3 len 129");
        // The same rule for a plain secret: 9 bytes in a buffer of 9 need 10.
        QTest::newRow("buffer of the exact length") << QByteArray("mwqtpnr48") << 9 << QByteArray("rc -3 len 10");
        QTest::newRow("one more for the NUL") << QByteArray("mwqtpnr48") << 10 << QByteArray("mwqtpnr48");
    }
    void roundTrip()
    {
        QFETCH(QByteArray, secret);
        QFETCH(int, capacity);
        QFETCH(QByteArray, loaded);
        MemoryStore s;
        QCOMPARE(store(s, secret), 0);
        QCOMPARE(load(s, capacity), loaded);
    }

    void storeReplacesEverything()
    {
        MemoryStore s;
        QCOMPARE(store(s, "first"), 0);
        QCOMPARE(load(s), QByteArray("first"));
        const auto before = s.entries;
        QCOMPARE(store(s, "first"), 0);
        QCOMPARE(load(s), QByteArray("first"));
        QCOMPARE(s.entries.size(), before.size());
        // Storing the same secret again makes a new blob and new shares, while the check values
        // stay equal because the machine facts did not change.
        QVERIFY(s.entries["cred"] != before.at("cred"));
        for (int i = 0; i < FactorCount; ++i) {
            const std::string n = std::to_string(i);
            QVERIFY(s.entries["cred_KS" + n] != before.at("cred_KS" + n));
            QCOMPARE(s.entries["cred_FP" + n], before.at("cred_FP" + n));
        }
    }

    void entryLayout()
    {
        MemoryStore s;
        QCOMPARE(store(s, "mwqtpnr48"), 0);
        // One blob plus a share and a check value for each factor.
        QCOMPARE(int(s.entries.size()), 1 + 2 * FactorCount);
        // 17 bytes are an 8-byte salt plus the 9 encrypted bytes of "mwqtpnr48", matching the
        // 10-to-18 sizes in the cryptor test.
        QCOMPARE(s.entries["cred"].size(), 17);
        QVERIFY(!s.entries["cred"].endsWith("mwqtpnr48"));
        const int shareLength = int(s.entries["cred_KS0"].size());
        QVERIFY(shareLength > 4);
        for (int i = 0; i < FactorCount; ++i) {
            const std::string n = std::to_string(i);
            const QByteArray share = s.entries["cred_KS" + n];
            QCOMPARE(share.size(), shareLength);
            // Each share starts with its index as a 4-byte big-endian number, for example 00000003
            // for share 3. The hex built here holds for single-digit indexes.
            QCOMPARE(share.left(4), QByteArray::fromHex("0000000" + QByteArray::number(i)));
            // Each check value is SHA-256 applied twice to the factor text. In fakeTexts the MACs
            // are joined with nothing between them, memory is given in bytes (16 × 2^30 =
            // 17179869184), and host and user share one text.
            QCOMPARE(s.entries["cred_FP" + n], sha256(sha256(fakeTexts[i])));
        }
    }

    void factorTexts()
    {
        FingerPrintWithQt generator;
        // readFactor reads one factor's text through the generator, using the operation
        // factorOperation picks for the index.
        for (int i = 0; i < FactorCount; ++i)
            QCOMPARE(QByteArray::fromStdString(readFactor(&generator, factorOperation(i))), QByteArray(fakeTexts[i]));
        // An index one past the last factor names the same operation as index 0.
        QCOMPARE(factorOperation(7), factorOperation(0));

        char small[8];
        memset(small, 'z', sizeof small);
        // With room for 5 bytes the OS text is cut to four characters and a NUL, and the call
        // still returns 0.
        QCOMPARE(generator.osVersion(small, 5), 0);
        QCOMPARE(QByteArray(small), QByteArray("debi"));

        facts->osVersion.clear();
        // With no version the text is the id alone, with no trailing space.
        QCOMPARE(readFactor(&generator, &IFPGenerator::osVersion), std::string("debian"));
        facts->displays.clear();
        QCOMPARE(readFactor(&generator, &IFPGenerator::displayAdapter), std::string());
        // One failing part makes computerAndUser return -4, and readFactor then gives an empty
        // text for the whole factor even though the host name was read.
        facts->failing << "user";
        QCOMPARE(generator.computerAndUser(small, sizeof small), -4);
        QCOMPARE(readFactor(&generator, &IFPGenerator::computerAndUser), std::string());
    }

    // Each row stores "kept" with the failThroughout facts failing, then changes some facts and
    // makes others fail before loading. loaded is the secret, or the error text when the load
    // fails.
    void changedFacts_data()
    {
        QTest::addColumn<QStringList>("changed");
        QTest::addColumn<QStringList>("failAtLoad");
        QTest::addColumn<QStringList>("failThroughout");
        QTest::addColumn<QByteArray>("loaded");
        const QByteArray ok("kept");
        const QByteArray lost("rc -6 len 128");
        QTest::newRow("nothing") << QStringList() << QStringList() << QStringList() << ok;
        QTest::newRow("new adapter and display") << QStringList{"mac", "display"} << QStringList() << QStringList()
                                                 << ok;
        QTest::newRow("home and host") << QStringList{"home", "host"} << QStringList() << QStringList() << ok;
        // Host and user are one factor, so with os only two factors differ and the secret loads.
        QTest::newRow("host and user are one fact")
            << QStringList{"host", "user", "os"} << QStringList() << QStringList() << ok;
        // Three differing factors make loadSecret fail with -6.
        QTest::newRow("three changed") << QStringList{"mac", "display", "os"} << QStringList() << QStringList()
                                       << lost;
        QTest::newRow("memory, cpu, user") << QStringList{"memory", "cpu", "user"} << QStringList() << QStringList()
                                           << lost;
        // A factor that fails to read at load counts like a changed one: two are tolerated, but a
        // third on top of two changes is not.
        QTest::newRow("two became unreadable") << QStringList() << QStringList{"cpu", "os"} << QStringList() << ok;
        QTest::newRow("two changed, one unreadable")
            << QStringList{"mac", "display"} << QStringList{"memory"} << QStringList() << lost;
        // cpu fails both at store and at load, so its text is the same both times and it matches;
        // only mac and display differ.
        QTest::newRow("unreadable both times still matches")
            << QStringList{"mac", "display"} << QStringList() << QStringList{"cpu"} << ok;
    }
    void changedFacts()
    {
        QFETCH(QStringList, changed);
        QFETCH(QStringList, failAtLoad);
        QFETCH(QStringList, failThroughout);
        QFETCH(QByteArray, loaded);
        MemoryStore s;
        facts->failing = QSet<QString>(failThroughout.begin(), failThroughout.end());
        QCOMPARE(store(s, "kept"), 0);
        for (const QString& fact : changed)
            facts->change(fact);
        for (const QString& fact : failAtLoad)
            facts->failing << fact;
        QCOMPARE(load(s), loaded);
    }

    void noEntries()
    {
        MemoryStore s;
        // With no entries at all the result is -6, not the -2 that a missing blob alone gives.
        QCOMPARE(load(s), QByteArray("rc -6 len 128"));
    }

    void damagedEntries_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("keep");
        QTest::addColumn<QByteArray>("loaded");
        // Blobs shorter than the 8-byte salt fail with -2, while exactly 8 bytes decrypt to an
        // empty secret.
        QTest::newRow("blob gone") << QByteArray("cred") << 0 << QByteArray("rc -2 len 128");
        QTest::newRow("blob shorter than its salt") << QByteArray("cred") << 7 << QByteArray("rc -2 len 128");
        QTest::newRow("blob of a few bytes") << QByteArray("cred") << 3 << QByteArray("rc -2 len 128");
        QTest::newRow("salt only") << QByteArray("cred") << 8 << QByteArray();
        // Emptying one factor's check value still lets the secret load, like a single changed
        // fact.
        QTest::newRow("check value gone") << QByteArray("cred_FP2") << 0 << QByteArray("mwqtpnr48");
    }
    void damagedEntries()
    {
        QFETCH(QByteArray, entry);
        QFETCH(int, keep);
        QFETCH(QByteArray, loaded);
        MemoryStore s;
        QCOMPARE(store(s, "mwqtpnr48"), 0);
        s.entries[entry.toStdString()].truncate(keep);
        QCOMPARE(load(s), loaded);
    }

    // Cuts share 0 to nothing, to a point inside its 4-byte index header, to exactly the header,
    // and to two body bytes.
    void damagedSharesDoNotCrash_data()
    {
        QTest::addColumn<int>("keep");
        QTest::newRow("empty") << 0;
        QTest::newRow("header cut") << 2;
        QTest::newRow("header only") << 4;
        QTest::newRow("short body") << 6;
    }
    void damagedSharesDoNotCrash()
    {
        QFETCH(int, keep);
        MemoryStore s;
        QCOMPARE(store(s, "mwqtpnr48"), 0);
        s.entries["cred_KS0"].truncate(keep);
        // Without an integrity check a damaged share may only give wrong
        // bytes; it must never give the secret nor crash.
        QVERIFY(load(s) != QByteArray("mwqtpnr48"));
    }

    void failedWrites_data()
    {
        QTest::addColumn<int>("writesBeforeFailure");
        QTest::addColumn<QByteArray>("loaded");
        // With seven factors a store makes 15 writes. A limit of 0 fails the first write, the
        // blob; 1 lets only the new blob through; 14 lets everything through except the last
        // write, a check value.
        QTest::newRow("blob: old entries stay") << 0 << QByteArray("old");
        // New blob beside old shares: a wrong key, and wrong bytes.
        QTest::newRow("first share: garbled") << 1 << QByteArray();
        // Check values do not change on the same machine.
        QTest::newRow("last check value: all else new") << 14 << QByteArray("newer");
    }
    void failedWrites()
    {
        QFETCH(int, writesBeforeFailure);
        QFETCH(QByteArray, loaded);
        MemoryStore s;
        QCOMPARE(store(s, "old"), 0);
        s.writesLeft = writesBeforeFailure;
        // A failed write makes storeSecret return -2, and the entries written before it stay in
        // place.
        QCOMPARE(store(s, "newer"), -2);
        if (!loaded.isEmpty())
            QCOMPARE(load(s), loaded);
        else
            QVERIFY(load(s) != QByteArray("newer") && load(s) != QByteArray("old"));
    }

    void seededStore()
    {
        MemoryStore s;
        QCOMPARE(store(s, "seeded", "pepper"), 0);
        // The seed takes part in the stored result: only the same seed reads the secret back, and
        // a different or missing seed does not.
        QCOMPARE(load(s, 128, "pepper"), QByteArray("seeded"));
        QVERIFY(load(s, 128, "salt") != QByteArray("seeded"));
        QVERIFY(load(s) != QByteArray("seeded"));
        // An empty seed stores and loads the secret as well.
        QCOMPARE(store(s, "seeded", ""), 0);
        QCOMPARE(load(s, 128, ""), QByteArray("seeded"));
    }

    void cryptor()
    {
        ICryptor* created = nullptr;
        // The caller owns the created cryptor, which the unique_ptr then deletes.
        QCOMPARE(createCryptor(nullptr, &created), 0);
        std::unique_ptr<ICryptor> c(created);
        const unsigned char key[32] = {1, 2, 3};
        const unsigned char otherKey[32] = {1, 2, 4};
        const QByteArray plain("plain text");
        const auto* p = reinterpret_cast<const unsigned char*>(plain.constData());
        // A null output asks for the size: 10 plain bytes need 18, the 8-byte salt plus 10
        // encrypted bytes, and decrypt gives the size back the other way.
        QCOMPARE(c->encrypt(key, 32, p, 10, nullptr, 0), 18);
        QCOMPARE(c->decrypt(key, 32, nullptr, 18, nullptr, 0), 10);
        // Input shorter than the 8-byte salt fails with -2.
        QCOMPARE(c->decrypt(key, 32, nullptr, 7, nullptr, 0), -2);

        unsigned char a[18], b[18], out[10];
        QCOMPARE(c->encrypt(key, 32, p, 10, a, 18), 18);
        QCOMPARE(c->encrypt(key, 32, p, 10, b, 18), 18);
        QVERIFY(memcmp(a, b, 18) != 0);  // a new salt every time
        // An output one byte too small fails with -5 in either direction.
        QCOMPARE(c->encrypt(key, 32, p, 10, a, 17), -5);
        QCOMPARE(c->decrypt(key, 32, a, 18, out, 9), -5);
        QCOMPARE(c->decrypt(key, 32, a, 18, out, 10), 10);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), 10), plain);
        QCOMPARE(c->decrypt(otherKey, 32, a, 18, out, 10), 10);  // no integrity check
        QVERIFY(QByteArray(reinterpret_cast<char*>(out), 10) != plain);

        unsigned char share[8] = {0, 0, 0, 3, 0, 0, 0, 0};
        const unsigned char mask[4] = {0xF0, 0xF1, 0xF2, 0xF3};
        // The first 4 bytes, the share's index, stay as they are; over a zero body the result is
        // the mask itself.
        maskShare(share, 8, mask, 4);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(share), 8), QByteArray::fromHex("00000003f0f1f2f3"));
    }

    void realMachineFacts()
    {
        // Clearing the instance leaves the generator with the real machine's facts, which the
        // expectations below are built from. cleanup still deletes the fakes that init made.
        MachineFacts::setInstance(nullptr);
        FingerPrintWithQt generator;
        bool hasPhysicalInterface = false;
        for (const QString& name : QDir("/sys/class/net").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            hasPhysicalInterface |= QFileInfo::exists("/sys/class/net/" + name + "/device");
        QFile cpuinfo("/proc/cpuinfo");
        const bool hasModelName = cpuinfo.open(QIODevice::ReadOnly) && cpuinfo.readAll().contains("model name");
        // A factor must be non-empty only where this machine can supply it. The CPU name needs a
        // model name line in /proc/cpuinfo, the MAC factor needs an interface with a device link,
        // the OS factor needs /etc/os-release, and the display factor is never required.
        const bool expected[FactorCount] = {true, hasModelName, true, hasPhysicalInterface,
                                            QFile::exists("/etc/os-release"), false, true};
        for (int i = 0; i < FactorCount; ++i) {
            const std::string first = readFactor(&generator, factorOperation(i));
            // Each factor must read the same twice, since a changing text would never match its
            // stored check value.
            QCOMPARE(readFactor(&generator, factorOperation(i)), first);
            if (expected[i])
                QVERIFY2(!first.empty(), qPrintable(QString("factor %1 is empty").arg(i)));
        }
        MemoryStore s;
        // A full store-and-load round trip on the real facts.
        QCOMPARE(store(s, "on this machine"), 0);
        QCOMPARE(load(s), QByteArray("on this machine"));
    }
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "tst_credentialstore.moc"
