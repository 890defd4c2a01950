// The wizard's PC-name and folder page as the user works it: what choosing a
// folder makes and refuses, what Next checks and hands on, and how the page
// looks.
#include "HeldLook.h"
#include "WizardFixture.h"

#include "support/GuiTestMain.h"
#include "support/Shots.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QStandardPaths>

namespace {

// Makes the parent folders first, then writes the single byte "x". It returns true only when the
// folders exist, the file opens and that one byte is written, so a QVERIFY on it catches any
// failing step.
bool writeFile(const QString& path)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

// Every test starts from init with the wizard shown on page 1, and ends in cleanup with all
// windows closed. wizard is a QPointer so that aFolderThatDoesNotAnswer can see the wizard object
// go away once its windows close.
class TestWizardFolderPage : public QObject, WizardFixture {
    Q_OBJECT
    QPointer<SyncWizardBaseDialog> wizard;
    // Rebuilt for every test under the test temp folder, so rows never see each other's folders.
    QString base; // a folder of the test's own

    SyncWizardDialog2& page() { return wizard->folderPage(); }
    // findChild returns null when no child has this object name, and the test then fails on first
    // use. The same holds for folderField and click.
    QLineEdit* nameField() { return page().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_1_comname")); }
    QLineEdit* folderField() { return page().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_1_syncpath")); }
    void click(const char* button) { QTest::mouseClick(page().findChild<QPushButton*>(button), Qt::LeftButton); }
    // The one message shown since the test began; empty when there is none.
    QString shownMessage()
    {
        // Exactly one notice gives its text. Two or more give the marker "several", so a
        // comparison against any single expected message fails instead of quietly picking one.
        const QList<UserNotiDialog*> shown = shownNotices();
        return shown.size() == 1 ? shown.first()->text() : shown.isEmpty() ? QString() : QStringLiteral("several");
    }

private slots:
    void initTestCase() { QVERIFY(startWizardService()); }
    void init()
    {
        // freshStart comes first so that nothing from the previous test is left before the wizard
        // is fetched again. The static counter gives page-1, page-2, … so each test's base is new.
        freshStart();
        static int counter = 0;
        base = testTempDir() + QStringLiteral("/page-%1").arg(++counter);
        QVERIFY(QDir().mkpath(base));
        wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        // gotoPage answers 0 when it moves; the page number is then checked on its own.
        QCOMPARE(wizard->gotoPage(1), 0);
        QCOMPARE(wizard->currentPage(), 1);
    }
    void cleanup() { QVERIFY(closeAllWindows()); }

    void chooseFolder_data()
    {
        QTest::addColumn<QString>("answer");  // the chooser's answer under base ("=" prefix: absolute); "" cancel
        QTest::addColumn<QString>("present"); // what is in "<answer>/Nimbrel" beforehand: "", "folder", "files"
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<bool>("refuseProbe");
        QTest::addColumn<int>("type");        // the message; -1 none
        QTest::addColumn<bool>("taken");      // the field shows "<answer>/Nimbrel"
        // Trace for the rows: "" stays "" and the chooser cancels. "=/usr/share" drops the "=" and
        // is used as it stands. "home" and "away" become base + "/home" and base + "/away", and
        // chooseFolder creates them.
        QTest::newRow("cancel") << "" << "" << true << false << -1 << false;
        QTest::newRow("system folder") << "=/usr/share" << "" << true << false << int(UserNotiDialog::FolderNotCreated)
                                       << false;
        QTest::newRow("not fixed") << "away" << "" << false << false << int(UserNotiDialog::NotFixedDrive) << false;
        QTest::newRow("exists, probe refused") << "home" << "folder" << true << true
                                               << int(UserNotiDialog::FolderNotCreated) << false;
        QTest::newRow("missing, made") << "home" << "" << true << false << -1 << true;
        QTest::newRow("exists with files") << "home" << "files" << true << false << -1 << true;
    }
    void chooseFolder()
    {
        QFETCH(QString, answer);
        QFETCH(QString, present);
        QFETCH(bool, fixed);
        QFETCH(bool, refuseProbe);
        QFETCH(int, type);
        QFETCH(bool, taken);
        const QString chosen = answer.startsWith('=') ? answer.mid(1) : answer.isEmpty() ? "" : base + "/" + answer;
        // Absolute answers and a cancel create nothing, so /usr/share is tested as the system has
        // it.
        if (!answer.startsWith('=') && !chosen.isEmpty())
            QVERIFY(QDir().mkpath(chosen));
        const QString product = chosen + "/Nimbrel";
        if (present == "folder")
            QVERIFY(QDir().mkpath(product));
        if (present == "files")
            QVERIFY(writeFile(product + "/notes.txt"));
        // The field starts at a known folder, so a refused or cancelled choice can be seen leaving
        // it unchanged.
        page().setSyncInfo("pc", base + "/before/Nimbrel", false);
        // The chooser answers with chosen. The disk reports whether the drive is fixed and whether
        // the probe is refused, and lists in made every folder it is asked to create.
        ScriptedChooser chooser;
        chooser.answer = chosen;
        WizardDisk disk;
        disk.fixed = fixed;
        disk.refuseProbe = refuseProbe;

        click("btnSelectFolder");

        // The chooser opens at the parent of the field's folder, base/before rather than
        // base/before/Nimbrel, in every row including the cancel.
        QCOMPARE(chooser.openedAt, QStringList{base + "/before"});
        QCOMPARE(shownMessage(), type < 0 ? QString() : messageOf(type));
        QCOMPARE(folderField()->text(), taken ? product : base + "/before/Nimbrel");
        // Only a missing product folder is made, and only when it is taken.
        QCOMPARE(disk.made, taken && present.isEmpty() ? QStringList{product} : QStringList());
        // An existing product folder is taken as it is, and the files in it stay in place.
        if (present == "files")
            QVERIFY(QFile::exists(product + "/notes.txt"));
        // Choosing a folder, refused or taken, never moves the wizard off page 1.
        QCOMPARE(wizard->currentPage(), 1);
    }

    void next_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("holds");  // the folder: "missing", "" empty, or the names in it
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<bool>("refuseProbe");
        QTest::addColumn<int>("type");       // the message; -1 none
        QTest::addColumn<QString>("answer"); // to the merge question: "ok", "cancel"
        QTest::addColumn<int>("shownPage");
        // " my pc " is handed on with its blanks, while "   " counts as no name. Thumbs.db and
        // Desktop.ini alone count as an empty folder and bring no merge question, but a.txt does.
        QTest::newRow("blank name") << "   " << "missing" << true << false << int(UserNotiDialog::EnterPcName) << ""
                                    << 1;
        QTest::newRow("blanks kept, folder made") << " my pc " << "missing" << true << false << -1 << "" << 2;
        QTest::newRow("only ignored names") << "pc" << "Thumbs.db,Desktop.ini" << true << false << -1 << "" << 2;
        QTest::newRow("not fixed") << "pc" << "" << false << false << int(UserNotiDialog::NotFixedDrive) << "" << 1;
        QTest::newRow("probe refused") << "pc" << "" << true << true << int(UserNotiDialog::FolderNotCreated) << ""
                                       << 1;
        QTest::newRow("holds a file, no answer") << "pc" << "a.txt" << true << false
                                                 << int(UserNotiDialog::MergeQuestion) << "" << 1;
        QTest::newRow("holds a file, OK") << "pc" << "a.txt" << true << false << int(UserNotiDialog::MergeQuestion)
                                          << "ok" << 2;
        QTest::newRow("holds a file, cancel") << "pc" << "a.txt" << true << false
                                              << int(UserNotiDialog::MergeQuestion) << "cancel" << 1;
    }
    void next()
    {
        QFETCH(QString, name);
        QFETCH(QString, holds);
        QFETCH(bool, fixed);
        QFETCH(bool, refuseProbe);
        QFETCH(int, type);
        QFETCH(QString, answer);
        QFETCH(int, shownPage);
        // base/docs always exists. Nimbrel under it is created only when holds is not "missing",
        // so Next has something to create in the two "missing" rows.
        const QString folder = base + "/docs/Nimbrel";
        QVERIFY(QDir().mkpath(base + "/docs"));
        if (holds != "missing") {
            QVERIFY(QDir().mkpath(folder));
            // SkipEmptyParts makes "" an empty folder rather than one holding a file with an empty
            // name.
            for (const QString& entry : holds.split(',', Qt::SkipEmptyParts))
                QVERIFY(writeFile(folder + "/" + entry));
        }
        page().setSyncInfo(name, folder, false);
        WizardDisk disk;
        disk.fixed = fixed;
        disk.refuseProbe = refuseProbe;
        // Sentinels: a refused Next must leave both of them untouched, and a Next that moves on
        // replaces them.
        wizard->m_sSyncName = "earlier";
        wizard->m_sSyncPath = "/earlier";

        QTest::keyClick(nameField(), Qt::Key_Return); // Enter in a field is Next

        QCOMPARE(shownMessage(), type < 0 ? QString() : messageOf(type));
        // The folder is created only when it was missing and nothing was shown. A blank name stops
        // Next before anything is created.
        QCOMPARE(disk.made, holds == "missing" && type < 0 ? QStringList{folder} : QStringList());
        if (type == UserNotiDialog::MergeQuestion) {
            // While the merge question is open, the name and folder wait in the pending fields and
            // the page stays 1.
            QCOMPARE(wizard->m_sPendingName, name);
            QCOMPARE(wizard->m_sPendingPath, folder);
            QCOMPARE(wizard->currentPage(), 1);
            // What page 3 shows is what was there at Next.
            nameField()->setText("changed");
            if (!answer.isEmpty()) {
                // Taken as a QPointer so its deletion after the click can be awaited. QTRY_VERIFY
                // polls until the question is gone or its timeout runs out.
                QPointer<UserNotiDialog> question = shownNotices().first();
                QTest::mouseClick(question->findChild<QPushButton*>(answer == "ok" ? "btnOk" : "btnCancel"),
                                  Qt::LeftButton);
                QTRY_VERIFY(question.isNull());
            }
        }
        // With no answer the question stays open and the page stays 1. OK moves to page 2 and
        // cancel keeps page 1.
        QCOMPARE(wizard->currentPage(), shownPage);
        const bool handedOn = shownPage == 2;
        // In "holds a file, OK" the field was changed to "changed" before the answer, so name and
        // folder here prove the pending values from Next were used.
        QCOMPARE(wizard->m_sSyncName, handedOn ? name : QStringLiteral("earlier"));
        QCOMPARE(wizard->m_sSyncPath, handedOn ? folder : QStringLiteral("/earlier"));
        if (handedOn) {
            QCOMPARE(wizard->completionPage().findChild<QLineEdit*>("lineEdit_pcname")->text(), name);
            QCOMPARE(wizard->completionPage().findChild<QLineEdit*>("lineEdit_syncpath")->text(), folder);
        }
    }

    // The folder chosen, or the one Next takes, lies on a mount that does
    // not answer: the wizard stays live while the look is held, tells the
    // folder as one that cannot be read, keeps its page, and closes at once.
    void aFolderThatDoesNotAnswer_data()
    {
        QTest::addColumn<bool>("next"); // Next, else the folder chosen
        QTest::newRow("chosen") << false;
        QTest::newRow("Next") << true;
    }
    void aFolderThatDoesNotAnswer()
    {
        QFETCH(bool, next);
        const QString held = base + "/mount";
        QVERIFY(QDir().mkpath(held + "/Nimbrel"));
        // For Next, the field already names the held folder. For a choice, the chooser answers the
        // held mount and the field starts elsewhere, so an unchanged field shows nothing was
        // taken.
        const QString before = next ? held + "/Nimbrel" : base + "/before/Nimbrel";
        page().setSyncInfo("pc", before, false);
        WizardDisk disk;
        // The look at held is kept from finishing. The checks below require that no look was held
        // on the GUI thread and that at least one was held.
        HeldLook look(held, &disk);
        ScriptedChooser chooser;
        chooser.answer = held;
        wizard->m_sSyncPath = "/earlier";
        QElapsedTimer took;
        took.start();
        click(next ? "btnNext" : "btnSelectFolder");
        QVERIFY2(!look.breaker.heldOnGui, "the folder was looked at on the GUI thread");
        QVERIFY(look.hung.held() > 0);
        // The wizard gives up within LookWaitMs, plus 3000 ms of slack for a loaded machine.
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        // Ticks keep counting only while the event loop runs. With TickMs 50 and 2000 ms elapsed,
        // at least 2000 / 50 / 4 = 10 ticks are needed, a quarter of the ideal.
        QVERIFY2(look.ticks >= took.elapsed() / HeldLook::TickMs / 4, qPrintable(QString::number(look.ticks)));
        QCOMPARE(shownMessage(), messageOf(UserNotiDialog::FolderCannotBeRead));
        QCOMPARE(folderField()->text(), before);
        QCOMPARE(wizard->currentPage(), 1);
        QCOMPARE(wizard->m_sSyncPath, QStringLiteral("/earlier"));
        // Closing must destroy the wizard at once, even with a look still held.
        QVERIFY(closeAllWindows());
        QVERIFY(wizard.isNull());
    }

    // The documents folder, where the page suggests the sync folder, does
    // not answer: the page still comes, suggesting the home folder instead.
    void aDocumentsFolderThatDoesNotAnswer()
    {
        const QString documents =
            QDir::fromNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        QVERIFY(QDir().mkpath(documents));
        HeldLook look(documents);
        // Stepping back to page 0 and forward again makes page 1 suggest its folder while the
        // documents folder is held.
        QCOMPARE(wizard->gotoPage(0), 0);
        QElapsedTimer took;
        took.start();
        QCOMPARE(wizard->gotoPage(1), 0);
        QVERIFY2(!look.breaker.heldOnGui, "the documents folder was looked at on the GUI thread");
        QVERIFY(look.hung.held() > 0);
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        QVERIFY2(look.ticks >= took.elapsed() / HeldLook::TickMs / 4, qPrintable(QString::number(look.ticks)));
        // The home folder's Nimbrel, in native separators, stands in for the documents folder that
        // does not answer.
        QCOMPARE(folderField()->text(), QDir::toNativeSeparators(QDir::homePath() + "/Nimbrel"));
        QCOMPARE(wizard->currentPage(), 1);
    }

    void backAndNothingWithoutTheWizard()
    {
        // Back always goes to page 0.
        click("btnPrev");
        QCOMPARE(wizard->currentPage(), 0);
        // A page on its own asks nothing of anyone.
        SyncWizardDialog2 loose;
        // A blank name would raise EnterPcName inside the wizard. A page with no wizard around it
        // shows no notice at all.
        loose.setSyncInfo(" ", base, false);
        QTest::mouseClick(loose.findChild<QPushButton*>("btnNext"), Qt::LeftButton);
        QVERIFY(shownNotices().isEmpty());
    }

    void layoutAndShot()
    {
        // Pixel positions inside the page. The name is capped at 30 characters, and the folder
        // field is read-only, so only the chooser changes it.
        QCOMPARE(nameField()->geometry(), QRect(32, 103, 266, 20));
        QCOMPARE(nameField()->maxLength(), 30);
        QVERIFY(folderField()->isReadOnly());
        QCOMPARE(page().findChild<QPushButton*>("btnNext")->geometry(), QRect(167, 224, 53, 25));
        QCOMPARE(page().findChild<QPushButton*>("btnPrev")->geometry(), QRect(110, 224, 53, 25));
        QCOMPARE(page().findChild<QPushButton*>("btnSelectFolder")->geometry(), QRect(246, 175, 52, 20));
        // The defaults: this computer's name and the documents folder.
        QCOMPARE(nameField()->text(), wizard->m_sSyncName);
        QVERIFY(folderField()->text().endsWith("/Nimbrel"));

        const QImage image = shot(wizard->frame(), QStringLiteral("wizard_folder_page"));
        // Page coordinates plus origin give places in the frame's shot. probe compares the colour
        // at that place to the reference within a tolerance of 6.
        const QPoint origin = wizard->pos() + page().pos();
        const QImage title(QStringLiteral(":/image/res/img_title.png"));
        QVERIFY(probe(image, origin + QPoint(165, 24), title.pixelColor(165, 24), 6));
        const QImage bottom(QStringLiteral(":/image/res/img_bottom.png"));
        // The bottom picture sits at y 213 in the page, so its pixel (40, 30) lands at (40, 243).
        QVERIFY(probe(image, origin + QPoint(40, 213 + 30), bottom.pixelColor(40, 30), 6));
        // The body of "다음" in the accent colour, left of its text.
        const QImage next(QStringLiteral(":/image/res/bt_b01.png"));
        QVERIFY(probe(image, origin + QPoint(167 + 6, 224 + 12), next.pixelColor(6, 12), 6));
        // White letters on it: "다음" is drawn.
        int white = 0;
        // Scans the button's text area, x 179 to 211 and y 228 to 245, counting pixels with
        // lightness above 230. More than 10 of them means the text was drawn.
        for (int y = 224 + 4; y < 224 + 22; ++y)
            for (int x = 167 + 12; x < 167 + 45; ++x)
                white += image.pixelColor(origin + QPoint(x, y)).lightness() > 230;
        QVERIFY2(white > 10, qPrintable(QString::number(white)));
    }
};

NIMBREL_GUI_TEST_MAIN(TestWizardFolderPage)
#include "tst_wizardfolderpage.moc"
