// The wizard's login page as the user works it: what each submission tells
// on the notice line, what reaches the service, the keys, the switch and the
// two links.
#include "WizardFixture.h"

#include "net/VelkoSession.h"
#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QLabel>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextDocument>

namespace {

struct Notice {
    QString text;
    QColor colour;
};

// The label holds rich text, so it is parsed into a document. The colour is taken from the first
// fragment of the first block only. A notice with no fragment gives an invalid QColor.
Notice noticeOf(QLabel* label)
{
    QTextDocument document;
    document.setHtml(label->text());
    const QTextBlock block = document.begin();
    QColor colour;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        colour = it.fragment().charFormat().foreground().color();
        break;
    }
    return {document.toPlainText(), colour};
}

} // namespace

// The wizard opens on page 0, the login page. Logins and account faults go to the fixture's
// service, and links go to browser.
class TestWizardLoginPage : public QObject, WizardFixture {
    Q_OBJECT
    QPointer<SyncWizardBaseDialog> wizard;

    SyncWizardDialog& page() { return wizard->loginPage(); }
    QLineEdit* idField() { return page().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_id")); }
    QLineEdit* passwordField() { return page().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_password")); }
    QLabel* label(const char* name) { return page().findChild<QLabel*>(QLatin1String(name)); }
    // label_state_0_3 is the notice line under the fields.
    Notice notice() { return noticeOf(label("label_state_0_3")); }
    // Keeps only requests to the login endpoint, so other calls such as the account info request
    // do not count as submissions.
    QList<ServiceRequest> logins()
    {
        QList<ServiceRequest> found;
        for (const ServiceRequest& r : service->requests())
            if (r.endpoint == QLatin1String("login"))
                found << r;
        return found;
    }
    void click(QWidget* w)
    {
        QTest::mousePress(w, Qt::LeftButton);
        QTest::mouseRelease(w, Qt::LeftButton);
    }

private slots:
    void initTestCase() { QVERIFY(startWizardService()); }
    void init()
    {
        freshStart();
        wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
    }
    void cleanup() { QVERIFY(closeAllWindows()); }

    void submit_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        // A nonzero status is set as the fault on the account info request made after the login.
        QTest::addColumn<int>("accountStatus"); // the account request's fault; 0: none
        QTest::addColumn<QString>("text");      // the notice; empty: the session's own message
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<int>("shownPage");
        // The first three rows are refused on the page itself and send nothing. "blanks" is sent
        // with its three spaces as typed. Colours are compared as QColor::name gives them, in
        // lowercase #rrggbb.
        QTest::newRow("empty id") << "" << "secret" << 0 << "인증할 아이디를 입력하세요." << "#ff0000" << false << 0;
        QTest::newRow("empty password") << "tester" << "" << 0 << "패스워드를 입력하세요." << "#ff0000" << false << 0;
        QTest::newRow("e-mail") << "tester@velko.example" << "secret" << 0 << "이메일 대신 아이디만 입력해주세요."
                                << "#ff0000" << false << 0;
        QTest::newRow("refused") << "tester" << "wrong" << 0 << "" << "#ff0000" << true << 0;
        QTest::newRow("blanks") << "   " << "secret" << 0 << "" << "#ff0000" << true << 0;
        QTest::newRow("signed in") << "tester" << "secret" << 0 << "로그인 인증을 성공하였습니다." << "#777777" << true << 1;
        QTest::newRow("402") << "tester" << "secret" << 402 << "실명인증 된 아이디로 이용해주세요." << "#ff0000" << true << 0;
        QTest::newRow("407") << "tester" << "secret" << 407 << "사용중인 기존 아이디와 연결 후 사용하세요." << "#ff0000"
                             << true << 0;
        QTest::newRow("410") << "tester" << "secret" << 410 << "Nimbrel에 가입 후 사용하세요." << "#ff0000" << true << 0;
        QTest::newRow("550") << "tester" << "secret" << 550 << "서비스 점검 중입니다. 잠시 뒤 이용해주세요." << "#ff0000"
                             << true << 0;
        // An account status without a message of its own gives the grey connecting notice and
        // keeps page 0.
        QTest::newRow("other status") << "tester" << "secret" << 500 << "Nimbrel에 접속 중 입니다." << "#777777" << true
                                      << 0;
    }
    void submit()
    {
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(int, accountStatus);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QFETCH(bool, sent);
        QFETCH(int, shownPage);
        if (accountStatus)
            service->addFault(faultOn(QStringLiteral("/disk/api/0/account/info"), accountStatus));
        idField()->setText(id);
        passwordField()->setText(password);
        click(page().findChild<QPushButton*>(QStringLiteral("btnComplete")));

        const QList<ServiceRequest> sentLogins = logins();
        // Exactly one login per sent row, and none for rows refused on the page.
        QCOMPARE(sentLogins.size(), sent ? 1 : 0);
        if (sent)
            QCOMPARE(sentLogins.first().form.value("id"), id); // as typed
        const Notice shown = notice();
        // With no expected text, the notice must equal the session's own error message. The next
        // check keeps that message from being blank.
        QCOMPARE(shown.text, text.isEmpty() ? VelkoSession::instance()->errorMessage : text);
        QVERIFY(!shown.text.isEmpty());
        QCOMPARE(shown.colour.name(), colour);
        QCOMPARE(wizard->currentPage(), shownPage);
        // The fields keep what was typed.
        QCOMPARE(idField()->text(), id);
        QCOMPARE(passwordField()->text(), password);
    }

    void enterMovesThenSubmits()
    {
        idField()->setText("tester");
        passwordField()->setText("secret");
        // Enter in the id field only moves focus to the password field. Nothing is sent and the
        // page stays 0 until Enter in the password field submits.
        QTest::keyClick(idField(), Qt::Key_Return);
        QCOMPARE(wizard->frame()->focusWidget(), passwordField());
        QVERIFY(logins().isEmpty());
        QCOMPARE(wizard->currentPage(), 0);
        QTest::keyClick(passwordField(), Qt::Key_Return);
        QCOMPARE(logins().size(), 1);
        QCOMPARE(wizard->currentPage(), 1);
    }

    void ipSecuritySwitch()
    {
        QLabel* onOff = label("label_secure_onoff");
        // The switch starts on. One click turns it off before the first submission, which signs in
        // and moves to page 1.
        QVERIFY(onOff->text().contains(":/image/res/img_ip.png"));
        click(onOff);
        QVERIFY(onOff->text().contains(":/image/res/img_ip_off.png"));
        idField()->setText("tester");
        passwordField()->setText("secret");
        click(page().findChild<QPushButton*>(QStringLiteral("btnComplete")));
        // Clicked again while page 1 is shown, which turns the switch back on. The second
        // submission from page 0 still finds both fields filled.
        click(onOff);
        QVERIFY(onOff->text().contains(":/image/res/img_ip.png") && !onOff->text().contains("img_ip_off"));
        wizard->gotoPage(0);
        click(page().findChild<QPushButton*>(QStringLiteral("btnComplete")));
        const QList<ServiceRequest> sent = logins();
        QCOMPARE(sent.size(), 2);
        // "1" goes with the switch off and "2" with it on, in the order sent.
        QCOMPARE(sent.at(0).form.value("slogin"), QStringLiteral("1")); // off
        QCOMPARE(sent.at(1).form.value("slogin"), QStringLiteral("2")); // on
    }

    void linksOpenTheMemberPages()
    {
        // label_state_0_4 opens the join page and label_state_0_5 the find-id page, recorded in
        // that order.
        click(label("label_state_0_4"));
        click(label("label_state_0_5"));
        QCOMPARE(browser.opened,
                 (QList<QUrl>{QUrl("https://member.test/joinuser/general.do?step=01"),
                              QUrl("https://member.test/finduser/findid.do?t__nil_loginbox=id")}));
        // Hovering the link sets a pointing hand on the whole page. Leaving clears the cursor
        // altogether instead of setting another shape.
        QHoverEvent enter(QEvent::HoverEnter, QPointF(2, 2), QPointF(2, 2), QPointF(-1, -1));
        QApplication::sendEvent(label("label_state_0_4"), &enter);
        QCOMPARE(page().cursor().shape(), Qt::PointingHandCursor);
        QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(2, 2));
        QApplication::sendEvent(label("label_state_0_4"), &leave);
        QVERIFY(!page().testAttribute(Qt::WA_SetCursor));
    }

