// The settings window against the stand-in service and a fake controller:
// what it loads, how it closes, which folders browsing accepts, what saving
// applies in which order, and the sync folder's move on one disk and across
// two without losing a byte.
#include "HeldLook.h"
#include "OpenDialog.h"
#include "WizardFixture.h"
#include "app/FolderWalk.h"
#include "app/SeamTrace.h"
#include "data/LocalDatabase.h"
#include "net/VelkoSession.h"
#include "platform/AutoStartEntry.h"
#include "support/GuiTestMain.h"
#include "support/HungFolder.h"
#include "support/ScratchFiles.h"
#include "support/Shots.h"
#include "sync/SyncManager.h"
#include "ui/dialogs/EnvDialog.h"
#include "ui/dialogs/MoveSyncFolderDlg.h"
#include "ui/dialogs/UnSyncPopupDlg.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTextDocument>
#include <QThread>
#include <sys/stat.h>

namespace {

// The same plain-text rendering, but for an HTML string such as a tooltip or a label's text.
QString plain(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// A copy that fails at one name, for the move's clean-up.
class FailingCopy : public WizardDisk {
public:
    // Only the source's file name is compared, so a file of this name in any subfolder fails the
    // copy.
    QString failAt;
    int delayMs = 0; // per file, so the window can be watched meanwhile
    bool copyFile(const QString& source, const QString& target, const std::atomic<bool>* cancel = nullptr) override
    {
        // The sleep comes first, so even the refused file takes its delay.
        QThread::msleep(delayMs);
        if (!failAt.isEmpty() && QFileInfo(source).fileName() == failAt)
            return false;
        return WizardDisk::copyFile(source, target, cancel);
    }
};

// A disk on which a folder stops answering once the copy is done (when the
// new place's device is asked for), or from the start.
class HangingDisk : public FailingCopy {
public:
    // hung stands in for the FileSystem instance once installed. hangNow installs it at once. With
    // hangAfterCopy set, it is installed on the first device query instead.
    explicit HangingDisk(const QString& folder) : hung(folder) {}
    HungFolder hung;
    void hangNow() { FileSystem::setInstance(&hung); }
    bool hangAfterCopy = false;
    bool deviceId(const QString& path, quint64* device) override
    {
        // The hung instance is installed before the query, yet this query itself still reads
        // through FailingCopy. Only later file-system calls meet the hung folder.
        if (hangAfterCopy)
            hangNow();
        return FailingCopy::deviceId(path, device);
    }
};

// Maps every file under root to its bytes, keyed by its path after root. For example, "/r/x/y"
// under "/r" becomes "/x/y". Hidden and system files count, and links are followed, so two trees
// compare equal only when every name and every content match.
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories
                                                                          | QDirIterator::FollowSymlinks);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path.mid(root.size()), readFile(path));
    }
    return files;
}

// Compares st_dev of the two paths. If either stat fails, the answer is false.
bool sameDevice(const QString& a, const QString& b)
{
    struct stat sa, sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev;
}

} // namespace

class TestEnvDialog : public QObject, public WizardFixture {
    Q_OBJECT

    QStringList traced;
    // The id registerPc returned in init. serviceName uses it to read the name the service holds
    // for this PC.
    QString deviceId;
    QString base;    // each test's own folder
    QString syncRoot;

