#pragma once
#include "net/LockedCookieJar.h"

#include <QBasicTimer>
#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslError>
#include <QString>

class QNetworkReply;

// The program's one login session: signs in with id and password, keeps the
// sign-in alive every 20 minutes, signs out, keeps the saved login, and owns
// the one cookie jar that every network manager of the program shares, so
// all of them send the login cookies. Its calls block the calling thread in
// a nested event loop; the keep-alive timer belongs to the thread that built
// the session (the GUI thread in the program).
class VelkoSession : public QObject {
    Q_OBJECT
public:
    // Built on first use; null once the application object is gone.
    static VelkoSession* instance();
    ~VelkoSession() override;

    // False with errorMessage set when the sign-in fails; callers decide by
    // lastNetworkError (1..199: no network) and loginCode.
    bool login(const QString& id, const QString& password, bool ipSecurity);
    void logout();
    // One keep-alive run; a sign-in the service no longer accepts makes the
    // life-cycle controller stop and start over.
    void loginUpdate();

    // Puts the session's jar on manager without handing it ownership.
    static void shareCookieJar(QNetworkAccessManager* manager);
    // The same jar for a client that is no network manager; not owned.
    static QNetworkCookieJar* sharedCookieJar();
    // Opens a web page of the service in the browser, already signed in.
    static bool webLoginUrl(const QString& target);

    // The saved login: the id as a plain setting, the password in the
    // machine-bound credential store.
    bool loadSavedLogin(QString& id, QString& password);
    void saveLogin(const QString& id, const QString& password);
    void forgetLogin();

    // Declared before the manager so that it outlives it.
    LockedCookieJar cookieJar;
    QNetworkAccessManager networkManager;
    QMutex jarMutex;
    QBasicTimer keepAliveTimer;
    int lastNetworkError = 0;
    int loginCode = 0;
    QString errorMessage;
    QString userId;
    bool loggedIn = false;
    bool ipSecurity = true;

    // Wait limit of the login, keep-alive and logout replies.
    int replyTimeoutMs = 10000;
    static constexpr int keepAliveIntervalMs = 1200000;

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    VelkoSession();
    VelkoSession(const VelkoSession&) = delete;
    VelkoSession& operator=(const VelkoSession&) = delete;

    bool judgeLogin(const QString& header);
};
