/*
 * Tests the VelkoSession singleton against a local TLS test HTTP server whose login route answers
 * with whatever loginReply holds when the request arrives. The session persists across test
 * functions, so init() resets its login state, keep-alive timer and cookie jar, and clears the
 * server's request list and the captured log before each one. Tests cover how a login outcome
 * header becomes a code and message, the keep-alive request and the controller restart it may
 * trigger, the single keep-alive timer, one cookie jar shared by session and SyncProtocol until
 * logout, the private hand-off page for web login, and the jar under two threads. Every scenario
 * also checks that no password or cookie value reaches the log.
 */
#include "NimbrelVersion.h"
#include "data/ConfigStore.h"
#include "net/HandOffPage.h"
#include "net/LifecycleController.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/posix/RuntimeFolder.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"
#include "support/UrlCatcher.h"

#include <QAbstractEventDispatcher>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <qplatformdefs.h>
#include <QTcpServer>
#include <QTimerEvent>
#include <QtTest>
#include <atomic>

// Needed so TestHttpReply can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(TestHttpReply)

namespace {

// Binds a listener on a free local port and returns that port; the listener closes when probe
// leaves scope, so a later connection there is normally refused, which the "refused" login row
// relies on.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

void setSetting(const char* key, const QString& value)
{
    ConfigStore::instance()->setValue(QString::fromLatin1(key), value);
}

// Builds an empty JSON reply with the given HTTP status and adds the outcome header only when
// header is non-null, so verdict(QByteArray()) gives the missing-header case.
TestHttpReply verdict(const QByteArray& header, int status = 200)
{
    TestHttpReply reply = TestHttpReply::json("", status);
    if (!header.isNull())
        reply.withHeader("X-VelkoLogin-Error", header);
    return reply;
}

// Contains '@', a space, a non-ASCII letter and '&', all of which form encoding must escape.
const QString password = QString::fromUtf8("p@ss wörd&x");
// The expected form encoding of password: '@' becomes %40, the space %20, 'ö' its two UTF-8 bytes
// C3 B6, and '&' %26.
const QByteArray passwordOnTheWire = "p%40ss%20w%C3%B6rd%26x";

} // namespace

// Stands in for the program's life-cycle controller.
class FakeController : public LifecycleController {
    Q_OBJECT
public:
    // Records each call as text; the keep-alive rows expect "stop(1)" followed by "start".
    QStringList calls;
    void stop(bool refreshIcon) override { calls << QStringLiteral("stop(%1)").arg(refreshIcon); }
    void start() override { calls << QStringLiteral("start"); }
    void unsync(bool bClear) override { calls << QStringLiteral("unsync(%1)").arg(bClear); }
    void onProgress(int, QString, qint64, qint64, int) override {}
};

class TestVelkoSession : public QObject {
    Q_OBJECT
    TestHttpServer server{TestHttpServer::Tls::Trusted};
    std::unique_ptr<LogCapture> capture;
    VelkoSession* session = nullptr;
    // Read by the login route's lambda at request time, so each test sets it before calling login.
    TestHttpReply loginReply;
    QString host;

    // Points all four server settings and SyncProtocol's host at one target, so that both session
    // and protocol traffic reach either the test server or a deliberately broken endpoint.
    void pointAt(const QString& target)
    {
        for (const char* key : {"LoginServer", "LogoutServer", "WebServer", "StatServer"})
            setSetting(key, target);
        SyncProtocol::serverHost = target;
    }

    // Each matching request adds 1, since the bool comparison converts to 0 or 1.
    int requestsTo(const QByteArray& path) const
    {
        int count = 0;
        for (const TestHttpRequest& request : server.requests())
            count += request.path() == path;
        return count;
    }

