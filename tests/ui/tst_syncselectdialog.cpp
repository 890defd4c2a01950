// The sync direction question: what each answer sends, that closing sends
// nothing, and how it looks.
#include "OpenDialog.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/SyncSelectDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QSignalSpy>

namespace {

// The base is built first, so dialog already points at the open question when the spies attach and
// count every answer from the start.
struct Open : OpenSyncSelect {
    QSignalSpy fromServer{dialog.data(), &SyncSelectDialog::SyncFromServer};
    QSignalSpy toServer{dialog.data(), &SyncSelectDialog::SyncToServer};

    // Clicks the OK button as a user would, so the answer goes through the dialog's own handling.
    void ok() const { QTest::mouseClick(button("btnOk"), Qt::LeftButton); }
};

} // namespace

class TestSyncSelectDialog : public QObject {
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("fromServer");
        QTest::addColumn<int>("toServer");
        // The upper choice is checked from the start, so OK alone sends SyncFromServer once and
        // nothing else.
        QTest::newRow("OK untouched") << "ok" << 1 << 0;
        QTest::newRow("lower choice, OK") << "lower" << 0 << 1;
        // The radio buttons are exclusive, so choosing the upper one again undoes the lower choice
        // and OK sends the upper answer.
        QTest::newRow("lower choice, then upper, OK") << "back" << 1 << 0;
        // Closing by the frame or by closeDialog must send neither signal.
        QTest::newRow("frame closed") << "close" << 0 << 0;
        QTest::newRow("closeDialog") << "closeDialog" << 0 << 0;
    }
    void answers()
    {
        QFETCH(QString, how);
        QFETCH(int, fromServer);
        QFETCH(int, toServer);
        Open open;
        QVERIFY(open.child<QRadioButton>("syncfromserver")->isChecked());
        QVERIFY(!open.child<QRadioButton>("synctoserver")->isChecked());
        if (how == "lower" || how == "back")
            QTest::mouseClick(open.child<QRadioButton>("synctoserver"), Qt::LeftButton);
        if (how == "back")
            QTest::mouseClick(open.child<QRadioButton>("syncfromserver"), Qt::LeftButton);
        // The dialog still stands when its answer goes out.
        bool standing = false;
        // Runs while the signal is being emitted and records whether the dialog was still visible
        // at that moment; the QPointer check covers a dialog already deleted.
        const auto check = [&] { standing = open.dialog && open.dialog->isVisible(); };
        connect(open.dialog.data(), &SyncSelectDialog::SyncFromServer, this, check);
        connect(open.dialog.data(), &SyncSelectDialog::SyncToServer, this, check);
        if (how == "close")
            open.frame->close();
        else if (how == "closeDialog")
            open.dialog->closeDialog();
        else
            open.ok();
        // Every one of the five ways of ending, answered or not, must end with the question
        // released.
        QVERIFY(open.released());
        QCOMPARE(open.fromServer.count(), fromServer);
        QCOMPARE(open.toServer.count(), toServer);
        // standing changes only when a signal fires: it must stay false for the closing rows and
        // be true for each answer, which goes out before the dialog is hidden.
        QCOMPARE(standing, fromServer + toServer > 0);
    }

    void twoQuestionsAnswerApart()
    {
        Open first;
        Open second;
        // Each Open makes its own frame, so answering the second must leave the first standing and
        // send only its own answer.
        QVERIFY(first.frame != second.frame);
        QTest::mouseClick(second.child<QRadioButton>("synctoserver"), Qt::LeftButton);
        second.ok();
        QVERIFY(second.released());
        QVERIFY(first.frame && first.frame->isVisible());
        first.ok();
        QVERIFY(first.released());
        QCOMPARE(first.fromServer.count(), 1);
        QCOMPARE(first.toServer.count(), 0);
        QCOMPARE(second.fromServer.count(), 0);
        QCOMPARE(second.toServer.count(), 1);
    }

    void frameAroundTheQuestion()
    {
        Open open;
        // The question sits inside its frame at (2, 25) with size 413x139; the shot test measures
        // from that position.
        QCOMPARE(open.dialog->parentWidget(), open.frame.data());
        QCOMPARE(open.dialog->pos(), QPoint(2, 25));
        QCOMPARE(open.dialog->size(), QSize(413, 139));
        QVERIFY(!open.frame->btnClose.isVisible());
        QCOMPARE(open.frame->windowTitle(), QStringLiteral("싱크선택"));
        QCOMPARE(open.frame->windowModality(), Qt::ApplicationModal);
        // The OK button's place at (183, 100) is what the shot test probes inside the button.
        QCOMPARE(open.child<QPushButton>("btnOk")->geometry(), QRect(183, 100, 45, 25));
        QCOMPARE(QFontInfo(open.child<QLabel>("label")->font()).family(), QStringLiteral("NanumGothic"));
        QCOMPARE(QFontInfo(open.child<QPushButton>("btnOk")->font()).family(), QStringLiteral("NanumGothic"));
        QCOMPARE(QFontInfo(open.child<QRadioButton>("synctoserver")->font()).family(), QStringLiteral("NanumGothic"));
    }

    void shot()
    {
        Open open;
        const QImage image = ::shot(open.frame, QStringLiteral("syncselectdialog"));
        const QPoint content = open.dialog->pos();
        const QImage ok(QStringLiteral(":/image/res/bt_e01.png"));
        // White body, the OK button's own body left of its text, the frame's
        // picture in its corner (drawn unscaled).
        QVERIFY(probe(image, content + QPoint(20, 120), Qt::white, 4));
        // Three pixels in and twelve down from the button's corner must match bt_e01.png at the
        // same point, meaning the button's picture is drawn there unscaled.
        QVERIFY(probe(image, content + QPoint(183 + 3, 100 + 12), ok.pixelColor(3, 12), 4));
        const QImage layer(QStringLiteral(":/image/res/layer01.png"));
        // The frame's corner pixels must equal layer01.png at the same coordinates, so the picture
        // starts at the frame's origin unscaled.
        for (QPoint corner : {QPoint(1, 1), QPoint(4, 4)})
            QVERIFY(probe(image, corner, layer.pixelColor(corner), 4));
        // The question in dark text, the folder's name in blue.
        int dark = 0, blue = 0;
        // Rows 10 to 30 and columns 36 to 376 of the content hold the question; text darker than
        // gray 110 counts as dark, and blue above 180 with red below 150 counts as the folder's
        // blue name.
        for (int y = content.y() + 10; y < content.y() + 31; ++y)
            for (int x = content.x() + 36; x < content.x() + 377; ++x) {
                const QColor c = image.pixelColor(x, y);
                dark += qGray(c.rgb()) < 110;
                blue += c.blue() > 180 && c.red() < 150;
            }
        QVERIFY2(dark > 60, qPrintable(QString::number(dark)));
        QVERIFY2(blue > 20, qPrintable(QString::number(blue)));
    }
};

NIMBREL_GUI_TEST_MAIN(TestSyncSelectDialog)
#include "tst_syncselectdialog.moc"