    // Shows the singleton each time. child then finds widgets by object name on that same
    // instance.
    EnvDialog* open()
    {
        EnvDialog* env = EnvDialog::instance();
        env->showDialog();
        return env;
    }
    template <typename T> T* child(const char* name)
    {
        return EnvDialog::instance()->findChild<T*>(QLatin1String(name));
    }
    QLineEdit* pcName() { return child<QLineEdit>("lineEdit_PCName"); }
    QLineEdit* folderField() { return child<QLineEdit>("lineEdit_syncpath"); }
    // getUser fills five out-parameters. Only the last one, the stored sync path, matters here.
    QString storedPath()
    {
        QString d, s, h, st, path;
        LocalDatabase::instance()->getUser(QStringLiteral("tester"), d, s, h, st, path);
        return path;
    }
    // QStringList::filter matches substrings, so this keeps only the traced setting clicks, in the
    // order they happened.
    QStringList clicks() const { return traced.filter(QStringLiteral("SorvexLog::click setting")); }
    QString serviceName() { return drive().device(me, deviceId)->name; }

private slots:
    // Every seam call is appended to traced. init clears it, so each test sees only its own calls.
    void initTestCase()
    {
        QVERIFY(startWizardService());
        setSeamTracer([this](const QString& call) { traced << call; });
    }
    void cleanupTestCase() { setSeamTracer(nullptr); }
    void init()
    {
        freshStart();
        traced.clear();
        // The static counter gives each test its own env1, env2, … folder, so no test meets
        // another's files or links.
        static int n = 0;
        base = testTempDir() + QStringLiteral("/env%1").arg(++n);
        syncRoot = base + QStringLiteral("/Nimbrel");
        // A file makes the sync folder non-empty, so the moves have something to carry.
        QVERIFY(writeFile(syncRoot + "/notes.txt", "notes"));
        deviceId = registerPc(QStringLiteral("내 PC 100%"), syncRoot);
        QVERIFY(!deviceId.isEmpty());
        // Resets auto-start and both stored options. Every test then starts from the same checkbox
        // states that loads expects.
        AutoStartEntry::turnOff();
        ConfigStore::instance()->setValue("IPSecurity", "TRUE");
        ConfigStore::instance()->setValue("ShowNotification", "false");
    }
    void cleanup()
    {
        // A window that refuses to close fails the test here, instead of leaking into the next
        // one.
        QVERIFY(closeAllWindows());
    }

    void loads()
    {
        QVERIFY(AutoStartEntry::turnOn("/opt/Nimbrel"));
        EnvDialog* env = open();
        QVERIFY(child<QCheckBox>("check_AutoStart")->isChecked());
        QVERIFY(child<QCheckBox>("check_IPSecurity")->isChecked());
        QVERIFY(!child<QCheckBox>("check_ShowNotification")->isChecked());
        QCOMPARE(folderField()->text(), QDir::toNativeSeparators(syncRoot));
        QCOMPARE(pcName()->text(), QStringLiteral("내 PC 100%"));
        QCOMPARE(plain(child<QLabel>("label_id")->toolTip()), QStringLiteral("tester@velko.com"));
        // A failing call keeps what the field holds.
        pcName()->setText("edited");
        // Makes the device-info request answer with status 500. loadSettings must then keep the
        // typed name rather than blank it.
        service->addFault({"", "/disk/api/0/device/info", 1, 0, 500});
        env->loadSettings();
        QCOMPARE(pcName()->text(), QStringLiteral("edited"));
        service->clearFaults();
        QVERIFY(AutoStartEntry::turnOff());
        // With the fault cleared and auto-start off, a reload brings back the service's name over
        // the edit and unchecks auto-start.
        env->loadSettings();
        QVERIFY(!child<QCheckBox>("check_AutoStart")->isChecked());
        QCOMPARE(pcName()->text(), QStringLiteral("내 PC 100%"));
    }

    // c: the width of "x"; w: the label's; e: c times the length.
    void idShortening()
    {
        open();
        QLabel* label = child<QLabel>("label_id");
        const int c = QFontMetrics(label->font()).horizontalAdvance(QLatin1Char('x'));
        const int w = label->width();
        const QString domain = "@velko.com";
        // Three id lengths around w/c, the number of c-wide characters that fit. For example, w =
        // 100 and c = 7 give w/c = 14. Length 15 must be cut. Length 14 stays whole only when 100
        // is a multiple of 7, which it is not. Length 12 stays whole. A cut id shows its first w/c
        // − 4 = 10 characters followed by "..".
        struct Case {
            int length;
            bool whole;
        } cases[] = {{w / c + 1, false}, {w / c, (w - (w / c) * c) == 0}, {w / c - 2, true}};
        for (const Case& k : cases) {
            // A length no greater than the 10-character domain leaves no room for a user part, so
            // that case is skipped.
            if (k.length <= int(domain.size()))
                continue;
            // The user part is padded with 'a' so the whole id has exactly k.length characters.
            VelkoSession::instance()->userId = QString(k.length - domain.size(), QLatin1Char('a'));
            EnvDialog::instance()->loadSettings();
            const QString id = VelkoSession::instance()->userId + domain;
            const QString shown = plain(label->text());
            // The tooltip always holds the full id, whether the label is cut or not.
            QCOMPARE(plain(label->toolTip()), id);
            QCOMPARE(shown, k.whole ? id : id.left(w / c - 4) + "..");
        }
        // Puts the registered user back for the tests that follow.
        VelkoSession::instance()->userId = QStringLiteral("tester");
    }

