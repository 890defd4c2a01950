#pragma once
#include "service/CloudModel.h"
#include "service/CloudPushServer.h"
#include "support/TestHttpServer.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkCookie>
#include <QUrl>
#include <functional>
#include <memory>

// A fault the service plays on the calls it matches, in place of its normal
// answer or on top of it. Qt's client resends a GET once by itself when a
// kept connection closes before any answer, so a close before the headers
// that the client must see takes `times` 2 or 0.
struct ServiceFault {
    QByteArray method; // empty: any
    QString path;      // the request path as a wildcard: "/file/d/*", "/disk/api/0/file/rename"
    int nth = 1;       // the first matching call it hits, counting from 1
    int times = 1;     // how many calls from there on; 0: every later one

    // In place of the normal answer; the request then changes nothing unless
    // `applied` is set.
    int status = 0;           // this HTTP status with the body "{}"
    QByteArray body;          // with status: this body in place of "{}"
    int xCode = 0;            // a transfer answer with this "X-CODE"
    bool maintenance = false; // 550 with "X-STARTTIME", "X-ENDTIME", "X-ADMINURL"
    bool closeBeforeHeaders = false;
    bool applied = false;

    // On top of the normal answer.
    int delayMs = 0;             // before the headers; negative: never answer
    qint64 closeAfterBytes = -1; // close the connection after this many body bytes
    qint64 stallAfterBytes = -1; // send nothing after this many body bytes, keep the connection
    TestHttpHeaders headers;     // set these reply headers (a wrong "ETAG", "Content-Length", ...)
    bool strayAnswer = false;    // the answer once more, held back until the connection's next request
    int dropListingId = -1;      // a folder listing loses the "id" of this entry
};

// Every matching call answered with this status (and body), from the first
// on; times 0 keeps answering so.
inline ServiceFault faultOn(const QString& path, int status, const QByteArray& body = QByteArray(), int times = 0)
{
    ServiceFault fault;
    fault.path = path;
    fault.status = status;
    fault.body = body;
    fault.times = times;
    return fault;
}

// Every matching call closed before any answer, also when the network stack
// sends it again.
inline ServiceFault droppedOn(const QString& path)
{
    ServiceFault fault;
    fault.path = path;
    fault.closeBeforeHeaders = true;
    fault.times = 0;
    return fault;
}

// One request as the service understood it.
struct ServiceRequest {
    QByteArray method;
    QByteArray path;
    QString endpoint;      // "file/rename", "upload", "download", "login", ...; empty: unknown
    bool mutating = false; // it asks to change the drive
    QHash<QString, QString> query;
    QHash<QString, QString> form;
    TestHttpHeaders headers;
    qint64 bodySize = 0;
    bool complete = true; // false: the connection ended inside the body
    qint64 receivedAtMs = 0; // ms since the epoch
    int connection = 0;      // which connection carried it, counting from 1
};

// The stand-in cloud service: the drive of CloudModel behind the login,
// API, upload and download protocol of the real service, over TLS on
// 127.0.0.1, with every host (API, upload, download, login, logout, web)
// answered on one port. Tests reach the drive through drive() to act as
// another device or to look at what is stored, read the request log and
// script faults.
class CloudService {
public:
    using Account = CloudModel::Account;

    CloudService();
    ~CloudService();

    // Listens on 127.0.0.1 (port 0: a free one); with ownThread the service
    // answers from a thread of its own, else from the caller's event loop.
    bool start(quint16 port = 0, bool ownThread = false);
    quint16 port() const;
    QString host() const;                       // "127.0.0.1:<port>", for every host setting
    QUrl url(const QByteArray& target = "/") const;
    QString clientSettings() const;             // the host settings as "default.cfg" lines
    static QString clientSettings(const QString& host); // the same for a service at host

    CloudModel& drive();

    // The push stand-in on a port of its own, named by every account's
    // account/info; the untrusted certificate on request.
    bool startPush(TestCertificate certificate = TestCertificate::Trusted);
    CloudPushServer* push() const { return pushServer.get(); }
    // As the real service does: ":s MSG HIST" to an account's subscribers
    // after each change that writes to its history (off unless asked).
    void setPushHistory(bool on);
    // Sends it now for every account whose history grew since the last
    // time; when the last line left, in ms since the epoch (0: none sent).
    // Served requests call it by themselves; a test acting on the drive as
    // another device calls it after its change.
    qint64 announceHistory();

    // Sessions: the cookies a successful login would set for the account;
    // refusing with 401 ends the account's sessions, 402, 407 or 410 refuse
    // them from now on.
    QList<QNetworkCookie> signIn(Account account);
    void refuseSessions(Account account, int code);

    void setMaintenance(bool on, const QByteArray& start = "201107251330",
                        const QByteArray& end = "201107251530",
                        const QByteArray& adminUrl = "https://127.0.0.1/notice");
    void setHostPrefix(const QByteArray& prefix);
    void setVersionInfo(const QByteArray& json);

