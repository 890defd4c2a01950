/*
 * Asks, in a frame of its own, which way syncing goes on: the two radio buttons of the form
 * choose, and the single OK button emits the matching signal. The frame is application modal and
 * deleted when closed, and the dialog also has delete-on-close set. No way out is offered but OK.
 */
#include "ui/dialogs/SyncSelectDialog.h"

#include "ui/dialogs/LayerLook.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_SyncSelectDialog.h"

SyncSelectDialog::SyncSelectDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_SyncSelectDialog),
      btnOk(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
            QStringLiteral(":/image/res/bt_e03.png")),
      m_pFrame(nullptr)
{
    ui->setupUi(this);

    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 320;
    m_pFrame->m_nTitleBarHeight = 25;
    // The layer picture's borders stretch round the content; see LayerLook.h.
    stretchLayerPicture(m_pFrame);
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    setDarkCloseCross(m_pFrame);
    m_pFrame->setContentWidget(this);
    // No title and no buttons: OK is the way out.
    m_pFrame->m_nFlags = 0;
    m_pFrame->m_nContentLeft = 2;
    m_pFrame->m_nButtonRight = 7;
    m_pFrame->m_nButtonTop = 3;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    // OK at (183, 100) in the dialog, with the label "확인" and its font; the last two numbers go to
    // ImageButton::place.
    btnOk.place(this, "btnOk", QPoint(183, 100), QStringLiteral("확인"),
                QStringLiteral("font: 11px \"돋움\"; font-weight:600; color:#222222;"), 10, 8);
    connect(&btnOk, &QPushButton::clicked, this, &SyncSelectDialog::onOkBtnClicked);

    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("싱크선택"));
}

SyncSelectDialog::~SyncSelectDialog()
{
    delete ui;
}

void SyncSelectDialog::showDialog()
{
    m_pFrame->showFrame();
}

void SyncSelectDialog::closeDialog()
{
    m_pFrame->close();
}

// The signal goes out while the dialog still stands; the receivers run
// before the window closes.
void SyncSelectDialog::onOkBtnClicked()
{
    // When neither radio button is checked, no signal goes out but the frame still closes.
    if (ui->syncfromserver->isChecked())
        emit SyncFromServer();
    else if (ui->synctoserver->isChecked())
        emit SyncToServer();
    // Closing the frame deletes it; after this the dialog must not be used through it.
    m_pFrame->close();
}
