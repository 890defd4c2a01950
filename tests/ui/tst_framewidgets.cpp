// The frameless window frame and its buttons as a user meets them: where the
// parts sit, how the buttons answer the mouse, dragging, hiding and closing.
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/widgets/BaseFrame.h"
#include "ui/widgets/ImageButton.h"

#include <QDialog>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QSpontaneKeyEvent>

namespace {

QString res(const char* name) { return QStringLiteral(":/image/res/") + QLatin1String(name); }

// Sends a hover event straight to the widget at its middle. An enter reports the old position as
// (-1, -1), as if the pointer came from outside; a leave reports the middle as the old position.
void hover(QWidget* w, QEvent::Type type)
{
    const QPointF inside(w->width() / 2.0, w->height() / 2.0);
    QHoverEvent event(type, inside, w->mapToGlobal(inside), type == QEvent::HoverEnter ? QPointF(-1, -1) : inside);
    QApplication::sendEvent(w, &event);
}

void mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons held)
{
    // Only a move carries no changed button. Press and release both name the left button, while
    // `held` gives the buttons still down after the event: LeftButton on press, NoButton on
    // release.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// The picture at the centre of what w shows, against the same point of an
// image file.
bool showsAtCentre(QWidget* w, const QString& image)
{
    // Grabs what the widget paints and checks the pixel at the source image's centre against that
    // image's own pixel, passing 2 to probe. Grab coordinates are used as image coordinates, so
    // the widget should be sized to the picture.
    const QImage source(image);
    const QPoint centre(source.width() / 2, source.height() / 2);
    return probe(w->grab().toImage(), centre, source.pixelColor(centre), 2);
}

// A frame as a host sets it up, with a plain widget as its content.
struct HostedFrame {
    // Held through QPointer so the tests can see the frame and its content become null once they
    // have been deleted.
    QPointer<BaseFrame> frame = new BaseFrame;
    QPointer<QWidget> content = new QWidget;

    HostedFrame(int flags, int width, int height)
    {
        // The content is 6 narrower than the strip and 100 high, and the frame is 110 taller than
        // the strip. With the 25 high strip the layout test uses, the frame is 374 x 135.
        content->resize(width - 6, 100);
        frame->m_nTitleBarWidth = width;
        frame->m_nTitleBarHeight = height;
        frame->m_nFlags = flags;
        frame->resize(width, height + 110);
        // With this flag a close deletes the frame later, which is what the close tests wait for.
        frame->setAttribute(Qt::WA_DeleteOnClose);
        frame->setContentWidget(content);
    }
    // If a close already deleted the frame, the QPointer is null here and the delete does nothing.
    ~HostedFrame() { delete frame; }
};

} // namespace

