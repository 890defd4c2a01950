// The gallery: every window of the program in its telling states, shot
// under shots/gallery/ and probed on its frame (the background picture in
// its corner, the close picture, the main button's body), with an index
// page that shows none is missing. The updater's windows come from its own
// gallery test (tests/updater), which runs first.
#include "OpenDialog.h"
#include "ToastProbe.h"
#include "TrayFixture.h"
#include "TraySheet.h"
#include "WizardFixture.h"
#include "support/Gallery.h"
#include "support/GuiTestMain.h"
#include "ui/dialogs/EnvDialog.h"
#include "ui/dialogs/MoveSyncFolderDlg.h"
#include "ui/dialogs/removepopupdlg.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/desktop/FolderChooserDialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QRegularExpression>
#include <QTreeView>
#include <QLabel>
#include <QLineEdit>

namespace {

// What the index expects, in its order: picture, window, state.
const QList<GalleryEntry>& expected()
{
    // Built once, on first call, by an immediately invoked lambda; later calls return the same
    // list, so its order is the order the index checks and lists the pictures in.
    static const QList<GalleryEntry> all = [] {
        QList<GalleryEntry> list{
            {"tray_icons", "Tray icon (MainDialog)", "the five states, at 16 and 32 px", {}, {}},
            {"tray_menu_not_set_up", "Tray menu", "not set up", {}, {}},
            {"tray_menu_offline", "Tray menu", "no network", {}, {}},
            {"tray_menu_synced", "Tray menu", "synced, the quota answered", {}, {}},
            {"toast_notice", "Toast (ToastWnd)", "a server notice", {}, {}},
            {"toast_stack", "Toast (ToastWnd)", "three stacked", {}, {}},
            {"settings", "Settings (EnvDialog)", "loaded", {}, {}},
            {"settings_help", "Settings (EnvDialog)", "the help layer", {}, {}},
            {"folder_chooser", "Folder chooser (FolderChooserDialog)", "the folders of one folder, in Korean", {}, {}},
            {"move_progress", "Folder move (MoveSyncFolderDlg)", "moving", {}, {}},
            {"stop_syncing", "Stop syncing (UnSyncPopupDlg)", "asked", {}, {}},
            {"removal", "Removal (removepopupdlg)", "asked", {}, {}},
            {"wizard_login", "Wizard (SyncWizardBaseDialog)", "login page", {}, {}},
            {"wizard_login_notice", "Wizard (SyncWizardBaseDialog)", "login page, a refusal on its notice line", {}, {}},
            {"wizard_folder", "Wizard (SyncWizardBaseDialog)", "PC name and folder page", {}, {}},
            {"wizard_completion", "Wizard (SyncWizardBaseDialog)", "completion page", {}, {}},
        };
        // Twelve message entries, types 0 to 11, matching the rows of messages_data(); the type is
        // padded to two digits, so type 3 becomes "message_type03".
        for (int type = 0; type <= 11; ++type)
            list.append({QStringLiteral("message_type%1").arg(type, 2, 10, QLatin1Char('0')),
                         "Message (UserNotiDialog)", QStringLiteral("type %1").arg(type), {}, {}});
        list.append({"about", "About (AboutDialog)", "shown", {}, {}});
        list.append({"terms", "Terms of use (TermsOfUseDlg)", "the terms read", {}, {}});
        list.append({"sync_direction", "Sync direction (SyncSelectDialog)", "asked", {}, {}});
        // The updater's two entries are never shot here: indexListsEveryWindow() finds them in the
        // entries loaded from the "updater" gallery.
        list.append({"updater_offer", "Updater (UpdateDialog)", "an update is offered", {}, {}});
        list.append({"updater_download", "Updater (UpdateDialog)", "downloading", {}, {}});
        return list;
    }();
    return all;
}

// Turns a bare picture name into its resource path, e.g. "bg.png" becomes ":/image/res/bg.png".
QString res(const char* name)
{
    return QStringLiteral(":/image/res/") + QLatin1String(name);
}

} // namespace

// Each test slot shoots one window state into the shared gallery and probes it; slot order
// matters, since the tray tests replace the dialogs' controller and the index check must come
// last.
class TestGallery : public QObject, private WizardFixture, private TrayFixture {
    Q_OBJECT
    Gallery gallery{QStringLiteral("program")};
    // Set by the first trayMenu row so the later rows reuse the seeded account instead of starting
    // fresh again.
    bool trayAccount = false; // the tray's account row and files are in the database

