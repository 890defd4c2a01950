/*
 * Drives one update from offer to outcome. The update button switches the window to its progress
 * look and arms a 100 ms timer. The timer's event runs downloadFile, which picks a free numbered
 * file in the data folder and sends the request. Each readyRead chunk goes straight into that
 * file, counted against maxDownloadBytes. Every request ends in httpFinished, which fails, follows
 * a redirection by truncating the same file and asking again, or hands a read-only descriptor to
 * installChecked. installChecked runs the installer only after CheckedInstaller has copied and
 * verified it. OK may restart the program, then removes the download and quits.
 */
#include "updater/UpdateDialog.h"

#include "data/FileOperations.h"
#include "data/PathUtils.h"
#include "platform/RegistryKey.h"
#include "updater/CheckedInstaller.h"
#include "updater/UpdaterConfig.h"

#include "ui_UpdateDialog.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QMessageBox>
#include <QNetworkReply>
#include <QProcess>
#include <QTimerEvent>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Empty unless set; OnOkButtonClicked then starts the program from the updater's own folder.
QString UpdateDialog::programFolder;
std::function<void(const QString&)> UpdateDialog::beforeInstallerStarts;
// Null unless set; downloadFile then draws from std::rand().
std::function<int()> UpdateDialog::drawNumber;

namespace {

// Compared in httpFinished with the running count of followed redirections, so the sixth
// redirection fails the download.
const int maxRedirects = 5;
const QString title = QStringLiteral("Nimbrel 업데이트");

// Sizes are in pixels, not points, and letters are drawn one pixel closer together.
QFont dialogFont(int pixelSize, int weight)
{
    QFont font(QStringLiteral("돋움"));
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    return font;
}

// %1 takes the error text, which is empty when no file was open.
const QString downloadFailed = QStringLiteral("업데이트 다운로드에 실패했습니다. 다시 시도하세요.\n에러 내용(%1)");

} // namespace

UpdateDialog::UpdateDialog(QWidget* parent)
    : QDialog(parent), ui(nullptr),
      btnUpdate(QStringLiteral(":/image/res/bt_c01.png"), QStringLiteral(":/image/res/bt_c02.png"),
                QStringLiteral(":/image/res/bt_c03.png")),
      btnOK(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
            QStringLiteral(":/image/res/bt_e03.png")),
      frame(new BaseFrame)
{
    ui = new Ui::UpdateDialog;
    ui->setupUi(this);
    setFont(QFont(QStringLiteral("돋움")));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0xfc, 0xfc, 0xfc));
    palette.setColor(QPalette::Base, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);

    frame->m_nTitleBarWidth = 316;
    frame->m_nTitleBarHeight = 18;
    frame->setBackgroundImage(QStringLiteral(":/image/res/bg_update01.png"));
    frame->setWindowModality(Qt::ApplicationModal);
    frame->setContentWidget(this);
    frame->m_nFlags = BaseFrame::ShowClose;
    frame->m_nButtonRight = 6;
    frame->m_nButtonTop = 5;
    frame->m_nContentLeft = 3;

    ui->label_1->setFont(dialogFont(12, 600));
    ui->label_2->setFont(dialogFont(12, 600));
    ui->label_3->setFont(dialogFont(11, 400));
    setHeadline(QStringLiteral("Nimbrel 업데이트 "), QStringLiteral("사항이 있습니다."));
    // Clears the context help button that dialogs carry by default.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    const QString buttonFont = QStringLiteral("font-family: '돋움'; font-size: 12px; font-weight: 600;");
    btnOK.place(this, "btnOK", QPoint(133, 54), QStringLiteral("확인"),
                QStringLiteral("QPushButton { color: #222222; ") + buttonFont + QStringLiteral(" }"), 10, 8);
    // OK stays hidden until showResult shows it at this same position.
    btnOK.hide();
    btnUpdate.place(this, "btnUpdate", QPoint(121, 116), QStringLiteral("업데이트"),
                    QStringLiteral("QPushButton { color: white; ") + buttonFont + QStringLiteral(" }"), 10, 8);

    updatelabel.setParent(this);
    updatelabel.setObjectName(QStringLiteral("updatelabel"));
    updatelabel.setGeometry(231, 128, 80, 20);
    updatelabel.setReadOnly(true);
    updatelabel.setFrameShape(QFrame::NoFrame);
    updatelabel.setLineWidth(0);
    updatelabel.document()->setDocumentMargin(0);
    updatelabel.document()->setTextWidth(80);
    // With link opening off, a click only emits anchorClicked for onAnchorClicked; the browser
    // does not try to navigate to "updatelist".
    updatelabel.setOpenLinks(false);
    updatelabel.setOpenExternalLinks(false);
    updatelabel.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    updatelabel.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette linkPalette = updatelabel.palette();
    // Set for all three groups, so the colours hold when the window loses focus or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        linkPalette.setColor(group, QPalette::Base, QColor(0xfd, 0xfd, 0xfd));
        linkPalette.setColor(group, QPalette::Text, QColor(0x33, 0x33, 0x33));
    }
    updatelabel.setPalette(linkPalette);
    updatelabel.setFont(dialogFont(11, 400));
    updatelabel.setHtml(QStringLiteral("<p style=\"margin:0\"><a href=\"updatelist\" style=\"color:#526fe4; "
                                       "text-decoration:none; font-family:'돋움'; font-size:12px;\">업데이트 내역</a></p>"));

    ui->progressBar->hide();
    connect(&updatelabel, &QTextBrowser::anchorClicked, this, &UpdateDialog::onAnchorClicked);
    connect(&btnUpdate, &QPushButton::clicked, this, &UpdateDialog::OnUpdateButtonClicked);
    connect(&btnOK, &QPushButton::clicked, this, &UpdateDialog::OnOkButtonClicked);
    installed = false;
    // Seeds rand() for the installer's name; downloadFile seeds it again right before it draws.
    std::srand(unsigned(QDateTime::currentMSecsSinceEpoch()));
    frame->setWindowTitle(title);
}

