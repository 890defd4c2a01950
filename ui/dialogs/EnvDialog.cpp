/*
 * The settings window shows and edits auto start, IP security, notifications and the sync folder,
 * and shows the device name, inside a BaseFrame that draws its background and title bar. One
 * process-wide dialog comes from instance(). showDialog reloads the fields from the stored
 * settings, the database and the sync service, then shows the frame. Browsing for a new sync
 * folder runs the choice through path tests, then runs the disk looks off this thread with bounded
 * waits, and puts the folder in the field only when every check passes. Cancel, Escape and a close
 * all reload the fields, so unsaved edits do not outlive them.
 */
#include "ui/dialogs/EnvDialog.h"

#include "app/FolderWalk.h"
#include "app/SorvexLog.h"
#include "data/ConfigStore.h"
#include "data/FileOperations.h"
#include "data/LocalDatabase.h"
#include "data/PathUtils.h"
#include "net/SyncProtocol.h"
#include "net/VelkoSession.h"
#include "platform/AutoStartEntry.h"
#include "platform/FileSystem.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/dialogs/DialogLog.h"
#include "ui/dialogs/UnSyncPopupDlg.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_EnvDialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <atomic>
#include <memory>

namespace {

// The one instance(); the destructor clears it, so a deleted dialog is never handed out again.
EnvDialog* g_env = nullptr;

// A pixelSize of 0 keeps the font's size. spacing is in pixels added to each letter, so -1 draws
// letters one pixel closer.
void setSpacing(QWidget* widget, qreal spacing, int pixelSize = 0)
{
    QFont font = widget->font();
    if (pixelSize)
        font.setPixelSize(pixelSize);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    widget->setFont(font);
}

// Only the stored text "true", in any case, counts as on; any other value, an empty one too, is
// off.
bool isOn(const QString& key)
{
    return ConfigStore::instance()->value(key).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Whole components, without regard to case: ".../Nimbrel2" is not inside
// ".../Nimbrel".
bool isSameOrBelow(const QString& candidate, const QString& folder)
{
    // Both sides are cleaned first, so "/data//Nimbrel/" and "/data/Nimbrel" compare equal. An
    // empty folder contains nothing.
    const QString c = QDir::cleanPath(QDir::fromNativeSeparators(candidate));
    const QString f = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    if (f.isEmpty())
        return false;
    if (c.compare(f, Qt::CaseInsensitive) == 0)
        return true;
    // The root "/" already ends in a separator after cleaning, so no second one is added: with
    // folder "/", the candidate "/data" starts with "/" and counts as below.
    const QString prefix = f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/');
    return c.startsWith(prefix, Qt::CaseInsensitive);
}

// The service's mail suffix after the account id: "MailDomain" of
// "default.cfg", else the built-in one.
QString mailDomain()
{
    const QString configured = ConfigStore::instance()->value(QStringLiteral("MailDomain"));
    return configured.isEmpty() ? QStringLiteral("@velko.com") : configured;
}

} // namespace

EnvDialog* EnvDialog::instance()
{
    // Made without a parent on the first call, and kept until the destructor clears g_env.
    if (!g_env)
        g_env = new EnvDialog;
    return g_env;
}

EnvDialog::EnvDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_EnvDialog),
      m_pFrame(nullptr),
      btnUnSync(QStringLiteral(":/image/res/bt_h01.png"), QStringLiteral(":/image/res/bt_h02.png"),
                QStringLiteral(":/image/res/bt_h03.png")),
      btnChangePath(QStringLiteral(":/image/res/bt_g01.png"), QStringLiteral(":/image/res/bt_g02.png"),
                    QStringLiteral(":/image/res/bt_g03.png")),
      btnSave(QStringLiteral(":/image/res/bt_a01.png"), QStringLiteral(":/image/res/bt_a02.png"),
              QStringLiteral(":/image/res/bt_a03.png")),
      btnCancel(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
                QStringLiteral(":/image/res/bt_e03.png")),
      m_pUnSyncPopup(nullptr),
      m_pNotiDlg(nullptr),
      m_pMoveDlg(nullptr)
{
    ui->setupUi(this);

    // The dialog is shown inside this frame, which draws the background and the title bar.
    // showDialog and closeDialog act on the frame. The frame is application modal, so other
    // windows take no input while it shows.
    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 374;
    m_pFrame->m_nTitleBarHeight = 29;
    m_pFrame->setBackgroundImage(QStringLiteral(":/image/res/bg_setting.png"));
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = BaseFrame::ShowTitle | BaseFrame::ShowMinimize | BaseFrame::ShowClose;
    m_pFrame->m_sTitle = QStringLiteral("환경설정");
    m_pFrame->m_sTitleStyle = QStringLiteral(
        "QLabel {  font-family: 돋움; font-size: 12px; selection-color: white; font-weight: bold; }");
    m_pFrame->m_titleColor = QColor(255, 255, 255, 255);
    m_pFrame->m_nContentLeft = 3;
    m_pFrame->m_nButtonTop = 10;
    m_pFrame->m_nButtonRight = 9;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    // These labels and the check box are drawn at 12 px with letters one pixel closer; the id
    // label, the two other check boxes and the fields keep normal spacing.
    for (QWidget* w : {static_cast<QWidget*>(ui->label_2), static_cast<QWidget*>(ui->label_3),
                       static_cast<QWidget*>(ui->label_5), static_cast<QWidget*>(ui->label_6),
                       static_cast<QWidget*>(ui->label_7), static_cast<QWidget*>(ui->label_8),
                       static_cast<QWidget*>(ui->check_IPSecurity)})
        setSpacing(w, -1, 12);
    setSpacing(ui->label_id, 0, 12);
    ui->label_id->setStyleSheet(QStringLiteral("font: 12px \"돋움\"; font-weight:600;"));
    setSpacing(ui->check_AutoStart, 0, 12);
    setSpacing(ui->check_ShowNotification, 0, 12);
    setSpacing(ui->lineEdit_syncpath, 0);
    setSpacing(ui->lineEdit_PCName, 0);

    // Drops the question-mark button from the title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    btnUnSync.place(this, "btnUnSync", QPoint(262, 13), QStringLiteral("싱크 해제"),
                    QStringLiteral("font: 11px \"돋움\";"), 6, 6);
    setSpacing(&btnUnSync, -1);
    btnChangePath.place(this, "btnChangePath", QPoint(304, 73), QStringLiteral("찾아보기"),
                        QStringLiteral("font: 11px \"돋움\"; font-weight:300; color:#222222;"), 6, 6);
    setSpacing(&btnChangePath, -1);
    btnSave.place(this, "btnSave", QPoint(137, 268), QStringLiteral("저장"),
                  QStringLiteral("font: 12px \"돋움\"; font-weight:600; color:#ffffff;"), 10, 8);
    // White text is set in all three colour groups, so the save label stays white when the window
    // is inactive or the button is disabled.
    QPalette savePalette = btnSave.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        savePalette.setColor(group, QPalette::WindowText, Qt::white);
        savePalette.setColor(group, QPalette::Text, Qt::white);
    }
    btnSave.setPalette(savePalette);
    QFont saveFont = btnSave.font();
    saveFont.setPixelSize(12);
    saveFont.setBold(true);
    btnSave.setFont(saveFont);
    btnCancel.place(this, "btnCancel", QPoint(186, 268), QStringLiteral("취소"), QString(), 11, 8);
    QFont cancelFont = btnCancel.font();
    cancelFont.setPixelSize(12);
    cancelFont.setBold(false);
    btnCancel.setFont(cancelFont);

    // The hover notice is a tool-tip window of its own, shaped by the image's mask so that only
    // the image's opaque pixels show; eventFilter places it and shows it.
    const QPixmap layer(QStringLiteral(":/image/res/layer_noti.png"));
    m_tooltipLayer.setPixmap(layer);
    m_tooltipLayer.setMask(layer.mask());
    m_tooltipLayer.setWindowFlags(Qt::ToolTip);
    m_tooltipLayer.hide();

    const QRect help = ui->label_tooltip->geometry();
    // Widens the help label's hover area by 10 px to the left.
    ui->label_tooltip->setGeometry(help.adjusted(-10, 0, 0, 0));

    connect(&btnUnSync, &QPushButton::clicked, this, &EnvDialog::onUnSyncButtonClicked);
    connect(&btnChangePath, &QPushButton::clicked, this, &EnvDialog::onChangepathButtonClicked);
    connect(&btnSave, &QPushButton::clicked, this, &EnvDialog::onSaveButtonClicked);
    connect(&btnCancel, &QPushButton::clicked, this, &EnvDialog::onCancelButtonClicked);
    // Hover events on the help label reach eventFilter, which shows and hides the notice.
    ui->label_tooltip->installEventFilter(this);

    // The fields are filled once here and again on every showDialog.
    loadSettings();
    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("환경설정"));
}

