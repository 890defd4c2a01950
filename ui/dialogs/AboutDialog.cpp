#include "ui/dialogs/AboutDialog.h"

#include "NimbrelVersion.h"
#include "ui/dialogs/DialogKeys.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_AboutDialog.h"

namespace {

AboutDialog* g_about = nullptr;

const char* const BuildDate = "2011.7.25";

void setNoLetterSpacing(QWidget* widget)
{
    QFont font = widget->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    widget->setFont(font);
}

} // namespace

AboutDialog* AboutDialog::instance()
{
    if (!g_about)
        g_about = new AboutDialog;
    return g_about;
}

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_AboutDialog),
      m_btnOk(QStringLiteral(":/image/res/bt_b01.png"), QStringLiteral(":/image/res/bt_b02.png"),
              QStringLiteral(":/image/res/bt_b03.png")),
      m_pFrame(nullptr)
{
    ui->setupUi(this);

    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 336;
    m_pFrame->m_nTitleBarHeight = 18;
    m_pFrame->setStyleSheet(QStringLiteral(
        "BaseFrame {border-color: transparent; border-width: 3px; border-image: url(:image/res/bg_set05.png) 30 30 "
        "52 30; border-top: 30px transparent; border-bottom: 52px transparent; border-right: 30px transparent; "
        "border-left: 30px transparent;}"));
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = BaseFrame::ShowClose;
    m_pFrame->m_nContentLeft = 3;
    m_pFrame->m_nButtonTop = 5;
    m_pFrame->m_nButtonRight = 6;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    setNoLetterSpacing(this);
    setNoLetterSpacing(ui->label_1);
    setNoLetterSpacing(ui->label_2);

    m_btnOk.place(this, "btnOk", QPoint(139, 196), QStringLiteral("확인"),
                  QStringLiteral("font: 12px \"돋움\"; font-weight:600; color:#FFFFFF;"), 14, 8);
    connect(&m_btnOk, &QPushButton::clicked, this, &AboutDialog::onOkBtnClicked);

    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("Nimbrel"));
}

AboutDialog::~AboutDialog()
{
    delete ui;
    if (g_about == this)
        g_about = nullptr;
}

void AboutDialog::showDialog()
{
    m_pFrame->showFrame();
    setFocus(Qt::OtherFocusReason);
    // The labels' own texts are the templates: once filled, nothing is left
    // to replace.
    ui->label_1->setText(ui->label_1->text().replace(QLatin1String("%1"), QLatin1String(NIMBREL_VERSION)));
    ui->label_2->setText(ui->label_2->text().replace(QLatin1String("%1"), QLatin1String(BuildDate)));
}

void AboutDialog::closeDialog()
{
    m_pFrame->close();
}

void AboutDialog::onOkBtnClicked()
{
    done(1);
}

void AboutDialog::keyPressEvent(QKeyEvent* event)
{
    if (closesDialog(event))
        closeDialog();
    // Nothing goes on to QDialog: no default button, no Escape rejection.
    event->accept();
}
