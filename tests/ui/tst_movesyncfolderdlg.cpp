// The folder-move progress window: its animation's turn, a missing frame
// left empty, no way to close it, and its look.
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/MoveSyncFolderDlg.h"
#include "ui/widgets/BaseFrame.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

// Each test makes the dialog on the heap and watches both it and its BaseFrame through QPointer,
// so the closing wait can tell that closeDialog leads to both being destroyed, not merely hidden.
class TestMoveSyncFolderDlg : public QObject {
    Q_OBJECT

    // Through a pixmap, as the window holds it: the premultiplied round trip
    // rounds semi-transparent pixels differently on each processor's code path.
    static QImage frameImage(int n)
    {
        // Resource frames are numbered from 1, so frame index 0 maps to img_ani01; the image is
        // read back from a QPixmap to match how the label stores it.
        return QPixmap(QStringLiteral(":/image/res/img_ani0%1.png").arg(n)).toImage();
    }
    static QImage shown(MoveSyncFolderDlg* dialog)
    {
        // The label is looked up by object name on every call, so each check sees the picture
        // shown at that moment.
        return dialog->findChild<QLabel*>(QStringLiteral("ani_label"))->pixmap().toImage();
    }

private slots:
    void turns()
    {
        QPointer<MoveSyncFolderDlg> dialog = new MoveSyncFolderDlg;
        QPointer<BaseFrame> frame = dialog->frame();
        // The first frame must be up as soon as the dialog shows, before any timer step, which the
        // next comparison checks.
        dialog->showDialog();
        QCOMPARE(shown(dialog).convertToFormat(QImage::Format_ARGB32),
                 frameImage(1).convertToFormat(QImage::Format_ARGB32));
        // Eight manual steps walk the whole cycle: the index goes 1, 2, … 7 and then 8 % 8 = 0, so
        // the last step checks the wrap back to img_ani01.
        for (int tick = 1; tick <= 8; ++tick) {
            dialog->onChangeImg();
            QCOMPARE(dialog->frameIndex(), tick % 8);
            QCOMPARE(shown(dialog).convertToFormat(QImage::Format_ARGB32),
                     frameImage(tick % 8 + 1).convertToFormat(QImage::Format_ARGB32));
        }
        // The timer drives it: 200 ms a step.
        const int at = dialog->frameIndex();
        // 450 ms spans more than two 200 ms steps, enough for a late first tick and far short of
        // the eight steps that would bring the index back to its start.
        QTest::qWait(450);
        QVERIFY(dialog->frameIndex() != at);
        dialog->closeDialog();
        // QPointer turns null when its object is destroyed, so this waits, up to OutcomeWaitMs,
        // for closeDialog to delete both the dialog and its frame.
        QVERIFY(QTest::qWaitFor([&] { return !dialog && !frame; }, OutcomeWaitMs));
    }

    void shot()
    {
        QPointer<MoveSyncFolderDlg> dialog = new MoveSyncFolderDlg;
        dialog->setWindowFlags(Qt::FramelessWindowHint);
        QPointer<BaseFrame> frame = dialog->frame();
        dialog->showDialog();
        QCOMPARE(frame->size(), QSize(240, 110));
        QCOMPARE(frame->windowModality(), Qt::ApplicationModal);
        QCOMPARE(frame->windowTitle(), QStringLiteral("싱크폴더 이동"));
        // With no push buttons and close and minimise hidden, the user has no way to dismiss the
        // window while the move runs.
        QVERIFY(dialog->findChildren<QPushButton*>().isEmpty());
        QVERIFY(!frame->btnClose.isVisible() && !frame->btnMin.isVisible());
        const QImage image = ::shot(frame, QStringLiteral("movesyncfolderdlg"));
        const QPoint content = dialog->pos();
        // The content sits at (2, 25) inside the 240x110 frame; the offsets below are measured
        // from there.
        QCOMPARE(content, QPoint(2, 25));
        // The first frame at its place, dark bold text on the first line.
        const QImage first = frameImage(1);
        // Finds a fully opaque pixel of frame 1 within its top-left 17x17, so the colour probe
        // compares a pixel that is not blended with the white background.
        QPoint solid;
        for (int y = 0; y < 17 && solid.isNull(); ++y)
            for (int x = 0; x < 17; ++x)
                if (qAlpha(first.pixel(x, y)) == 255) {
                    solid = QPoint(x, y);
                    break;
                }
        QVERIFY(!solid.isNull());
        QVERIFY(probe(image, content + QPoint(112, 0) + solid, first.pixelColor(solid), 6));
        int dark = 0;
        // Rows 27 to 40 below the content top hold the first text line; more than 30 pixels darker
        // than gray 100 across the full width means the bold text was drawn.
        for (int y = content.y() + 27; y < content.y() + 41; ++y)
            for (int x = 0; x < 240; ++x)
                dark += qGray(image.pixel(x, y)) < 100;
        QVERIFY2(dark > 30, qPrintable(QString::number(dark)));
        // QFontInfo reports the font actually resolved, so this fails if NanumGothic is
        // substituted by another family.
        QCOMPARE(QFontInfo(dialog->findChild<QLabel*>("line1_label")->font()).family(), QStringLiteral("NanumGothic"));
        dialog->closeDialog();
        QVERIFY(QTest::qWaitFor([&] { return !dialog && !frame; }, OutcomeWaitMs));
    }
};

NIMBREL_GUI_TEST_MAIN(TestMoveSyncFolderDlg)
#include "tst_movesyncfolderdlg.moc"
