/*
 * Runs the program's single login session over one QNetworkAccessManager. login posts the form and
 * reads the service's verdict from a response header. The keep-alive timer then calls loginUpdate
 * at every interval, until logout or forgetLogin ends the session. Each request blocks in
 * NetworkReplyWait for up to replyTimeoutMs. The member cookie jar is kept from being owned by any
 * manager, so other managers and webLoginUrl share it. Every copy of a password is wiped as soon
 * as the next step no longer needs it.
 */
#include "net/VelkoSession.h"

#include "data/ConfigStore.h"
#include "data/PathUtils.h"
#include "net/BaseStoreQt.h"
#include "net/CookieValue.h"
#include "net/CredentialStore.h"
#include "net/HandOffPage.h"
#include "net/LifecycleController.h"
#include "net/NetLog.h"
#include "net/NetworkAccess.h"
#include "net/NetworkReplyWait.h"
#include "net/ServiceHosts.h"
#include "net/SslErrorText.h"
#include "net/UrlEncoding.h"
#include "platform/UrlOpener.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QNetworkReply>
#include <QTimerEvent>
#include <QUrl>
#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>
#include <mutex>

namespace {

// Zeroes bytes that held a password before they are released. A buffer still
// shared with someone else is only let go: its other holder releases it.
void wipe(QByteArray& bytes)
{
    // A detached buffer is held only here, so its bytes can be overwritten; overwriting a shared
    // one would change the other holder's data.
    if (bytes.isDetached())
        CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(bytes.data()), size_t(bytes.size()));
    bytes.clear();
}

// The login service's verdict header as text, up to a NUL.
QString verdictHeader(QNetworkReply* reply)
{
    QByteArray raw = reply->rawHeader("X-VelkoLogin-Error");
    // Anything after an embedded NUL is dropped, so "401\0xyz" reads as "401".
    const int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    return QString::fromUtf8(raw);
}

// The number in the header's first three characters; 0 when they are not
// all digits.
int verdictCode(const QString& header)
{
    // Example: "401 expired" gives 401, "40" gives 40, and both "4a1 x" and an empty header give
    // 0.
    const QString digits = header.left(3);
    if (digits.isEmpty())
        return 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    return digits.toInt();
}

// Holds the session built by instance(); the post-routine swaps in null before deleting, so later
// instance() calls return null rather than a freed object.
QAtomicPointer<VelkoSession> liveSession;

const char* const CredentialName = "cred";
// Stored in place of a forgotten password, so no entry keeps the real one.
const char ForgottenFiller[] = "mwqtpnr48";
// Bytes loadSavedLogin reserves for the stored password text.
constexpr int SavedPasswordCapacity = 128;

} // namespace

VelkoSession* VelkoSession::instance()
{
    // Released with the application object, while the network stack it
    // closes its connections through still stands.
    static std::once_flag once;
    // call_once makes concurrent first callers build exactly one session.
    std::call_once(once, [] {
        liveSession.storeRelease(new VelkoSession);
        qAddPostRoutine([] { delete liveSession.fetchAndStoreOrdered(nullptr); });
    });
    return liveSession.loadAcquire();
}

VelkoSession::VelkoSession()
{
    configureNetworkManager(&networkManager);
    networkManager.setCookieJar(&cookieJar);
    // setCookieJar makes the manager the jar's parent; clearing the parent keeps the manager from
    // deleting a jar that is a member of this object.
    cookieJar.setParent(nullptr);
    connect(&networkManager, &QNetworkAccessManager::sslErrors, this, &VelkoSession::sslErrors);
    errorMessage = QStringLiteral("로그인 안됨");
}

VelkoSession::~VelkoSession()
{
    keepAliveTimer.stop();
}