UpdateDialog::~UpdateDialog()
{
    // Null except while a download is under way; deleting null does nothing.
    delete installerFile;
    delete ui;
}

void UpdateDialog::showDialog()
{
    frame->showFrame();
}

void UpdateDialog::setHeadline(const QString& first, const QString& second)
{
    const QString span = QStringLiteral("<span style=\"font-family:'돋움'; font-size:12px; font-weight:600; "
                                        "color:%1;\">%2</span>");
    ui->label_1->setText(QStringLiteral("<p align=\"center\">") + span.arg(QStringLiteral("#526fe9"), first)
                         + span.arg(QStringLiteral("#333333"), second) + QStringLiteral("</p>"));
}

void UpdateDialog::showFailure(const QString& text)
{
    // Never blocks: the window goes on to its result.
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    // The box frees itself when closed, since nothing keeps a pointer to it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void UpdateDialog::OnUpdateButtonClicked()
{
    frame->setBackgroundImage(QStringLiteral(":/image/res/bg_update02.png"));
    ui->label_2->hide();
    ui->label_3->hide();
    ui->label_bottom->hide();
    ui->label_noti->hide();
    // Disconnected first, so a second click cannot start a second download; close() then hides the
    // button.
    disconnect(&btnUpdate, &QPushButton::clicked, nullptr, nullptr);
    btnUpdate.close();
    ui->progressBar->show();
    setHeadline(QStringLiteral("Nimbrel 업데이트 "), QStringLiteral("중입니다."));
    // The download starts from timerEvent when this timer fires, not here.
    startTimer.start(100, this);
}

void UpdateDialog::timerEvent(QTimerEvent* event)
{
    // Timers other than startTimer go to the base class.
    if (event->timerId() != startTimer.timerId())
        return QDialog::timerEvent(event);
    // Stopped before anything else, so the download starts only once.
    startTimer.stop();
    downloadFile();
}

void UpdateDialog::downloadFile()
{
    std::srand(unsigned(QDateTime::currentMSecsSinceEpoch()));
    // A name another process still has open (a second updater's download)
    // is never taken over.
    for (;;) {
        // A draw of 4711, for example, gives 4711.exe in the data folder. The loop ends only on a
        // name that is free or was freed; otherwise it draws again.
        installerPath = joinPath(dataDirectory(), QStringLiteral("%1.exe").arg(drawNumber ? drawNumber() : std::rand() % 32768));
        if (!QFile::exists(installerPath))
            break;
        if (canOpenExclusively(installerPath) && QFile::remove(installerPath))
            break;
    }
    installerFile = new QFile(installerPath);
    // Truncate empties a file that appeared after the check. On failure no request is sent.
    if (!installerFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        showFailure(downloadFailed.arg(installerFile->errorString()));
        delete installerFile;
        installerFile = nullptr;
        return;
    }
    // url is replaced in httpFinished by each redirection target that is followed.
    sendDownloadRequest(url);
}

void UpdateDialog::sendDownloadRequest(const QUrl& address)
{
    QNetworkRequest request(address);
    // Redirects are followed here, by hand, and counted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // reply is a QPointer, so it becomes null by itself once the reply object is deleted.
    reply = manager.get(request);
    if (!reply) {
        showFailure(QStringLiteral("업데이트 다운로드에 실패했습니다."));
        QApplication::quit();
        return;
    }
    // The count restarts for each request, because a redirected request rewrites the file from
    // zero.
    written = 0;
    // What arrives waits in the reply only this long before it is written.
    reply->setReadBufferSize(1024 * 1024);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        // A declared length over the limit aborts the download before any body arrives. A missing
        // or understated length is caught by the count in httpReadyRead.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxDownloadBytes)
            stopDownload();
    });
    connect(reply, &QNetworkReply::finished, this, &UpdateDialog::httpFinished);
    connect(reply, &QIODevice::readyRead, this, &UpdateDialog::httpReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdateDialog::updateDataReadProgress);
}

