// The folder chooser as a user works it: which entries it lists and how,
// where it goes, what it takes and refuses, and how it stays live and closes
// with a folder in it that does not answer (a network mount whose server
// went away) or that cannot be read.
#include "HeldLook.h"
#include "app/FolderWalk.h"
#include "support/GuiHoldBreaker.h"
#include "support/GuiTestMain.h"
#include "support/HungFolder.h"
#include "support/Shots.h"
#include "support/TestSupport.h"
#include "support/ThreadCount.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/desktop/FolderChooserDialog.h"
#include "ui/desktop/FolderLookBound.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <memory>

namespace {

bool writeFile(const QString& path)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

// Every look at one path fails as a volume that has gone bad does.
class FailingLook : public FileSystem {
public:
    explicit FailingLook(const QString& path) : path(path) { setInstance(this); }
    ~FailingLook() override { setInstance(nullptr); }
    Attributes attributes(const QString& at) override
    {
        if (at != path)
            return FileSystem::attributes(at);
        Attributes failed;
        failed.exists = true;
        failed.error = EIO;
        return failed;
    }

private:
    const QString path;
};

// Counts the event loop's turns.
struct Ticks {
    QTimer timer;
    int count = 0;
    Ticks()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++count; });
        timer.start(20);
    }
};

} // namespace

class TestFolderChooser : public QObject {
    Q_OBJECT
    QString base; // each test's own folder

    static QTreeView* list(FolderChooserDialog* d) { return d->findChild<QTreeView*>(QStringLiteral("treeView")); }
    static QString cell(FolderChooserDialog* d, int row, int column)
    {
        return list(d)->model()->index(row, column).data().toString();
    }
    static QStringList names(FolderChooserDialog* d)
    {
        QStringList shown;
        for (int row = 0; row < list(d)->model()->rowCount(); ++row)
            shown << cell(d, row, FolderChooserDialog::NameColumn);
        return shown;
    }
    static QStringList kinds(FolderChooserDialog* d)
    {
        QStringList shown;
        for (int row = 0; row < list(d)->model()->rowCount(); ++row)
            shown << cell(d, row, FolderChooserDialog::KindColumn);
        return shown;
    }
    static QLineEdit* field(FolderChooserDialog* d, const char* name) { return d->findChild<QLineEdit*>(name); }

private slots:
    void init()
    {
        static int counter = 0;
        base = testTempDir() + QStringLiteral("/chooser-%1").arg(++counter);
        QVERIFY(QDir().mkpath(base));
    }
    void cleanup() { QTRY_COMPARE(FolderWalk::running(), 0); }