    // Shoots widget as the expected picture file.
    QImage take(QWidget* widget, const QString& file)
    {
        // Only names in expected() are shot, and the window and state the index shows come from
        // that entry, not from the caller.
        for (const GalleryEntry& e : expected())
            if (e.file == file)
                return gallery.take(widget, file, e.window, e.state);
        // An unknown name shoots nothing and yields a null image, so the verifyHeld() that follows
        // fails on it.
        qWarning() << "not in the expected list:" << file;
        return QImage();
    }
    void verifyHeld(const QString& file)
    {
        // Holds only if the newest gallery entry is this file and all of its probes passed, so it
        // must come after every check made for that shot.
        QVERIFY2(gallery.lastHeld() && gallery.entries().last().file == file, qPrintable(file));
    }
    // An opened dialog's frame shot as file and probed; close empty: the
    // frame shows no close button.
    template <typename Open>
    void shootFramed(Open& open, const QString& file, const char* background, const char* close, const char* button,
                     const char* buttonPicture)
    {
        // The shot comes first, because probeFrame and verifyHeld work on the entry this call
        // adds.
        take(open.frame, file);
        // An empty close name, as syncDirection passes, becomes an empty QString, meaning the
        // frame has no close picture to look for.
        probeFrame(gallery, open.frame.data(), res(background), *close ? res(close) : QString(), open.button(button),
                   res(buttonPicture));
        verifyHeld(file);
    }

private slots:
    void initTestCase()
    {
        // The wizard service must be running before any slot opens a dialog; if it fails to start,
        // the whole test case stops here.
        QVERIFY(startWizardService());
        // Shortens the toast animation to 20 ms; toasts() waits until it has finished before
        // shooting.
        ToastWnd::animationMs = 20;
        // Sets the notice window's hide delay to 60000 ms, far longer than any shot takes.
        NotifyTextWnd::hideDelayMs = 60000;
    }
    void cleanupTestCase() { endFixture(); }
    // Runs after every slot, and after every data row, so each shot starts with no leftover
    // windows.
    void cleanup() { QVERIFY(closeAllWindows()); }

    void settings()
    {
        // A PC must be registered under a new folder before the dialog is shown, so the settings
        // open in their loaded state.
        freshStart();
        const QString root = testTempDir() + QStringLiteral("/settings/Nimbrel");
        QVERIFY(QDir().mkpath(root));
        QVERIFY(!registerPc(QStringLiteral("내 PC"), root).isEmpty());
        EnvDialog* env = EnvDialog::instance();
        env->showDialog();
        take(env->frame(), "settings");
        // The frame is compared with the settings background and close pictures, and the Save
        // button with bt_a01.png.
        probeFrame(gallery, env->frame(), res("bg_setting.png"), res("ic_close01.png"),
                   env->findChild<QPushButton*>(QStringLiteral("btnSave")), res("bt_a01.png"));
        verifyHeld("settings");

        QLabel* icon = env->findChild<QLabel*>(QStringLiteral("label_tooltip"));
        QLabel* layer = enterSettingsHelp(icon);
        QVERIFY(layer);
        take(layer, "settings_help");
        // The help layer is checked against its own picture at two points: (4, 4) in the corner
        // and (100, 20) in the body.
        const QImage picture(res("layer_noti.png"));
        gallery.check(QStringLiteral("background corner"), QPoint(4, 4), picture.pixelColor(4, 4));
        gallery.check(QStringLiteral("body"), QPoint(100, 20), picture.pixelColor(100, 20));
        verifyHeld("settings_help");
        QEvent leave(QEvent::Leave);
        // The Leave event ends the hover on the tooltip icon before cleanup() closes the windows.
        QCoreApplication::sendEvent(icon, &leave);
    }

