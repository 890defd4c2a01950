// The removal confirmation: the answer and the box as the caller reads them,
// "예" on the accepting button whatever order the style gives, and its look.
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/removepopupdlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QTimer>

namespace {

// Proxies Fusion and overrides only the dialog button layout hint, so a test can force each
// platform's button order on any platform.
class LayoutStyle : public QProxyStyle {
public:
    // Holds a QDialogButtonBox::ButtonLayout value as an int; styleHint returns it unchanged for
    // SH_DialogButtonLayout.
    int layout;
    explicit LayoutStyle(int l) : QProxyStyle(QStringLiteral("Fusion")), layout(l) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_DialogButtonLayout)
            return layout;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Finds a button by caption rather than position, since the order in the box depends on the
// layout; yields null when no caption matches.
QPushButton* captioned(removepopupdlg& dialog, const QString& text)
{
    for (QAbstractButton* b : dialog.findChild<QDialogButtonBox*>()->buttons())
        if (b->text() == text)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}

} // namespace

class TestRemovePopupDlg : public QObject {
    Q_OBJECT

private slots:
    void answers_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("how"); // a caption, or "close"
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("deleteFolder");
        QTest::newRow("ticked, yes") << true << "예" << int(QDialog::Accepted) << true;
        QTest::newRow("unticked, yes") << false << "예" << int(QDialog::Accepted) << false;
        QTest::newRow("ticked, no") << true << "아니오" << int(QDialog::Rejected) << false;
        QTest::newRow("ticked, closed") << true << "close" << int(QDialog::Rejected) << false;
    }
    void answers()
    {
        QFETCH(bool, ticked);
        QFETCH(QString, how);
        QFETCH(int, result);
        QFETCH(bool, deleteFolder);
        removepopupdlg dialog(nullptr);
        // exec() runs its own event loop and returns only once the dialog closes, so the clicks
        // are queued with a zero-delay single shot that runs inside that loop.
        QTimer::singleShot(0, &dialog, [&] {
            // QCheckBox toggles only on clicks within its indicator and text, so a point near the
            // left edge is used instead of the centre, which can fall on empty space.
            if (ticked)
                QTest::mouseClick(dialog.findChild<QCheckBox*>(QStringLiteral("checkBox")), Qt::LeftButton,
                                  {}, QPoint(5, 15));
            // Closing the window must count as a rejection, like the second button.
            if (how == QLatin1String("close"))
                dialog.close();
            else
                QTest::mouseClick(captioned(dialog, how), Qt::LeftButton);
        });
        QCOMPARE(dialog.exec(), result);
        // deleteFolder is set only when the box was ticked and the answer accepted; a tick
        // followed by rejection leaves it false.
        QCOMPARE(dialog.deleteFolder, deleteFolder);
    }

    void yesAcceptsUnderEveryLayout_data()
    {
        QTest::addColumn<int>("layout");
        QTest::newRow("Windows") << int(QDialogButtonBox::WinLayout);
        QTest::newRow("Mac") << int(QDialogButtonBox::MacLayout);
        QTest::newRow("KDE") << int(QDialogButtonBox::KdeLayout);
        QTest::newRow("GNOME") << int(QDialogButtonBox::GnomeLayout);
        QTest::newRow("Android") << int(QDialogButtonBox::AndroidLayout);
    }
    void yesAcceptsUnderEveryLayout()
    {
        QFETCH(int, layout);
        // The application owns the style from here on.
        QApplication::setStyle(new LayoutStyle(layout));
        {
            removepopupdlg dialog(nullptr);
            auto* box = dialog.findChild<QDialogButtonBox*>();
            QPushButton* yes = captioned(dialog, QStringLiteral("예"));
            QPushButton* no = captioned(dialog, QStringLiteral("아니오"));
            QVERIFY(yes && no);
            // The role, not the position, decides what the button does, so each layout must still
            // give "예" AcceptRole and "아니오" RejectRole.
            QCOMPARE(box->buttonRole(yes), QDialogButtonBox::AcceptRole);
            QCOMPARE(box->buttonRole(no), QDialogButtonBox::RejectRole);
        }
        QApplication::setStyle(QStringLiteral("Fusion"));
    }

    void shot()
    {
        removepopupdlg dialog(nullptr);
        QCOMPARE(dialog.size(), QSize(411, 120));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Nimbrel"));
        // The dialog must not show the context help button in its title bar.
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        dialog.show();
        const QImage image = ::shot(&dialog, QStringLiteral("removepopupdlg"));
        int dark = 0;
        // Rows 10 to 40 across the width hold the message; more than 200 pixels darker than gray
        // 100 means its text was drawn.
        for (int y = 10; y < 41; ++y)
            for (int x = 10; x < 400; ++x)
                dark += qGray(image.pixel(x, y)) < 100;
        QVERIFY2(dark > 200, qPrintable(QString::number(dark)));
        QCOMPARE(QFontInfo(dialog.findChild<QCheckBox*>()->font()).family(), QStringLiteral("NanumGothic"));
    }
};

NIMBREL_GUI_TEST_MAIN(TestRemovePopupDlg)
#include "tst_removepopupdlg.moc"
