#pragma once
#include "ui/widgets/BaseFrame.h"
#include "ui/widgets/ImageButton.h"
#include "updater/UpdaterConfig.h"

#include <QBasicTimer>
#include <QDialog>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <functional>

class QNetworkReply;
namespace Ui {
class UpdateDialog;
}

// The updater's one window: offers the update, downloads the installer into
// the data folder (following redirections to https only), runs it with "/S"
// only when it carries our signature,
// shows the outcome, and on OK after a successful installation starts
// Nimbrel again.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdateDialog(QWidget* parent = nullptr);
    ~UpdateDialog() override;

    void showDialog();

    // Test seams: the folder Nimbrel is started from (empty: the updater's
    // own), and a call made after the installer was checked and before it is
    // started.
    static QString programFolder;
    static std::function<void(const QString& installerPath)> beforeInstallerStarts;
    // Test seam: the number an installer's name is drawn from (null: rand(),
    // 0 to 32767).
    static std::function<int()> drawNumber;

    // The most an installer may take, declared or written; larger ones stop
    // the download and fail.
    qint64 maxDownloadBytes = maxInstallerBytes();

    Ui::UpdateDialog* ui;
    ImageButton btnUpdate;
    ImageButton btnOK;
    bool installed = false;
    QBasicTimer startTimer;
    QUrl url;
    QNetworkAccessManager manager;
    QPointer<QNetworkReply> reply;
    QFile* installerFile = nullptr;
    QString installerPath;
    QTextBrowser updatelabel;
    BaseFrame* frame;

private slots:
    void timerEvent(QTimerEvent* event) override;
    void downloadFile();
    void httpFinished();
    void httpReadyRead();
    void updateDataReadProgress(qint64 bytesRead, qint64 totalBytes);
    void OnUpdateButtonClicked();
    void OnOkButtonClicked();
    void onAnchorClicked(const QUrl& url);

private:
    void sendDownloadRequest(const QUrl& address);
    void setHeadline(const QString& first, const QString& second);
    void showFailure(const QString& text);
    void showResult();
    // Checks the finished download through readFd and runs what was
    // checked; true when it ran and exited normally with code 0.
    bool installChecked(int readFd);
    // Aborts the download for going past maxDownloadBytes.
    void stopDownload();

    int redirects = 0;
    qint64 written = 0; // of the current request's body
    QString tooLarge;   // why the download was stopped
};
