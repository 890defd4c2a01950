#include "service/CloudService.h"

#include "data/NamingRules.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <functional>

namespace {

// Order matters: signIn pairs these with its values by index. TS is the cookie that handle,
// keepAlive and logout read, and logout expires all five.
const char* const cookieNames[] = {"TS", "HTS", "RZ_CU", "PROF", "ALID"};
// Four-digit year, then two digits each for month, day, hour, minute and second, with no
// separators; used for "modified" in listings and X-FILEMODIFIED on downloads.
const char* const timeFormat = "yyyyMMddhhmmss";

// Splits on '&', then on the first '=' of each pair, and percent-decodes both sides as UTF-8. A
// pair without '=' gets an empty value, and a repeated key keeps its last value: "a=1&b&a=x%20y"
// gives a="x y", b="". A '+' is left as it is, not turned into a space.
QHash<QString, QString> parseParams(const QByteArray& text)
{
    QHash<QString, QString> out;
    for (const QByteArray& pair : text.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' splits, so a value may itself contain '='.
        const int eq = pair.indexOf('=');
        const QByteArray key = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        out.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(key)),
                   QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return out;
}

// A prefix test, so a trailing charset parameter still counts as a form.
bool isForm(const TestHttpRequest& request)
{
    return request.header("Content-Type").startsWith("application/x-www-form-urlencoded");
}

// Looks through every Cookie header, whose name is matched case-insensitively, and returns the
// first item with the exact name. It returns an empty value when none is found, which session()
// treats as no session.
QByteArray cookie(const TestHttpRequest& request, const QByteArray& name)
{
    for (const auto& header : request.headers) {
        if (header.first.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& part : header.second.split(';')) {
            const QByteArray item = part.trimmed();
            // The name plus '=' must start the trimmed item, so asking for "TS" never matches
            // "HTS=...".
            if (item.startsWith(name + '='))
                return item.mid(name.size() + 1);
        }
    }
    return QByteArray();
}

// Objects and arrays are written directly. Any other value is wrapped in a one-element array,
// written compactly, and its brackets cut off: the number 7 becomes `[7]` and then `7`, and a
// string keeps its quotes.
TestHttpReply json(const QJsonValue& value, int status = 200)
{
    const QByteArray body = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
        : value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
        : QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
    return TestHttpReply::json(body, status);
}

// The generic error answer: the status is repeated in the body as {"code": status}.
TestHttpReply refuse(int status)
{
    return json(QJsonObject{{"code", status}}, status);
}

// Transfer answers carry their outcome in "X-CODE"; the status line stays
// 200, so the client's own mapping of "X-CODE" is all that decides.
TestHttpReply transferReply(int code, const QByteArray& description = QByteArray())
{
    TestHttpReply reply;
    reply.withHeader("X-CODE", QByteArray::number(code));
    // An empty description falls back to "OK" for 200 and "refused" for anything else.
    reply.withHeader("X-DESC", !description.isEmpty() ? description
                                : code == 200 ? QByteArray("OK") : QByteArray("refused"));
    // Only failed transfers carry a body: a tiny HTML page with the code.
    if (code != 200)
        reply.body = "<html><body>" + QByteArray::number(code) + "</body></html>";
    return reply;
}

// Overwrites the first header of that name, matched case-insensitively, or appends one. A fault's
// header thus replaces the handler's value instead of being sent beside it.
void setHeader(TestHttpReply& reply, const QByteArray& name, const QByteArray& value)
{
    for (auto& header : reply.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    reply.headers.append({name, value});
}

// Files are split into base name and extension; folders keep their whole name with an empty
// extension. shareType 0 gives "N"/"N", 1 gives "Y"/"F", 2 gives "Y"/"T", and any other non-zero
// value gives "Y"/"N". A deleted entry reports status "D".
QJsonObject metaJson(const CloudEntry& e)
{
    QString base = e.name, extension;
    if (!e.isDir)
        CloudModel::splitFileName(e.name, base, extension);
    return QJsonObject{
        {"id", e.id},
        {"parentId", e.parentId},
        {"name", base},
        {"extension", extension},
        {"isDir", e.isDir},
        {"hash", e.hash},
        {"bytes", e.size},
        {"shareRootYn", e.shareType ? "Y" : "N"},
        {"shareyn", e.shareType == 1 ? "F" : e.shareType == 2 ? "T" : "N"},
        {"shareid", e.shareId},
        {"disable", e.disabled},
        {"modified", e.modified.toString(timeFormat)},
        {"revision", e.revision},
        {"status", e.deleted ? "D" : "N"},
    };
}

// Walks the list backwards, so the last entry the model returned comes first in the JSON array.
// Each entry's field map becomes one object as it stands.
QJsonArray entriesJson(const QList<CloudModel::HistoryEntry>& entries)
{
    QJsonArray out;
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        out.append(QJsonObject::fromVariantMap(it->fields));
    return out;
}

} // namespace

// Area picks the checks in handle. Api and Transfer need cd=DAV and react to maintenance; Transfer
// failures answer through X-CODE. Login and Web skip both checks.
enum class Area { Api, Transfer, Login, Web };

// One row of the routing table, matched by endpointFor and run by handle.
struct CloudService::Endpoint {
    const char* method;
    const char* path; // a trailing '*' takes every path with that prefix
    // The short name the request log reports and afterAnswer hooks match against; several rows
    // share one name.
    const char* name;
    Area area;
    bool session;  // needs a signed-in session
    bool mutating; // asks to change the drive
    // Member handler that handle calls once all of the row's checks have passed.
    Handler handler;
};

// Body bytes collected for one connection before the request is dispatched.
struct CloudService::PendingUpload {
    QByteArray data;
    // Fed only with kept pieces; its hex digest becomes the hash handed to model.upload.
    QCryptographicHash sha1{QCryptographicHash::Sha1};
    bool kept = true; // false: too large to be stored, only counted
    // Counts every piece, kept or not, and drives the POST body hooks.
    qint64 received = 0;
};

// Per-request context built by dispatch; it holds references to the request and the table row, so
// it must not outlive dispatch.
struct CloudService::Call {
    const TestHttpRequest& request;
    const Endpoint& endpoint;
    QByteArray tail; // the path after a prefix endpoint
    QHash<QString, QString> params; // query, then form
    // Stays -1 until handle fills it from the session, so endpoints without a session never get a
    // real account here.
    Account account = -1;
    // Index within a metadata page of the child whose "id" is removed; -1 removes none.
    int dropListingId = -1;
    // Taken from pendingUploads for this connection; null when no body pieces arrived.
    std::shared_ptr<PendingUpload> body;

