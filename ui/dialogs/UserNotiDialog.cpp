/*
 * Builds the program's small message box from a fixed table of messages indexed by type.
 * setMessage turns a table entry into escaped lines, and document() wraps each line in a centred
 * paragraph using the style and top margin of the entry's layout. The constructor puts the dialog
 * inside a BaseFrame with no parent, and showDialog and closeDialog act on that frame. OK and
 * Cancel end the dialog through done(1) and done(0). Cancel stays off screen unless setMessage is
 * given MergeQuestion.
 */
#include "ui/dialogs/UserNotiDialog.h"

#include "ui/dialogs/DialogKeys.h"
#include "ui/dialogs/LayerLook.h"
#include "ui/widgets/BaseFrame.h"
#include "ui_UserNotiDialog.h"

#include <QKeyEvent>

#include <iterator>

namespace {

// Used as an index into spans in paragraph(), so the order here must match the order of that
// array.
enum Style { Bold, Regular, Small };

struct Line {
    Style style;
    // Negative values pull a line up towards the one above it, as the first line of layouts 3 to 5
    // does with -5.
    int top; // the paragraph's top margin in pixels
};

QString paragraph(const Line& line, const QString& text)
{
    static const char* const spans[] = {
        " font-family:'돋움'; font-weight:600; color:#333333;",
        " font-family:'돋움'; font-weight:400; color:#333333;",
        " font-size:11px; font-family:'돋움'; font-weight:400; color:#777777;",
    };
    return QStringLiteral("<p align=\"center\" style=\" margin-top:%1px; margin-bottom:0px; margin-left:0px; "
                          "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\"%2\">")
               .arg(line.top)
               .arg(QString::fromUtf8(spans[line.style]))
        + text + QStringLiteral("</span></p>");
}

// The five layouts: a centred paragraph per line, in the form the designer
// writes rich text.
const QList<Line>& layout(int number)
{
    // Layout numbers run from 1 to 5 and map to indexes 0 to 4. Every entry in kMessages uses one
    // of them, and any other number falls outside at().
    static const QList<QList<Line>> layouts = {
        {{Bold, 0}},
        {{Bold, 0}, {Bold, 0}},
        {{Bold, -5}, {Bold, 5}, {Small, 9}},
        {{Bold, -5}, {Regular, 3}, {Small, 15}},
        {{Bold, -5}, {Bold, 5}, {Small, 9}, {Small, 9}},
    };
    return layouts.at(number - 1);
}

QString document(int layoutNumber, const QStringList& texts)
{
    QString body;
    const QList<Line>& lines = layout(layoutNumber);
    // The loop runs once per line of the layout, and texts.value(i) gives an empty string for a
    // missing text. A layout-5 message therefore always gets four paragraphs.
    for (int i = 0; i < lines.size(); ++i)
        body += paragraph(lines.at(i), texts.value(i).toHtmlEscaped());
    return QStringLiteral("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
                          "\"http://www.w3.org/TR/REC-html40/strict.dtd\">\n<html><head><meta name=\"qrichtext\" "
                          "content=\"1\" /><style type=\"text/css\">\np, li { white-space: pre-wrap; }\n</style>"
                          "</head><body style=\" font-family:'돋움'; font-size:12px; font-weight:400; "
                          "font-style:normal;\">\n")
        + body + QStringLiteral("</body></html>");
}

struct Message {
    int layout;
    // Lines not given in an initializer stay null pointers; setMessage turns them into empty
    // strings.
    const char* lines[4];
};

// By type; "Nimbrel" is the product's name as the windows write it.
const Message kMessages[] = {
    {1, {"내 PC이름을 입력해주세요."}},
    {4, {"설정 중 오류가 발생하였습니다.", "다시 설정해주시기 바랍니다.", "오류코드: "}},
    {3, {"Nimbrel를", "처음 사용하는 아이디입니다.", "이용을 위해서는 운영원칙 동의가 필요합니다."}},
    {2, {"다른 아이디로 이용 중입니다.", "아이디 연동 후 이용해주시기 바랍니다."}},
    {3, {"선택한 위치에 Nimbrel 폴더가", "이미 있습니다.", "폴더의 내용을 합치시겠습니까?"}},
    {4, {"다른 폴더 위치를 선택해주세요.", "싱크 중인 폴더의 하위로 이동할 수 없습니다.", ""}},
    {3, {"선택한 위치에 이미 동일한 폴더가 있습니다", "다른 위치를 선택하여 주시기 바랍니다.", ""}},
    {4, {"설정 중 오류가 발생하였습니다.", "다시 설정해주시기 바랍니다.", "선택한 위치에 폴더를 생성하지 못했습니다."}},
    {4, {"죄송합니다. 서비스 점검 중입니다.", "안정적인 서비스 제공을 위해 점검 중입니다.", "잠시 뒤 이용해주세요"}},
    {5, {"실명인증이 안된 아이디입니다.", "실명인증 후 이용해주세요.", "클라우드는 실명인증 된 아이디로",
         "이용하실 수 있습니다."}},
    {3, {"외장 하드 및 USB로 ", "폴더위치를 설정할 수 없습니다.", "다른 폴더위치를 선택하여 주시기 바랍니다."}},
    {3, {"선택한 위치의 폴더를 읽을 수 없어", "폴더위치를 설정할 수 없습니다.", "다른 폴더위치를 선택하여 주시기 바랍니다."}},
};

void setLetterSpacing(QWidget* widget)
{
    QFont font = widget->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    widget->setFont(font);
}

void placeButton(ImageButton& button, QWidget* parent, const char* name, const char* text, const char* weight)
{
    button.place(parent, name, QPoint(), QString::fromUtf8(text),
                 QStringLiteral("font: 11px \"돋움\"; font-weight:%1; color:#222222;").arg(QLatin1String(weight)), 10, 8);
}

} // namespace