EnvDialog::~EnvDialog()
{
    // ui was made with new in the constructor and is owned here.
    delete ui;
    if (g_env == this)
        g_env = nullptr;
}

void EnvDialog::showDialog()
{
    // Any unsync popup left from an earlier showing is closed, and unsaved edits are replaced by
    // the stored values.
    closeUnSyncPopup();
    loadSettings();
    m_pFrame->showFrame();
}

void EnvDialog::closeDialog()
{
    // Closes the frame, not the dialog inside it.
    m_pFrame->close();
}

void EnvDialog::closeUnSyncPopup()
{
    // onUnSyncClose sets m_pUnSyncPopup back to null when the popup emits closed.
    UnSyncPopupDlg::dispose(m_pUnSyncPopup);
}

void EnvDialog::loadSettings()
{
    ui->check_AutoStart->setChecked(AutoStartEntry::isOn());
    ui->check_IPSecurity->setChecked(isOn(QStringLiteral("IPSecurity")));
    ui->check_ShowNotification->setChecked(isOn(QStringLiteral("ShowNotification")));

    const QString userId = VelkoSession::instance()->userId;
    QString diskId, syncId, historyId, status, path;
    // When the database has no row for the user, the field and m_sCurPath keep what they held
    // before.
    if (LocalDatabase::instance()->getUser(userId, diskId, syncId, historyId, status, path)) {
        m_sCurPath = path;
        ui->lineEdit_syncpath->setText(QDir::toNativeSeparators(path));
    }

    const QString id = userId + mailDomain();
    const QString paragraph =
        QStringLiteral("<p style=\"font-family:'돋움'; font-size:12px; font-weight:%1;\">%2</p>");
    // The tooltip always carries the whole id at normal weight; the label's own text may be
    // shortened.
    ui->label_id->setToolTip(paragraph.arg(QStringLiteral("400"), id.toHtmlEscaped()));
    // An estimate from the width of "x", kept as it always was: a text just
    // short of the width is shortened too.
    const int c = QFontMetrics(ui->label_id->font()).horizontalAdvance(QLatin1Char('x'));
    const int w = ui->label_id->width();
    const int e = c * int(id.size());
    QString shown = id;
    // Example: c = 7 and a 20-character id give e = 140. In a label 120 wide, e > w, so the first
    // 120/7 - 4 = 13 characters and ".." are shown. In a label 145 wide, w - e = 5 < 7, so 145/7 -
    // 4 = 16 characters are kept.
    if (c > 0 && (e > w || (0 < w - e && w - e < c)))
        shown = id.left(w / c - 4) + QStringLiteral("..");
    ui->label_id->setText(paragraph.arg(QStringLiteral("600"), shown.toHtmlEscaped()));

    SyncProtocol protocol;
    QVariantMap device;
    // The device name arrives percent-encoded, so "My%20PC" shows as "My PC". When deviceInfo
    // fails, the field keeps its earlier text.
    if (protocol.deviceInfo(syncId, device))
        ui->lineEdit_PCName->setText(
            QUrl::fromPercentEncoding(device.value(QStringLiteral("name")).toString().toUtf8()));
}