    // A missing key reads as an empty string, so handlers that must tell absent from empty use
    // has().
    QString param(const char* key) const { return params.value(QString::fromLatin1(key)); }
    // True only when every key is present, even with an empty value; an empty key list gives true.
    bool has(std::initializer_list<const char*> keys) const
    {
        return std::all_of(keys.begin(), keys.end(),
                           [&](const char* k) { return params.contains(QString::fromLatin1(k)); });
    }
};

// Rows for the Api area that need a signed-in session.
#define API_GET(path, name, mutating, handler) \
    {"GET", path, name, Area::Api, true, mutating, &CloudService::handler}
#define API_POST(path, name, mutating, handler) \
    {"POST", path, name, Area::Api, true, mutating, &CloudService::handler}

const CloudService::Endpoint CloudService::endpoints[] = {
    API_GET("/disk/api/0/account/info", "account/info", false, accountInfo),
    {"GET", "/disk/api/0/version", "version", Area::Api, false, false, &CloudService::versionInfo},
    API_GET("/disk/api/0/device/add", "device/add", true, deviceAdd),
    API_GET("/disk/api/0/device/update", "device/update", true, deviceUpdate),
    API_GET("/disk/api/0/device/info", "device/info", false, deviceInfo),
    API_GET("/disk/api/0/device/feed", "device/feed", false, deviceFeed),
    API_GET("/disk/api/1/history", "history", false, historyList),
    API_GET("/disk/api/1/history/async", "history", false, historyList),
    API_GET("/disk/api/0/history/current", "history/current", false, historyCurrent),
    API_GET("/disk/api/0/history/current/async", "history/current", false, historyCurrent),
    API_GET("/disk/api/0/history/current/check", "history/current/check", false, historyCheck),
    API_GET("/disk/api/0/history/cnt", "history/cnt", false, historyCount),
    API_GET("/disk/api/0/history/cnt/async", "history/cnt", false, historyCount),
    API_GET("/disk/api/0/history/taskid", "history/taskid", false, historyTaskId),
    API_GET("/disk/api/0/history/*", "history/folder", false, historyByFolder),
    API_GET("/disk/api/0/shareinfo", "shareinfo", false, shareInfo),
    API_GET("/disk/api/0/withdraw", "withdraw", true, shareWithdraw),
    API_GET("/disk/api/0/drop", "drop", true, shareDrop),
    API_GET("/disk/api/0/noti/call", "noti/call", false, notiCall),
    API_GET("/disk/api/0/metadata/*", "metadata", false, metadata),
    API_POST("/disk/api/0/fileops/check_folder", "fileops/check_folder", true, checkFolder),
    API_GET("/disk/api/0/folder/rename", "folder/rename", true, folderRename),
    API_GET("/disk/api/0/folder/move", "folder/move", true, moveItem),
    API_GET("/disk/api/0/file/move", "file/move", true, moveItem),
    API_GET("/disk/api/0/file/rename", "file/rename", true, fileRename),
    API_POST("/disk/api/0/file/copy", "file/copy", true, fileCopy),
    API_GET("/disk/api/0/fileops/move", "fileops/move", true, moveItem),
    API_POST("/disk/api/0/fileops/copy", "fileops/copy", true, fileOpsCopy),
    API_POST("/disk/api/0/fileops/delete", "fileops/delete", true, fileOpsDelete),
    API_GET("/disk/api/0/upload/complete", "upload/complete", false, uploadComplete),
    API_GET("/file/c.json", "c.json", false, uploadPath),
    API_POST("/file/c.json", "c.json", false, uploadPath),
    API_GET("/file/api/0/check", "file/check", false, fileCheck),
    {"POST", "/file/u/", "upload", Area::Transfer, true, true, &CloudService::upload},
    {"GET", "/file/d/*", "download", Area::Transfer, true, false, &CloudService::download},
    {"POST", "/accounts/login.do", "login", Area::Login, false, false, &CloudService::login},
    {"GET", "/accounts/auth.gif", "keep-alive", Area::Login, false, false, &CloudService::keepAlive},
    {"GET", "/accounts/logout.do", "logout", Area::Login, false, false, &CloudService::logout},
    {"GET", "/accounts/cookielogin.do", "hand-off", Area::Login, false, false, &CloudService::handOff},
    {"GET", "/info/host", "info/host", Area::Web, false, false, &CloudService::infoHost},
    {"GET", "/velkodisk_html/html/test.html", "probe", Area::Web, false, false, &CloudService::probePage},
    {"GET", "/sorvex.front/front/click/", "click", Area::Web, false, false, &CloudService::usageClick},
};

#undef API_GET
#undef API_POST

CloudService::CloudService() = default;

// Both servers are destroyed in the body, before any member is. Their handlers capture this, so
// they go before the model, hooks and mutex that those handlers use.
CloudService::~CloudService()
{
    pushServer.reset();
    server.reset();
}

// Every request falls through to respond, which dispatches and then pushes history notices. POST
// /file/u/ also gets a piece callback, so its body is collected by receiveUpload before respond
// sees the finished request. A failed listen returns false and leaves the server object in place.
bool CloudService::start(quint16 port, bool ownThread)
{
    server = std::make_unique<TestHttpServer>(TestHttpServer::Tls::Trusted);
    // Shared by the fallback and the upload route, so uploads pass through the same dispatch and
    // history push as every other request.
    auto respond = [this](const TestHttpRequest& request) {
        TestHttpReply reply = dispatch(request);
        announceHistory();
        return reply;
    };
    server->setFallback(respond);
    server->addRoute("POST", "/file/u/", respond,
                     [this](const TestHttpRequest& head, const QByteArray& piece) {
                         receiveUpload(head, piece);
                     });
    if (!server->listen(port))
        return false;
    if (ownThread)
        server->runOnOwnThread();
    return true;
}

// 0 until start() has created the server.
quint16 CloudService::port() const
{
    return server ? server->port() : 0;
}

QString CloudService::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

// Only valid after start(), since the server is used without a check.
QUrl CloudService::url(const QByteArray& target) const
{
    return server->url(target);
}

QString CloudService::clientSettings() const
{
    return clientSettings(host());
}

QString CloudService::clientSettings(const QString& host)
{
    QString out;
    for (const char* key : {"Server", "UploadServer", "DownloadServer", "LoginServer", "LogoutServer",
                            "WebServer", "StatServer", "MemberServer", "CrashServer", "ClickServer",
                            "SyncServer"})
        out += QString::fromLatin1(key) + '=' + host + '\n';
    // Addresses the client only names (in its clicks, in the login form).
    out += QStringLiteral("AppPageUrl=http://%1/apps/nimbrel/\n").arg(host);
    out += QStringLiteral("ProductSiteUrl=http://%1/\n").arg(host);
    out += QStringLiteral("LoginReturnUrl=https://%1/\n").arg(host);
    return out;
}

// Records every account's current history id as already announced, so only changes made after this
// call are pushed. Turning pushing off clears and refills the record the same way.
void CloudService::setPushHistory(bool on)
{
    QMutexLocker lock(&mutex);
    pushHistory = on;
    announcedHistory.clear();
    for (Account a = 0; a < model.accountCount(); ++a)
        announcedHistory.insert(a, model.currentHistoryId(a));
}

// Under the lock, finds accounts whose current history id differs from the last announced one and
// records the new id. Accounts missing from the record compare as an empty id. Messages go out
// after the lock is released, one per distinct disk id, so two accounts sharing a disk id send
// once. Returns the send time in milliseconds, or 0 when nothing was sent.
qint64 CloudService::announceHistory()
{
    QList<QByteArray> channels;
    {
        QMutexLocker lock(&mutex);
        if (!pushHistory || !pushServer)
            return 0;
        for (Account a = 0; a < model.accountCount(); ++a) {
            const QString current = model.currentHistoryId(a);
            if (announcedHistory.value(a) == current)
                continue;
            announcedHistory.insert(a, current);
            // A device subscribes with its account's disk id as the channel.
            const QByteArray channel = model.account(a).diskId.toUtf8();
            if (!channels.contains(channel))
                channels << channel;
        }
    }
    if (channels.isEmpty())
        return 0;
    for (const QByteArray& channel : std::as_const(channels))
        pushServer->sendToChannel(channel, ":s MSG HIST\n");
    return QDateTime::currentMSecsSinceEpoch();
}

CloudModel& CloudService::drive()
{
    return model;
}

// On a failed listen the push server is dropped and false returned. On success the model learns
// the port, which accountInfo then reports.
bool CloudService::startPush(TestCertificate certificate)
{
    pushServer = std::make_unique<CloudPushServer>(certificate);
    if (!pushServer->listen()) {
        pushServer.reset();
        return false;
    }
    model.setPushPort(pushServer->port());
    return true;
}

// ---- sessions ----

QByteArray CloudService::newSession(Account account)
{
    // Sixteen random bytes filled as four 32-bit words, then hex-encoded into a 32-character
    // token.
    QByteArray token(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(token.data()), 4);
    token = token.toHex();
    QMutexLocker lock(&mutex);
    // A refusal of 0 means the session is accepted.
    sessions.insert(token, Session{account, 0});
    return token;
}

std::optional<CloudService::Session> CloudService::session(const QByteArray& token) const
{
    QMutexLocker lock(&mutex);
    const auto it = sessions.constFind(token);
    // An empty token never counts as a session, which covers requests that carry no TS cookie.
    if (token.isEmpty() || it == sessions.cend())
        return std::nullopt;
    return *it;
}

// Opens a new session. TS and ALID carry the full token, HTS its first 12 characters, RZ_CU the
// account's disk id and PROF a fixed "N". All five are set on path "/", Secure and HttpOnly.
QList<QNetworkCookie> CloudService::signIn(Account account)
{
    const QByteArray token = newSession(account);
    const QByteArray values[] = {token, token.left(12), model.account(account).diskId.toUtf8(), "N",
                                 token};
    QList<QNetworkCookie> out;
    for (int i = 0; i < 5; ++i) {
        QNetworkCookie c(cookieNames[i], values[i]);
        c.setPath("/");
        c.setSecure(true);
        c.setHttpOnly(true);
        out << c;
    }
    return out;
}

// Code 401 deletes the account's sessions outright, so their tokens stop resolving. Any other code
// is stored on each session and returned by handle and keepAlive instead of serving. Code 0 makes
// them usable again.
void CloudService::refuseSessions(Account account, int code)
{
    QMutexLocker lock(&mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->account == account && code == 401) {
            it = sessions.erase(it);
            continue;
        }
        if (it->account == account)
            it->refusal = code;
        ++it;
    }
}

