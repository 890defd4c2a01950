#pragma once
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <functional>

class PersistentCookieJar;
class QNetworkReply;

// Usage clicks for the statistics service: one GET per event, carrying a key,
// a value word, the program version and the install id ("GUID" of the
// current user's "SOFTWARE\Velko"). Built on the GUI thread (main() makes it
// first); a click from another thread is handed over to that thread.
class SorvexLog : public QObject {
    Q_OBJECT
public:
    static SorvexLog* instance();
    ~SorvexLog() override;

    // Without wait: true once queued. With wait: true only for an HTTP 200
    // within 3000 ms.
    static bool click(const QString& key, const QString& value, bool wait);
    // A waited click at most once per local day, the last success kept in
    // the setting settingKey (milliseconds since the epoch).
    static bool clickOncePerDay(const QString& settingKey, const QString& key, const QString& value);
    // Keeps the statistics cookies for the next run.
    static void saveCookies();

    // Test seam: where clickOncePerDay() takes the current time from (null:
    // the system clock).
    static void setClock(std::function<QDateTime()> clock);
    // Test seam: drops the instance, so the next use reads the install id
    // and the cookies afresh, as a new run would.
    static void discard();

public slots:
    void onFinished(QNetworkReply* pReply);

private:
    SorvexLog();
    Q_INVOKABLE bool sendWithInstallId(const QString& url, bool wait);
    bool get(const QString& url, bool wait);
    QString installIdTail();

    QNetworkAccessManager m_unwaited;
    QNetworkAccessManager m_waited;
    PersistentCookieJar* m_pJar;
    QString m_sIdTail;
};