void EnvDialog::showMessage(int nType, const QString& sArg)
{
    // Each call makes a new frameless, parentless notice window; m_pNotiDlg points only to the
    // latest one.
    m_pNotiDlg = new UserNotiDialog(nullptr);
    m_pNotiDlg->setMessage(nType, sArg);
    m_pNotiDlg->setWindowFlags(Qt::FramelessWindowHint);
    m_pNotiDlg->showDialog();
}

namespace {

// What the looks at a candidate sync folder found.
enum class Candidate { Taken, NotFixed, NotCreated, NotEmpty, CannotLook };

// The first looks of a browse at a candidate: whether it and the folder it
// lies in answer at all, and their volume. Taken: the checks go on. A look
// that fails for another reason than "not there" is no missing folder: it
// is told as one that cannot be looked at.
Candidate firstLooks(const QString& candidate)
{
    FileSystem* fs = FileSystem::instance();
    // Example: for "/data/Nimbrel", both "/data/Nimbrel" and "/data" are looked at. If either
    // reports cannotLook, the result is CannotLook before the drive type is asked.
    if (fs->attributes(candidate).cannotLook() || fs->attributes(QFileInfo(candidate).path()).cannotLook())
        return Candidate::CannotLook;
    return isFixedDrive(candidate) ? Candidate::Taken : Candidate::NotFixed;
}

// The checks after them, in order; an empty candidate made by the write
// test goes again.
Candidate checks(const QString& candidate)
{
    FileSystem* fs = FileSystem::instance();
    if (!canCreateFolderIn(candidate))
        return Candidate::NotCreated;
    QList<FileSystem::Listed> names;
    const int listed = fs->listFolder(candidate, &names);
    // A listing error other than the folder being gone is CannotLook. A missing folder goes on to
    // the emptiness check.
    if (listed != 0 && !FileSystem::isGone(listed))
        return Candidate::CannotLook;
    if (!isEmptyForSync(candidate))
        return Candidate::NotEmpty;
    // Only a folder that is empty goes; nothing moves before "저장".
    fs->removeDirectory(candidate);
    return Candidate::Taken;
}

// Runs step off this thread for at most waitMs; CannotLook when it did not
// end by then.
Candidate lookedAt(const char* what, Candidate (*step)(const QString&), const QString& candidate, int waitMs)
{
    // The result lives in a shared atomic that the step's lambda also holds. A step still running
    // after the wait ends therefore writes into live memory, and its late answer is dropped. The
    // atomic starts as CannotLook.
    auto found = std::make_shared<std::atomic<int>>(int(Candidate::CannotLook));
    if (!FolderWalk::await(what, [step, candidate, found] { *found = int(step(candidate)); }, waitMs))
        return Candidate::CannotLook;
    return Candidate(found->load());
}

} // namespace

