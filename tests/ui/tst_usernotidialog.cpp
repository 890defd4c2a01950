// The message box: every message type as the user reads it, its buttons, its
// keys, and that it goes away with its frame however it is closed.
#include "DialogEndings.h"
#include "OpenDialog.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>

namespace {

// One rendered line of the message: its text and the format of its first fragment.
struct ShownLine {
    QString text;
    int pixelSize;
    QColor colour;
    bool bold;
};

// The message's lines as the label renders them.
QList<ShownLine> shownLines(const QString& html)
{
    // Parses the same HTML that the dialog's text holds, and each text block becomes one line.
    QTextDocument document;
    document.setHtml(html);
    QList<ShownLine> lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // A block with no fragment, such as an empty line, falls back to the block's own character
        // format; otherwise only the first fragment is read, and the loop breaks.
        QTextCharFormat format = block.charFormat();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            format = it.fragment().charFormat();
            break;
        }
        const QFont font = format.font();
        // Counts as bold from DemiBold upward; pixelSize is -1 when a font is sized in points.
        lines.append({block.text(), font.pixelSize(), format.foreground().color(), font.weight() >= QFont::DemiBold});
    }
    return lines;
}

// The spies are built together with the fixture, so they count accepted and rejected from the
// moment the dialog opens.
struct Open : OpenNotice {
    QSignalSpy accepted{dialog.data(), &QDialog::accepted};
    QSignalSpy rejected{dialog.data(), &QDialog::rejected};

    using OpenNotice::OpenNotice;
};

} // namespace