bool VelkoSession::login(const QString& id, const QString& password, bool ipSecurityChoice)
{
    // Cleared first, so an early return never reports the codes of a previous attempt.
    lastNetworkError = 0;
    loginCode = 0;
    if (id.isEmpty() || password.isEmpty()) {
        errorMessage = QStringLiteral("아이디 또는 비밀번호를 입력하세요.");
        return false;
    }
    errorMessage.clear();

    // Each intermediate copy of the password is wiped once the next form of it exists; body, the
    // last one, is wiped after post has taken it.
    QByteArray secret = password.toUtf8();
    QByteArray encodedSecret = secret.toPercentEncoding();
    wipe(secret);
    QByteArray body = "id=" + percentEncode(id) + "&pw=";
    body += encodedSecret;
    wipe(encodedSecret);
    // slogin is 2 with IP security chosen and 1 without it.
    body += "&url=" + percentEncode(loginReturnUrl()) + "&slogin=" + (ipSecurityChoice ? "2" : "1");

    QNetworkRequest request = createNetworkRequest(QUrl(httpsUrl(loginHost(), QStringLiteral("/accounts/login.do"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = networkManager.post(request, body);
    wipe(body);
    if (!reply) {
        errorMessage = QStringLiteral("인터넷이 연결되지 않았습니다.");
        return false;
    }
    // On timeout the reply is only scheduled for deletion, and lastNetworkError and loginCode both
    // stay 0.
    if (!NetworkReplyWait(reply).wait(replyTimeoutMs)) {
        reply->deleteLater();
        errorMessage = QStringLiteral("로그인 서버의 응답이 없습니다.");
        return false;
    }
    lastNetworkError = reply->error();
    const QString header = verdictHeader(reply);
    loginCode = verdictCode(header);
    reply->deleteLater();

    // QNetworkReply codes 1 to 199 are connection and proxy errors; higher codes go on to the
    // header verdict.
    if (lastNetworkError >= 1 && lastNetworkError <= 199) {
        errorMessage = QStringLiteral("인터넷이 연결되지 않았습니다. (%1)").arg(lastNetworkError);
        return false;
    }
    if (!judgeLogin(header))
        return false;
    // The keep-alive starts only after an accepted verdict; starting an active timer restarts its
    // interval.
    keepAliveTimer.start(keepAliveIntervalMs, this);
    errorMessage.clear();
    loggedIn = true;
    userId = id;
    ipSecurity = ipSecurityChoice;
    return true;
}

// The login outcome by loginCode; sets the message of a refusal.
bool VelkoSession::judgeLogin(const QString& header)
{
    // Example: a header "406 blocked" gives 406 and the temporary-block message; a reply without
    // the header gives 0, the default message and the network error code.
    switch (loginCode) {
    case 200:
        return true;
    case 400:
    case 404:
    case 405:
        errorMessage = QStringLiteral("아이디 또는 비밀번호를 확인하세요.");
        return false;
    case 203:
        errorMessage = QStringLiteral("로그인 시스템 점검 중 입니다.");
        return false;
    case 406:
    case 407:
    case 408:
        errorMessage = QStringLiteral("로그인 실패로 임시 차단되었습니다.");
        return false;
    default:
        errorMessage = QStringLiteral("알 수 없는 오류가 발생하였습니다.( ") + QString::number(lastNetworkError)
                       + QStringLiteral(", ") + header + QStringLiteral(" )");
        return false;
    }
}

void VelkoSession::loginUpdate()
{
    QNetworkReply* reply =
        networkManager.get(createNetworkRequest(QUrl(httpsUrl(loginHost(), QStringLiteral("/accounts/auth.gif")))));
    if (!reply) {
        qCWarning(lcNet, "VelkoSession loginUpdate no reply error");
        return;
    }
    // A timed-out reply has been aborted and shows as an error below.
    NetworkReplyWait(reply).wait(replyTimeoutMs);
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcNet, "VelkoSession loginUpdate error(%d, %s)", int(reply->error()),
                  qUtf8Printable(reply->errorString()));
    } else {
        const QString header = verdictHeader(reply);
        const int code = verdictCode(header);
        // Only these four codes count as a lapsed sign-in; for them the life-cycle controller is
        // stopped and started again.
        if (!header.isEmpty() && (code == 401 || code == 402 || code == 407 || code == 410)) {
            if (LifecycleController* controller = LifecycleController::instance()) {
                controller->stop(true);
                controller->start();
            }
        }
        // Logged for every reply without a network error, whether or not the sign-in lapsed.
        qCInfo(lcNet, "VelkoSession loginUpdate succeeded");
    }
    reply->deleteLater();
}

void VelkoSession::logout()
{
    QNetworkReply* reply =
        networkManager.get(createNetworkRequest(QUrl(httpsUrl(logoutHost(), QStringLiteral("/accounts/logout.do")))));
    if (reply) {
        NetworkReplyWait(reply).wait(replyTimeoutMs);
        reply->deleteLater();
    }
    // Local state is cleared even when the logout request failed or timed out.
    keepAliveTimer.stop();
    loggedIn = false;
    // A signed-out session must not be able to sign the browser in.
    cookieJar.clear();
}

void VelkoSession::timerEvent(QTimerEvent* event)
{
    // Other timers of this object are ignored.
    if (event->timerId() == keepAliveTimer.timerId())
        loginUpdate();
}

void VelkoSession::sslErrors(QNetworkReply*, const QList<QSslError>& errors)
{
    for (const QString& text : sslErrorTexts(errors))
        qCWarning(lcNet, "VelkoSession sslErrors (%s)", qUtf8Printable(text));
}

void VelkoSession::shareCookieJar(QNetworkAccessManager* manager)
{
    VelkoSession* session = instance();
    QMutexLocker locker(&session->jarMutex);
    manager->setCookieJar(&session->cookieJar);
    // As in the constructor, the manager has just become the jar's parent, so the parent is
    // cleared again.
    session->cookieJar.setParent(nullptr);
}

QNetworkCookieJar* VelkoSession::sharedCookieJar()
{
    VelkoSession* session = instance();
    QMutexLocker locker(&session->jarMutex);
    return &session->cookieJar;
}

bool VelkoSession::webLoginUrl(const QString& target)
{
    VelkoSession* session = instance();
    const QString webRoot = httpsUrl(webHost(), QStringLiteral("/"));
    const QString loginRoot = httpsUrl(loginHost(), QStringLiteral("/"));
    QByteArray url = httpsUrl(loginHost(), QStringLiteral("/accounts/cookielogin.do")).toUtf8();
    url += "?url=" + percentEncode(target);
    // Four cookies are read for the web host's root and ALID for the login host's root; each is
    // appended percent-encoded as name=value.
    for (const char* name : {"TS", "HTS", "RZ_CU", "PROF"}) {
        const QString value = cookieValue(&session->cookieJar, webRoot, QString::fromLatin1(name));
        url += QByteArray("&") + name + '=' + percentEncode(value);
    }
    url += "&ALID=" + percentEncode(cookieValue(&session->cookieJar, loginRoot, QStringLiteral("ALID")));
    // The address carries the login cookies: it is never logged, and never
    // handed to the browser's command line, only to a private page it reads.
    const QUrl page = HandOffPage::write(QUrl::fromEncoded(url));
    // False when the hand-off page was not written or the browser could not be opened.
    return !page.isEmpty() && openUrl(page);
}

bool VelkoSession::loadSavedLogin(QString& id, QString& password)
{
    id = ConfigStore::instance()->value(QStringLiteral("VelkoId"));
    BaseStoreQt store;
    CryptoPP::SecByteBlock buffer(SavedPasswordCapacity);
    int capacity = SavedPasswordCapacity;
    char* text = reinterpret_cast<char*>(buffer.data());
    // capacity goes in as the buffer's size; on a nonzero result, id has already been filled but
    // password is left untouched.
    if (loadSecret(text, &capacity, &store, CredentialName, nullptr) != 0) {
        qCWarning(lcNet, "login lost credential");
        return false;
    }
    // qstrnlen stops at the first NUL or after 128 bytes, so the read never passes the buffer's
    // end.
    password = QString::fromUtf8(text, int(qstrnlen(text, SavedPasswordCapacity)));
    // The block wipes itself when released.
    return true;
}

void VelkoSession::saveLogin(const QString& id, const QString& password)
{
    Q_UNUSED(id);  // the successful login has just set userId to the same id
    qCInfo(lcNet, "save login info");
    QByteArray secret = password.toUtf8();
    qCInfo(lcNet, "save login info 2");
    BaseStoreQt store;
    const int result = storeSecret(secret.constData(), int(secret.size()), &store, CredentialName, nullptr);
    wipe(secret);
    if (result != 0)
        qCWarning(lcNet, "save login failed: %d", result);
    // userId is stored, not id, so this belongs right after a successful login.
    ConfigStore::instance()->setValue(QStringLiteral("VelkoId"), userId);
    ConfigStore::instance()->save();
}

void VelkoSession::forgetLogin()
{
    // Logging out first stops the keep-alive and clears the login cookies.
    logout();
    userId.clear();
    BaseStoreQt store;
    // sizeof counts the terminating NUL, hence the minus one.
    const int result = storeSecret(ForgottenFiller, int(sizeof ForgottenFiller - 1), &store, CredentialName, nullptr);
    if (result != 0)
        qCWarning(lcNet, "save login failed: %d", result);
    ConfigStore::instance()->setValue(QStringLiteral("VelkoId"), QString());
    ConfigStore::instance()->setValue(QStringLiteral("SyncState"), QStringLiteral("false"));
    ConfigStore::instance()->save();
}