class TestFrameWidgets : public QObject {
    Q_OBJECT

private slots:
    void layout_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("right");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("contentLeft");
        QTest::addColumn<QPoint>("close"); // (-1, -1): not shown
        QTest::addColumn<QPoint>("minimise");
        // In these rows close.x is width minus right minus the close button's 8: 374 - 9 - 8 =
        // 357. The minimise button sits 19 further left, at 338.
        QTest::newRow("close only") << 4 << 374 << 9 << 0 << 3 << QPoint(357, 0) << QPoint(-1, -1);
        QTest::newRow("title, minimise, close") << 7 << 374 << 9 << 4 << 3 << QPoint(357, 4) << QPoint(338, 4);
        QTest::newRow("bare") << 0 << 336 << 6 << 5 << 2 << QPoint(-1, -1) << QPoint(-1, -1);
    }
    void layout()
    {
        QFETCH(int, flags);
        QFETCH(int, width);
        QFETCH(int, right);
        QFETCH(int, top);
        QFETCH(int, contentLeft);
        QFETCH(QPoint, close);
        QFETCH(QPoint, minimise);
        // A 25 high title strip, which the geometry checks below use as the content's top and the
        // title label's height.
        HostedFrame host(flags, width, 25);
        BaseFrame* frame = host.frame;
        frame->m_nButtonRight = right;
        frame->m_nButtonTop = top;
        frame->m_nContentLeft = contentLeft;
        frame->m_sTitle = QStringLiteral("환경설정");
        frame->showFrame();

        QVERIFY(frame->isVisible() && host.content->isVisible());
        QVERIFY(frame->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(frame->objectName(), QStringLiteral("BaseFrame"));
        QCOMPARE(frame->m_titleBar.geometry(), QRect(0, 0, width, 25));
        QCOMPARE(host.content->parentWidget(), frame);
        // The content is reparented into the frame and placed just under the strip, at the row's
        // left margin.
        QCOMPARE(host.content->pos(), QPoint(contentLeft, 25));
        QCOMPARE(frame->btnClose.isVisible(), close.x() >= 0);
        if (close.x() >= 0)
            QCOMPARE(frame->btnClose.geometry(), QRect(close, QSize(8, 9)));
        QCOMPARE(frame->btnMin.isVisible(), minimise.x() >= 0);
        if (minimise.x() >= 0)
            QCOMPARE(frame->btnMin.geometry(), QRect(minimise, QSize(9, 9)));
        QCOMPARE(frame->m_titleLabel.isVisible(), bool(flags & BaseFrame::ShowTitle));
        if (flags & BaseFrame::ShowTitle) {
            // The title starts at (13, 8), takes half the frame's width and fills the strip below
            // y 8: 374 / 2 = 187 wide, 17 high.
            QCOMPARE(frame->m_titleLabel.geometry(), QRect(13, 8, width / 2, 25 - 8));
            QCOMPARE(frame->m_titleLabel.text(), QStringLiteral("환경설정"));
        }
    }

    void buttonFollowsTheMouse_data()
    {
        QTest::addColumn<bool>("image"); // an ImageButton, else a SystemButton
        QTest::newRow("ImageButton") << true;
        QTest::newRow("SystemButton") << false;
    }
    void buttonFollowsTheMouse()
    {
        QFETCH(bool, image);
        // One picture for each state, normal, under the mouse and pressed, in the order both
        // button kinds take them.
        const QString normal = image ? res("bt_e01.png") : res("ic_closeb01.png");
        const QString over = image ? res("bt_e02.png") : res("ic_closeb02.png");
        const QString pressed = image ? res("bt_e03.png") : res("ic_closeb03.png");
        std::unique_ptr<QPushButton> button;
        if (image)
            button.reset(new ImageButton(normal, over, pressed));
        else
            button.reset(new SystemButton(normal, over, pressed));
        // Sized to the picture so that showsAtCentre compares like points.
        button->resize(QPixmap(normal).size());
        button->show();
        const bool hand = image; // only ImageButton points

        QVERIFY(showsAtCentre(button.get(), normal));
        hover(button.get(), QEvent::HoverEnter);
        QVERIFY(showsAtCentre(button.get(), over));
        QCOMPARE(button->cursor().shape(), hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
        mouse(button.get(), QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
        QVERIFY(showsAtCentre(button.get(), pressed));
        // Held down, the pressed picture stays whatever the hover does.
        hover(button.get(), QEvent::HoverLeave);
        QVERIFY(showsAtCentre(button.get(), pressed));
        hover(button.get(), QEvent::HoverEnter);
        // The spy is made just before the release, so only the click the release completes is
        // counted.
        QSignalSpy clicked(button.get(), &QPushButton::clicked);
        mouse(button.get(), QEvent::MouseButtonRelease, QPoint(5, 5), Qt::NoButton);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(showsAtCentre(button.get(), over));
        hover(button.get(), QEvent::HoverLeave);
        QVERIFY(showsAtCentre(button.get(), normal));
        QCOMPARE(button->cursor().shape(), Qt::ArrowCursor);
    }

    void missingPicturePaintsTheButtonColour()
    {
        // None of the three pictures loads, so the button must fill with its palette's Button
        // colour. Probing the centre and the far corner (29, 11) shows the whole face is filled.
        ImageButton button(res("none.png"), res("none.png"), res("none.png"));
        QPalette palette = button.palette();
        palette.setColor(QPalette::Button, QColor(200, 30, 40));
        button.setPalette(palette);
        button.resize(30, 12);
        const QImage image = button.grab().toImage();
        QVERIFY(probe(image, QPoint(15, 6), QColor(200, 30, 40)));
        QVERIFY(probe(image, QPoint(29, 11), QColor(200, 30, 40)));
    }

    void imageButtonText()
    {
        ImageButton button(res("bt_e01.png"), res("bt_e02.png"), res("bt_e03.png"));
        button.resize(45, 25);
        button.setText(QStringLiteral("확인"));
        button.setStyleSheet(QStringLiteral("font: 11px \"돋움\"; font-weight:600; color:#222222;"));
        // A text bottom of 8 on a 25 high button puts the baseline at 25 - 8 = 17.
        button.m_nTextLeft = 10;
        button.m_nTextBottom = 8;
        const QImage image = shot(&button, QStringLiteral("imagebutton_text"));
        // Dark text between x 10 and the right edge, above the baseline at 17.
        int dark = 0;
        // Counts dark pixels in rows 8 to 16 and columns 10 to 39, where the text should fall.
        for (int y = 8; y < 17; ++y)
            for (int x = 10; x < 40; ++x)
                dark += qGray(image.pixel(x, y)) < 100;
        QVERIFY2(dark > 15, qPrintable(QString::number(dark)));
        for (int x = 0; x < 45; ++x)
            QVERIFY(qGray(image.pixel(x, 22)) > 100); // nothing below the baseline's descent
    }

    void titleStripDragsTheFrame()
    {
        HostedFrame host(7, 374, 25);
        host.frame->move(200, 150);
        host.frame->showFrame();
        const QPoint start = host.frame->pos();

        // Inside the content nothing moves.
        mouse(host.content, QEvent::MouseButtonPress, QPoint(100, 10), Qt::LeftButton);
        mouse(host.content, QEvent::MouseMove, QPoint(150, 30), Qt::LeftButton);
        mouse(host.content, QEvent::MouseButtonRelease, QPoint(150, 30), Qt::NoButton);
        QCOMPARE(host.frame->pos(), start);

        TitleBar* strip = &host.frame->m_titleBar;
        mouse(strip, QEvent::MouseButtonPress, QPoint(100, 10), Qt::LeftButton);
        mouse(strip, QEvent::MouseMove, QPoint(150, 30), Qt::LeftButton);
        // The frame moves by the mouse's travel from the press: (150 - 100, 30 - 10) = (50, 20).
        QCOMPARE(host.frame->pos(), start + QPoint(50, 20));
        // The strip moved with the frame: the grabbed point stays under the
        // mouse, now (90, 5) from the strip's new corner.
        mouse(strip, QEvent::MouseMove, QPoint(90, 5), Qt::LeftButton);
        QCOMPARE(host.frame->pos(), start + QPoint(50, 20) + QPoint(90 - 100, 5 - 10));
    }

    void hidingTheContentHidesTheFrame()
    {
        HostedFrame host(4, 290, 25);
        host.frame->showFrame();
        host.content->hide();
        // Hiding the content hides the frame with it, yet deletes neither; the next check confirms
        // both still exist.
        QVERIFY(!host.frame->isVisible());
        QVERIFY(host.frame && host.content);
        host.frame->showFrame();
        QVERIFY(host.frame->isVisible() && host.content->isVisible());
        // Minimising hides the children by itself (a spontaneous hide); the
        // frame must stay, or the window could not be restored.
        QHideEvent minimised;
        // Marks the hide event as spontaneous, as the window system's own hide on minimising is.
        QSpontaneKeyEvent::setSpontaneous(&minimised);
        qApp->notify(host.content, &minimised); // sendEvent would clear the flag
        QVERIFY(host.frame->isVisible());
    }

    void closeButtonClosesAndReleasesBoth()
    {
        HostedFrame host(4, 290, 25);
        host.frame->showFrame();
        QSignalSpy closed(host.frame.data(), &BaseFrame::baseClosed);
        QTest::mouseClick(&host.frame->btnClose, Qt::LeftButton);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!host.frame->isVisible());
        // Deletion on close is deferred, so the check waits for the loop. The content goes with
        // the frame that now owns it.
        QTRY_VERIFY(host.frame.isNull() && host.content.isNull());
    }

    // A dialog that ends itself and is deleted takes its frame along.
    void frameGoesWithItsContent()
    {
        QPointer<BaseFrame> frame = new BaseFrame;
        QPointer<QDialog> dialog = new QDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        frame->m_nTitleBarWidth = 290;
        frame->m_nTitleBarHeight = 25;
        frame->setAttribute(Qt::WA_DeleteOnClose);
        frame->setContentWidget(dialog);
        frame->showFrame();
        // Ending the dialog hides it, and that must hide the frame and, with both flags set,
        // delete both.
        dialog->done(1);
        QVERIFY(!frame->isVisible());
        QTRY_VERIFY(frame.isNull() && dialog.isNull());
    }

    void settingsLikeFrameShot()
    {
        HostedFrame host(7, 374, 25);
        BaseFrame* frame = host.frame;
        frame->setBackgroundImage(res("bg_setting.png"));
        frame->m_nButtonRight = 9;
        frame->m_nButtonTop = 9;
        frame->m_sTitle = QStringLiteral("환경설정");
        frame->m_sTitleStyle = QStringLiteral("font: 12px \"돋움\"; font-weight:600;");
        frame->m_titleColor = QColor(255, 255, 255);
        host.content->setStyleSheet(QStringLiteral("background: white;"));
        frame->showFrame();
        // 374 x 337 is checked after showFrame, not the 25 + 110 the host set.
        QCOMPARE(frame->size(), QSize(374, 337));
        const QImage image = shot(frame, QStringLiteral("frame_flags7_settings"));

        // Each button's picture over the background at its place.
        const QImage background(res("bg_setting.png"));
        // Blends the picture's pixel over the background at the same spot by the picture's alpha.
        // For example, alpha 0.5 with picture 255 over background 0 gives int(127.5 + 0.5) = 128.
        const auto drawn = [&](const char* picture, QPoint at, QPoint inside) {
            const QColor top = QImage(res(picture)).pixelColor(inside);
            const QColor under = background.pixelColor(at + inside);
            const double a = top.alphaF();
            const auto mix = [a](int t, int u) { return int(t * a + u * (1 - a) + 0.5); };
            return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
        };
        // Close sits at (357, 9) and minimise at (338, 9). Each is probed at a few points inside
        // its picture, against the blended colour with allowance 4.
        for (const QPoint inside : {QPoint(4, 4), QPoint(0, 0), QPoint(1, 7)})
            QVERIFY(probe(image, QPoint(357, 9) + inside, drawn("ic_close01.png", QPoint(357, 9), inside), 4));
        for (const QPoint inside : {QPoint(4, 7), QPoint(4, 2)})
            QVERIFY(probe(image, QPoint(338, 9) + inside, drawn("ic_down01.png", QPoint(338, 9), inside), 4));
        // The title in white letters where the background is blue.
        QVERIFY(probe(image, QPoint(300, 3), background.pixelColor(300, 3), 4));
        int white = 0;
        // Counts bright pixels inside the title label's area (x 13 to 199, y 8 to 24) where the
        // background itself is dark. Only drawn letters can produce these.
        for (int y = 8; y < 25; ++y)
            for (int x = 13; x < 13 + 187; ++x)
                white += qGray(image.pixel(x, y)) > 230 && qGray(background.pixel(x, y)) < 200;
        QVERIFY2(white > 20, qPrintable(QString::number(white)));
    }

    void imageButtonHoverShot()
    {
        ImageButton button(res("bt_d01.png"), res("bt_d02.png"), res("bt_d03.png"));
        button.resize(58, 20);
        const QImage normal = shot(&button, QStringLiteral("imagebutton_normal"));
        hover(&button, QEvent::HoverEnter);
        const QImage hovered = shot(&button, QStringLiteral("imagebutton_hover"));
        const QPoint centre(29, 10);
        // Each shot matches its own picture at the centre. The last check makes sure the two
        // pictures really differ there, so the hover change is seen.
        QVERIFY(probe(normal, centre, QImage(res("bt_d01.png")).pixelColor(centre), 2));
        QVERIFY(probe(hovered, centre, QImage(res("bt_d02.png")).pixelColor(centre), 2));
        QVERIFY(colourDistance(normal.pixelColor(centre), hovered.pixelColor(centre)) > 10);
    }
};

NIMBREL_GUI_TEST_MAIN(TestFrameWidgets)
#include "tst_framewidgets.moc"