class TestUserNotiDialog : public QObject {
    Q_OBJECT

private slots:
    void messages_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QStringList>("lines");
        // The indices of lines drawn smaller and in grey.
        QTest::addColumn<QList<int>>("smallLines"); // 11 px, #777777
        QTest::addColumn<bool>("cancel");
        // The cancel column is true only for type 4; every row is named after its type, and arg is
        // empty unless one is given.
        const auto row = [](int type, const QStringList& lines, const QList<int>& small = {}, const QString& arg = {}) {
            QTest::addRow("type %d", type) << type << arg << lines << small << (type == 4);
        };
        row(0, {"내 PC이름을 입력해주세요."});
        // The argument 404 ends up in the third line.
        row(1, {"설정 중 오류가 발생하였습니다.", "다시 설정해주시기 바랍니다.", "오류코드: 404"}, {2}, "404");
        row(2, {"Nimbrel를", "처음 사용하는 아이디입니다.", "이용을 위해서는 운영원칙 동의가 필요합니다."}, {2});
        row(3, {"다른 아이디로 이용 중입니다.", "아이디 연동 후 이용해주시기 바랍니다."});
        row(4, {"선택한 위치에 Nimbrel 폴더가", "이미 있습니다.", "폴더의 내용을 합치시겠습니까?"}, {2});
        row(5, {"다른 폴더 위치를 선택해주세요.", "싱크 중인 폴더의 하위로 이동할 수 없습니다.", ""}, {});
        row(6, {"선택한 위치에 이미 동일한 폴더가 있습니다", "다른 위치를 선택하여 주시기 바랍니다.", ""}, {});
        row(7, {"설정 중 오류가 발생하였습니다.", "다시 설정해주시기 바랍니다.", "선택한 위치에 폴더를 생성하지 못했습니다."},
            {2});
        row(8, {"죄송합니다. 서비스 점검 중입니다.", "안정적인 서비스 제공을 위해 점검 중입니다.", "잠시 뒤 이용해주세요"}, {2});
        row(9, {"실명인증이 안된 아이디입니다.", "실명인증 후 이용해주세요.", "클라우드는 실명인증 된 아이디로", "이용하실 수 있습니다."},
            {2, 3});
        row(10, {"외장 하드 및 USB로 ", "폴더위치를 설정할 수 없습니다.", "다른 폴더위치를 선택하여 주시기 바랍니다."}, {2});
        // A folder whose look failed or does not answer.
        row(11, {"선택한 위치의 폴더를 읽을 수 없어", "폴더위치를 설정할 수 없습니다.", "다른 폴더위치를 선택하여 주시기 바랍니다."}, {2});
        // The argument belongs to type 1 alone.
        QTest::addRow("type 8 ignores its argument")
            << 8 << "404" << QStringList{"죄송합니다. 서비스 점검 중입니다.", "안정적인 서비스 제공을 위해 점검 중입니다.", "잠시 뒤 이용해주세요"}
            << QList<int>{2} << false;
        // Unknown types, above and below the known range, give one empty line and no Cancel.
        QTest::addRow("type 12") << 12 << "" << QStringList{""} << QList<int>{} << false;
        QTest::addRow("type -1") << -1 << "" << QStringList{""} << QList<int>{} << false;
    }
    void messages()
    {
        QFETCH(int, type);
        QFETCH(QString, arg);
        QFETCH(QStringList, lines);
        QFETCH(QList<int>, smallLines);
        QFETCH(bool, cancel);
        Open open(type, arg);

        const QList<ShownLine> shown = shownLines(open.dialog->text());
        QStringList texts;
        for (const ShownLine& line : shown)
            texts << line.text;
        QCOMPARE(texts, lines);
        for (int i = 0; i < shown.size() && !lines.at(i).isEmpty(); ++i) {
            const bool small = smallLines.contains(i);
            QCOMPARE(shown.at(i).pixelSize, small ? 11 : 12);
            QCOMPARE(shown.at(i).colour, small ? QColor(0x777777) : QColor(0x333333));
            if (small)
                QVERIFY(!shown.at(i).bold);
        }
        // The first line is bold, unless it is empty, as for types 12 and -1.
        QVERIFY(shown.first().bold || lines.first().isEmpty());

        // When Cancel is shown, OK moves left from x 120 to x 95 and Cancel sits at x 144; without
        // Cancel, the Cancel button is parked at (-90, -50), outside the dialog.
        QCOMPARE(open.button("btnOk")->pos(), cancel ? QPoint(95, 90) : QPoint(120, 90));
        QCOMPARE(open.button("btnOk")->text(), QStringLiteral("확인"));
        QCOMPARE(open.button("btnCancel")->pos(), cancel ? QPoint(144, 90) : QPoint(-90, -50));
        QCOMPARE(open.button("btnCancel")->text(), QStringLiteral("취소"));
    }

    void frameAroundTheMessage()
    {
        Open open(0);
        QCOMPARE(open.frame->size(), QSize(290, 155));
        QCOMPARE(open.dialog->parentWidget(), open.frame.data());
        QCOMPARE(open.dialog->pos(), QPoint(2, 25));
        // 268 + 17 = 285, which is 5 px in from the frame's right edge at 290.
        QCOMPARE(open.frame->btnClose.geometry(), QRect(268, 5, 17, 17));
        QVERIFY(!open.frame->btnMin.isVisible());
        QCOMPARE(open.frame->windowTitle(), QStringLiteral("Nimbrel"));
        // showDialog has returned, and the frame holds every other window off.
        QVERIFY(open.frame->isVisible());
        QCOMPARE(open.frame->windowModality(), Qt::ApplicationModal);
        QCOMPARE(QApplication::activeModalWidget(), open.frame.data());
        // Focus is asserted only when the frame is the active window; otherwise the check passes.
        QVERIFY(open.dialog->hasFocus() || QApplication::focusWidget() == open.dialog || !open.frame->isActiveWindow());
    }

    // Only OK and Cancel emit accepted or rejected; Escape, keypad Enter, the close button and
    // closeDialog all end the dialog without either signal.
    void endings_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<int>("rejected");
        QTest::newRow("OK") << "btnOk" << 1 << 0;
        QTest::newRow("Cancel") << "btnCancel" << 0 << 1;
        QTest::newRow("Escape") << "escape" << 0 << 0;
        QTest::newRow("keypad Enter") << "keypad" << 0 << 0;
        QTest::newRow("close button") << "close" << 0 << 0;
        QTest::newRow("closeDialog") << "closeDialog" << 0 << 0;
    }
    void endings()
    {
        QFETCH(QString, how);
        QFETCH(int, accepted);
        QFETCH(int, rejected);
        // Type 4 is the one that shows Cancel, so every ending can be reached.
        Open open(4);
        endDialog(how, open.dialog.data(), open.frame.data());
        QCOMPARE(open.accepted.count(), accepted);
        QCOMPARE(open.rejected.count(), rejected);
        QVERIFY(open.released());
    }

    void returnAndOtherKeysDoNothing()
    {
        Open open(4);
        // Key_Enter here comes without the keypad modifier, so unlike the keypad row in
        // endings_data it must not close the dialog.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A})
            QTest::keyClick(open.dialog.data(), key);
        // Gives any queued close a chance to run before the QPointers are checked.
        QTest::qWait(20);
        QVERIFY(open.frame && open.dialog && open.frame->isVisible());
        QCOMPARE(open.accepted.count() + open.rejected.count(), 0);
    }

    void shots_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("type 1") << 1;
        QTest::newRow("type 4") << 4;
    }
    void shots()
    {
        QFETCH(int, type);
        Open open(type, QStringLiteral("404"));
        // Each type is saved under its own image name.
        const QImage image = shot(open.frame, QStringLiteral("usernotidialog_type%1").arg(type));
        const QImage layer(QStringLiteral(":/image/res/layer02.png"));
        const QImage ok(QStringLiteral(":/image/res/bt_e01.png"));
        // The frame's own body above the message, and the OK button's body
        // left of its text.
        QVERIFY(probe(image, QPoint(100, 12), layer.pixelColor(100, 12), 4));
        // The OK button's place in frame coordinates is the dialog's position plus the button's
        // position.
        const QPoint okAt = open.dialog->pos() + open.button("btnOk")->pos();
        QVERIFY(probe(image, okAt + QPoint(4, 12), ok.pixelColor(4, 12), 4));
        // Dark message text in the upper half, in the middle.
        int dark = 0;
        // Rows 25 to 103 cover the dialog's upper 79 rows, and x 60 to 229 covers the middle; a
        // pixel counts as text when its grey value is below 110.
        for (int y = 25; y < 25 + 79; ++y)
            for (int x = 60; x < 230; ++x)
                dark += qGray(image.pixel(x, y)) < 110;
        QVERIFY2(dark > 100, qPrintable(QString::number(dark)));
    }
};

NIMBREL_GUI_TEST_MAIN(TestUserNotiDialog)
#include "tst_usernotidialog.moc"