    // Folders only, hidden ones left out, in name order, each with its kind
    // and date; a folder that cannot be read is shown and told.
    void listing()
    {
        for (const char* folder : {"나무", "가방", "Zeta", "alpha", ".hidden"})
            QVERIFY(QDir().mkpath(base + "/" + QString::fromUtf8(folder)));
        QVERIFY(writeFile(base + "/note.txt"));
        QVERIFY(QFile::link(base + "/가방", base + "/링크"));
        FailingLook failing(base + "/나무");
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, base));
        dialog->show();
        QTRY_COMPARE(names(dialog.get()), QStringList({"alpha", "Zeta", "가방", "나무", "링크"}));
        QTRY_COMPARE(kinds(dialog.get()), QStringList({"폴더", "폴더", "폴더", "읽을 수 없음", "폴더"}));
        const QDateTime modified = QFileInfo(base + "/alpha").lastModified();
        QCOMPARE(cell(dialog.get(), 0, FolderChooserDialog::DateColumn),
                 QLocale().toString(modified, QLocale::ShortFormat));
        QCOMPARE(dialog->notice(), QStringLiteral("\"나무\" 폴더를 읽을 수 없습니다."));
        QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("noticeLabel"))->isVisible());
        QCOMPARE(field(dialog.get(), "lookInEdit")->text(), QDir::toNativeSeparators(base));
    }

    // Into a folder by activating it, up by the button, elsewhere by the
    // place typed above; a place that is not there is told.
    void goingPlaces()
    {
        QVERIFY(QDir().mkpath(base + "/outer/inner"));
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, base));
        dialog->show();
        QTRY_COMPARE(names(dialog.get()), QStringList{"outer"});
        emit list(dialog.get())->activated(list(dialog.get())->model()->index(0, 0));
        QCOMPARE(dialog->folder(), base + "/outer");
        QTRY_COMPARE(names(dialog.get()), QStringList{"inner"});
        QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("toParentButton")), Qt::LeftButton);
        QCOMPARE(dialog->folder(), base);
        QLineEdit* place = field(dialog.get(), "lookInEdit");
        place->setFocus();
        place->setText(base + "/outer/inner");
        QTest::keyClick(place, Qt::Key_Return);
        QCOMPARE(dialog->folder(), base + "/outer/inner");
        QVERIFY(dialog->isVisible());
        place->setText("../../gone");
        QTest::keyClick(place, Qt::Key_Return);
        QCOMPARE(dialog->folder(), base + "/gone");
        QTRY_COMPARE(dialog->notice(), QStringLiteral("이 폴더가 없습니다."));
    }

    // What "선택" (or Return in the name field) takes, and what it tells
    // instead.
    void taking_data()
    {
        QTest::addColumn<QString>("typed"); // "~base" stands for the test's folder
        QTest::addColumn<QString>("taken"); // under base; "-" nothing
        QTest::addColumn<QString>("told");
        QTest::newRow("nothing typed: the folder shown") << "" << "" << "";
        QTest::newRow("a name") << "sub" << "/sub" << "";
        QTest::newRow("a whole path") << "~base/sub/deeper" << "/sub/deeper" << "";
        QTest::newRow("a missing folder") << "none" << "-" << "\"none\" 폴더가 없습니다.";
        QTest::newRow("a file") << "file.txt" << "-" << "\"file.txt\"은(는) 폴더가 아닙니다.";
        QTest::newRow("a folder that cannot be read") << "sub/bad" << "-" << "\"bad\" 폴더를 읽을 수 없어 선택할 수 없습니다.";
    }
    void taking()
    {
        QFETCH(QString, typed);
        QFETCH(QString, taken);
        QFETCH(QString, told);
        QVERIFY(QDir().mkpath(base + "/sub/deeper"));
        QVERIFY(QDir().mkpath(base + "/sub/bad"));
        QVERIFY(writeFile(base + "/file.txt"));
        FailingLook failing(base + "/sub/bad");
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, base));
        dialog->show();
        QLineEdit* name = field(dialog.get(), "fileNameEdit");
        name->setFocus();
        name->setText(typed.replace("~base", base));
        QTest::keyClick(name, Qt::Key_Return);
        QCOMPARE(dialog->result(), taken == "-" ? int(QDialog::Rejected) : int(QDialog::Accepted));
        QCOMPARE(dialog->chosen(), taken == "-" ? QString() : base + taken);
        QCOMPARE(dialog->notice(), told);
        QCOMPARE(dialog->isVisible(), taken == "-");
    }

    // A folder that does not answer, wherever the user meets it: the event
    // loop keeps turning, the chooser tells it, and it closes at once.
    void aFolderThatDoesNotAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("opened in it") << "opened";
        QTest::newRow("opened beside it") << "beside";
        QTest::newRow("its place typed above") << "place";
        QTest::newRow("a path under it typed below") << "name";
    }
    void aFolderThatDoesNotAnswer()
    {
        QFETCH(QString, how);
        for (const char* folder : {"가", "나/속", "다"})
            QVERIFY(QDir().mkpath(base + "/" + QString::fromUtf8(folder)));
        const QString held = base + QStringLiteral("/나");
        HungFolder hung(held);
        GuiHoldBreaker breaker(hung, 5000);
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTest::qWaitFor([] { return FolderWalk::running() == 0; }, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });
        Ticks ticks;
        QElapsedTimer took;
        took.start();
        QPointer<FolderChooserDialog> dialog = FolderChooser::dialog(nullptr, how == "opened" ? held : base);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QString expected;
        if (how == "opened" || how == "place") {
            if (how == "place") {
                QTRY_COMPARE(names(dialog), QStringList({"가", "나", "다"}));
                QLineEdit* place = field(dialog, "lookInEdit");
                place->setFocus();
                place->setText(held);
                QTest::keyClick(place, Qt::Key_Return);
            }
            expected = QStringLiteral("이 폴더가 응답하지 않아 내용을 볼 수 없습니다.");
            QTRY_COMPARE(dialog->notice(), expected);
            QVERIFY(names(dialog).isEmpty());
        } else if (how == "beside") {
            // The folders after it are looked at all the same.
            QTRY_COMPARE(kinds(dialog), QStringList({"폴더", "응답 없음", "폴더"}));
            QCOMPARE(names(dialog), QStringList({"가", "나", "다"}));
            expected = QStringLiteral("\"나\" 폴더가 응답하지 않습니다.");
            QCOMPARE(dialog->notice(), expected);
        } else {
            QLineEdit* name = field(dialog, "fileNameEdit");
            name->setFocus();
            name->setText(QStringLiteral("나/속"));
            const int before = ticks.count;
            QTest::keyClick(name, Qt::Key_Return);
            // The look was waited for with the loop turning, and for no
            // longer than its bound.
            QVERIFY2(ticks.count - before >= 20, qPrintable(QString::number(ticks.count - before)));
            expected = QStringLiteral("\"속\" 폴더가 응답하지 않아 선택할 수 없습니다.");
            QCOMPARE(dialog->notice(), expected);
            QCOMPARE(dialog->result(), int(QDialog::Rejected));
            QVERIFY(dialog->isVisible());
        }
        QVERIFY(!breaker.heldOnGui);
        QVERIFY(hung.held() >= 1);
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        QVERIFY(ticks.count >= took.elapsed() / 20 / 4);
        shot(dialog, QStringLiteral("folderchooser_held_") + how);
        // It closes at once, its looks still held.
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->chosen(), QString());
        delete dialog.data();
        QVERIFY(FolderWalk::running() > 0);
        hung.release();
        QTRY_COMPARE(FolderWalk::running(), 0);
    }

    // Folders on mounts that do not answer, opened one after another by
    // their places: the looks they hold are bounded for the whole program,
    // a folder whose look is held is not looked at again, and past the bound
    // the rest is told as not answering at once, with no look.
    void heldLooksAcrossFolders_data()
    {
        QTest::addColumn<QStringList>("opened"); // places in turn, under base
        QTest::addColumn<QStringList>("shown"); // the kinds of the last one's entries
        QTest::addColumn<QString>("told");
        QTest::addColumn<int>("mostThreads");
        QTest::addColumn<int>("lastWithinMs"); // the last one told in this time (a look of its own takes SlowLookMs)
        const QString none = QStringLiteral("응답 없음");
        QStringList dead;
        for (int i = 1; i <= FolderLookBound::MostRunning - 1; ++i)
            dead << QStringLiteral("far/d%1").arg(i);
        QTest::newRow("dead folders, then one with dead mounts in it")
            << (dead << "p") << QStringList({"폴더", none, none, none, none, none})
            << QStringLiteral("응답하지 않는 폴더가 많아 더 살펴볼 수 없습니다.") << int(FolderLookBound::MostRunning)
            << 2 * FolderChooserDialog::SlowLookMs + 1000;
        QTest::newRow("one dead folder again and again")
            << QStringList(10, QStringLiteral("far/d1")) << QStringList()
            << QStringLiteral("이 폴더가 응답하지 않아 내용을 볼 수 없습니다.")
            << 1 << FolderChooserDialog::SlowLookMs;
    }
    void heldLooksAcrossFolders()
    {
        QFETCH(QStringList, opened);
        QFETCH(QStringList, shown);
        QFETCH(QString, told);
        QFETCH(int, mostThreads);
        QFETCH(int, lastWithinMs);
        QStringList mounts;
        for (int i = 1; i < FolderLookBound::MostRunning; ++i)
            mounts << base + QStringLiteral("/far/d%1").arg(i);
        for (const char* mount : {"m1", "m2", "m3", "m4"})
            mounts << base + "/p/" + mount;
        for (const QString& mount : std::as_const(mounts))
            QVERIFY(QDir().mkpath(mount + "/속"));
        QVERIFY(QDir().mkpath(base + "/p/a"));
        QVERIFY(QDir().mkpath(base + "/p/z"));
        HeldLook held(mounts);
        const int threadsBefore = threadsNow();
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, base));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QLineEdit* place = field(dialog.get(), "lookInEdit");
        QElapsedTimer last;
        for (const QString& folder : std::as_const(opened)) {
            place->setFocus();
            place->setText(base + "/" + folder);
            last.start();
            QTest::keyClick(place, Qt::Key_Return);
            // As a user would: each told before the next is opened.
            QTRY_VERIFY(!dialog->notice().isEmpty() || !names(dialog.get()).isEmpty());
        }
        QTRY_COMPARE(kinds(dialog.get()), shown);
        QTRY_COMPARE(dialog->notice(), told);
        QVERIFY2(last.elapsed() < lastWithinMs, qPrintable(QString::number(last.elapsed())));
        // Lookers that were told no end at once; the held ones stay.
        QTRY_VERIFY2(threadsNow() - threadsBefore <= mostThreads,
                     qPrintable(QStringLiteral("%1 -> %2").arg(threadsBefore).arg(threadsNow())));
        QVERIFY(held.hung.held() <= mostThreads);
        QVERIFY(!held.breaker.heldOnGui);

        const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_");
        const QImage image = shot(dialog.get(), "folderchooser_bound_" + tag);
        auto* notice = dialog->findChild<QLabel*>(QStringLiteral("noticeLabel"));
        QVERIFY(notice->isVisible());
        // The line is drawn in its red.
        const QRect line(notice->mapTo(dialog.get(), QPoint(0, 0)), notice->size());
        bool red = false;
        for (int y = line.top(); y <= line.bottom() && !red; ++y)
            for (int x = line.left(); x <= line.right() && !red; ++x)
                red = colourDistance(image.pixelColor(x * image.width() / dialog->width(),
                                                      y * image.height() / dialog->height()),
                                     QColor(0xc8, 0x37, 0x2d))
                      < 40;
        QVERIFY(red);
        // It closes at once, its looks still held.
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
    }

    // "선택" of a folder whose look is held, asked again: told at once, with
    // no second look and no second wait.
    void takingAgainUnderAHeldLook()
    {
        for (const char* folder : {"가", "나/속"})
            QVERIFY(QDir().mkpath(base + "/" + QString::fromUtf8(folder)));
        HeldLook looks(base + QStringLiteral("/나"));
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, base));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QLineEdit* name = field(dialog.get(), "fileNameEdit");
        name->setFocus();
        name->setText(QStringLiteral("나/속"));
        const QString told = QStringLiteral("\"속\" 폴더가 응답하지 않아 선택할 수 없습니다.");
        QTest::keyClick(name, Qt::Key_Return);
        QCOMPARE(dialog->notice(), told);
        const int held = looks.hung.held();
        QElapsedTimer again;
        again.start();
        QTest::keyClick(name, Qt::Key_Return);
        QVERIFY2(again.elapsed() < FolderChooserDialog::SlowLookMs, qPrintable(QString::number(again.elapsed())));
        QCOMPARE(dialog->notice(), told);
        QCOMPARE(looks.hung.held(), held);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(dialog->isVisible());
        QVERIFY(!looks.breaker.heldOnGui);
    }

    // Through chooseFolder, as the settings and the wizard call it: a quit
    // while it is open ends it, with nothing chosen, though a look is held.
    void aQuitEndsItWhileALookIsHeld()
    {
        QVERIFY(QDir().mkpath(base + "/나"));
        HungFolder hung(base + "/나");
        GuiHoldBreaker breaker(hung, 5000);
        FileSystem::setInstance(&hung);
        // The looks let go end before the folder they looked through goes.
        const auto restore = qScopeGuard([&] {
            hung.release();
            QTest::qWaitFor([] { return FolderWalk::running() == 0; }, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });
        QTimer quit;
        connect(&quit, &QTimer::timeout, this, [&] {
            if (hung.held() > 0)
                QCoreApplication::exit(0);
        });
        quit.start(50);
        // A quit leaves this thread's loops ended until the application's own
        // loop has run again.
        const auto loopsAgain = qScopeGuard([] {
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            QCoreApplication::exec();
        });
        QElapsedTimer took;
        took.start();
        QCOMPARE(chooseFolder(nullptr, base), QString());
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        QVERIFY(!breaker.heldOnGui);
    }
};

NIMBREL_GUI_TEST_MAIN(TestFolderChooser)
#include "tst_folderchooser.moc"