    void addFault(const ServiceFault& fault);
    void clearFaults();
    // Runs action once, on the service's thread, as soon as a transfer body
    // of that method ("GET": a download sent, "POST": an upload received)
    // has moved more than bytes, and before any more of it moves: a test's
    // hand in the middle of a transfer.
    void atBodyBytes(const QByteArray& method, qint64 bytes, std::function<void()> action);
    // Runs action once, on the service's thread, right after an upload of a
    // file of that name was stored and before its answer goes out: another
    // device's hand before the uploader can do anything more.
    void afterUpload(const QString& name, std::function<void()> action);
    // Runs action once, on the service's thread, right after a request to
    // that endpoint (its name in the request log) was answered and before
    // the answer goes out: another device's hand between two calls.
    void afterAnswer(const QString& endpoint, std::function<void()> action);

    QList<ServiceRequest> requests() const;
    void clearRequests();
    static bool anyMutating(const QList<ServiceRequest>& requests);
    static qint64 uploadBytes(const QList<ServiceRequest>& requests);

private:
    struct Call;
    struct Endpoint;
    struct Session {
        Account account = 0;
        int refusal = 0;
    };
    struct PendingUpload;
    struct FaultState {
        ServiceFault fault;
        int calls = 0;
    };
    using Handler = TestHttpReply (CloudService::*)(Call&);

    static const Endpoint* endpointFor(const QByteArray& method, const QByteArray& path,
                                       QByteArray* tail = nullptr);
    TestHttpReply dispatch(const TestHttpRequest& request);
    TestHttpReply handle(Call& call);
    void receiveUpload(const TestHttpRequest& head, const QByteArray& piece);
    bool takeFault(const TestHttpRequest& request, ServiceFault& out);
    std::optional<Session> session(const QByteArray& token) const;
    QByteArray newSession(Account account);
    TestHttpReply maintenanceReply() const;

    TestHttpReply accountInfo(Call& call);
    TestHttpReply versionInfo(Call& call);
    TestHttpReply deviceAdd(Call& call);
    TestHttpReply deviceUpdate(Call& call);
    TestHttpReply deviceInfo(Call& call);
    TestHttpReply deviceFeed(Call& call);
    TestHttpReply historyList(Call& call);
    TestHttpReply historyCurrent(Call& call);
    TestHttpReply historyCheck(Call& call);
    TestHttpReply historyCount(Call& call);
    TestHttpReply historyTaskId(Call& call);
    TestHttpReply historyByFolder(Call& call);
    TestHttpReply shareInfo(Call& call);
    TestHttpReply shareWithdraw(Call& call);
    TestHttpReply shareDrop(Call& call);
    TestHttpReply notiCall(Call& call);
    TestHttpReply metadata(Call& call);
    TestHttpReply checkFolder(Call& call);
    TestHttpReply folderRename(Call& call);
    TestHttpReply fileRename(Call& call);
    TestHttpReply moveItem(Call& call);
    TestHttpReply changeItem(Call& call, const QString& id, bool isDir,
                             const std::function<CloudResult(const QString&)>& change);
    TestHttpReply fileCopy(Call& call);
    TestHttpReply fileOpsCopy(Call& call);
    TestHttpReply fileOpsDelete(Call& call);
    TestHttpReply uploadComplete(Call& call);
    TestHttpReply uploadPath(Call& call);
    TestHttpReply fileCheck(Call& call);
    TestHttpReply upload(Call& call);
    TestHttpReply download(Call& call);
    TestHttpReply login(Call& call);
    TestHttpReply keepAlive(Call& call);
    TestHttpReply logout(Call& call);
    TestHttpReply handOff(Call& call);
    TestHttpReply infoHost(Call& call);
    TestHttpReply probePage(Call& call); // the client's network probe
    TestHttpReply usageClick(Call& call); // one persistent, one session cookie

    static const Endpoint endpoints[];

    CloudModel model;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<CloudPushServer> pushServer;

    mutable QMutex mutex; // everything below; taken before the drive's lock, never after
    QHash<QByteArray, Session> sessions;
    QHash<int, std::shared_ptr<PendingUpload>> pendingUploads; // by connection
    struct BodyHook {
        QByteArray method;
        qint64 bytes = 0;
        std::function<void()> action;
    };
    QList<BodyHook> bodyHooks;
    QList<QPair<QString, std::function<void()>>> uploadHooks; // by file name
    QList<QPair<QString, std::function<void()>>> answerHooks; // by endpoint name
    // The action of a hook that moved bodies have passed, taken out; call
    // with the mutex held.
    std::function<void()> takeBodyHook(const QByteArray& method, qint64 moved);
    QList<FaultState> faults;
    bool maintenance = false;
    QByteArray maintenanceStart = "201107251330";
    QByteArray maintenanceEnd = "201107251530";
    QByteArray maintenanceUrl = "https://127.0.0.1/notice";
    QByteArray hostPrefix;
    QByteArray versionJson = "{\"updateInfos\":[]}";
    qint64 nextTask = 0;
    bool pushHistory = false;
    QHash<Account, QString> announcedHistory; // each account's last history id pushed
};
