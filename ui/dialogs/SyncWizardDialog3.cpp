/*
 * The wizard's last page. It shows the PC name and sync folder as a summary, with each value also
 * set as its field's tooltip. It has a help link on a label, Back, and a finish button. Finishing
 * hides the wizard, runs the set-up through the wizard, then closes it. The fields get their look
 * and the button gets focus only when setSyncInfo is called, so the wizard is expected to call it
 * before showing this page.
 */
#include "ui/dialogs/SyncWizardDialog3.h"

#include "data/DesktopIntegration.h"
#include "net/ServiceHosts.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/dialogs/WizardKeys.h"
#include "ui/dialogs/WizardLook.h"
#include "ui_SyncWizardDialog3.h"

#include <QEvent>

SyncWizardDialog3::SyncWizardDialog3(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_SyncWizardDialog3),
      btnPrev(QStringLiteral(":/image/res/bt_f01.png"), QStringLiteral(":/image/res/bt_f02.png"),
              QStringLiteral(":/image/res/bt_f03.png")),
      btnComplete(QStringLiteral(":/image/res/bt_b01.png"), QStringLiteral(":/image/res/bt_b02.png"),
                  QStringLiteral(":/image/res/bt_b03.png"))
{
    ui->setupUi(this);

    setWizardFont(this, 11);
    setWizardFont(ui->label_state_2_1, 12);
    for (QLabel* label : {ui->label_state_2_2, ui->label_state_2_3, ui->label_state_2_4, ui->label_state_2_5,
                          ui->label_state_2_6})
        setWizardFont(label, 11);
    // Drops the title bar's context-help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    placeWizardButton(btnPrev, this, "btnPrev", QPoint(110, 224), QStringLiteral("이전"),
                      QStringLiteral("font: 12px \"돋움\"; font-weight:300; color:#333333;"), 14, 8);
    placeWizardButton(btnComplete, this, "btnComplete", QPoint(167, 224), QStringLiteral("닫기"),
                      QStringLiteral("font: 12px \"돋움\"; font-weight:600; color:#FFFFFF;"), 14, 8);

    connect(&btnPrev, &QPushButton::clicked, this, &SyncWizardDialog3::onBtnPrevClicked);
    connect(&btnComplete, &QPushButton::clicked, this, &SyncWizardDialog3::onBtnCompleteClicked);

    ui->label_state_2_6->setAttribute(Qt::WA_Hover);
    ui->label_state_2_6->installEventFilter(this);
}

SyncWizardDialog3::~SyncWizardDialog3()
{
    delete ui;
}

void SyncWizardDialog3::setSyncInfo(const QString& name, const QString& path)
{
    ui->lineEdit_pcname->setText(name);
    ui->lineEdit_syncpath->setText(path);
    for (QLineEdit* field : {ui->lineEdit_pcname, ui->lineEdit_syncpath}) {
        field->setStyleSheet(wizardFieldStyle());
        // The tooltip is set after the text, so it holds the full value even when the field is too
        // narrow to show it.
        field->setToolTip(field->text());
    }
    // Focus starts on the finish button each time the summary is filled.
    btnComplete.setFocus();
}

bool SyncWizardDialog3::eventFilter(QObject* watched, QEvent* event)
{
    // Only the help label is handled here. Events from any other watched object just go on to
    // QDialog.
    if (watched == ui->label_state_2_6) {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            // Both a release and a double-click open the help page in the browser.
            openUrlInBrowser(httpsUrl(webHost(), QStringLiteral("/disk/popup/help/info.velko")));
            break;
        case QEvent::HoverEnter:
            setCursor(Qt::PointingHandCursor);
            break;
        case QEvent::HoverLeave:
            unsetCursor();
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void SyncWizardDialog3::keyPressEvent(QKeyEvent* event)
{
    takeWizardKey(event);
}

void SyncWizardDialog3::onBtnPrevClicked()
{
    if (m_pBase)
        m_pBase->gotoPage(3);
}

void SyncWizardDialog3::onBtnCompleteClicked()
{
    if (!m_pBase)
        return;
    // Hidden while the server calls run: no input reaches a wizard that is
    // about to finish.
    m_pBase->setVisible(false);
    // completeSetup shows its own errors and returns nothing. So closeDialog below runs whether
    // the set-up finished or stopped early, and the wizard closes either way.
    m_pBase->completeSetup();
    m_pBase->closeDialog();
}