void UpdateDialog::httpReadyRead()
{
    if (!installerFile || !reply)
        return;
    const QByteArray data = reply->readAll();
    // Checked before writing, so the file never holds more than the limit. With a limit of 100 and
    // 90 bytes written, a 20-byte chunk stops the download and is dropped.
    if (written + data.size() > maxDownloadBytes)
        return stopDownload();
    written += data.size();
    installerFile->write(data);
}

void UpdateDialog::stopDownload()
{
    // Only the first call acts; both the header check and the byte count can get here.
    if (!reply || !tooLarge.isEmpty())
        return;
    tooLarge = QStringLiteral("the installer is larger than %1 bytes").arg(maxDownloadBytes);
    // Ends in httpFinished, as every failed download does.
    reply->abort();
}

void UpdateDialog::updateDataReadProgress(qint64 bytesRead, qint64 totalBytes)
{
    ui->progressBar->setMaximum(int(totalBytes));
    ui->progressBar->setValue(int(bytesRead));
}

void UpdateDialog::httpFinished()
{
    // What gets checked and run is the file this descriptor has open, taken
    // before the writer lets go of it.
    int readFd = -1;
    if (installerFile) {
        // Flushed so the buffered tail is in the file before readFd reads it.
        installerFile->flush();
        readFd = ::open(QFile::encodeName(installerPath).constData(), O_RDONLY | O_CLOEXEC);
        installerFile->close();
    }
    const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    const QUrl next = target.isEmpty() ? QUrl() : url.resolved(target);
    QString error;
    // The size stop is checked first, because abort() also sets a network error whose text would
    // hide the reason.
    if (!tooLarge.isEmpty())
        error = tooLarge;
    else if (reply->error() != QNetworkReply::NoError)
        error = reply->errorString();
    else if (!target.isEmpty() && ++redirects > maxRedirects)
        error = QStringLiteral("too many redirections");
    // A redirection leaves TLS never: not to plain http, not to a local file.
    else if (!target.isEmpty() && next.scheme() != QLatin1String("https"))
        error = QStringLiteral("redirection to %1 refused").arg(next.scheme() + QStringLiteral(":"));
    // On failure the partial file is removed, the reply is freed later, and the window shows its
    // result with OK.
    if (!error.isEmpty() || !installerFile) {
        if (readFd >= 0)
            ::close(readFd);
        QFile::remove(installerPath);
        reply->deleteLater();
        delete installerFile;
        installerFile = nullptr;
        showFailure(downloadFailed.arg(error));
        setHeadline(QStringLiteral("Nimbrel 업데이트"), QStringLiteral("를 실패했습니다."));
        showResult();
        return;
    }
    // For a redirection, the same file is reopened truncated and the request is repeated to the
    // resolved target; sendDownloadRequest replaces reply.
    if (!target.isEmpty()) {
        ::close(readFd);
        url = next;
        reply->deleteLater();
        installerFile->open(QIODevice::WriteOnly | QIODevice::Truncate);
        installerFile->resize(0);
        sendDownloadRequest(url);
        return;
    }
    reply->deleteLater();
    // From here on, only readFd still refers to the downloaded file.
    reply = nullptr;
    delete installerFile;
    installerFile = nullptr;

    // A readFd of -1 means the file could not be reopened, which counts as a failed installation.
    installed = readFd >= 0 && installChecked(readFd);
    if (readFd >= 0)
        ::close(readFd);
    if (installed)
        setHeadline(QStringLiteral("Nimbrel 업데이트"), QStringLiteral("가 완료되었습니다."));
    else
        setHeadline(QStringLiteral("Nimbrel 업데이트"), QStringLiteral("를 실패했습니다."));
    showResult();
}

