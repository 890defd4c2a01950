/*
 * A confirmation popup for ending sync, with a check box to delete everything. OK hides the popup
 * and emits envClose. It then asks the lifecycle controller to unsync with the check box's state,
 * emits unSynced, closes the frame and emits closed. Cancel, and the frame's own close cross
 * through baseClosed, both close the frame and emit closed. Clicks on the two caption labels
 * toggle the check box, and the destructor emits closed once more.
 */
#include "ui/dialogs/UnSyncPopupDlg.h"

#include "net/LifecycleController.h"
#include "ui/dialogs/LayerLook.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_UnSyncPopupDlg.h"

#include <QEvent>

UnSyncPopupDlg::UnSyncPopupDlg(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_UnSyncPopupDlg),
      m_btnOk(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
              QStringLiteral(":/image/res/bt_e03.png")),
      m_btnCancel(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
                  QStringLiteral(":/image/res/bt_e03.png")),
      m_pFrame(nullptr)
{
    ui->setupUi(this);

    // No background picture: the frame takes its size from the title strip
    // and the dialog when it is first shown.
    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 320;
    m_pFrame->m_nTitleBarHeight = 25;
    // The frame has no background picture. Its size comes from the title strip and the dialog.
    stretchLayerPicture(m_pFrame);
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    setDarkCloseCross(m_pFrame);
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = BaseFrame::ShowClose;
    m_pFrame->m_nContentLeft = 2;
    m_pFrame->m_nButtonTop = 3;
    m_pFrame->m_nButtonRight = 7;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);
    // Closing with the frame's cross counts as cancel.
    connect(m_pFrame, &BaseFrame::baseClosed, this, &UnSyncPopupDlg::onCancelButtonClick);

    // These two labels are the check box's caption, so the filter turns clicks on them into clicks
    // on the box.
    ui->label_4->installEventFilter(this);
    ui->label_5->installEventFilter(this);

    m_btnOk.place(this, "btnOK", QPoint(112, 108), QStringLiteral("확인"),
                  QStringLiteral("font: 12px \"돋움\"; font-weight:600; color:#222222;"), 10, 8);
    // OK's text is #222222 in all three colour groups, so it keeps that colour when inactive or
    // disabled.
    QPalette okPalette = m_btnOk.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        okPalette.setColor(group, QPalette::WindowText, QColor(0x22, 0x22, 0x22));
        okPalette.setColor(group, QPalette::Text, QColor(0x22, 0x22, 0x22));
    }
    m_btnOk.setPalette(okPalette);
    // Cancel uses the same images as OK, with no style sheet.
    m_btnCancel.place(this, "btnSave", QPoint(161, 108), QStringLiteral("취소"), QString(), 10, 8);

    connect(&m_btnOk, &QPushButton::clicked, this, &UnSyncPopupDlg::onOkButtonClick);
    connect(&m_btnCancel, &QPushButton::clicked, this, &UnSyncPopupDlg::onCancelButtonClick);
    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("싱크해제"));
}

UnSyncPopupDlg::~UnSyncPopupDlg()
{
    // Listeners must accept closed more than once: the button paths emit it, and deleting the
    // dialog emits it again.
    emit closed();
    delete ui;
}

void UnSyncPopupDlg::showDialog()
{
    m_pFrame->showFrame();
}

void UnSyncPopupDlg::closeDialog()
{
    m_pFrame->close();
}

void UnSyncPopupDlg::dispose(UnSyncPopupDlg*& popup)
{
    if (!popup)
        return;
    // The caller's pointer is cleared before anything closes. Any handler that reaches it through
    // a closed or destroyed signal then sees null. The frame is closed first, then the dialog is
    // deleted.
    UnSyncPopupDlg* closing = popup;
    popup = nullptr;
    closing->closeDialog();
    delete closing;
}

void UnSyncPopupDlg::onOkButtonClick()
{
    hide();
    emit envClose();
    // Without a controller no unsync happens, but unSynced is still emitted.
    if (LifecycleController* controller = LifecycleController::instance())
        controller->unsync(ui->chk_deleteall->isChecked());
    emit unSynced();
    m_pFrame->close();
    emit closed();
}

void UnSyncPopupDlg::onCancelButtonClick()
{
    m_pFrame->close();
    emit closed();
}

bool UnSyncPopupDlg::eventFilter(QObject* watched, QEvent* event)
{
    // The two lines under the question are the check box's caption.
    if (watched == ui->label_4 || watched == ui->label_5) {
        // Each mouse release clicks the box. The double-click event itself is only marked ignored,
        // so in a double-click only its releases toggle the box.
        if (event->type() == QEvent::MouseButtonRelease)
            ui->chk_deleteall->click();
        else if (event->type() == QEvent::MouseButtonDblClick)
            event->ignore();
    }
    return QDialog::eventFilter(watched, event);
}