    // Looks for the password in raw and wire form, the "al-1" and "t/1" cookie values, and the
    // "cookielogin" hand-off path; each scenario ends by asserting none of these was logged.
    bool logMentionsSecrets() const
    {
        for (const QString& secret : {password, QString::fromLatin1(passwordOnTheWire), QStringLiteral("al-1"),
                                      QStringLiteral("t/1"), QStringLiteral("cookielogin")}) {
            if (capture->mentions(secret))
                return true;
        }
        return false;
    }

private slots:
    // The login route returns loginReply by value on every request, so a test that changes
    // loginReply changes what the next login sees.
    void initTestCase()
    {
        QVERIFY(server.listen());
        host = QStringLiteral("127.0.0.1:%1").arg(server.port());
        setSetting("LoginReturnUrl", "https://www.velko.example/home?a=1");
        server.addRoute("POST", "/accounts/login.do", [this](const TestHttpRequest&) { return loginReply; });
        server.addRoute("GET", "/accounts/logout.do", TestHttpReply::json(""));
        session = VelkoSession::instance();
        capture = std::make_unique<LogCapture>();
    }
    void cleanupTestCase() { capture.reset(); }
    // The session singleton keeps state between test functions, so each test starts logged out
    // with no user, cookies or running timer, and with empty request and log records.
    void init()
    {
        pointAt(host);
        // Long enough for a TLS handshake on a loaded machine; rows that wait
        // for a time-out shorten it.
        session->replyTimeoutMs = 5000;
        session->keepAliveTimer.stop();
        session->loggedIn = false;
        session->userId.clear();
        session->cookieJar.clear();
        server.clearRequests();
        capture->clear();
    }

    // QtTest runs slots in declaration order, so this runs before any login and sees the values
    // the session was built with.
    void builtState()
    {
        // Checked before any login of this process.
        QCOMPARE(session->errorMessage, QString::fromUtf8("로그인 안됨"));
        QVERIFY(session->ipSecurity);
        QCOMPARE(session->lastNetworkError, 0);
    }

    // The "unknown" message takes the network error first and the raw header text second, as in
    // the rows below.
    void login_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<QString>("how");  // "", "empty password", "refused", "untrusted"
        QTest::addColumn<bool>("ipSecurity");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("networkError");
        QTest::addColumn<QString>("message");

