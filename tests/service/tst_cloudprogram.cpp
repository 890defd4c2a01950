/*
 * Starts the standalone cloud program as a child process with one seeded login and reads the
 * key=value lines it prints until a "ready" key appears. It then checks that every advertised
 * server is the same loopback address and that the CA file and push port are reported. Next it
 * signs in through the HTTPS login form, reads the account info and the root listing, and queries
 * the plain-text control port for the file tree and a new file. It ends by terminating the
 * process.
 */
#include "service/ServiceClient.h"
#include "service/Wiring.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>

// The standalone program: it starts with a seeded account, says where it
// listens, and a client signs in through the login form and reads the drive.
class TestCloudProgram : public QObject {
    Q_OBJECT
private slots:
    void startsAndServes()
    {
        QProcess program;
        program.start(NIMBREL_CLOUD_PROGRAM, {"--login", "manual", "--password", "pw"});
        QVERIFY(program.waitForStarted(OutcomeWaitMs));
        QHash<QString, QString> said;
        // Output can come in pieces, so whole lines are read until "ready" shows up; a line
        // without '=' becomes a key with an empty value, e.g. "ready" gives ("ready", ""), while
        // "port=4433" gives ("port", "4433").
        while (!said.contains("ready")) {
            // Blocks only when no complete line is buffered; a timeout fails the test instead of
            // looping forever.
            if (!program.canReadLine())
                QVERIFY2(program.waitForReadyRead(OutcomeWaitMs), "no word from the program");
            while (program.canReadLine()) {
                const QString line = QString::fromUtf8(program.readLine()).trimmed();
                const int eq = line.indexOf('=');
                said.insert(eq < 0 ? line : line.left(eq), eq < 0 ? QString() : line.mid(eq + 1));
            }
        }
        const QString host = said.value("Server");
        QCOMPARE(host, QString("127.0.0.1:%1").arg(said.value("port")));
        // Every named endpoint must point at the one address the program listens on.
        for (const char* key : {"UploadServer", "DownloadServer", "LoginServer", "LogoutServer", "WebServer",
                                "StatServer", "MemberServer", "CrashServer", "ClickServer"})
            QCOMPARE(said.value(key), host);
        QVERIFY(QFile::exists(said.value("ca")));
        const int push = said.value("push").toInt();
        // The push listener needs its own port, distinct from the HTTPS one.
        QVERIFY(push > 0 && push != said.value("port").toInt());

        ServiceClient client("https://" + host.toUtf8());
        const ServiceAnswer login = client.post("/accounts/login.do", "id=manual&pw=pw&url=x&slogin=1");
        QCOMPARE(login.header("X-VelkoLogin-Error"), QByteArray("200"));
        const QJsonObject info = client.get("/disk/api/0/account/info?cd=DAV&v=1").object();
        QCOMPARE(info["port"].toInt(), push);
        const QByteArray root = info["rootId"].toString().toUtf8();
        const QJsonArray contents = client.get("/disk/api/0/metadata/" + root + "/?cd=DAV").object()["contents"].toArray();
        QStringList names;
        for (const QJsonValue& v : contents)
            names << v.toObject()["name"].toString() + (v.toObject()["shareyn"].toString() == "T" ? "*" : "");
        // Sorted so the comparison does not depend on listing order.
        names.sort();
        QCOMPARE(names, QStringList({"Documents", "Photos", "Team*"}));

        // The control port answers in plain text; the program pushes history.
        const quint16 control = quint16(said.value("control").toUInt());
        QVERIFY(control != 0);
        const QStringList tree = Wiring::control(control, "TREE");
        // A TREE line is path, byte size and SHA-1 hex separated by tabs; 31 is the byte length of
        // the seeded welcome text, newline included.
        QVERIFY(tree.contains("/Documents/readme.txt\t31\t" + QString::fromLatin1(
            QCryptographicHash::hash("Welcome to the stand-in drive.\n", QCryptographicHash::Sha1).toHex())));
        QVERIFY(Wiring::answeredOk(tree));
        const QStringList put = Wiring::control(control, "PUT /Documents/new.txt 5");
        QVERIFY(Wiring::answeredOk(put));

        // Terminate and wait, so the child process does not outlive the test.
        program.terminate();
        QVERIFY(program.waitForFinished(OutcomeWaitMs));
    }
};

QTEST_GUILESS_MAIN(TestCloudProgram)
#include "tst_cloudprogram.moc"