    void layout()
    {
        QCOMPARE(idField()->geometry(), QRect(70, 121, 126, 20));
        // The id field takes at most 50 characters and the password field 32, shown masked. Before
        // any submission the notice is the grey default text.
        QCOMPARE(idField()->maxLength(), 50);
        QCOMPARE(passwordField()->maxLength(), 32);
        QCOMPARE(passwordField()->echoMode(), QLineEdit::Password);
        QCOMPARE(page().findChild<QPushButton*>(QStringLiteral("btnComplete"))->geometry(), QRect(201, 146, 58, 20));
        QCOMPARE(notice().text, QStringLiteral("싱크를 위해 아이디와 비밀번호는 자동저장됩니다."));
        QCOMPARE(notice().colour.name(), QStringLiteral("#777777"));
    }

    void shotWithRedNotice()
    {
        // An e-mail id is refused on the page without a request, which turns the notice red.
        idField()->setText("tester@velko.example");
        passwordField()->setText("secret");
        click(page().findChild<QPushButton*>(QStringLiteral("btnComplete")));
        const QImage image = shot(wizard->frame(), QStringLiteral("wizard_login_red_notice"));
        const QPoint origin = wizard->pos() + page().pos();
        // Red letters on the notice line, and the title picture above.
        int red = 0;
        // Counts strongly red pixels on the notice line, x 58 to 319 and y 224 to 239. More than
        // 20 means the red text was drawn.
        for (int y = 224; y < 240; ++y)
            for (int x = 58; x < 320; ++x) {
                const QColor c = image.pixelColor(origin + QPoint(x, y));
                red += c.red() > 180 && c.green() < 120 && c.blue() < 120;
            }
        QVERIFY2(red > 20, qPrintable(QString::number(red)));
        const QImage title(QStringLiteral(":/image/res/img_title.png"));
        QVERIFY(probe(image, origin + QPoint(165, 24), title.pixelColor(165, 24), 6));
        const QImage button(QStringLiteral(":/image/res/bt_d01.png"));
        // The button picture's pixel (3, 10), placed at the button's corner (201, 146).
        QVERIFY(probe(image, origin + QPoint(201 + 3, 146 + 10), button.pixelColor(3, 10), 6));
    }
};

NIMBREL_GUI_TEST_MAIN(TestWizardLoginPage)
#include "tst_wizardloginpage.moc"
