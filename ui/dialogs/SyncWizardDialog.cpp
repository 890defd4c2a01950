/*
 * The wizard's first page, where the user signs in. It checks the id and password typed, has the
 * session sign in with the IP-security switch, then asks the wizard for page 1 and turns the code
 * it returns into a coloured notice. Three labels act as clickable controls through the event
 * filter: two open member-service pages and one flips the switch. The completion step later reads
 * both fields again through saveLogin.
 */
#include "ui/dialogs/SyncWizardDialog.h"

#include "data/DesktopIntegration.h"
#include "net/ServiceHosts.h"
#include "net/VelkoSession.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/dialogs/WizardKeys.h"
#include "ui/dialogs/WizardLook.h"
#include "ui_SyncWizardDialog.h"

#include <QEvent>

namespace {

// Wraps a resource path in a rich-text img tag so a QLabel shows the picture; the IP switch's
// label swaps its on and off images this way.
QString imageParagraph(const char* image)
{
    return QStringLiteral("<html><head/><body><p><img src=\"%1\"/></p></body></html>")
        .arg(QLatin1String(image));
}

} // namespace

SyncWizardDialog::SyncWizardDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_SyncWizardDialog),
      btnComplete(QStringLiteral(":/image/res/bt_d01.png"), QStringLiteral(":/image/res/bt_d02.png"),
                  QStringLiteral(":/image/res/bt_d03.png"))
{
    ui->setupUi(this);

    setWizardFont(this, 0);
    setWizardFont(ui->label_state_0_1, 12, false);
    for (QLabel* label : {ui->label_state_0_3, ui->label_state_0_4, ui->label_state_0_5})
        setWizardFont(label, 11);
    // Drops the title bar's context-help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    placeWizardButton(btnComplete, this, "btnComplete", QPoint(201, 146), QStringLiteral("확인"),
                      QStringLiteral("font: 11px \"돋움\"; font-weight:600; color:#FFFFFF;"), 18, 6);
    setWizardFont(&btnComplete, 11);

    ui->lineEdit_state_0_id->setStyleSheet(wizardFieldStyle());
    ui->lineEdit_state_0_password->setStyleSheet(wizardFieldStyle());

    // The connect calls are made after the button has been placed.
    connect(&btnComplete, &QPushButton::clicked, this, &SyncWizardDialog::onBtnSubmitClicked);
    // Enter in the id field moves focus to the password field. Enter there submits, the same as
    // the button. The lambda's context is the password field, so the connection goes away with
    // that field.
    connect(ui->lineEdit_state_0_id, &QLineEdit::returnPressed, ui->lineEdit_state_0_password,
            [this] { ui->lineEdit_state_0_password->setFocus(); });
    connect(ui->lineEdit_state_0_password, &QLineEdit::returnPressed, this, &SyncWizardDialog::onBtnSubmitClicked);

    // WA_Hover makes these labels send HoverEnter and HoverLeave, which the filter needs for the
    // hand cursor. The filter also gets their mouse releases.
    for (QLabel* label : {ui->label_state_0_4, ui->label_state_0_5, ui->label_secure_onoff}) {
        label->setAttribute(Qt::WA_Hover);
        label->installEventFilter(this);
    }
    // The switch starts on. Each click on its label flips this value, and the value is what login
    // receives on submit.
    m_bIpSecurity = true;
}

SyncWizardDialog::~SyncWizardDialog()
{
    delete ui;
}

void SyncWizardDialog::showNotice(const QString& text, const QString& colour)
{
    // The text is HTML-escaped, so a server message with '<' or '&' shows as typed. The colour
    // goes into the CSS as "#" plus the six digits: "FF0000" becomes color:#FF0000.
    ui->label_state_0_3->setText(
        QStringLiteral("<html><head/><body><p style=\"margin:0px;\"><span style=\"font-family:'돋움'; "
                       "font-size:11px; color:#%1;\">%2</span></p></body></html>")
            .arg(colour, text.toHtmlEscaped()));
}

void SyncWizardDialog::setUserId(const QString& id)
{
    ui->lineEdit_state_0_id->setText(id);
}