// The start, end and admin URL are sent as X-STARTTIME, X-ENDTIME and X-ADMINURL by
// maintenanceReply.
void CloudService::setMaintenance(bool on, const QByteArray& start, const QByteArray& end,
                                  const QByteArray& adminUrl)
{
    QMutexLocker lock(&mutex);
    maintenance = on;
    maintenanceStart = start;
    maintenanceEnd = end;
    maintenanceUrl = adminUrl;
}

// Served as the plain-text body of /info/host.
void CloudService::setHostPrefix(const QByteArray& prefix)
{
    QMutexLocker lock(&mutex);
    hostPrefix = prefix;
}

// Served raw by the version endpoint; it stays empty until set.
void CloudService::setVersionInfo(const QByteArray& body)
{
    QMutexLocker lock(&mutex);
    versionJson = body;
}

// Status 550 with a {"code":550} body plus the three maintenance headers, read under the lock.
TestHttpReply CloudService::maintenanceReply() const
{
    QMutexLocker lock(&mutex);
    return refuse(550)
        .withHeader("X-STARTTIME", maintenanceStart)
        .withHeader("X-ENDTIME", maintenanceEnd)
        .withHeader("X-ADMINURL", maintenanceUrl);
}

// ---- faults and the request log ----

void CloudService::addFault(const ServiceFault& fault)
{
    // Each fault keeps its own count of matching requests, starting at 0.
    QMutexLocker lock(&mutex);
    faults.append({fault, 0});
}

void CloudService::clearFaults()
{
    QMutexLocker lock(&mutex);
    faults.clear();
}

// Every fault whose method (empty means any) and wildcard path match has its count raised, even
// after an earlier fault already hit. The first fault in insertion order whose window [nth,
// nth+times) holds the new count wins, and times 0 leaves the window open. Example: nth 2, times 1
// gives counts 1, 2, 3, and only the second request is faulted.
bool CloudService::takeFault(const TestHttpRequest& request, ServiceFault& out)
{
    QMutexLocker lock(&mutex);
    const QString path = QString::fromLatin1(request.path());
    bool hit = false;
    for (FaultState& state : faults) {
        const ServiceFault& f = state.fault;
        if (!f.method.isEmpty() && f.method != request.method)
            continue;
        if (!CloudModel::wildcardMatch(f.path, path))
            continue;
        const int call = ++state.calls;
        if (!hit && call >= f.nth && (f.times == 0 || call < f.nth + f.times)) {
            out = f;
            hit = true;
        }
    }
    return hit;
}