    // "찾아보기" in the settings and the wizard opens the folder chooser: its
    // labels, buttons and the folders' kinds speak Korean and its dates are
    // written the Korean way, as the programs make Korean the default locale
    // at start, whatever the desktop's.
    void folderChooser()
    {
        const QString start = testTempDir() + QStringLiteral("/chooser/문서");
        const QStringList folders{QStringLiteral("사진"), QStringLiteral("회의 자료")};
        for (const QString& folder : folders)
            QVERIFY(QDir().mkpath(start + u'/' + folder));
        const std::unique_ptr<FolderChooserDialog> dialog(FolderChooser::dialog(nullptr, start));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // The folders as the list shows them, each with its kind and date.
        const QTreeView* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        // Polled because the list fills in after the dialog is shown; with the two folders made
        // above it must reach exactly 2 rows.
        QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), int(folders.size()));
        QStringList cells;
        const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            // Column 0 is the name, 2 the kind and 3 the modified date, all read under the view's
            // root index.
            const auto cell = [&](int column) { return view->model()->index(row, column, view->rootIndex()).data().toString(); };
            const QDateTime modified = QFileInfo(start + u'/' + cell(0)).lastModified();
            QTRY_COMPARE(cell(2), QStringLiteral("폴더"));
            // The date must match the Korean short format of the folder's own modification time,
            // whatever the desktop's locale.
            QCOMPARE(cell(3), korean.toString(modified, QLocale::ShortFormat));
            cells << cell(2) << cell(3);
            // Read whole, not cut short.
            QVERIFY(view->header()->sectionSize(3) > view->fontMetrics().horizontalAdvance(cell(3)));
        }
        take(dialog.get(), "folder_chooser");
        // The dialog has no picture frame, so its corner is compared with its palette's window
        // colour.
        gallery.check(QStringLiteral("background corner"), QPoint(4, 4), dialog->palette().color(QPalette::Window));
        // Every text a user reads on the dialog: its labels, buttons and the
        // list's column heads in Hangul, with no English word (a button's
        // shortcut letter aside).
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty())
                texts << label->text();
        for (QAbstractButton* button : dialog->findChild<QDialogButtonBox*>()->buttons())
            texts << button->text();
        const QAbstractItemModel* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))->model();
        for (int column = 0; column < list->columnCount(); ++column)
            texts << list->headerData(column, Qt::Horizontal).toString();
        texts += cells;
        QStringList english;
        for (const QString& text : std::as_const(texts)) {
            // Shortcut marks are stripped before judging: "열기(&O)" becomes "열기", and a lone '&' is
            // dropped, so the shortcut letter does not count as English.
            const QString shown = QString(text).remove(QRegularExpression(QStringLiteral("\\(&.\\)"))).remove(u'&');
            // U+AC00 to U+D7A3 is the block of precomposed Hangul syllables.
            const auto hangul = [](QChar c) { return c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3; };
            const auto latin = [](QChar c) { return c.isLetter() && c.unicode() < 0x80; };
            // A text counts as English if it has no Hangul syllable at all or any ASCII letter;
            // purely numeric text also fails.
            if (std::none_of(shown.begin(), shown.end(), hangul) || std::any_of(shown.begin(), shown.end(), latin))
                english << text;
        }
        gallery.check(QStringLiteral("Korean texts"), texts.size() >= 8 && english.isEmpty());
        QVERIFY2(english.isEmpty(), qPrintable(english.join(QStringLiteral(" | "))));
        // With two folders, cells holds four strings, so at least 12 texts are needed: at least 8
        // come from labels, buttons and column heads.
        QVERIFY(texts.size() >= 8 + cells.size());
        verifyHeld("folder_chooser");
    }

    void moveProgress()
    {
        QPointer<MoveSyncFolderDlg> dialog = new MoveSyncFolderDlg;
        // Frameless, so the shot and the probes see only the dialog's own background picture.
        dialog->setWindowFlags(Qt::FramelessWindowHint);
        dialog->showDialog();
        take(dialog->frame(), "move_progress");
        // No close picture and no button: the animation check below takes the button's place.
        probeFrame(gallery, dialog->frame(), res("bg.png"), QString(), nullptr, QString());
        // In place of a button: the animation's first picture.
        const QImage first(res("img_ani01.png"));
        // A point where the first animation frame is solid, mapped into frame coordinates so it
        // can be compared with the frame's shot.
        const QPoint inside = solidPoint(first);
        auto* animation = dialog->findChild<QLabel*>(QStringLiteral("ani_label"));
        gallery.check(QStringLiteral("animation"), animation->mapTo(dialog->frame(), inside), first.pixelColor(inside));
        verifyHeld("move_progress");
        // The dialog was made with new and is only closed here; the QPointer is left null if it
        // has been deleted.
        dialog->closeDialog();
    }

    void stopSyncing()
    {
        OpenUnSync open;
        shootFramed(open, "stop_syncing", "layer01.png", "ic_closeb01.png", "btnOK", "bt_e01.png");
    }

    void removal()
    {
        // A plain dialog in the desktop's own frame: its background, and the
        // accepting button drawn where it stands.
        removepopupdlg dialog(nullptr);
        dialog.show();
        take(&dialog, "removal");
        gallery.check(QStringLiteral("background corner"), QPoint(4, 4), dialog.palette().color(QPalette::Window));
        QPushButton* yes = nullptr;
        // The accepting button is found by its text "예"; if no button carries it, the QVERIFY
        // below stops the test.
        for (QAbstractButton* b : dialog.findChild<QDialogButtonBox*>()->buttons())
            if (b->text() == QStringLiteral("예"))
                yes = qobject_cast<QPushButton*>(b);
        QVERIFY(yes);
        // Sampled 4 px in from the left edge at half height, and compared with the button's own
        // rendering at that point.
        const QPoint inside(4, yes->height() / 2);
        gallery.check(QStringLiteral("main button"), yes->mapTo(&dialog, inside), yes->grab().toImage().pixelColor(inside));
        verifyHeld("removal");
    }

    void wizardPages()
    {
        freshStart();
        QPointer<SyncWizardBaseDialog> wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        // Each page's forward button: "확인", "다음", "닫기".
        const auto shootPage = [&](const QString& file, QWidget& page, const char* button, const char* picture) {
            take(wizard->frame(), file);
            probeFrame(gallery, wizard->frame(), res("bg_syncwizard.png"), res("ic_close01.png"),
                       page.findChild<QPushButton*>(QLatin1String(button)), res(picture));
            verifyHeld(file);
        };
        shootPage("wizard_login", wizard->loginPage(), "btnComplete", "bt_d01.png");

        // An e-mail address in place of the id is refused on the notice line.
        wizard->loginPage().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_id"))->setText("tester@velko.example");
        wizard->loginPage().findChild<QLineEdit*>(QStringLiteral("lineEdit_state_0_password"))->setText("secret");
        // The click submits an e-mail address as the id; the shot that follows expects the refusal
        // on the notice line.
        QTest::mouseClick(wizard->loginPage().findChild<QPushButton*>(QStringLiteral("btnComplete")), Qt::LeftButton);
        shootPage("wizard_login_notice", wizard->loginPage(), "btnComplete", "bt_d01.png");

        // gotoPage returns 0 on success, and the folder page is then shown in the same wizard.
        QCOMPARE(wizard->gotoPage(1), 0);
        shootPage("wizard_folder", wizard->folderPage(), "btnNext", "bt_b01.png");
        QVERIFY(closeAllWindows());

        // The pointer is reassigned because closeAllWindows() may have destroyed the earlier
        // wizard.
        wizard = wizardAtPage3(QStringLiteral("내 PC"), testTempDir() + QStringLiteral("/문서/Nimbrel"));
        shootPage("wizard_completion", wizard->completionPage(), "btnComplete", "bt_b01.png");
    }

    void messages_data()
    {
        QTest::addColumn<int>("type");
        for (int type = 0; type <= 11; ++type)
            QTest::addRow("type %d", type) << type;
    }
    void messages()
    {
        QFETCH(int, type);
        OpenNotice open(type, QStringLiteral("404"));
        shootFramed(open, QStringLiteral("message_type%1").arg(type, 2, 10, QLatin1Char('0')), "layer02.png",
                    "ic_closeb01.png", "btnOk", "bt_e01.png");
    }

    void about()
    {
        OpenAbout open;
        shootFramed(open, "about", "bg_set05.png", "ic_close01.png", "btnOk", "bt_b01.png");
    }

    void terms()
    {
        // The terms file is written EUC-KR encoded before the dialog opens, so it has text to
        // show, and is removed afterwards so no other test sees it.
        writeLicense(eucKr(QStringLiteral("제1조 (목적) 이 약관은 Nimbrel 서비스의 이용 조건을 정합니다.")));
        OpenTerms open;
        shootFramed(open, "terms", "bg_setting.png", "ic_close01.png", "btnAccept", "bt_b01.png");
        QFile::remove(licensePath());
    }

    void syncDirection()
    {
        OpenSyncSelect open;
        // An empty close name: this dialog's frame has no close button.
        shootFramed(open, "sync_direction", "layer01.png", "", "btnOk", "bt_e01.png");
    }

    // The tray's windows last: their controller takes the place of the
    // dialogs' fake one.
    void trayIcons()
    {
        SyncStartup startup;
        MainDialog dialog;
        TraySheet sheet(startup, dialog);
        const QImage image = take(&sheet, "tray_icons");
        // Lists every icon of the sheet not found in the shot; the sheet shows five states at two
        // sizes, ten icons in all.
        const QStringList missed = sheet.misses(image);
        gallery.check(QStringLiteral("ten icons"), missed.isEmpty());
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(", ")));
        verifyHeld("tray_icons");
    }

    void trayMenu_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("file");
        QTest::newRow("not set up") << int(SyncStartup::StateNotSetUp) << "tray_menu_not_set_up";
        QTest::newRow("offline") << int(SyncStartup::StateNoNetwork) << "tray_menu_offline";
        QTest::newRow("synced") << int(SyncStartup::StateSynced) << "tray_menu_synced";
    }
    void trayMenu()
    {
        QFETCH(int, state);
        QFETCH(QString, file);
        // Only the first data row seeds the account; the remaining rows reuse it.
        if (!trayAccount) {
            freshStart();
            startFixture();
            QVERIFY(seedMenuAccount(drive(), me));
            trayAccount = true;
        }
        setting("SyncState", "true");
        // Rebuilds the tray in the row's state, which decides which entries the menu gets.
        freshTray(state);
        QMenu* menu = tray().contextMenu();
        // The menu is never opened, so aboutToShow is emitted by hand to have it fill its entries,
        // then resized to fit them before the shot.
        emit menu->aboutToShow();
        menu->adjustSize();
        const QImage image = take(menu, file);
        // A menu has no pictures of its own: its background in the corner,
        // and drawn text on every entry.
        gallery.check(QStringLiteral("background corner"), QPoint(4, 4), menu->palette().color(QPalette::Window), 24);
        const QStringList blank = blankRows(menu, image);
        gallery.check(QStringLiteral("every entry drawn"), blank.isEmpty());
        QVERIFY2(gallery.lastHeld(), qPrintable(file + QLatin1Char(' ') + blank.join(", ")));
        // Undoes the tray set up by freshTray() so the next row starts from its own state.
        resetTray();
    }

    void toasts()
    {
        freshStartup(SyncStartup::StateSynced);
        setting("ShowNotification", "true");
        const auto probeToast = [this](ToastWnd& w, const char* file) {
            // The shot waits for the slide animation to finish, otherwise the pictures would sit
            // away from their places.
            QTRY_VERIFY(!ToastProbe::animating(w));
            take(&w, QLatin1String(file));
            const QImage back(res("bg_alert.png"));
            gallery.check(QStringLiteral("background corner"), QPoint(4, 4), back.pixelColor(4, 4));
            const QImage close(res("bt_close01.png"));
            QWidget* button = ToastProbe::closeButton(w);
            const QPoint inside = solidPoint(close);
            // The close button is checked where it is drawn on the toast, against its picture at a
            // solid point.
            gallery.check(QStringLiteral("close image"), button->mapTo(&w, inside), drawnOver(&w, button, close, inside));
            const QImage folder(res("ic_folder.png"));
            const QPoint mid = solidPoint(folder);
            // The folder icon is expected with its top-left corner at (9, 10) in the toast.
            gallery.check(QStringLiteral("folder icon"), QPoint(9, 10) + mid, folder.pixelColor(mid));
            QVERIFY2(gallery.lastHeld(), file);
        };
        {
            // In its own scope, so this toast is destroyed before the stacked one is built.
            ToastWnd w;
            w.showToast(82, QString(), QString());
            probeToast(w, "toast_notice");
        }
        ToastWnd w;
        // Three toasts shown on one window make the stacked state; like 82 above, the numbers 1,
        // 34 and 56 are the toast codes passed to showToast.
        w.showToast(1, "/data/u/문서", QString());
        w.showToast(34, "friend", QString());
        w.showToast(56, QString(), QString());
        probeToast(w, "toast_stack");
        // Releases the startup made by freshStartup at the top of this slot.
        startup.reset();
    }

    // Last: every expected picture shot and probed, here or by the
    // updater's gallery test.
    void indexListsEveryWindow()
    {
        // This program's entries together with those the updater's gallery test saved; the updater
        // test must already have run.
        const QList<GalleryEntry> found = gallery.entries() + Gallery::load(QStringLiteral("updater"));
        // writeIndex writes the index page and returns every expected picture that is absent or
        // whose probes failed.
        const QStringList faults = Gallery::writeIndex(expected(), found);
        QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("missing or not probed: ") + faults.join(", ")));
    }
};

NIMBREL_GUI_TEST_MAIN(TestGallery)
#include "tst_gallery.moc"
