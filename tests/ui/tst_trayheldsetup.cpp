// The tray through a set-up made again on the folder that unlinking's removal
// is still emptying, held by a mount inside it that does not answer: the
// program's own controller, sync thread and tray against the stand-in
// service, the set-up made by the wizard's clicks.
#include "TrayFixture.h"
#include "WizardFixture.h"

#include "app/FolderWalk.h"
#include "app/SyncHashChecker.h"
#include "app/SyncStartup.h"
#include "net/VelkoSession.h"
#include "support/GuiTestMain.h"
#include "support/HungFolder.h"
#include "support/Shots.h"
#include "ui/tray/MainDialog.h"

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>

class TestTrayHeldSetUp : public QObject, WizardFixture {
    Q_OBJECT

    // The icon the tray shows, by its name, and its tip's status line.
    static QString shown(MainDialog& dialog)
    {
        const qint64 key = dialog.trayIcon()->icon().cacheKey();
        QString name = QStringLiteral("other");
        for (const char* icon : {"good", "failed", "transferring01", "transferring02", "unknown"})
            if (TrayProbe::icon(*dialog.trayManager(), QLatin1String(icon)).cacheKey() == key)
                name = QLatin1String(icon);
        return name + QLatin1Char(' ') + dialog.trayIcon()->toolTip().section(QLatin1Char('\n'), 1);
    }

    // The tray icon and its tip side by side, as a shot; false when the
    // picture does not show the icon the tray holds (a point high on its disc
    // in the image's own colour).
    static bool trayShot(MainDialog& dialog, const QString& name)
    {
        QWidget strip;
        strip.setStyleSheet(QStringLiteral("QWidget { background: white; }"));
        auto* row = new QHBoxLayout(&strip);
        auto* icon = new QLabel;
        icon->setFixedSize(32, 32);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(dialog.trayIcon()->icon().pixmap(32));
        row->addWidget(icon);
        row->addWidget(new QLabel(dialog.trayIcon()->toolTip()));
        strip.adjustSize();
        const QImage image = shot(&strip, name);
        const QImage source(QStringLiteral(":/image/res/32_%1.png").arg(shown(dialog).section(' ', 0, 0)));
        return probe(image, icon->geometry().topLeft() + QPoint(16, 5), dominantColour(source), 12);
    }

    void completeSetUp(const QString& folder)
    {
        QPointer<SyncWizardBaseDialog> wizard = wizardAtPage3(QStringLiteral("새 PC"), folder);
        QTest::mouseClick(wizard->completionPage().findChild<QPushButton*>("btnComplete"), Qt::LeftButton);
        QTRY_VERIFY(wizard.isNull());
        QVERIFY(shownNotices().isEmpty());
    }

private slots:
    void initTestCase()
    {
        // The sync thread's requests are answered while the test waits.
        QVERIFY(startService(true));
        QVERIFY(signIn());
        ConfigStore::instance()->setValue(QStringLiteral("Server"), service->host());
    }
    void cleanupTestCase() { stopService(); }
    void init()
    {
        freshStart();
        VelkoSession::instance()->forgetLogin();
        QVERIFY(VelkoSession::instance()->login("tester", "secret", true));
    }
    void cleanup() { QVERIFY(closeAllWindows()); }

    // The tray says syncing, icon and tip, for as long as the removal holds
    // the new set-up's start, and "synced" only once its first pass has said
    // so.
    void aNewSetUpWaitingForTheHeldRemovalIsToldSyncing()
    {
        static int counter = 0;
        const QString folder = testTempDir() + QStringLiteral("/held-%1/Nimbrel").arg(++counter);
        QVERIFY(QDir().mkpath(folder + "/hung"));
        QFile deep(folder + "/hung/deep.txt");
        QVERIFY(deep.open(QIODevice::WriteOnly) && deep.write("behind the mount") == 16);
        deep.close();
        // The program's controller from here on, and its tray.
        SyncStartup startup;
        MainDialog dialog;
        QSignalSpy results(&startup, &SyncStartup::syncResult);
        completeSetUp(folder);
        QVERIFY(results.wait(OutcomeWaitMs));
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QCOMPARE(startup.state(), int(SyncStartup::StateSynced));

        HungFolder hung(folder + "/hung");
        FileSystem::setInstance(&hung);
        const auto restore = qScopeGuard([&] {
            hung.release();
            startup.stop(false);
            QTRY_COMPARE_WITH_TIMEOUT(FolderWalk::running() + SyncHashChecker::walking(), 0, OutcomeWaitMs);
            FileSystem::setInstance(nullptr);
        });
        startup.unsync(true);
        QTRY_VERIFY_WITH_TIMEOUT(hung.held() >= 1, OutcomeWaitMs);
        QVERIFY(startup.folderWork() > 0);

        const QString syncing = QStringLiteral("최신내역으로 싱크 중 입니다.");
        const QString synced = QStringLiteral("최신내역으로 싱크되었습니다.");
        QVERIFY(VelkoSession::instance()->login("tester", "secret", true));
        results.clear();
        completeSetUp(folder);
        QCOMPARE(startup.folderWork(), 1);
        // What the tray shows at each change from here, and where the first
        // pass's result came.
        QStringList seen;
        QObject watching;
        connect(&startup, &SyncStartup::syncStateChanged, &watching, [&] { seen << shown(dialog); });
        connect(&startup, &SyncStartup::syncResult, &watching, [&] { seen << QStringLiteral("result"); });
        QCOMPARE(shown(dialog).section(' ', 1), syncing);
        QVERIFY2(shown(dialog).startsWith("transferring"), qPrintable(shown(dialog)));
        QVERIFY(TrayProbe::animating(*dialog.trayManager()));
        QVERIFY(trayShot(dialog, QStringLiteral("tray_held_setup")));

        hung.release();
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains("result"), OutcomeWaitMs);
        QCOMPARE(results.first().first().value<SyncResult>().code, 0);
        QTRY_COMPARE(startup.state(), int(SyncStartup::StateSynced));
        const QStringList before = seen.mid(0, seen.indexOf("result"));
        for (const QString& s : before) {
            QVERIFY2(!s.startsWith("good") && !s.startsWith("failed") && !s.endsWith(synced),
                     qPrintable(before.join(", ")));
            QVERIFY2(s.endsWith(syncing), qPrintable(before.join(", ")));
        }
        QCOMPARE(shown(dialog), "good " + synced);
        QVERIFY(trayShot(dialog, QStringLiteral("tray_held_setup_synced")));
    }
};

NIMBREL_GUI_TEST_MAIN(TestTrayHeldSetUp)
#include "tst_trayheldsetup.moc"