// Turns the server's request log into ServiceRequest values. The endpoint name and mutating flag
// are set only when a table row matches, and the body is parsed as parameters only for form posts.
QList<ServiceRequest> CloudService::requests() const
{
    QList<ServiceRequest> out;
    if (!server)
        return out;
    for (const TestHttpRequest& r : server->requests()) {
        ServiceRequest s;
        s.method = r.method;
        s.path = r.path();
        if (const Endpoint* e = endpointFor(r.method, s.path)) {
            s.endpoint = QString::fromLatin1(e->name);
            s.mutating = e->mutating;
        }
        s.query = parseParams(r.query());
        if (isForm(r))
            s.form = parseParams(r.body);
        s.headers = r.headers;
        s.bodySize = r.bodySize;
        s.complete = r.complete;
        s.receivedAtMs = r.receivedAtMs;
        s.connection = r.connection;
        out << s;
    }
    return out;
}

void CloudService::clearRequests()
{
    if (server)
        server->clearRequests();
}

// Requests that matched no endpoint count as not mutating.
bool CloudService::anyMutating(const QList<ServiceRequest>& requests)
{
    return std::any_of(requests.cbegin(), requests.cend(),
                       [](const ServiceRequest& r) { return r.mutating; });
}

// Adds the received body sizes of requests logged as "upload".
qint64 CloudService::uploadBytes(const QList<ServiceRequest>& requests)
{
    qint64 sum = 0;
    for (const ServiceRequest& r : requests)
        sum += r.endpoint == "upload" ? r.bodySize : 0;
    return sum;
}

// ---- dispatch ----

const CloudService::Endpoint* CloudService::endpointFor(const QByteArray& method,
                                                        const QByteArray& path, QByteArray* tail)
{
    // The method must match exactly. An exact path returns at once; otherwise the longest matching
    // '*' prefix wins and tail receives the rest. GET /disk/api/0/metadata/ABC/ picks "metadata"
    // with tail "ABC/".
    const Endpoint* best = nullptr;
    for (const Endpoint& e : endpoints) {
        const QByteArray pattern(e.path);
        if (method != e.method)
            continue;
        if (pattern == path)
            return &e;
        if (pattern.endsWith('*') && path.startsWith(pattern.chopped(1))
            && (!best || qstrlen(best->path) < qstrlen(e.path))) {
            best = &e;
            if (tail)
                *tail = path.mid(pattern.size() - 1);
        }
    }
    return best;
}

void CloudService::receiveUpload(const TestHttpRequest& head, const QByteArray& piece)
{
    // Read before taking the lock. With a limit of 100, a declared Content-Length of 150 keeps
    // nothing and only counts, and upload() later answers 426.
    const qint64 limit = model.limits().maxFileSize;
    QMutexLocker lock(&mutex);
    // A piece whose request is not marked complete throws away any body gathered for this
    // connection.
    if (!head.complete) {
        pendingUploads.remove(head.connection);
        return;
    }
    std::shared_ptr<PendingUpload>& pending = pendingUploads[head.connection];
    if (!pending) {
        pending = std::make_shared<PendingUpload>();
        const qint64 declared = head.header("Content-Length").toLongLong();
        // Decided once, on the first piece, from the declared length. A missing header reads as 0,
        // which is kept.
        pending->kept = declared <= limit;
        if (pending->kept && declared > 0)
            pending->data.reserve(declared);
    }
    if (pending->kept) {
        pending->data.append(piece);
        pending->sha1.addData(piece);
    }
    pending->received += piece.size();
    // Runs at most one POST hook per piece, after releasing the lock so the hook may call back
    // into the service.
    if (const std::function<void()> action = takeBodyHook("POST", pending->received)) {
        lock.unlock();
        action();
    }
}

// The hook fires once, on the first piece after more than `bytes` have moved for that method. POST
// is counted in receiveUpload and GET in the download stream.
void CloudService::atBodyBytes(const QByteArray& method, qint64 bytes, std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    bodyHooks << BodyHook{method, bytes, std::move(action)};
}

// Runs once, after the first successful upload whose decoded name equals `name`, and before that
// upload is answered.
void CloudService::afterUpload(const QString& name, std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    uploadHooks.append({name, std::move(action)});
}

// Runs once, after a handler has answered for that endpoint name; answers replaced by a fault
// never trigger it.
void CloudService::afterAnswer(const QString& endpoint, std::function<void()> action)
{
    QMutexLocker lock(&mutex);
    answerHooks.append({endpoint, std::move(action)});
}

// Callers hold the mutex. The first hook whose threshold `moved` strictly exceeds is removed and
// returned, so a hook at 0 fires on the first non-empty piece.
std::function<void()> CloudService::takeBodyHook(const QByteArray& method, qint64 moved)
{
    for (qsizetype i = 0; i < bodyHooks.size(); ++i) {
        if (bodyHooks.at(i).method == method && moved > bodyHooks.at(i).bytes)
            return bodyHooks.takeAt(i).action;
    }
    return {};
}

