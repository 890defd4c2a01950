// The stop-syncing confirmation: what reaches the controller and the opener,
// in which order, however it ends; the caption lines as the box's label; how
// it looks.
#include "DialogEndings.h"
#include "OpenDialog.h"
#include "net/LifecycleController.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/UnSyncPopupDlg.h"
#include "ui/widgets/BaseFrame.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>

namespace {

// The controller and the popup's signals write into one list, so the order
// between them shows.
class SpyController : public LifecycleController {
public:
    // Left null until Open's constructor points it at Open's own list; every override dereferences
    // it without a check, so a controller call before that would crash.
    QStringList* events = nullptr;
    void stop(bool) override { *events << QStringLiteral("stop"); }
    void start() override { *events << QStringLiteral("start"); }
    // The flag prints as 0 or 1, which is the form the OK rows in endings_data build into their
    // expected lists.
    void unsync(bool bClear) override { *events << QStringLiteral("unsync(%1)").arg(bClear); }
    // Progress reports are dropped so that only lifecycle calls land in the list.
    void onProgress(int, QString, qint64, qint64, int) override {}
};

// Adds to the opened popup one event list that is shared by the controller and by the popup's
// three signals, so a row can check the order in which they happen.
struct Open : OpenUnSync {
    QStringList events;
    SpyController controller;

    Open()
    {
        // Must come before anything acts on the dialog; after this, controller calls and signal
        // lambdas write into the same list.
        controller.events = &events;
        // Each lambda captures this, so the signals must not fire once Open is gone; that is why
        // the destructor deletes the frame first.
        QObject::connect(dialog, &UnSyncPopupDlg::envClose, [this] { events << QStringLiteral("envClose"); });
        QObject::connect(dialog, &UnSyncPopupDlg::unSynced, [this] { events << QStringLiteral("unSynced"); });
        QObject::connect(dialog, &UnSyncPopupDlg::closed, [this] { events << QStringLiteral("closed"); });
    }
    // The popup reports its closing into events: it goes while they are
    // still there.
    ~Open() { delete frame; }
    // Looks up the checkbox by its object name through the base fixture's child helper.
    QCheckBox* box() const { return child<QCheckBox>("chk_deleteall"); }
    QLabel* label(const char* name) const { return child<QLabel>(name); }
};

} // namespace

