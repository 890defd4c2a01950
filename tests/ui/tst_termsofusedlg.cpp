// The terms of use: the file beside the program in EUC-KR, what a wrong or
// missing file shows, the two answers, and how it looks.
#include "OpenDialog.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"
#include "ui/dialogs/TermsOfUseDlg.h"
#include "ui/widgets/BaseFrame.h"

#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QStringEncoder>
#include <QTextBrowser>

namespace {

// Sample terms that most rows encode to EUC-KR with eucKr(). The garbled UTF-8 case checks that
// the word 약관 does not survive.
const char* const Terms = "제1조 (목적) 이 약관은 Nimbrel 서비스의 이용 조건을 정합니다.";

// Adds spies to OpenTerms' dialog. Member initialisers run after the base constructor, so the
// dialog already exists and the spies count every emission after it opened.
struct Open : OpenTerms {
    QSignalSpy accepted{dialog.data(), &QDialog::accepted};
    QSignalSpy rejected{dialog.data(), &QDialog::rejected};

    // The browser's plain text, found by the object name "textBrowser".
    QString text() const { return child<QTextBrowser>("textBrowser")->toPlainText(); }
};

} // namespace

class TestTermsOfUseDlg : public QObject {
    Q_OBJECT

private slots:
    // Removing the file after each test means every test starts without one.
    // withoutTheFileOnlyRejectingIsLeft relies on that.
    void cleanup() { QFile::remove(licensePath()); }