TestHttpReply CloudService::dispatch(const TestHttpRequest& request)
{
    QByteArray tail;
    const Endpoint* endpoint = endpointFor(request.method, request.path(), &tail);
    std::shared_ptr<PendingUpload> body;
    {
        QMutexLocker lock(&mutex);
        // Taken even when no endpoint matches, so a later request on the same connection never
        // inherits this body.
        body = pendingUploads.take(request.connection);
    }
    ServiceFault fault;
    // Counted before the 404 check, so requests to unknown paths still advance fault counters,
    // although they are answered 404 either way.
    const bool faulted = takeFault(request, fault);
    if (!endpoint)
        return refuse(404);

    Call call{request, *endpoint, tail, parseParams(request.query()), -1, -1, body};
    // Form values are inserted after the query, so a key present in both takes the form's value.
    if (isForm(request)) {
        const QHash<QString, QString> form = parseParams(request.body);
        for (auto it = form.cbegin(); it != form.cend(); ++it)
            call.params.insert(it.key(), it.value());
    }
    if (faulted)
        call.dropListingId = fault.dropListingId;

    TestHttpReply reply;
    // A fault with a status, X-CODE, maintenance or close-before-headers replaces the answer; the
    // other fault settings only alter the real one.
    const bool replaced = faulted
        && (fault.status || fault.xCode || fault.maintenance || fault.closeBeforeHeaders);
    if (!replaced) {
        reply = handle(call);
        std::function<void()> action;
        {
            QMutexLocker lock(&mutex);
            // The first hook for this endpoint name is removed under the lock and run after it is
            // released.
            for (qsizetype i = 0; i < answerHooks.size(); ++i) {
                if (answerHooks.at(i).first == QLatin1String(endpoint->name)) {
                    action = answerHooks.takeAt(i).second;
                    break;
                }
            }
        }
        if (action)
            action();
    } else {
        // With "applied", the handler still runs and changes the drive, but its answer is dropped,
        // so the client sees a failure for a change that happened.
        if (fault.applied)
            handle(call);
        // Maintenance takes precedence, then a status (with "{}" as the default body), then an
        // X-CODE. Close-before-headers alone leaves an empty reply that is never sent.
        if (fault.maintenance)
            reply = maintenanceReply();
        else if (fault.status)
            reply = TestHttpReply::json(fault.body.isNull() ? QByteArray("{}") : fault.body, fault.status);
        else if (fault.xCode)
            reply = transferReply(fault.xCode, "fault");
        if (fault.closeBeforeHeaders)
            reply.fault = TestHttpReply::Fault::CloseWithoutReply;
    }
    // Every faulted reply, replaced or real, goes on to get the delay, stray answer, cut or stall,
    // and headers.
    if (!faulted)
        return reply;
    reply.headDelayMs = fault.delayMs;
    reply.strayAfter = fault.strayAnswer;
    // When both are set, closing after the given body bytes wins over stalling.
    if (fault.closeAfterBytes >= 0) {
        reply.fault = TestHttpReply::Fault::CloseAfterBodyBytes;
        reply.faultAfterBytes = fault.closeAfterBytes;
    } else if (fault.stallAfterBytes >= 0) {
        reply.fault = TestHttpReply::Fault::StallAfterBodyBytes;
        reply.faultAfterBytes = fault.stallAfterBytes;
    }
    for (const auto& header : fault.headers) {
        setHeader(reply, header.first, header.second);
        // A length that differs from the body leaves the connection unusable.
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            setHeader(reply, "Connection", "close");
    }
    return reply;
}

TestHttpReply CloudService::handle(Call& call)
{
    const Endpoint& e = call.endpoint;
    const bool transfer = e.area == Area::Transfer;
    // Checked first, before maintenance or the session. The value may come from the query or the
    // form.
    if ((e.area == Area::Api || transfer) && call.param("cd") != "DAV")
        return transfer ? transferReply(400, "cd") : refuse(400);
    bool down;
    {
        QMutexLocker lock(&mutex);
        down = maintenance;
    }
    // Api calls hit maintenance before the session check, so even an unsigned call gets 550.
    if (down && e.area == Area::Api)
        return maintenanceReply();
    if (e.session) {
        // A missing or unknown TS cookie gives 401; a refused session gives its stored code.
        const std::optional<Session> s = session(cookie(call.request, "TS"));
        const int refusal = !s ? 401 : s->refusal;
        if (refusal)
            return transfer ? transferReply(refusal) : refuse(refusal);
        call.account = s->account;
    }
    // Transfers during maintenance answer as a busy server.
    if (down && transfer)
        return transferReply(503);
    // Runs the row's member handler with account filled in when the row needs a session.
    return (this->*e.handler)(call);
}

// ---- account, devices ----

TestHttpReply CloudService::accountInfo(Call& call)
{
    // "used" comes from the model's count, "quota" from the account record.
    const CloudModel::AccountInfo info = model.account(call.account);
    return json(QJsonObject{
        {"server", info.pushServer},
        {"port", info.pushPort},
        {"channel", info.pushChannel},
        {"rootId", info.rootId},
        {"notiCount", info.notiCount},
        {"diskId", info.diskId},
        {"status", info.status},
        {"name", info.name},
        {"quota_info", QJsonObject{{"used", model.usedBytes(call.account)}, {"quota", info.quota}}},
    });
}

TestHttpReply CloudService::versionInfo(Call&)
{
    QMutexLocker lock(&mutex);
    return TestHttpReply::json(versionJson);
}

// Both "name" and "type" must be present; the new disk id and the given name are echoed back.
TestHttpReply CloudService::deviceAdd(Call& call)
{
    if (!call.has({"name", "type"}))
        return refuse(400);
    const QString id = model.addDevice(call.account, call.param("name"), call.param("type"));
    return json(QJsonObject{{"diskId", id}, {"name", call.param("name")}});
}

TestHttpReply CloudService::deviceUpdate(Call& call)
{
    // All four fields are required; an id the model doesn't know gives 404.
    if (!call.has({"id", "name", "type", "status"}))
        return refuse(400);
    CloudModel::Device device{call.param("id"), call.param("name"), call.param("type"),
                              call.param("status")};
    if (!model.updateDevice(call.account, device))
        return refuse(404);
    return json(QJsonObject{{"diskId", device.id}, {"name", device.name}, {"status", device.status}});
}

TestHttpReply CloudService::deviceInfo(Call& call)
{
    // Looks the device up by "device_id", unlike deviceFeed, which reads "id".
    const auto device = model.device(call.account, call.param("device_id"));
    if (!device)
        return refuse(404);
    // The real service sends the name percent-encoded here, and only here.
    return json(QJsonObject{{"id", device->id},
                            {"name", QString::fromLatin1(device->name.toUtf8().toPercentEncoding())},
                            {"type", device->type},
                            {"status", device->status}});
}

TestHttpReply CloudService::deviceFeed(Call& call)
{
    // Only checks that the device exists and answers an empty object.
    return model.device(call.account, call.param("id")) ? json(QJsonObject()) : refuse(404);
}

// ---- history ----

TestHttpReply CloudService::historyList(Call& call)
{
    QList<CloudModel::HistoryEntry> entries;
    // hmode "NS" asks for notices instead of the plain history.
    const bool notice = call.param("hmode") == "NS";
    // A page holds the entries right after the id, so a client that applies
    // a page from its end never skips one.
    const int length = call.param("length").toInt();
    int total = 0;
    const int status = model.historyAfter(call.account, notice, call.param("histid"), entries,
                                          length > 0 ? length : -1, &total);
    if (status != 200)
        return refuse(status);
    // "totalCnt" comes from the model, the list is reversed by entriesJson, and "histid" is always
    // the account's current id.
    return json(QJsonObject{{"totalCnt", total},
                            {"list", entriesJson(entries)},
                            {"histid", model.currentHistoryId(call.account)}});
}

TestHttpReply CloudService::historyCurrent(Call& call)
{
    // Answers the id as a bare JSON string, not wrapped in an object.
    return json(model.currentHistoryId(call.account));
}

TestHttpReply CloudService::historyCheck(Call& call)
{
    return json(QJsonObject{{"async", model.asyncHistory()},
                            {"current", model.currentHistoryId(call.account)}});
}