UserNotiDialog::UserNotiDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_UserNotiDialog),
      m_btnOk(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
              QStringLiteral(":/image/res/bt_e03.png")),
      m_btnCancel(QStringLiteral(":/image/res/bt_e01.png"), QStringLiteral(":/image/res/bt_e02.png"),
                  QStringLiteral(":/image/res/bt_e03.png")),
      m_pFrame(nullptr)
{
    ui->setupUi(this);

    // The frame is a window of its own that holds this dialog as its content. Being
    // application-modal, it keeps input from the program's other windows while it is shown, but it
    // does not block the caller.
    m_pFrame = new BaseFrame(nullptr);
    m_pFrame->m_nTitleBarWidth = 290;
    m_pFrame->m_nTitleBarHeight = 25;
    m_pFrame->setBackgroundImage(QStringLiteral(":/image/res/layer02.png"));
    m_pFrame->setWindowModality(Qt::ApplicationModal);
    setDarkCloseCross(m_pFrame);
    m_pFrame->setContentWidget(this);
    m_pFrame->m_nFlags = BaseFrame::ShowClose;
    m_pFrame->m_nContentLeft = 2;
    m_pFrame->m_nButtonTop = 5;
    m_pFrame->m_nButtonRight = 5;
    m_pFrame->setAttribute(Qt::WA_DeleteOnClose);

    // Drops the context-help button from the title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setLetterSpacing(this);
    setLetterSpacing(ui->label);

    placeButton(m_btnOk, this, "btnOk", "확인", "600");
    // With OK as the only visible button, it sits at x 120.
    m_btnOk.move(120, 90);
    placeButton(m_btnCancel, this, "btnCancel", "취소", "400");
    // Out of sight until the one question needs it.
    m_btnCancel.move(-2 * m_btnCancel.width(), -2 * m_btnCancel.height());
    connect(&m_btnOk, &QPushButton::clicked, this, &UserNotiDialog::onOkBtnClicked);
    connect(&m_btnCancel, &QPushButton::clicked, this, &UserNotiDialog::onCancelBtnClicked);

    // Together with the frame's own attribute, closing deletes both the dialog and the frame;
    // callers keep no pointer to either.
    setAttribute(Qt::WA_DeleteOnClose);
    m_pFrame->setWindowTitle(QStringLiteral("Nimbrel"));
}

UserNotiDialog::~UserNotiDialog()
{
    delete ui;
}

void UserNotiDialog::setMessage(int nType, const QString& sArg)
{
    // A type outside the table clears the label instead of indexing past kMessages.
    if (nType < 0 || nType >= int(std::size(kMessages))) {
        ui->label->setText(QString());
        return;
    }
    const Message& message = kMessages[nType];
    QStringList texts;
    for (const char* line : message.lines)
        texts << QString::fromUtf8(line ? line : "");
    // For SetupError, the code goes after the text of the third line. It is appended before
    // document() escapes each line, so the argument is escaped too.
    if (nType == SetupError)
        texts[2] += sArg;
    ui->label->setText(document(message.layout, texts));
    // Only the merge question shows two buttons. OK moves left to x 95 and Cancel is brought from
    // off screen to x 144.
    if (nType == MergeQuestion) {
        m_btnOk.move(95, 90);
        m_btnCancel.move(144, 90);
    }
}

void UserNotiDialog::showDialog()
{
    m_pFrame->showFrame();
    // The focus lets keyPressEvent receive keys as soon as the frame appears.
    setFocus(Qt::OtherFocusReason);
}

void UserNotiDialog::closeDialog()
{
    m_pFrame->close();
}

void UserNotiDialog::setText(const QString& sText)
{
    ui->label->setText(sText);
}

QString UserNotiDialog::text() const
{
    return ui->label->text();
}

void UserNotiDialog::onOkBtnClicked()
{
    // A result of 1 makes the dialog emit accepted(), which is the signal callers connect to.
    done(1);
}

void UserNotiDialog::onCancelBtnClicked()
{
    done(0);
}

void UserNotiDialog::keyPressEvent(QKeyEvent* event)
{
    // Keys that closesDialog selects close the frame, the same path the close button takes.
    if (closesDialog(event))
        closeDialog();
    // Nothing goes on to QDialog: no default button, no Escape rejection.
    event->accept();
}