void EnvDialog::onChangepathButtonClicked()
{
    // The chooser starts in the folder above the current sync folder: "/home/u/Nimbrel" opens at
    // "/home/u".
    const QString current = ui->lineEdit_syncpath->text();
    const QString chosen = chooseFolder(this, QFileInfo(QDir::fromNativeSeparators(current)).path());
    QString tested = chosen;
    // The path test runs on the chooser's answer before the empty check; an empty answer that
    // passes it changes nothing.
    if (!isSafePath(tested)) {
        showMessage(UserNotiDialog::FolderNotCreated);
        return;
    }
    if (chosen.isEmpty())
        return;
    // The candidate is the chosen folder joined with "Nimbrel". Choosing the folder that holds the
    // current sync folder gives the same path, and nothing changes.
    const QString candidate = joinPath(QDir::fromNativeSeparators(chosen), QStringLiteral("Nimbrel"));
    if (QDir::toNativeSeparators(candidate).compare(current, Qt::CaseInsensitive) == 0)
        return;
    // A candidate at or inside the current sync folder is refused before any disk look.
    if (isSameOrBelow(candidate, current)) {
        showMessage(UserNotiDialog::FolderInsideSync);
        return;
    }
    // Off this thread: a folder on a mount that does not answer holds its
    // look, never the window or a quit.
    const QPointer<EnvDialog> self(this);
    Candidate found = lookedAt("the settings' look at a chosen folder", firstLooks, candidate,
                               FolderChooser::LookWaitMs);
    // The checks run under the CheckWaitMs limit, and only when the first looks returned Taken.
    if (self && found == Candidate::Taken)
        found = lookedAt("the settings' checks of a chosen folder", checks, candidate, FolderChooser::CheckWaitMs);
    if (!self)
        return;
    switch (found) {
    case Candidate::NotFixed:
        showMessage(UserNotiDialog::NotFixedDrive);
        return;
    case Candidate::NotCreated:
        showMessage(UserNotiDialog::FolderNotCreated);
        return;
    case Candidate::NotEmpty:
        showMessage(UserNotiDialog::SameFolderExists);
        return;
    case Candidate::CannotLook:
        // Only this case is logged; the other cases are told to the user alone.
        qCWarning(lcDialogs, "settings: the chosen folder cannot be looked at");
        showMessage(UserNotiDialog::FolderCannotBeRead);
        return;
    case Candidate::Taken:
        break;
    }
    // Reached only when both rounds returned Taken; the field shows the new path in native
    // separators.
    m_sNewPath = QDir::toNativeSeparators(candidate);
    ui->lineEdit_syncpath->setText(m_sNewPath);
}