// This endpoint reads "historyid" where historyList reads "histid". It passes a length of 0 and
// answers only the total, as a bare JSON number.
TestHttpReply CloudService::historyCount(Call& call)
{
    QList<CloudModel::HistoryEntry> entries;
    int total = 0;
    const int status = model.historyAfter(call.account, call.param("hmode") == "NS",
                                          call.param("historyid"), entries, 0, &total);
    return status == 200 ? json(total) : refuse(status);
}

TestHttpReply CloudService::historyTaskId(Call&)
{
    QMutexLocker lock(&mutex);
    // The counter rises under the lock and is zero-padded to six digits, so the first call answers
    // "TK000001".
    return json(QStringLiteral("TK%1").arg(++nextTask, 6, 10, QLatin1Char('0')));
}

TestHttpReply CloudService::historyByFolder(Call& call)
{
    // The history id is the path after the prefix, with one trailing slash removed.
    QByteArray id = call.tail;
    if (id.endsWith('/'))
        id.chop(1);
    QList<CloudModel::HistoryEntry> entries;
    const int status = model.historyAfter(call.account, call.param("hmode") == "NS",
                                          QString::fromUtf8(id), entries);
    if (status != 200)
        return refuse(status);
    const QString folder = call.param("folderid");
    // Keeps only entries whose folderid, tofolderid or fromfolderid equals the "folderid"
    // parameter; the answer is a bare array, newest first.
    entries.removeIf([&](const CloudModel::HistoryEntry& e) {
        return e.fields.value("folderid") != folder && e.fields.value("tofolderid") != folder
            && e.fields.value("fromfolderid") != folder;
    });
    return json(entriesJson(entries));
}

// ---- shares and notices ----

TestHttpReply CloudService::shareInfo(Call& call)
{
    const QString id = call.param("folderid");
    const auto entry = model.entry(call.account, id);
    // Only a live folder qualifies; files and deleted entries give 404.
    if (!entry || !entry->isDir || entry->deleted)
        return refuse(404);
    return json(QJsonObject{{"data", QJsonObject{{"folderIdList",
                                                  QJsonArray::fromStringList(
                                                      model.sharedFoldersIn(call.account, id))}}}});
}

TestHttpReply CloudService::shareWithdraw(Call& call)
{
    const QString id = call.param("folderid");
    const CloudResult result = model.withdraw(call.account, id);
    if (!result.ok())
        return refuse(result.status);
    // The answer maps the withdrawn folder id to the id the model returned, inside "data".
    return json(QJsonObject{{"data", QJsonObject{{id, result.id}}}});
}

TestHttpReply CloudService::shareDrop(Call& call)
{
    const QString deleteYn = call.param("deleteyn");
    // Must be exactly "Y" or "N"; anything else, including a missing value, gives 400.
    if (deleteYn != "Y" && deleteYn != "N")
        return refuse(400);
    const CloudResult result = model.drop(call.account, call.param("folderid"), deleteYn == "Y");
    return result.ok() ? json(QJsonObject()) : refuse(result.status);
}

TestHttpReply CloudService::notiCall(Call& call)
{
    // Only checks that "folderid" is present.
    return call.has({"folderid"}) ? json(QJsonObject()) : refuse(400);
}

// ---- files and folders ----

TestHttpReply CloudService::metadata(Call& call)
{
    // The entry id is the path tail without one trailing slash.
    QByteArray id = call.tail;
    if (id.endsWith('/'))
        id.chop(1);
    const auto entry = model.entry(call.account, QString::fromUtf8(id));
    if (!entry)
        return refuse(404);
    QJsonObject meta = metaJson(*entry);
    if (entry->isDir) {
        // "to" names the page (from 1) and "length" its size; without them
        // the whole folder comes in one page.
        const int length = call.param("length").toInt();
        // "to" below 1 or missing counts as page 1. With length 20 and to 3, the page starts at
        // child 40; without a length it starts at 0 and has no limit.
        const int page = std::max(1, call.param("to").toInt());
        const int first = length > 0 ? (page - 1) * length : 0;
        int total = 0;
        // A deleted folder lists no children, and its total stays 0.
        const QList<CloudEntry> children = entry->deleted
            ? QList<CloudEntry>()
            : model.children(call.account, entry->id, first, length > 0 ? length : -1, total);
        QJsonArray contents;
        for (int i = 0; i < children.size(); ++i) {
            QJsonObject child = metaJson(children.at(i));
            // The index counts within this page, not within the whole folder.
            if (i == call.dropListingId)
                child.remove("id");
            contents.append(child);
        }
        meta["contents"] = contents;
        meta["countContents"] = total;
    }
    return json(meta);
}

TestHttpReply CloudService::checkFolder(Call& call)
{
    // Order of refusals: missing parameters 400, bad name 411, then the model's own status.
    if (!call.has({"folderid", "foldername"}))
        return refuse(400);
    const QString name = call.param("foldername");
    if (!isValidFileName(name))
        return refuse(411);
    const CloudResult result = model.createFolder(call.account, call.param("folderid"), name);
    if (!result.ok())
        return refuse(result.status);
    // Answers the created folder's metadata, looked up again by the new id.
    return json(QJsonObject{{"folder", metaJson(*model.entry(call.account, result.id))}});
}

TestHttpReply CloudService::folderRename(Call& call)
{
    if (!call.has({"folderid", "foldername"}))
        return refuse(400);
    return changeItem(call, call.param("folderid"), true, [&](const QString& id) {
        const QString name = call.param("foldername");
        return isValidFileName(name) ? model.rename(call.account, id, name) : CloudResult::failed(411);
    });
}

TestHttpReply CloudService::fileRename(Call& call)
{
    // The name is rebuilt as filename plus '.' and the extension, so "a" and "txt" give "a.txt".
    // An empty extension adds no dot.
    if (!call.has({"fileid", "filename", "extension"}))
        return refuse(400);
    return changeItem(call, call.param("fileid"), false, [&](const QString& id) {
        const QString extension = call.param("extension");
        const QString name = call.param("filename") + (extension.isEmpty() ? QString() : '.' + extension);
        return isValidFileName(name) ? model.rename(call.account, id, name) : CloudResult::failed(411);
    });
}

// folder/move, file/move and fileops/move alike: "target" and the item.
TestHttpReply CloudService::moveItem(Call& call)
{
    // The kind is chosen by whether "folderid" is present at all, even if empty; otherwise
    // "fileid" names the item.
    const bool isDir = call.has({"folderid"});
    if (!call.has({"target"}))
        return refuse(400);
    return changeItem(call, call.param(isDir ? "folderid" : "fileid"), isDir, [&](const QString& id) {
        return model.move(call.account, id, call.param("target"));
    });
}