    void keysAndClosing()
    {
        EnvDialog* env = open();
        QPointer<BaseFrame> frame = env->frame();
        pcName()->setText("typed");
        QTest::keyClick(pcName(), Qt::Key_Return);
        // Return in the name field and Enter on the dialog must neither save nor close.
        QTest::keyClick(env, Qt::Key_Enter);
        QVERIFY(env->isVisible());
        QCOMPARE(pcName()->text(), QStringLiteral("typed"));
        QTest::keyClick(env, Qt::Key_Escape);
        // Escape hides both dialog and frame. The name field already reads the stored name again,
        // so the typed text is dropped.
        QVERIFY(!env->isVisible() && !frame->isVisible());
        QCOMPARE(pcName()->text(), QStringLiteral("내 PC 100%"));
        env->showDialog();
        env->close();
        QVERIFY(!frame->isVisible());
        // close() only hides. The singleton survives, and instance() gives back the same object.
        QCOMPARE(EnvDialog::instance(), env);
        // A confirmation from an earlier opening goes when it opens again.
        env->showDialog();
        QTest::mouseClick(env->findChild<QPushButton*>("btnUnSync"), Qt::LeftButton);
        QPointer<UnSyncPopupDlg> popup;
        // The confirmation is found by scanning all widgets. The QPointer then reveals whether
        // showing the dialog again destroyed it.
        for (QWidget* w : QApplication::allWidgets())
            if (auto* p = qobject_cast<UnSyncPopupDlg*>(w))
                popup = p;
        QVERIFY(popup && popup->isVisible());
        QCOMPARE(clicks(), QStringList{"SorvexLog::click setting unsync"});
        env->showDialog();
        QVERIFY(!popup);
        QPointer<EnvDialog> gone = env;
        // Unlike Escape and close(), btnCancel deletes both the dialog and its frame. The wait
        // allows up to OutcomeWaitMs for the deletion.
        QTest::mouseClick(env->findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !gone && !frame; }, OutcomeWaitMs));
    }

    void browse_data()
    {
        // The candidate is the answer with the sync folder's name appended. The message column
        // holds the expected notice number.
        QTest::addColumn<QString>("answer"); // relative to base; "-" cancels
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("held"); // a file put into the candidate first
        QTest::addColumn<int>("message");  // -1: none
        QTest::addColumn<bool>("accepted");
        QTest::newRow("cancel") << "-" << true << false << "" << -1 << false;
        QTest::newRow("system folder") << "/usr" << true << false << "" << 7 << false;
        // An empty path under base means base itself, which holds the current folder. It is
        // refused without a notice.
        QTest::newRow("the folder holding the current one") << "" << true << false << "" << -1 << false;
        QTest::newRow("the current one") << "/Nimbrel" << true << false << "" << 5 << false;
        // The spelling differs only in case, yet the row expects the same notice as the current
        // folder itself.
        QTest::newRow("inside it, other case") << "/NIMBREL/sub" << true << false << "" << 5 << false;
        // A sibling whose name merely starts with the current folder's name is accepted, so
        // "inside" is not judged by a plain string prefix.
        QTest::newRow("the sibling Nimbrel2") << "/Nimbrel2" << true << false << "" << -1 << true;
        QTest::newRow("not fixed") << "/other" << false << false << "" << 10 << false;
        QTest::newRow("cannot create") << "/other" << true << true << "x.txt" << 7 << false;
        QTest::newRow("not empty") << "/other" << true << false << "x.txt" << 6 << false;
        QTest::newRow("accepted") << "/other" << true << false << "" << -1 << true;
    }
    void browse()
    {
        QFETCH(QString, answer);
        QFETCH(bool, fixed);
        QFETCH(bool, refuse);
        QFETCH(QString, held);
        QFETCH(int, message);
        QFETCH(bool, accepted);
        FailingCopy disk;
        disk.fixed = fixed;
        disk.refuseProbe = refuse;
        ScriptedChooser chooser;
        // "-" becomes an empty answer, as from a cancelled chooser. Paths under /usr stay as they
        // are, and every other path is placed under base.
        chooser.answer = answer == "-" ? QString() : answer.startsWith("/usr") ? answer : base + answer;
        const QString candidate = chooser.answer + "/Nimbrel";
        // Answers under base are created so the chooser hands back an existing folder. /usr
        // already exists.
        if (!chooser.answer.isEmpty() && !chooser.answer.startsWith("/usr"))
            QVERIFY(QDir().mkpath(chooser.answer));
        if (!held.isEmpty())
            QVERIFY(writeFile(candidate + "/" + held));
        EnvDialog* env = open();
        QTest::mouseClick(env->findChild<QPushButton*>("btnChangePath"), Qt::LeftButton);
        // The chooser must open exactly once, at base, the folder holding the current sync folder.
        QCOMPARE(chooser.openedAt, QStringList{base});
        const QList<UserNotiDialog*> shown = shownNotices();
        QCOMPARE(shown.size(), message < 0 ? 0 : 1);
        if (message >= 0)
            QCOMPARE(shown.at(0)->text(), messageOf(message));
        QCOMPARE(folderField()->text(), QDir::toNativeSeparators(accepted ? candidate : syncRoot));
        // An accepted candidate only goes into the field. Browsing must not create it on disk.
        if (accepted)
            QVERIFY(!QFileInfo::exists(candidate));
    }

    // The folder chosen lies on a mount that does not answer: the window
    // stays live while its look is held, tells the folder as one that cannot
    // be read, changes nothing, and closes at once.
    void browseAFolderThatDoesNotAnswer_data()
    {
        QTest::addColumn<QString>("below"); // the chosen folder under the held one
        QTest::newRow("the held folder itself") << "";
        QTest::newRow("a folder under it") << "/deeper";
    }
    // HeldLook makes any look at held block. The timings prove that the wait is bounded by
    // FolderChooser::LookWaitMs plus a margin, and that the event loop kept turning meanwhile.
    void browseAFolderThatDoesNotAnswer()
    {
        QFETCH(QString, below);
        const QString held = base + "/mount";
        QVERIFY(QDir().mkpath(held + below));
        FailingCopy disk;
        HeldLook look(held, &disk);
        ScriptedChooser chooser;
        chooser.answer = held + below;
        EnvDialog* env = open();
        QPointer<BaseFrame> frame = env->frame();
        QElapsedTimer took;
        took.start();
        QTest::mouseClick(env->findChild<QPushButton*>("btnChangePath"), Qt::LeftButton);
        QVERIFY2(!look.breaker.heldOnGui, "the chosen folder was looked at on the GUI thread");
        QVERIFY(look.hung.held() > 0);
        QVERIFY(took.elapsed() < FolderChooser::LookWaitMs + 3000);
        // Ticks counted during the wait must reach a quarter of what the elapsed time allows. For
        // example, 2000 ms with a TickMs of 10 needs at least 50 ticks.
        QVERIFY2(look.ticks >= took.elapsed() / HeldLook::TickMs / 4, qPrintable(QString::number(look.ticks)));
        const QList<UserNotiDialog*> shown = shownNotices();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.at(0)->text(), messageOf(UserNotiDialog::FolderCannotBeRead));
        QCOMPARE(folderField()->text(), QDir::toNativeSeparators(syncRoot));
        // Closing must succeed while the look is still held, and the frame must really be deleted.
        QVERIFY(closeAllWindows());
        QVERIFY(frame.isNull());
        // Once it answers, the look ends by itself and leaves nothing there.
        look.hung.release();
        QTRY_COMPARE(FolderWalk::running(), 0);
        QVERIFY(!QFileInfo::exists(held + below + "/Nimbrel"));
    }

    void saving()
    {
        EnvDialog* env = open();
        child<QCheckBox>("check_AutoStart")->setChecked(true);
        child<QCheckBox>("check_IPSecurity")->setChecked(false);
        // A name of only spaces is refused. The later save below keeps the trailing spaces on the
        // service, so spaces are trimmed only for this check.
        pcName()->setText("   ");
        QVERIFY(!env->saveSettings());
        QCOMPARE(shownNotices().size(), 1);
        QCOMPARE(shownNotices().at(0)->text(), messageOf(0));
        // What came before the name is already applied.
        QVERIFY(AutoStartEntry::isOn());
        QCOMPARE(ConfigStore::instance()->value("IPSecurity"), QString("false"));
        // A click is traced for each option saved in its off state. Auto-start is on here, so only
        // the two others appear, and there is no rename click because the name failed.
        QCOMPARE(clicks(), QStringList({"SorvexLog::click setting noip", "SorvexLog::click setting notoast"}));
        QVERIFY(closeAllWindows());

        env = open();
        traced.clear();
        child<QCheckBox>("check_AutoStart")->setChecked(false);
        pcName()->setText(QStringLiteral("내 PC 100%  "));
        QVERIFY(env->saveSettings());
        QCOMPARE(serviceName(), QStringLiteral("내 PC 100%  "));
        QVERIFY(!AutoStartEntry::isOn());
        // Auto-start is now off, so its click leads. The changed name adds the rename click last,
        // after the option clicks.
        QCOMPARE(clicks(), QStringList({"SorvexLog::click setting noauto", "SorvexLog::click setting noip",
                                        "SorvexLog::click setting notoast", "SorvexLog::click setting chgname"}));
        // Unchanged folder: syncing never stops.
        QVERIFY(controller.calls.isEmpty());
        traced.clear();
        // Saving again with the same name traces no rename click.
        QVERIFY(env->saveSettings());
        QCOMPARE(clicks(), QStringList({"SorvexLog::click setting noauto", "SorvexLog::click setting noip",
                                        "SorvexLog::click setting notoast"}));
        // A refused rename: message 1 with the status.
        pcName()->setText("other");
        // The device-update request answers 403, and the notice must carry that status.
        service->addFault({"", "/disk/api/0/device/update", 1, 1, 403});
        QVERIFY(!env->saveSettings());
        QCOMPARE(shownNotices().at(0)->text(), messageOf(1, "403"));
    }

    // targetBase is empty for a move within base's disk and /dev/shm for a move to a second file
    // system. The situation column selects the setup.
    void move_data()
    {
        QTest::addColumn<QString>("targetBase");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("moved");
        const QString shm = QStringLiteral("/dev/shm");
        QTest::newRow("same disk") << "" << "" << true;
        QTest::newRow("empty leftover target") << "" << "leftover" << true;
        QTest::newRow("a file in the target's place") << "" << "file" << false;
        QTest::newRow("same disk, the new place's record not written") << "" << "unrecorded" << false;
        QTest::newRow("other disk") << shm << "" << true;
        QTest::newRow("other disk, link loop") << shm << "loop" << false;
        QTest::newRow("other disk, copy fails") << shm << "fail" << false;
        QTest::newRow("other disk, copy fails, target held ~notes.txt") << shm << "held" << false;
    }
    void move()
    {
        QFETCH(QString, targetBase);
        QFETCH(QString, situation);
        QFETCH(bool, moved);
        const bool across = !targetBase.isEmpty();
        // Rows across disks are skipped when /dev/shm is missing or shares base's device, since
        // the copy path would never run.
        if (across && (!QFileInfo(targetBase).isDir() || sameDevice(targetBase, base)))
            QSKIP("no second file system at /dev/shm");
        // The cross-disk target nests the process id and the test's own env folder name under
        // /dev/shm, so parallel runs and tests never share a target.
        const QString target =
            (across ? targetBase + QStringLiteral("/nimbrel-env-%1").arg(QCoreApplication::applicationPid()) + base.mid(base.lastIndexOf('/'))
                    : base + "/moved")
            + "/Nimbrel";
        FailingCopy disk;
        // A 30 ms delay per file slows the cross-disk copy enough for the 1 ms watch timer to see
        // the progress window and the opacity change.
        disk.delayMs = across ? 30 : 0;
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        // Hidden files, a dot folder, a nested marker and a link to a folder outside the root all
        // belong to the tree compared before and after.
        QVERIFY(writeFile(syncRoot + "/.hidden", "dot"));
        QVERIFY(writeFile(syncRoot + "/.cfg/inner.ini", "dot folder"));
        QVERIFY(writeFile(syncRoot + "/Shared/.nbinfo", "marker"));
        QVERIFY(writeFile(syncRoot + "/Shared/zz-last.txt", "last"));
        QVERIFY(writeFile(base + "/outside/kept.txt", "outside"));
        // treeOf follows this link, so the outside files count as part of the moved tree. kept.txt
        // must still exist afterwards, so the move must never delete through the link.
        QVERIFY(QFile::link(base + "/outside", syncRoot + "/linked"));
        if (situation == "leftover")
            QVERIFY(QDir().mkpath(target));
        if (situation == "file")
            QVERIFY(writeFile(target, "a file"));
        if (situation == "loop")
            QVERIFY(QFile::link(syncRoot, syncRoot + "/Shared/up"));
        if (situation == "fail" || situation == "held")
            disk.failAt = "zz-last.txt";
        if (situation == "held")
            QVERIFY(writeFile(target + "/~notes.txt", "mine"));
        // The folder goes back where the row names it.
        if (situation == "unrecorded")
            LocalDatabase::setFailHook([](LocalDatabase::Step, const QString& sql) {
                return sql.startsWith(QLatin1String("UPDATE DISKUSER SET PATH"));
            });
        // Clears the hook however the test ends, so later database writes are unaffected.
        const auto unhook = qScopeGuard([] { LocalDatabase::setFailHook(nullptr); });
        const QMap<QString, QByteArray> before = treeOf(syncRoot);

        EnvDialog* env = open();
        folderField()->setText(QDir::toNativeSeparators(target));
        QPointer<BaseFrame> frame = env->frame();
        QList<qreal> opacities;
        bool progressShown = false;
        QTimer watch;
        // saveSettings runs its own event loop, so this 1 ms timer fires during the save. It notes
        // whether the progress window showed and each new frame opacity.
        connect(&watch, &QTimer::timeout, this, [&] {
            for (QWidget* w : QApplication::allWidgets())
                if (qobject_cast<MoveSyncFolderDlg*>(w) && w->isVisible())
                    progressShown = true;
            if (opacities.isEmpty() || opacities.last() != frame->windowOpacity())
                opacities << frame->windowOpacity();
        });
        watch.start(1);
        traced.clear();
        const bool saved = env->saveSettings();
        watch.stop();
        QCOMPARE(saved, moved);
        // Syncing is stopped and started again in every row, whether the move succeeds or not.
        QCOMPARE(controller.calls, QStringList({"stop(0)", "start"}));
        QVERIFY(clicks().contains("SorvexLog::click setting chgfldr"));
        if (moved) {
            QCOMPARE(storedPath(), target);
            QVERIFY(!QFileInfo::exists(syncRoot));
            QCOMPARE(treeOf(target), before);
            QVERIFY(QFileInfo::exists(base + "/outside/kept.txt"));
            QCOMPARE(shownNotices().size(), 0);
        } else {
            QCOMPARE(storedPath(), syncRoot);
            QCOMPARE(treeOf(syncRoot), before);
            QCOMPARE(shownNotices().size(), 1);
            QCOMPARE(shownNotices().at(0)->text(), messageOf(7));
            if (situation == "held")
                QCOMPARE(treeOf(target), (QMap<QString, QByteArray>{{"/~notes.txt", "mine"}}));
            else if (situation != "file")
                QVERIFY(!QFileInfo::exists(target));
        }
        // Progress shows only across disks. The row with a file in the target's place fails before
        // any copy begins.
        QCOMPARE(progressShown, across && situation != "file");
        if (progressShown)
            // Kept in 255 steps: 0.5 reads back as 127 / 255.
            QVERIFY(std::any_of(opacities.begin(), opacities.end(), [](qreal o) { return qAbs(o - 0.5) < 0.01; }));
        // Whatever happened, the frame ends fully opaque.
        QCOMPARE(frame->windowOpacity(), 1.0);
        if (across)
            QDir(QFileInfo(target).path()).removeRecursively();
    }

    // A quit while a step of a move is held in a look ends the wait at once;
    // nothing is lost, and the next start finds one whole folder recorded:
    // a rename on the same disk that goes on once its look returns records
    // the new place itself.
    void aQuitWhileAMoveIsHeld_data()
    {
        QTest::addColumn<QString>("held");
        QTest::newRow("copy held: the old folder stays the sync folder") << "copy";
        QTest::newRow("removal held: the whole copy is the sync folder") << "removal";
        QTest::newRow("rename held: the moved folder is the sync folder") << "rename";
    }
    // A timer quits the event loop saveSettings waits in as soon as a look is held. The checks
    // then follow the state right after the quit and again after the held step finishes on its
    // own.
    void aQuitWhileAMoveIsHeld()
    {
        QFETCH(QString, held);
        const bool renamed = held == "rename";
        const bool copyDone = held == "removal";
        QString target = base + "/moved/Nimbrel";
        if (!renamed) {
            const QString targetBase = QStringLiteral("/dev/shm");
            if (!QFileInfo(targetBase).isDir() || sameDevice(targetBase, base))
                QSKIP("no second file system at /dev/shm");
            target = targetBase + QStringLiteral("/nimbrel-env-%1").arg(QCoreApplication::applicationPid())
                     + base.mid(base.lastIndexOf('/')) + "/Nimbrel";
        }
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QVERIFY(writeFile(syncRoot + "/Shared/inner.txt", "inner"));
        QVERIFY(writeFile(syncRoot + "/zz.txt", "last"));
        const QMap<QString, QByteArray> before = treeOf(syncRoot);
        // The rename's first look is at the new place.
        HangingDisk disk(renamed ? QFileInfo(target).path() : syncRoot + "/Shared");
        if (copyDone)
            disk.hangAfterCopy = true;
        else
            disk.hangNow();

        EnvDialog* env = open();
        folderField()->setText(QDir::toNativeSeparators(target));
        // A quit leaves this thread's loops ended until the application's
        // own loop has run again.
        const auto loopsAgain = qScopeGuard([] {
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            QCoreApplication::exec();
        });
        QTimer quit;
        // Polled every 10 ms, so the quit lands while exactly one look is held.
        connect(&quit, &QTimer::timeout, this, [&] {
            if (disk.hung.held() > 0)
                QCoreApplication::exit(0);
        });
        quit.start(10);
        const bool saved = env->saveSettings();
        quit.stop();
        QCOMPARE(disk.hung.held(), 1);
        QVERIFY(FolderWalk::running() > 0);
        // Only the removal case reports success, because its copy had finished and been recorded
        // before the hang.
        QCOMPARE(saved, copyDone);
        // Syncing is not started again by a program that ends.
        QCOMPARE(controller.calls, QStringList({"stop(0)"}));
        QCOMPARE(shownNotices().size(), 0);
        if (copyDone) {
            QCOMPARE(storedPath(), target);
            QCOMPARE(treeOf(target), before);
        } else {
            QCOMPARE(storedPath(), syncRoot);
            QCOMPARE(treeOf(syncRoot), before);
        }
        // Released, the step ends by itself, and nothing more follows it.
        disk.hung.release();
        QTRY_COMPARE(FolderWalk::running(), 0);
        QCOMPARE(controller.calls, QStringList({"stop(0)"}));
        // After release, the renamed or fully copied folder is the recorded one, otherwise the
        // untouched original is.
        const QString whole = copyDone || renamed ? target : syncRoot;
        QCOMPARE(storedPath(), whole);
        QCOMPARE(treeOf(whole), before);
        if (renamed)
            QVERIFY(!QFileInfo::exists(syncRoot));
        // Restores the real file system for the tests that follow.
        FileSystem::setInstance(nullptr);
        if (!renamed)
            QDir(QFileInfo(target).path()).removeRecursively();
    }

    void shots()
    {
        EnvDialog* env = open();
        const QImage image = shot(env->frame(), QStringLiteral("envdialog"));
        // The frame size and one pixel of the save button fix the window's layout and its button
        // picture.
        QCOMPARE(env->frame()->size(), QSize(374, 337));
        const QPoint content = env->pos();
        const QImage save(QStringLiteral(":/image/res/bt_a01.png"));
        QVERIFY(probe(image, content + QPoint(137 + 3, 268 + 12), save.pixelColor(3, 12), 4));
        QCOMPARE(QFontInfo(child<QLabel>("label_5")->font()).family(), QStringLiteral("NanumGothic"));
        // The help layer just above and left of the icon.
        QLabel* icon = child<QLabel>("label_tooltip");
        QCOMPARE(icon->geometry(), QRect(269, 159, 30, 20));
        QLabel* layer = enterSettingsHelp(icon);
        QVERIFY(layer);
        // The layer is 56 high and sits 56 above the icon, so its bottom edge meets the icon's
        // top. It is 26 pixels left of the icon.
        QCOMPARE(layer->geometry(), QRect(env->mapToGlobal(QPoint(269 - 26, 159 - 56)), QSize(209, 56)));
        const QImage help = shot(layer, QStringLiteral("envdialog_help"));
        QVERIFY(probe(help, QPoint(100, 20), QImage(":/image/res/layer_noti.png").pixelColor(100, 20), 4));
        QEvent leave(QEvent::Leave);
        // A Leave event sent to the icon must hide the layer again.
        QCoreApplication::sendEvent(icon, &leave);
        QVERIFY(!layer->isVisible());
    }
};

NIMBREL_GUI_TEST_MAIN(TestEnvDialog)
#include "tst_envdialog.moc"