void EnvDialog::onUnSyncButtonClicked()
{
    SorvexLog::click(QStringLiteral("setting"), QStringLiteral("unsync"), false);
    // Any popup already open is closed first, so only one is live. Its envClose closes the whole
    // settings frame, and closed clears the pointer.
    closeUnSyncPopup();
    m_pUnSyncPopup = new UnSyncPopupDlg(nullptr);
    connect(m_pUnSyncPopup, &UnSyncPopupDlg::envClose, this, &EnvDialog::onEnvClose);
    connect(m_pUnSyncPopup, &UnSyncPopupDlg::closed, this, &EnvDialog::onUnSyncClose);
    m_pUnSyncPopup->showDialog();
}

void EnvDialog::onSaveButtonClicked()
{
    // Only this dialog is hidden, not the frame, and only when saveSettings returns true;
    // otherwise it stays open.
    if (saveSettings())
        setVisible(false);
}

void EnvDialog::onCancelButtonClicked()
{
    // Reloading drops the unsaved edits before the frame closes.
    loadSettings();
    m_pFrame->close();
}

void EnvDialog::onEnvClose()
{
    m_pFrame->close();
}

void EnvDialog::onUnSyncClose()
{
    m_pUnSyncPopup = nullptr;
}

bool EnvDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->label_tooltip) {
        if (event->type() == QEvent::Enter) {
            // The label's top-left is mapped to the screen. The 209 by 56 notice sits 26 px to the
            // left of it and exactly its own height above, so the notice's lower edge meets the
            // label's top. Every event still goes on to the base filter.
            const QPoint at = mapToGlobal(ui->label_tooltip->geometry().topLeft() - QPoint(26, 56));
            m_tooltipLayer.setGeometry(QRect(at, QSize(209, 56)));
            m_tooltipLayer.show();
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::MouseButtonPress) {
            m_tooltipLayer.hide();
        }
    }
    return QObject::eventFilter(watched, event);
}

void EnvDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape reloads the stored values and hides this dialog, not the frame; QDialog's own reject
    // on Escape never runs.
    if (event->key() == Qt::Key_Escape) {
        loadSettings();
        hide();
    }
    // Nothing goes on to QDialog: Enter presses no button.
    event->accept();
}

void EnvDialog::closeEvent(QCloseEvent* event)
{
    loadSettings();
    // Ignoring the event refuses the close, so WA_DeleteOnClose does not delete the dialog. It is
    // hidden instead, with its fields reloaded.
    event->ignore();
    hide();
}