// A change of one live item of the kind the endpoint names.
TestHttpReply CloudService::changeItem(Call& call, const QString& id, bool isDir,
                                       const std::function<CloudResult(const QString&)>& change)
{
    const auto entry = model.entry(call.account, id);
    // An empty id gives 400; an unknown or deleted entry gives 404; an entry of the other kind
    // gives 400. Success answers an empty object.
    if (id.isEmpty() || !entry || entry->deleted)
        return refuse(id.isEmpty() ? 400 : 404);
    if (entry->isDir != isDir)
        return refuse(400);
    const CloudResult result = change(id);
    return result.ok() ? json(QJsonObject()) : refuse(result.status);
}

// The new copy's id under the source id, at the top and under "file", where
// a refused item carries its status list instead.
TestHttpReply CloudService::fileCopy(Call& call)
{
    // Order of refusals: missing parameters 400, bad name 411, not a live file 404, then the
    // copy's own status.
    if (!call.has({"targetfolderid", "fileid", "filenm"}))
        return refuse(400);
    const QString id = call.param("fileid");
    const QString name = call.param("filenm");
    if (!isValidFileName(name))
        return refuse(411);
    const auto entry = model.entry(call.account, id);
    if (!entry || entry->deleted || entry->isDir)
        return refuse(404);
    const CloudResult result = model.copy(call.account, id, call.param("targetfolderid"), name);
    if (!result.ok())
        return json(QJsonObject{{"file", QJsonObject{{id, QJsonArray{result.status}}}}}, result.status);
    return json(QJsonObject{{id, result.id}, {"file", QJsonObject{{id, result.id}}}});
}

TestHttpReply CloudService::fileOpsCopy(Call& call)
{
    // A non-empty "fileid" makes this a file copy; otherwise "folderid" names a folder. Unlike
    // changeItem, a kind mismatch here gives 404, not 400.
    const bool isFile = !call.param("fileid").isEmpty();
    const QString id = call.param(isFile ? "fileid" : "folderid");
    if (id.isEmpty() || !call.has({"targetfolderid"}))
        return refuse(400);
    const QString key = isFile ? "file" : "folder";
    const auto entry = model.entry(call.account, id);
    if (!entry || entry->deleted || entry->isDir == isFile)
        return refuse(404);
    // Copies without a new name, leaving the naming to the model.
    const CloudResult result = model.copy(call.account, id, call.param("targetfolderid"));
    if (!result.ok())
        return json(QJsonObject{{key, QJsonObject{{id, QJsonArray{result.status}}}}}, result.status);
    return json(QJsonObject{{key, QJsonObject{{id, result.id}}}});
}

// Each item answers for itself: 200 when all went, else 206 with every
// item's status (404 unknown, 903 a folder that holds shares).
TestHttpReply CloudService::fileOpsDelete(Call& call)
{
    QJsonObject body;
    bool allDone = true;
    bool any = false;
    // At most one folder and one file per request, since each parameter holds one value. A kind
    // mismatch or unknown id reports 404. A good folder with an unknown file answers
    // {"folder":{id:[200]},"file":{id2:[404]}} with 206.
    for (const char* key : {"folderid", "fileid"}) {
        const QString id = call.param(key);
        if (id.isEmpty())
            continue;
        any = true;
        const bool isDir = QByteArray(key) == "folderid";
        const auto entry = model.entry(call.account, id);
        int status = 404;
        if (entry && entry->isDir == isDir)
            status = model.remove(call.account, id).status;
        allDone = allDone && status == 200;
        const QString group = isDir ? "folder" : "file";
        QJsonObject items = body.value(group).toObject();
        items.insert(id, QJsonArray{status});
        body.insert(group, items);
    }
    // With neither id given, the request as a whole is refused with 400.
    if (!any)
        return refuse(400);
    return json(body, allDone ? 200 : 206);
}

TestHttpReply CloudService::uploadComplete(Call& call)
{
    if (!call.has({"uploadcnt", "folderid", "taskid"}))
        return refuse(400);
    const QString acttype = call.param("acttype");
    // "acttype" may be missing or empty, or exactly "EF1".
    if (!acttype.isEmpty() && acttype != "EF1")
        return refuse(400);
    return json(QJsonObject());
}

TestHttpReply CloudService::uploadPath(Call&)
{
    // Points uploads back at this same service over https.
    return json(QJsonObject{{"uploadpath", "https://" + host()}});
}

TestHttpReply CloudService::fileCheck(Call&)
{
    return json(QJsonObject{{"result", "ok"}});
}

// ---- transfers ----

TestHttpReply CloudService::upload(Call& call)
{
    const TestHttpRequest& r = call.request;
    bool numeric = false;
    // The announced size comes from X-CONTENT-LENGTH, not Content-Length; a non-numeric value
    // fails with "headers".
    const qint64 declared = r.header("X-CONTENT-LENGTH").toLongLong(&numeric);
    if (!numeric || !r.hasHeader("X-FOLDERID") || !r.hasHeader("X-FILENAME"))
        return transferReply(400, "headers");
    // A body that stops short of the announced size is never stored.
    if (r.bodySize != declared)
        return transferReply(400, "length");
    // Refused with 426 when the announced size is over the model's limit, or when receiveUpload
    // stopped keeping the body.
    if (declared > model.limits().maxFileSize || (call.body && !call.body->kept))
        return transferReply(426);
    // The name travels percent-encoded and is checked only after decoding.
    const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(r.header("X-FILENAME")));
    if (!isValidFileName(name))
        return transferReply(411);
    CloudModel::UploadMode mode = CloudModel::UploadMode::New;
    // Any mode other than OVERWRITE uploads as new. OVERWRITE with fix=1 skips the revision check,
    // with X-REVISIONID checks it, and with neither is refused.
    if (r.header("X-UPLOADMODE") == "OVERWRITE") {
        if (call.param("fix") == "1")
            mode = CloudModel::UploadMode::OverwriteUnchecked;
        else if (r.hasHeader("X-REVISIONID"))
            mode = CloudModel::UploadMode::Overwrite;
        else
            return transferReply(400, "revision");
    }
    // With no pending body, content is empty and the hash is an empty string, not the digest of
    // empty data.
    const QByteArray content = call.body ? call.body->data : QByteArray();
    const QString hash = call.body ? QString::fromLatin1(call.body->sha1.result().toHex()) : QString();
    const CloudResult result =
        model.upload(call.account, QString::fromUtf8(r.header("X-FOLDERID")), name, content, mode,
                     QString::fromUtf8(r.header("X-REVISIONID")), hash);
    // The upload hook runs after the model has changed and before the reply is built, outside the
    // lock.
    if (result.ok()) {
        std::function<void()> action;
        {
            QMutexLocker lock(&mutex);
            for (qsizetype i = 0; i < uploadHooks.size(); ++i) {
                if (uploadHooks.at(i).first == name) {
                    action = uploadHooks.takeAt(i).second;
                    break;
                }
            }
        }
        if (action)
            action();
    }
    // Success adds the new file id, echoes the folder and gives the new revision.
    TestHttpReply reply = transferReply(result.status);
    if (result.ok()) {
        reply.withHeader("X-FILEID", result.id.toUtf8())
            .withHeader("X-FOLDERID", r.header("X-FOLDERID"))
            .withHeader("X-REVISIONID", result.revision.toUtf8());
    }
    return reply;
}