class TestUnSyncPopupDlg : public QObject {
    Q_OBJECT

private slots:
    // Each row gives how the dialog is ended, the checkbox state beforehand, and the full event
    // sequence that is expected.
    void endings_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QStringList>("events");
        // The %1 is filled in by joining, applying arg and splitting again, so only the unsync
        // entry changes: arg(0) gives envClose, unsync(0), unSynced, closed, closed.
        const QStringList ok{"envClose", "unsync(%1)", "unSynced", "closed", "closed"};
        QTest::newRow("OK, box off") << "btnOK" << false << ok.join(',').arg(0).split(',');
        QTest::newRow("OK, box on") << "btnOK" << true << ok.join(',').arg(1).split(',');
        // Cancel is the button named btnSave; even with the box ticked, neither the controller nor
        // unSynced is reached, and only the two closed events appear.
        QTest::newRow("Cancel") << "btnSave" << true << QStringList{"closed", "closed"};
        QTest::newRow("close button is Cancel") << "close" << true << QStringList{"closed", "closed"};
        // Unlike the three button endings, closeDialog gives a single closed.
        QTest::newRow("closeDialog") << "closeDialog" << true << QStringList{"closed"};
    }
    void endings()
    {
        QFETCH(QString, how);
        QFETCH(bool, ticked);
        QFETCH(QStringList, events);
        Open open;
        // The box is set before the ending, so the OK rows see this state as unsync's flag.
        open.box()->setChecked(ticked);
        endDialog(how, open.dialog.data(), open.frame.data());
        QVERIFY(open.released());
        // The whole list is compared, so order is checked as well as counts.
        QCOMPARE(open.events, events);
    }

    void captionLinesToggleTheBox()
    {
        Open open;
        // before is read again for each label, because the first label leaves the box flipped for
        // the second.
        for (const char* name : {"label_4", "label_5"}) {
            const bool before = open.box()->isChecked();
            QTest::mouseClick(open.label(name), Qt::LeftButton);
            QCOMPARE(open.box()->isChecked(), !before);
            // A double click is two presses and releases: back where it was.
            QTest::mouseDClick(open.label(name), Qt::LeftButton);
            // The double click toggles the box twice, so the single click's flip still stands.
            QCOMPARE(open.box()->isChecked(), !before);
        }
        // The two loops together flip the box twice, back to where it started. The test expects
        // that start to be off: label_4 turns it on, label_5 turns it off, and the plain label
        // must not toggle it.
        QTest::mouseClick(open.label("label"), Qt::LeftButton);
        QVERIFY(!open.box()->isChecked());
    }

    void shot()
    {
        Open open;
        // Its size comes from the title strip and the dialog at first show.
        QCOMPARE(open.frame->size(), QSize(322, 174));
        // The dialog sits inside the frame, below its title strip.
        QCOMPARE(open.dialog->pos(), QPoint(2, 25));
        QCOMPARE(open.frame->windowTitle(), QStringLiteral("싱크해제"));
        QCOMPARE(open.frame->windowModality(), Qt::ApplicationModal);
        // x = 320 - 7 - 17 = 296, which leaves a 17 px square button.
        QCOMPARE(open.frame->btnClose.geometry(), QRect(320 - 7 - 17, 3, 17, 17));
        QVERIFY(!open.frame->btnMin.isVisible());
        auto* ok = open.dialog->findChild<QPushButton*>(QStringLiteral("btnOK"));
        auto* cancel = open.dialog->findChild<QPushButton*>(QStringLiteral("btnSave"));
        // OK spans x 112 to 157 and Cancel starts at 161, a gap of 4 px.
        QCOMPARE(ok->geometry(), QRect(112, 108, 45, 25));
        QCOMPARE(cancel->geometry(), QRect(161, 108, 45, 25));
        QCOMPARE(QFontInfo(open.label("label_4")->font()).family(), QStringLiteral("NanumGothic"));

        // The free shot function must be named with :: because the slot called shot hides it
        // inside the class.
        const QImage image = ::shot(open.frame, QStringLiteral("unsyncpopupdlg"));
        const QPoint content = open.dialog->pos();
        const QImage button(QStringLiteral(":/image/res/bt_e01.png"));
        // A point 3 px in from the left and 12 px down on each button must match the same pixel of
        // the button image, within a tolerance of 4.
        QVERIFY(probe(image, content + QPoint(112 + 3, 108 + 12), button.pixelColor(3, 12), 4));
        QVERIFY(probe(image, content + QPoint(161 + 3, 108 + 12), button.pixelColor(3, 12), 4));
        // The dialog's own background, and the question's blue words.
        QVERIFY(probe(image, content + QPoint(300, 90), QColor(0xFC, 0xFC, 0xFC), 2));
        // The upper band counts pixels within distance 60 of the question's blue; the lower band
        // counts darker pixels (grey below 200) from the caption lines. The thresholds of 20 and
        // 40 require some text to be drawn without tying the test to exact rendering.
        int blue = 0, grey = 0;
        for (int y = content.y() + 4; y < content.y() + 35; ++y)
            for (int x = content.x() + 36; x < content.x() + 296; ++x)
                blue += colourDistance(image.pixelColor(x, y), QColor(0x52, 0x6f, 0xe4)) < 60;
        for (int y = content.y() + 47; y < content.y() + 79; ++y)
            for (int x = content.x() + 55; x < content.x() + 315; ++x)
                grey += qGray(image.pixel(x, y)) < 200;
        // On failure, the count is printed.
        QVERIFY2(blue > 20, qPrintable(QString::number(blue)));
        QVERIFY2(grey > 40, qPrintable(QString::number(grey)));
    }
};

NIMBREL_GUI_TEST_MAIN(TestUnSyncPopupDlg)
#include "tst_unsyncpopupdlg.moc"