    // Raw file bytes, the text that must be shown, and whether Accept is enabled. "<missing>" is a
    // marker for writing no file at all. An empty file shows nothing yet stays acceptable. Only a
    // missing file shows the error text and disables Accept.
    void termsAsTheFileHoldsThem_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("acceptable");
        const QString terms = QString::fromUtf8(Terms);
        QTest::newRow("EUC-KR") << eucKr(terms) << terms << true;
        // The explicit length keeps the zero byte and what follows it. Without it the constructor
        // would stop at the zero byte and the row would test nothing.
        QTest::newRow("a zero byte ends it") << eucKr(terms) + QByteArray("\0hidden", 7) << terms << true;
        QTest::newRow("empty") << QByteArray() << QString() << true;
        QTest::newRow("missing") << QByteArray("<missing>") << QStringLiteral("이용약관파일을 읽어올 수 없습니다.")
                                 << false;
    }
    void termsAsTheFileHoldsThem()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, shown);
        QFETCH(bool, acceptable);
        if (file != "<missing>")
            writeLicense(file);
        Open open;
        QCOMPARE(open.text(), shown);
        QCOMPARE(open.button("btnAccept")->isEnabled(), acceptable);
        QVERIFY(open.button("btnReject")->isEnabled());
    }

    // Read as EUC-KR whatever it holds: UTF-8 comes out garbled but can
    // still be accepted.
    void otherEncodingsComeOutGarbled()
    {
        // The UTF-8 bytes read as EUC-KR give some text, not the original, without 약관, and Accept
        // still enabled.
        const QString terms = QString::fromUtf8(Terms);
        writeLicense(terms.toUtf8());
        Open open;
        QVERIFY(!open.text().isEmpty());
        QVERIFY(open.text() != terms);
        QVERIFY(!open.text().contains(QStringLiteral("약관")));
        QVERIFY(open.button("btnAccept")->isEnabled());
    }

    // Row names are the buttons' labels. result is the QDialog code finished must carry.
    void answers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("result");
        QTest::newRow("동의") << "btnAccept" << int(QDialog::Accepted);
        QTest::newRow("취소") << "btnReject" << int(QDialog::Rejected);
    }
    void answers()
    {
        QFETCH(QString, button);
        QFETCH(int, result);
        writeLicense(eucKr(QString::fromUtf8(Terms)));
        Open open;
        int got = -1;
        // Comparing right after the click requires finished, accepted or rejected to be emitted
        // during the click itself.
        connect(open.dialog.data(), &QDialog::finished, this, [&got](int r) { got = r; });
        QTest::mouseClick(open.button(button.toLatin1().constData()), Qt::LeftButton);
        QCOMPARE(got, result);
        QCOMPARE(open.accepted.count(), result == QDialog::Accepted ? 1 : 0);
        QCOMPARE(open.rejected.count(), result == QDialog::Rejected ? 1 : 0);
        // Either answer leads to frame and dialog being deleted later, hence the QTRY.
        QTRY_VERIFY(open.frame.isNull() && open.dialog.isNull());
    }

    // With no file, Accept is disabled, so clicking it emits nothing and the frame stays. The
    // frame's close button then closes both without any accepted signal.
    void withoutTheFileOnlyRejectingIsLeft()
    {
        Open open;
        QTest::mouseClick(open.button("btnAccept"), Qt::LeftButton);
        QCOMPARE(open.accepted.count(), 0);
        QVERIFY(open.frame && open.frame->isVisible());
        QTest::mouseClick(&open.frame->btnClose, Qt::LeftButton);
        QTRY_VERIFY(open.frame.isNull() && open.dialog.isNull());
        QCOMPARE(open.accepted.count(), 0);
    }

    // The dialog is a child of the frame at (3,24), and the frame is application-modal. The close
    // button sits at 541 - 9 - 8 = 524, y = 10. Both buttons are 53x25 at y 319, at x 217 and 273.
    void frameAroundTheTerms()
    {
        Open open;
        QCOMPARE(open.dialog->parentWidget(), open.frame.data());
        QCOMPARE(open.dialog->pos(), QPoint(3, 24));
        QCOMPARE(open.frame->windowTitle(), QStringLiteral("이용약관동의"));
        QCOMPARE(open.frame->windowModality(), Qt::ApplicationModal);
        QCOMPARE(open.frame->btnClose.geometry(), QRect(541 - 9 - 8, 10, 8, 9));
        QCOMPARE(open.button("btnAccept")->geometry(), QRect(217, 319, 53, 25));
        QCOMPARE(open.button("btnReject")->geometry(), QRect(273, 319, 53, 25));
    }

    void shot()
    {
        writeLicense(eucKr(QString::fromUtf8(Terms)));
        Open open;
        // Pixels of the screenshot are compared with the resource images, each within a tolerance
        // of 4. The frame background is checked at two corners. The title image is drawn 3 px
        // below the dialog's position. Each button image is sampled at (4,12) inside its geometry.
        const QImage image = ::shot(open.frame, QStringLiteral("termsofusedlg"));
        const QPoint content = open.dialog->pos();
        const QImage title(QStringLiteral(":/image/res/img_title03.png"));
        const QImage accept(QStringLiteral(":/image/res/bt_b01.png"));
        const QImage reject(QStringLiteral(":/image/res/bt_f01.png"));
        const QImage frame(QStringLiteral(":/image/res/bg_setting.png"));
        for (QPoint corner : {QPoint(1, 1), QPoint(4, 4)})
            QVERIFY(probe(image, corner, frame.pixelColor(corner), 4));
        for (QPoint p : {QPoint(20, 25), QPoint(500, 10)})
            QVERIFY(probe(image, content + QPoint(0, 3) + p, title.pixelColor(p), 4));
        QVERIFY(probe(image, content + QPoint(217 + 4, 319 + 12), accept.pixelColor(4, 12), 4));
        QVERIFY(probe(image, content + QPoint(273 + 4, 319 + 12), reject.pixelColor(4, 12), 4));
        // Korean terms in dark text inside the browser.
        int dark = 0;
        // Counts dark pixels (gray below 110) in an 18-row strip from 122 px down and 22 to 400 px
        // across the dialog. More than 60 means text was drawn. The count is printed on failure.
        for (int y = content.y() + 122; y < content.y() + 140; ++y)
            for (int x = content.x() + 22; x < content.x() + 400; ++x)
                dark += qGray(image.pixel(x, y)) < 110;
        QVERIFY2(dark > 60, qPrintable(QString::number(dark)));
        // The QFontInfo family is the font actually resolved, not just the one requested.
        QCOMPARE(QFontInfo(open.button("btnAccept")->font()).family(), QStringLiteral("NanumGothic"));
        const auto* browser = open.dialog->findChild<QTextBrowser*>(QStringLiteral("textBrowser"));
        QCOMPARE(QFontInfo(browser->font()).family(), QStringLiteral("NanumGothic"));
    }
};

NIMBREL_GUI_TEST_MAIN(TestTermsOfUseDlg)
#include "tst_termsofusedlg.moc"