TestHttpReply CloudService::download(Call& call)
{
    // Empty segments are dropped. Two or three ids are needed, and a missing third reaches the
    // model as an empty string.
    const QList<QByteArray> parts = call.tail.split('/');
    QStringList ids;
    for (const QByteArray& part : parts) {
        if (!part.isEmpty())
            ids << QString::fromUtf8(part);
    }
    if (ids.size() != 2 && ids.size() != 3)
        return transferReply(400, "path");
    const CloudModel::Download d = model.download(call.account, ids.at(0), ids.at(1), ids.value(2));
    if (d.status != 200)
        return transferReply(d.status);
    qint64 seek = 0;
    // The seek position is optional but, when sent, must parse and lie between 0 and the version's
    // size, inclusive.
    if (call.request.hasHeader("X-FILE-SEEK-POS")) {
        bool ok = false;
        seek = call.request.header("X-FILE-SEEK-POS").toLongLong(&ok);
        if (!ok || seek < 0 || seek > d.version.size)
            return transferReply(400, "seek");
    }
    TestHttpReply reply = transferReply(200);
    reply.withHeader("Content-Type", "application/octet-stream")
        .withHeader("ETAG", d.version.hash.toLatin1())
        .withHeader("X-RAWFILENAME", d.version.name.toUtf8().toPercentEncoding())
        .withHeader("X-REVISIONID", d.version.revision.toUtf8())
        .withHeader("X-FILEMODIFIED", d.modified.toString(timeFormat).toLatin1())
        .withHeader("X-SHAREABLE", "N");
    // Size 1000 with seek 400 sends 600 bytes, starting at offset 400.
    reply.bodyLength = d.version.size - seek;
    // Streamed from the stored version itself, piece by piece.
    reply.bodySource = [this, content = d.version.content, offset = seek, sent = qint64(0)](qint64 maxBytes) mutable {
        // Before each piece after the first, GET hooks are checked against the bytes this reply
        // has already sent. A hook therefore fires just before the piece that follows its
        // threshold, and the seek offset is not counted.
        if (sent > 0) {
            std::function<void()> action;
            {
                QMutexLocker lock(&mutex);
                action = takeBodyHook("GET", sent);
            }
            if (action)
                action();
        }
        const QByteArray piece = content.mid(offset, maxBytes);
        offset += piece.size();
        sent += piece.size();
        return piece;
    };
    return reply;
}

// ---- login service and web host ----

TestHttpReply CloudService::login(Call& call)
{
    // Credentials come from the "id" and "pw" parameters, query or form.
    const QString id = call.param("id");
    const QString password = call.param("pw");
    const std::optional<Account> account = model.accountByLogin(id);
    // Order: a missing field gives 400, an unknown login 404 and a wrong password 405; otherwise
    // the account's own loginCode decides, and only 200 signs in.
    int code = 200;
    if (id.isEmpty() || password.isEmpty())
        code = 400;
    else if (!account)
        code = 404;
    else if (model.account(*account).password != password)
        code = 405;
    else
        code = model.account(*account).loginCode;
    TestHttpReply reply;
    // The outcome travels only in this header; the status line is left as the reply's default.
    reply.withHeader("X-VelkoLogin-Error", QByteArray::number(code));
    if (code == 200) {
        for (const QNetworkCookie& c : signIn(*account))
            reply.withHeader("Set-Cookie", c.toRawForm());
    }
    return reply;
}

TestHttpReply CloudService::keepAlive(Call& call)
{
    const std::optional<Session> s = session(cookie(call.request, "TS"));
    // Answers 401 without a session, the stored refusal when there is one, else 200, all in the
    // header.
    const int code = !s ? 401 : s->refusal ? s->refusal : 200;
    TestHttpReply reply;
    reply.withHeader("Content-Type", "image/gif").withHeader("X-VelkoLogin-Error", QByteArray::number(code));
    return reply;
}

TestHttpReply CloudService::logout(Call& call)
{
    {
        QMutexLocker lock(&mutex);
        // Drops the session named by the TS cookie, if any; every one of the five cookies is
        // expired either way.
        sessions.remove(cookie(call.request, "TS"));
    }
    TestHttpReply reply;
    for (const char* name : cookieNames)
        reply.withHeader("Set-Cookie", QByteArray(name) + "=; Path=/; Max-Age=0; Secure; HttpOnly");
    return reply;
}

TestHttpReply CloudService::handOff(Call& call)
{
    // The session is looked up by the "ALID" parameter, not a cookie, and a refused session still
    // counts as valid. A valid one redirects to "url"; otherwise the client goes to the login
    // page.
    const bool valid = session(call.param("ALID").toLatin1()).has_value();
    return TestHttpReply::redirect(valid ? call.param("url").toUtf8() : QByteArray("/accounts/login"));
}

TestHttpReply CloudService::infoHost(Call&)
{
    QMutexLocker lock(&mutex);
    TestHttpReply reply;
    // The prefix set by setHostPrefix, empty until then.
    reply.body = hostPrefix;
    return reply.withHeader("Content-Type", "text/plain");
}

TestHttpReply CloudService::usageClick(Call&)
{
    TestHttpReply reply;
    reply.body = "ok";
    // Sets two fixed cookies, one with a far expiry and one for the session only.
    return reply.withHeader("Set-Cookie", "sorvex_id=c1; Expires=Wed, 01 Jan 2048 00:00:00 GMT; Path=/")
        .withHeader("Set-Cookie", "sorvex_visit=v1; Path=/");
}

TestHttpReply CloudService::probePage(Call&)
{
    TestHttpReply reply;
    // A fixed page that lets the client check the web host is reachable.
    reply.body = "<html><body>ok</body></html>";
    return reply.withHeader("Content-Type", "text/html");
}
