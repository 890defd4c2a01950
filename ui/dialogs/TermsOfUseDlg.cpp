/*
 * Shows the terms of use. They are read from license.txt in the application's folder, cut at the
 * first zero byte, decoded from EUC-KR and put in a text browser. The dialog sits inside a
 * BaseFrame it creates without a parent. That frame is application-modal and deletes itself on
 * close. showDialog and closeDialog act on the frame, while the two buttons end the dialog through
 * QDialog's standard accept and reject.
 */
#include "ui/dialogs/TermsOfUseDlg.h"

#include "ui/widgets/BaseFrame.h"
#include "ui_TermsOfUseDlg.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

namespace {

// The terms as the file holds them: EUC-KR up to the first zero byte. Null
// when there is no file to read.
QString readTerms()
{
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/license.txt"));
    // A file that cannot be opened returns a null string. The constructor uses that to tell "no
    // file" from an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    const qsizetype zero = bytes.indexOf('\0');
    // Bytes after the first zero are dropped. With a zero at index 6 of 10 bytes, only bytes 0 to
    // 5 are decoded.
    if (zero >= 0)
        bytes.truncate(zero);
    QStringDecoder decoder("EUC-KR");
    QString text = decoder.decode(bytes);
    // Not null even when empty: the file was there.
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

TermsOfUseDlg::TermsOfUseDlg(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_TermsOfUseDlg),
      btnAccept(QStringLiteral(":/image/res/bt_b01.png"), QStringLiteral(":/image/res/bt_b02.png"),
                QStringLiteral(":/image/res/bt_b03.png")),
      btnReject(QStringLiteral(":/image/res/bt_f01.png"), QStringLiteral(":/image/res/bt_f02.png"),
                QStringLiteral(":/image/res/bt_f03.png")),
      frame(nullptr)
{
    ui->setupUi(this);

    // The frame has no parent and becomes the window. setContentWidget puts this dialog inside it.
    frame = new BaseFrame(nullptr);
    frame->m_nTitleBarWidth = 541;
    frame->m_nTitleBarHeight = 24;
    frame->m_nFlags = BaseFrame::ShowClose;
    frame->m_nButtonRight = 9;
    frame->m_nButtonTop = 10;
    frame->m_nContentLeft = 3;
    frame->setStyleSheet(QStringLiteral(
        "BaseFrame {border-color: transparent; border-width: 3px; border-image: url(:image/res/bg_setting.png) 30 30 "
        "52 30; border-top: 30px transparent; border-bottom: 52px transparent; border-right: 30px transparent; "
        "border-left: 30px transparent;}"));
    frame->setWindowModality(Qt::ApplicationModal);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setWindowTitle(QStringLiteral("이용약관동의"));
    frame->setContentWidget(this);

    btnAccept.place(this, "btnAccept", QPoint(217, 319), QStringLiteral("동의"),
                    QStringLiteral("font: 12px \"돋움\"; font-weight:600;"), 14, 8);
    // The accept button's text is forced white in the active, inactive and disabled groups. It
    // stays white even when the missing file disables the button.
    QPalette white = btnAccept.palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        white.setColor(group, QPalette::WindowText, Qt::white);
        white.setColor(group, QPalette::Text, Qt::white);
    }
    btnAccept.setPalette(white);
    btnReject.place(this, "btnReject", QPoint(273, 319), QStringLiteral("취소"),
                    QStringLiteral("font: 11px \"돋움\"; font-weight:300; color:#222222;"), 15, 8);
    connect(&btnAccept, &QPushButton::clicked, this, &QDialog::accept);
    connect(&btnReject, &QPushButton::clicked, this, &QDialog::reject);

    QString terms = readTerms();
    // Only a null result means the file could not be read. An empty file still enables accept and
    // shows an empty text.
    if (terms.isNull()) {
        terms = QStringLiteral("이용약관파일을 읽어올 수 없습니다.");
        btnAccept.setEnabled(false);
    }
    ui->textBrowser->setText(terms);
    setAttribute(Qt::WA_DeleteOnClose);
}

TermsOfUseDlg::~TermsOfUseDlg()
{
    delete ui;
}

void TermsOfUseDlg::showDialog()
{
    frame->showFrame();
}

void TermsOfUseDlg::closeDialog()
{
    frame->close();
}