        const QString wrong = QString::fromUtf8("아이디 또는 비밀번호를 확인하세요.");
        const QString blocked = QString::fromUtf8("로그인 실패로 임시 차단되었습니다.");
        const QString unknown = QString::fromUtf8("알 수 없는 오류가 발생하였습니다.( %1, %2 )");
        QTest::newRow("200") << verdict("200") << "" << true << true << 200 << 0 << "";
        // Only this row logs in with ipSecurity false, checking that the header's leading "200"
        // suffices and that the success case stores the false flag.
        QTest::newRow("200 and more text") << verdict("200 OK") << "" << false << true << 200 << 0 << "";
        QTest::newRow("400") << verdict("400") << "" << true << false << 400 << 0 << wrong;
        QTest::newRow("405 alone") << verdict("405") << "" << true << false << 405 << 0 << wrong;
        QTest::newRow("203") << verdict("203") << "" << true << false << 203 << 0
                             << QString::fromUtf8("로그인 시스템 점검 중 입니다.");
        QTest::newRow("406") << verdict("406") << "" << true << false << 406 << 0 << blocked;
        // Header "408x" still yields code 408, so trailing text after the digits is ignored.
        QTest::newRow("408") << verdict("408x") << "" << true << false << 408 << 0 << blocked;
        // The header has a letter O in place of a zero, so no number is read; the code stays 0 and
        // the message shows the raw header.
        QTest::newRow("not digits") << verdict("2O0") << "" << true << false << 0 << 0 << unknown.arg(0).arg("2O0");
        QTest::newRow("other code") << verdict("500") << "" << true << false << 500 << 0 << unknown.arg(0).arg("500");
        QTest::newRow("missing header") << verdict(QByteArray()) << "" << true << false << 0 << 0
                                        << unknown.arg(0).arg("");
        // The HTTP 500 is reported as the network error, yet the header's 405 still chooses the
        // code and message.
        QTest::newRow("HTTP error decided by header")
            << verdict("405", 500) << "" << true << false << 405 << int(QNetworkReply::InternalServerError) << wrong;
        QTest::newRow("HTTP error without header")
            << verdict(QByteArray(), 500) << "" << true << false << 0 << int(QNetworkReply::InternalServerError)
            << unknown.arg(int(QNetworkReply::InternalServerError)).arg("");
        // The server sends one body byte and then stalls; the test shortens replyTimeoutMs to 300
        // for this row so the time-out path runs.
        TestHttpReply stall = verdict("200");
        stall.body = "x";
        stall.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        QTest::newRow("no answer in time") << stall << "" << true << false << 0 << 0
                                           << QString::fromUtf8("로그인 서버의 응답이 없습니다.");
        QTest::newRow("empty password") << verdict("200") << "empty password" << true << false << 0 << 0
                                        << QString::fromUtf8("아이디 또는 비밀번호를 입력하세요.");
        // Connects to a closed port; the network error is ConnectionRefusedError, which the
        // expected message reflects.
        QTest::newRow("refused") << verdict("200") << "refused" << true << false << 0
                                 << int(QNetworkReply::ConnectionRefusedError)
                                 << QString::fromUtf8("인터넷이 연결되지 않았습니다. (1)");
        QTest::newRow("untrusted certificate") << verdict("200") << "untrusted" << true << false << 0
                                               << int(QNetworkReply::SslHandshakeFailedError)
                                               << QString::fromUtf8("인터넷이 연결되지 않았습니다. (6)");
    }
    // Every row asserts the session's error message, code, network error, login state, user id and
    // keep-alive timer, plus the request body where one was sent.
    void login()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(QString, how);
        QFETCH(bool, ipSecurity);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(int, networkError);
        QFETCH(QString, message);
        loginReply = reply;
        // Built for every row but listens only in the "untrusted" row, where its certificate fails
        // the handshake.
        TestHttpServer untrusted(TestHttpServer::Tls::Untrusted);
        if (how == "refused")
            pointAt(QStringLiteral("127.0.0.1:%1").arg(closedPort()));
        if (how == "untrusted") {
            QVERIFY(untrusted.listen());
            pointAt(QStringLiteral("127.0.0.1:%1").arg(untrusted.port()));
        }
        // Sentinels of -1 show that login writes both fields on every path, including the early
        // failures.
        session->loginCode = -1;
        session->lastNetworkError = -1;
        if (reply.fault == TestHttpReply::Fault::StallAfterBodyBytes)
            session->replyTimeoutMs = 300;

        QCOMPARE(session->login("user@mail.example", how == "empty password" ? QString() : password, ipSecurity), ok);
        QCOMPARE(session->errorMessage, message);
        QCOMPARE(session->loginCode, code);
        QCOMPARE(session->lastNetworkError, networkError);
        QCOMPARE(session->loggedIn, ok);
        QCOMPARE(session->userId, ok ? QString("user@mail.example") : QString());
        QCOMPARE(session->keepAliveTimer.isActive(), ok);
        if (ok)
            QCOMPARE(session->ipSecurity, ipSecurity);
        QVERIFY(!logMentionsSecrets());

        QCOMPARE(capture->mentions("VelkoSession sslErrors ("), how == "untrusted");
        // These rows never reach the trusted server, which either is not pointed at or gets no
        // request because the empty password is refused first, so the server must have recorded
        // nothing.
        if (how != "") {
            QCOMPARE(server.requests().size(), 0);
            return;
        }
        // Waits until the server has recorded the request instead of reading its list at once.
        QTRY_COMPARE(server.requests().size(), 1);
        const TestHttpRequest sent = server.requests().first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.target, QByteArray("/accounts/login.do"));
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(sent.header("User-Agent"), QByteArray("Nimbrel/" NIMBREL_VERSION));
        // Fields go in the order id, pw, url, slogin; the return URL from settings is
        // percent-encoded whole, and slogin is 2 with ipSecurity and 1 without.
        QCOMPARE(sent.body, "id=user%40mail.example&pw=" + passwordOnTheWire
                                + "&url=https%3A%2F%2Fwww.velko.example%2Fhome%3Fa%3D1&slogin="
                                + (ipSecurity ? "2" : "1"));
    }

    // Headers 401, 402, 407 and 410, even with trailing text, make the keep-alive stop and restart
    // the controller; 200, 405 or no header do nothing. A non-2xx HTTP status logs an error
    // instead, even when the header says 402.
    void keepAlive_data()
    {
        QTest::addColumn<TestHttpReply>("reply");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("logLine");
        const QStringList restart{"stop(1)", "start"};
        const QString fine = "VelkoSession loginUpdate succeeded";
        QTest::newRow("402") << verdict("402") << restart << fine;
        QTest::newRow("401 and more") << verdict("401;expired") << restart << fine;
        QTest::newRow("407") << verdict("407") << restart << fine;
        QTest::newRow("410") << verdict("410") << restart << fine;
        QTest::newRow("200") << verdict("200") << QStringList() << fine;
        QTest::newRow("405") << verdict("405") << QStringList() << fine;
        QTest::newRow("no header") << verdict(QByteArray()) << QStringList() << fine;
        QTest::newRow("HTTP 404") << verdict("402", 404) << QStringList()
                                  << QString("VelkoSession loginUpdate error(%1, ").arg(int(QNetworkReply::ContentNotFoundError));
    }
    // loginCode and errorMessage get sentinel values to show that loginUpdate leaves both alone;
    // the ALID cookie is placed for the test host so the request must carry it.
    void keepAlive()
    {
        QFETCH(TestHttpReply, reply);
        QFETCH(QStringList, calls);
        QFETCH(QString, logLine);
        server.addRoute("GET", "/accounts/auth.gif", reply);
        session->cookieJar.setCookiesFromUrl({QNetworkCookie("ALID", "al-1")}, QUrl("https://" + host + "/"));
        session->loginCode = 7;
        session->errorMessage = "kept";
        FakeController controller;
        session->loginUpdate();
        QCOMPARE(controller.calls, calls);
        QVERIFY2(capture->mentions(logLine), qPrintable(capture->lines().join('\n')));
        QCOMPARE(session->loginCode, 7);
        QCOMPARE(session->errorMessage, QString("kept"));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().header("Cookie"), QByteArray("ALID=al-1"));
        QVERIFY(!logMentionsSecrets());
    }

    // With no controller present, a restart header still ends in the success log line.
    void keepAliveWithoutController()
    {
        server.addRoute("GET", "/accounts/auth.gif", verdict("402"));
        QVERIFY(!LifecycleController::instance());
        session->loginUpdate();
        QVERIFY(capture->contains("VelkoSession loginUpdate succeeded"));
    }

    // Calling login twice must leave exactly one timer on the session, with the keep-alive
    // interval and the keepAliveTimer's id.
    void twoLoginsLeaveOneTimer()
    {
        loginReply = verdict("200");
        QVERIFY(session->login("a", "b", true));
        QVERIFY(session->login("a", "b", true));
        const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(session);
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.first().interval, VelkoSession::keepAliveIntervalMs);
        QCOMPARE(timers.first().timerId, session->keepAliveTimer.timerId());

        // Only the keep-alive timer's events run the keep-alive.
        server.addRoute("GET", "/accounts/auth.gif", verdict("200"));
        // sendEvent delivers synchronously, so the request counts can be read right after each
        // event.
        QTimerEvent other(session->keepAliveTimer.timerId() + 1000);
        QCoreApplication::sendEvent(session, &other);
        QCOMPARE(requestsTo("/accounts/auth.gif"), 0);
        QTimerEvent keepAlive(session->keepAliveTimer.timerId());
        QCoreApplication::sendEvent(session, &keepAlive);
        QCOMPARE(requestsTo("/accounts/auth.gif"), 1);
    }

    // The login cookies go with every manager's requests until logout.
    void sharedJarAndLogout()
    {
        // The Set-Cookie from login lands in the session's jar; the SyncProtocol in the scope
        // below must send the same cookie.
        loginReply = verdict("200").withHeader("Set-Cookie", "ALID=al-1; Path=/; Secure; HttpOnly");
        QVERIFY(session->login("a", "b", true));
        {
            SyncProtocol protocol;
            QVariantMap out;
            server.addRoute("GET", "/disk/api/0/account/info", TestHttpReply::json("{}"));
            QVERIFY(protocol.accountInfo(out));
        }
        QCOMPARE(server.requests().last().header("Cookie"), QByteArray("ALID=al-1"));

        // Logout must still send the cookie with logout.do, so the jar is cleared only after that
        // request, and the timer is both stopped and unregistered.
        session->logout();
        QCOMPARE(server.requests().last().target, QByteArray("/accounts/logout.do"));
        QCOMPARE(server.requests().last().header("Cookie"), QByteArray("ALID=al-1"));
        QVERIFY(!session->loggedIn);
        QVERIFY(!session->keepAliveTimer.isActive());
        QVERIFY(session->cookieJar.cookies().isEmpty());
        QVERIFY(QAbstractEventDispatcher::instance()->registeredTimers(session).isEmpty());
        QVERIFY(!logMentionsSecrets());
    }

    // The query always lists TS, HTS, RZ_CU, PROF and ALID in that order, with empty values when
    // absent; values are percent-encoded, e.g. "t/1" becomes t%2F1 and "r+u" becomes r%2Bu. PROF
    // is never set, and ALID comes from the login host, not the "wrong-host" copy on the web host.
    void handOff_data()
    {
        QTest::addColumn<bool>("withCookies");
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("empty jar") << false << QByteArray("&TS=&HTS=&RZ_CU=&PROF=&ALID=");
        QTest::newRow("signed in") << true << QByteArray("&TS=t%2F1&HTS=h&RZ_CU=r%2Bu&PROF=&ALID=al-1");
    }
    void handOff()
    {
        QFETCH(bool, withCookies);
        QFETCH(QByteArray, query);
        // Web cookies belong to the web host, the login cookie to the login host.
        setSetting("WebServer", "web.velko.example");
        if (withCookies) {
            loginReply = verdict("200").withHeader("Set-Cookie", "ALID=al-1; Path=/; Secure");
            QVERIFY(session->login("a", "b", true));
            QNetworkCookie ts("TS", "t/1");
            ts.setSecure(true);
            session->cookieJar.setCookiesFromUrl(
                {ts, QNetworkCookie("HTS", "h"), QNetworkCookie("RZ_CU", "r+u"), QNetworkCookie("ALID", "wrong-host")},
                QUrl("https://web.velko.example/"));
        }
        UrlCatcher catcher;
        // The target URL is encoded whole, so '#', ':' and the space appear as %23, %3A and %20 in
        // the url parameter.
        QVERIFY(VelkoSession::webLoginUrl("https://x.example/a#b:c d"));
        QCOMPARE(catcher.opened.size(), 1);
        // catcher.opened holds the full cookielogin URL on the login host, while catcher.handed
        // holds what the browser actually received.
        QCOMPARE(catcher.opened.first().toEncoded(),
                 "https://" + host.toLatin1()
                     + "/accounts/cookielogin.do?url=https%3A%2F%2Fx.example%2Fa%23b%3Ac%20d" + query);
        QVERIFY(!logMentionsSecrets());
        // The browser gets only a private page's name, never the cookies.
        const QUrl handed = catcher.handed.value(0);
        QVERIFY2(handed.isLocalFile(), handed.toEncoded().constData());
        // Neither the encoded nor the raw cookie values, nor the cookielogin path, may appear in
        // the handed page's URL.
        for (const char* value : {"t%2F1", "t/1", "r%2Bu", "r+u", "al-1", "cookielogin"})
            QVERIFY2(!handed.toEncoded().contains(value), handed.toEncoded().constData());
        QVERIFY(HandOffPage::pages().contains(handed.toLocalFile()));
    }

    // The page: made new under a name nobody guesses, for this user alone,
    // in the private runtime folder, and gone after a short while or at exit.
    void handOffPageLifetime()
    {
        // The lifetime is shortened only while the first two pages are made, then restored, so the
        // third page made later outlives the wait below.
        const int lifetime = HandOffPage::lifetimeMs;
        HandOffPage::lifetimeMs = 300;
        UrlCatcher catcher;
        QVERIFY(VelkoSession::webLoginUrl("https://x.example/one"));
        QVERIFY(VelkoSession::webLoginUrl("https://x.example/two"));
        HandOffPage::lifetimeMs = lifetime;
        QCOMPARE(catcher.handed.size(), 2);
        const QString first = catcher.handed[0].toLocalFile();
        const QString second = catcher.handed[1].toLocalFile();
        QVERIFY(first != second);
        for (const QString& path : {first, second}) {
            QT_STATBUF info;
            // lstat does not follow links, so the check sees the page itself: a regular file with
            // mode 0600, owned by the effective user, in the runtime folder, with a name of
            // "handoff-" plus 32 hex digits.
            QCOMPARE(QT_LSTAT(QFile::encodeName(path).constData(), &info), 0);
            QVERIFY(S_ISREG(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0600));
            QCOMPARE(info.st_uid, geteuid());
            QCOMPARE(QFileInfo(path).absolutePath(), QString::fromStdString(runtimeFolder()));
            QVERIFY(QFileInfo(path).fileName().contains(QRegularExpression("^handoff-[0-9a-f]{32}\\.html$")));
        }
        // Both files must vanish within OutcomeWaitMs, and the page registry must forget them as
        // well.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(first) && !QFile::exists(second), OutcomeWaitMs);
        QVERIFY(!HandOffPage::pages().contains(first) && !HandOffPage::pages().contains(second));

        // A page still there when the program ends goes with it.
        QVERIFY(VelkoSession::webLoginUrl("https://x.example/three"));
        const QString third = catcher.handed[2].toLocalFile();
        QVERIFY(QFile::exists(third));
        // Does what happens at program exit: the third page, made with the normal lifetime, is
        // still present and is removed here.
        HandOffPage::removeAll();
        QVERIFY(!QFile::exists(third));
    }

    // Each thread sets names c<t>_0 to c<t>_19 repeatedly and deletes c<t>_0 at i = 0, 50, …, 350;
    // c<t>_0 is set again at i = 360 and 380, so all 20 names per thread survive, 40 in all.
    void jarUnderTwoThreads()
    {
        LockedCookieJar& jar = session->cookieJar;
        const QUrl site("https://" + host + "/");
        runOnThreads(2, [&jar, site](int t) {
            for (int i = 0; i < 400; ++i) {
                jar.setCookiesFromUrl({QNetworkCookie("c" + QByteArray::number(t) + "_" + QByteArray::number(i % 20),
                                                      QByteArray::number(i))},
                                      site);
                jar.cookiesForUrl(site);
                if (i % 50 == 0)
                    jar.deleteCookie(QNetworkCookie("c" + QByteArray::number(t) + "_0"));
            }
        });
        QCOMPARE(jar.cookiesForUrl(site).size(), 40);

        // The same through managers of two threads sharing the jar.
        jar.clear();
        TestHttpServer ownThread(TestHttpServer::Tls::Trusted);
        QVERIFY(ownThread.listen());
        std::atomic<int> served{0};
        // Answers any path by setting a cookie named after the path without its slash, with a
        // shared counter as the value, so requests to /t0 and /t1 set cookies t0 and t1.
        ownThread.setFallback([&served](const TestHttpRequest& request) {
            const QByteArray name = request.path().mid(1);
            return TestHttpReply::json("{}").withHeader(
                "Set-Cookie", name + "=" + QByteArray::number(served++) + "; Path=/; Secure");
        });
        // The server serves from its own thread, so the two client threads' blocking waits do not
        // stall it.
        ownThread.runOnOwnThread();
        SyncProtocol::serverHost = QStringLiteral("127.0.0.1:%1").arg(ownThread.port());
        std::atomic<int> failures{0};
        runOnThreads(2, [&failures](int t) {
            SyncProtocol protocol;
            for (int i = 0; i < 15; ++i) {
                const QString name = QStringLiteral("/t%1").arg(t);
                // Each thread makes 15 blocking GETs through its own SyncProtocol.
                if (!protocol.waitReply(protocol.get(QUrl(protocol.apiUrl(name + "x").chopped(1))), true))
                    ++failures;
            }
        });
        QCOMPARE(failures.load(), 0);
        // Two threads times 15 requests gives 30 replies, but repeated cookie names replace each
        // other, leaving only t0 and t1 in the shared jar.
        QCOMPARE(served.load(), 30);
        QStringList names;
        for (const QNetworkCookie& cookie : jar.cookies())
            names << QString::fromLatin1(cookie.name());
        names.sort();
        QCOMPARE(names, QStringList({"t0", "t1"}));
    }
};

QTEST_GUILESS_MAIN(TestVelkoSession)
#include "tst_velkosession.moc"
