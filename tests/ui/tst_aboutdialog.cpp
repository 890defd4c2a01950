// The program information: one window however often it is asked for, filled
// once, gone however it is closed, and how it looks.
#include "DialogEndings.h"
#include "OpenDialog.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/AboutDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QLabel>
#include <QPointer>
#include <QTextDocument>

namespace {

// Renders a label's rich text through a QTextDocument and returns only its plain text, so the
// comparisons below ignore whatever markup the label wraps around its words.
QString plain(const QLabel* label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Adds name lookups on top of OpenAbout. label finds a QLabel child by object name, and ok finds
// the button named btnOk. Every test builds one of these to get a shown dialog and its frame.
struct Open : OpenAbout {
    QLabel* label(const char* name) const { return child<QLabel>(name); }
    QPushButton* ok() const { return button("btnOk"); }
};

} // namespace

class TestAboutDialog : public QObject {
    Q_OBJECT

private slots:
    // Open has already shown the dialog once, and showDialog is called a second time here. The
    // exact label texts after that second call show that the placeholders were not filled again.
    // Counting the visible top-level BaseFrames shows that no second window was made.
    void openedTwiceIsOneWindowFilledOnce()
    {
        Open open;
        // The singleton must be the very object that Open opened, so instance() never builds a
        // second dialog while one exists.
        QCOMPARE(AboutDialog::instance(), open.dialog.data());
        AboutDialog::instance()->showDialog();
        QCOMPARE(plain(open.label("label_1")), QStringLiteral("버전 : v1.0.0.105"));
        QCOMPARE(plain(open.label("label_2")), QStringLiteral("제작 : 2011.7.25"));
        QCOMPARE(plain(open.label("label_3")), QStringLiteral("Copyright (c) 2011 Velko. All rights reserved."));
        QCOMPARE(plain(open.label("label_5")), QStringLiteral("Nimbrel의 모든 권리는 Velko에 있습니다."));
        QCOMPARE(plain(open.label("label_6")), QStringLiteral("Qt가 활용된 프로그램입니다."));
        // Each top-level widget adds the bool of being a visible BaseFrame, so true counts as 1
        // and anything else as 0.
        int frames = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            frames += qobject_cast<BaseFrame*>(w) && w->isVisible();
        QCOMPARE(frames, 1);
        QCOMPARE(open.frame->windowTitle(), QStringLiteral("Nimbrel"));
        QCOMPARE(open.frame->windowModality(), Qt::ApplicationModal);
        // These geometry checks fix the content's offset inside the frame and the places of the
        // close and OK buttons, so a layout change shows up here.
        QCOMPARE(open.dialog->pos(), QPoint(3, 18));
        QCOMPARE(open.frame->btnClose.geometry(), QRect(322, 5, 8, 9));
        QCOMPARE(open.ok()->geometry(), QRect(139, 196, 53, 25));
        QCOMPARE(QFontInfo(open.label("label_1")->font()).family(), QStringLiteral("NanumGothic"));
    }

    // Each row names one way of ending the dialog as a string that endDialog understands.
    void closing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("OK") << "btnOk";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("keypad Enter") << "keypad";
        QTest::newRow("close button") << "close";
        QTest::newRow("closeDialog") << "closeDialog";
    }
    // Every way of ending must release both objects. A following Open must then build a new dialog
    // with its version label filled from scratch, not reuse a torn-down one.
    void closing()
    {
        QFETCH(QString, how);
        Open open;
        endDialog(how, open.dialog.data(), open.frame.data());
        QVERIFY(open.released());
        // The next one is built afresh, with its placeholders filled anew.
        Open next;
        QVERIFY(next.dialog);
        QCOMPARE(plain(next.label("label_1")), QStringLiteral("버전 : v1.0.0.105"));
    }

    // Return, Enter and Space go to the dialog itself, and none of them may end it.
    void returnDoesNothing()
    {
        Open open;
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyClick(open.dialog.data(), key);
        // The short wait lets any queued close or deletion run before the check. Without it, a
        // deferred close would still pass.
        QTest::qWait(20);
        QVERIFY(open.frame && open.dialog && open.frame->isVisible());
    }

    // Takes the frame's picture and samples single points against the resource images each part
    // should show. A missing, shifted or scaled picture is caught without comparing whole images.
    void shot()
    {
        Open open;
        const QImage image = ::shot(open.frame, QStringLiteral("aboutdialog"));
        const QPoint content = open.dialog->pos();
        const QImage title(QStringLiteral(":/image/res/img_title_v2.png"));
        const QImage bottom(QStringLiteral(":/image/res/img_bottom.png"));
        const QImage ok(QStringLiteral(":/image/res/bt_b01.png"));
        const QImage frame(QStringLiteral(":/image/res/bg_set05.png"));
        // The frame's picture in its corner (drawn unscaled), the title and
        // footer pictures, the OK button's body left of its text.
        for (QPoint corner : {QPoint(1, 1), QPoint(4, 4)})
            QVERIFY(probe(image, corner, frame.pixelColor(corner), 4));
        // Title points are taken relative to the content's origin, because the title picture
        // starts at the content's top-left corner.
        for (QPoint p : {QPoint(20, 20), QPoint(300, 10)})
            QVERIFY(probe(image, content + p, title.pixelColor(p), 4));
        // The footer picture is checked 180 pixels below the content's top, so the same point in
        // the footer image lines up.
        for (QPoint p : {QPoint(20, 40), QPoint(300, 10)})
            QVERIFY(probe(image, content + QPoint(0, 180) + p, bottom.pixelColor(p), 4));
        // The button's geometry origin (139, 196) plus (4, 12) inside it lands on the same pixel
        // as (4, 12) in the button image.
        QVERIFY(probe(image, content + QPoint(139 + 4, 196 + 12), ok.pixelColor(4, 12), 4));
        // The version line in dark text, whole: its end lies past the 81
        // pixels a narrower font would need.
        int dark = 0, pastEnd = 0;
        // Scans a 16-row band over the version line from x = 25 to 196, split at x = 106. 106 − 25
        // = 81, so pixels before the split count as text and pixels after it count as text running
        // past 81 pixels.
        for (int y = content.y() + 72; y < content.y() + 88; ++y)
            for (int x = content.x() + 25; x < content.x() + 196; ++x)
                (x < content.x() + 106 ? dark : pastEnd) += qGray(image.pixel(x, y)) < 110;
        // QVERIFY2 prints the count, so a failing run shows how much dark text was found.
        QVERIFY2(dark > 30, qPrintable(QString::number(dark)));
        QVERIFY2(pastEnd > 5, qPrintable(QString::number(pastEnd)));
    }
};

NIMBREL_GUI_TEST_MAIN(TestAboutDialog)
#include "tst_aboutdialog.moc"