bool UpdateDialog::installChecked(int readFd)
{
    CheckedInstaller checked;
    // The installer is copied into a sealed memory file and the copy is checked; when the check
    // fails, the download is deleted.
    if (!checked.take(readFd, expectedSigner())) {
        QFile::remove(installerPath);
        return false;
    }
    // The hook receives the download's path, but what runs is the checked copy.
    if (beforeInstallerStarts)
        beforeInstallerStarts(installerPath);
    QProcess installer;
    installer.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec, so the copy's descriptor survives exec and the
    // /proc path from program() resolves there.
    installer.setChildProcessModifier([&checked] { checked.passDescriptor(); });
    installer.start(checked.program(), {QStringLiteral("/S")});
    // These waits block the window's event loop for the whole installation.
    if (!installer.waitForStarted(-1))
        return false;
    // No time limit: a slow installation is not a failed one.
    installer.waitForFinished(-1);
    // A crash or a nonzero exit code counts as failure.
    return installer.exitStatus() == QProcess::NormalExit && installer.exitCode() == 0;
}

void UpdateDialog::showResult()
{
    // Sized to the button's normal picture, at the spot where the constructor placed it.
    btnOK.setGeometry(133, 54, btnOK.m_normal.width(), btnOK.m_normal.height());
    btnOK.show();
    ui->progressBar->hide();
}

void UpdateDialog::OnOkButtonClicked()
{
    if (installed) {
        RegistryKey key(RegistryKey::Root::LocalMachine, QStringLiteral("SOFTWARE\\Velko\\Nimbrel"));
        const QVariant reboot = key.value(QStringLiteral("reboot"));
        // The program is restarted unless the key holds an unsigned 1 under "reboot". Any other
        // type or value, or no value at all, means a restart.
        if (!(reboot.typeId() == QMetaType::UInt && reboot.toUInt() == 1)) {
            const QString folder = programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder;
            QProcess::startDetached(joinPath(folder, QStringLiteral("Nimbrel")), QStringList());
        }
        // Up to 101 attempts to delete the download; the loop stops once the file is gone or
        // removed.
        for (int i = 0; i < 101 && QFile::exists(installerPath); ++i) {
            if (QFile::remove(installerPath))
                break;
        }
    }
    // Quits whether or not the installation succeeded.
    QApplication::quit();
}

void UpdateDialog::onAnchorClicked(const QUrl& link)
{
    // Only the one link that the constructor put in the label opens the history page.
    if (link == QUrl(QStringLiteral("updatelist")))
        QDesktopServices::openUrl(QUrl(updateHistoryUrl()));
}