void SyncWizardDialog::focusUserId()
{
    ui->lineEdit_state_0_id->setFocus();
}

void SyncWizardDialog::saveLogin()
{
    // Reads both fields at call time, so they must still hold what was signed in with when the
    // completion step calls this.
    VelkoSession::instance()->saveLogin(ui->lineEdit_state_0_id->text(), ui->lineEdit_state_0_password->text());
}

bool SyncWizardDialog::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
        // The member service's own pages need no sign-in: no hand-off.
        if (watched == ui->label_state_0_4) {
            openUrlInBrowser(httpsUrl(memberHost(), QStringLiteral("/joinuser/general.do?step=01")));
        } else if (watched == ui->label_state_0_5) {
            openUrlInBrowser(httpsUrl(memberHost(), QStringLiteral("/finduser/findid.do?t__nil_loginbox=id")));
        } else if (watched == ui->label_secure_onoff) {
            m_bIpSecurity = !m_bIpSecurity;
            // The label shows img_ip.png while the switch is on and img_ip_off.png while it is
            // off.
            ui->label_secure_onoff->setText(
                imageParagraph(m_bIpSecurity ? ":/image/res/img_ip.png" : ":/image/res/img_ip_off.png"));
        }
    } else if (type == QEvent::HoverEnter) {
        // The cursor is set on the dialog itself, and only the watched labels send hover events
        // here.
        setCursor(Qt::PointingHandCursor);
    } else if (type == QEvent::HoverLeave) {
        unsetCursor();
    }
    // Always passes the event on, so the labels still get their own handling.
    return QDialog::eventFilter(watched, event);
}

void SyncWizardDialog::keyPressEvent(QKeyEvent* event)
{
    // Every key press goes to takeWizardKey, and QDialog's own key handling is never called from
    // here.
    takeWizardKey(event);
}

void SyncWizardDialog::onBtnSubmitClicked()
{
    const QString red = QStringLiteral("FF0000");
    const QString grey = QStringLiteral("777777");
    // Used as typed: blanks around an id are the service's to judge.
    const QString id = ui->lineEdit_state_0_id->text();
    const QString password = ui->lineEdit_state_0_password->text();
    // The three checks run in order: empty id, empty password, then '@' in the id. The first one
    // that fails shows a red notice and returns before any network call.
    if (id.isEmpty()) {
        showNotice(QStringLiteral("인증할 아이디를 입력하세요."), red);
        return;
    }
    if (password.isEmpty()) {
        showNotice(QStringLiteral("패스워드를 입력하세요."), red);
        return;
    }
    if (id.contains(QLatin1Char('@'))) {
        showNotice(QStringLiteral("이메일 대신 아이디만 입력해주세요."), red);
        return;
    }
    // Shown before signing in. It stays on screen when gotoPage returns a code the switch does not
    // list.
    showNotice(QStringLiteral("Nimbrel에 접속 중 입니다."), grey);

    VelkoSession* session = VelkoSession::instance();
    // Without a wizard attached, the session's errorMessage is shown even when login succeeded.
    if (!session->login(id, password, m_bIpSecurity) || !m_pBase) {
        showNotice(session->errorMessage, red);
        return;
    }
    // Each listed code from gotoPage(1) has its own notice. For example, 410 gives the red sign-up
    // notice and 0 gives the grey success notice.
    switch (m_pBase->gotoPage(1)) {
    case 0:
        showNotice(QStringLiteral("로그인 인증을 성공하였습니다."), grey);
        break;
    case 402:
        showNotice(QStringLiteral("실명인증 된 아이디로 이용해주세요."), red);
        break;
    case 407:
        showNotice(QStringLiteral("사용중인 기존 아이디와 연결 후 사용하세요."), red);
        break;
    case 410:
        showNotice(QStringLiteral("Nimbrel에 가입 후 사용하세요."), red);
        break;
    case 550:
        showNotice(QStringLiteral("서비스 점검 중입니다. 잠시 뒤 이용해주세요."), red);
        break;
    default:
        // The wizard's message box shows the code; the connecting notice stays.
        break;
    }
}
