/*
 * Builds the progress window shown while the sync folder is moved: the dialog sits inside a frame
 * of its own, with an eight-picture animation above two fixed lines of text. The constructor
 * starts a 200 ms timer whose onChangeImg steps through the pictures, so the animation runs only
 * while events are processed. showDialog and closeDialog only show and close the frame.
 */
#include "ui/dialogs/MoveSyncFolderDlg.h"

#include "ui/widgets/BaseFrame.h"
#include "ui_MoveSyncFolderDlg.h"

MoveSyncFolderDlg::MoveSyncFolderDlg(QWidget* parent)
    : QDialog(parent), ui(new Ui_MoveSyncFolderDlg), m_pFrame(nullptr), m_nFrameIndex(0), m_nFrameCount(0)
{
    ui->setupUi(this);

    // The frame's picture is 110 high: of the dialog below the 25-pixel
    // strip only the animation and the two lines show.
    m_pFrame = new BaseFrame(nullptr);
    // A 240 by 25 title strip; the frame's other fields are set before showFrame reads them.
    m_pFrame->m_nTitleBarWidth = 240;
    m_pFrame->m_nTitleBarHeight = 25;
    m_pFrame->setBackgroundImage(QStringLiteral(":/image/res/bg.png"));
    // Application modal, so the other windows take no input while a move runs.
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = 0;
    m_pFrame->m_nContentLeft = 2;
    m_pFrame->m_nButtonTop = 5;
    m_pFrame->m_nButtonRight = 5;
    // The frame is deleted when it closes, so each move builds a new progress window.
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    m_nFrameCount = 8;
    // The number is pasted after a fixed "0": 1 to 8 give img_ani01.png to img_ani08.png, while a
    // count of 10 would ask for img_ani010.png.
    for (int i = 1; i <= m_nFrameCount; ++i)
        m_frames << new QPixmap(QStringLiteral(":/image/res/img_ani0%1.png").arg(i));

    // The first picture shows at once rather than after the first 200 ms tick.
    ui->ani_label->setPixmap(*m_frames.at(0));
    connect(&m_timer, &QTimer::timeout, this, &MoveSyncFolderDlg::onChangeImg);
    // 200 ms a picture: one turn of eight pictures takes 1.6 seconds.
    m_timer.setInterval(200);
    m_timer.start();
    m_nFrameIndex = 0;

    ui->line1_label->setText(QStringLiteral(
        "<p align=\"center\"><span style=\"font-family:'돋움'; font-size:12px; font-weight:600; "
        "color:#333333;\">폴더를 이동중입니다.</span></p>"));
    ui->line2_label->setText(QStringLiteral(
        "<p align=\"center\"><span style=\"font-family:'돋움'; font-size:11px; font-weight:400; "
        "color:#777777;\">잠시만 기다려주세요.</span></p>"));

    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("싱크폴더 이동"));
}

MoveSyncFolderDlg::~MoveSyncFolderDlg()
{
    // The list holds owning pointers; the pictures are freed here, not by QList.
    qDeleteAll(m_frames);
    delete ui;
}

void MoveSyncFolderDlg::showDialog()
{
    m_pFrame->showFrame();
}

void MoveSyncFolderDlg::closeDialog()
{
    // Only the frame is closed; it deletes itself on close.
    m_pFrame->close();
}

void MoveSyncFolderDlg::onChangeImg()
{
    // Wraps round: index 7 steps to 8, which equals the count, so it goes back to 0.
    if (++m_nFrameIndex >= m_nFrameCount)
        m_nFrameIndex = 0;
    ui->ani_label->setPixmap(*m_frames.at(m_nFrameIndex));
}
