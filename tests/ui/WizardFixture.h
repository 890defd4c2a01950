#pragma once
// What the wizard's tests start from: the stand-in service in process with
// the client's hosts pointed at it, a fake life-cycle controller that counts
// its calls, a catcher in place of the browser, and a database of each
// test's own.
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/LifecycleController.h"
#include "service/ServiceFixture.h"
#include "support/QtTestDefaults.h"
#include "support/TestSupport.h"
#include "support/UrlCatcher.h"
#include "platform/FileSystem.h"
#include "platform/VolumeInfo.h"
#include "ui/desktop/FolderChooser.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/dialogs/UserNotiDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QFileInfo>
#include <QLineEdit>

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTest>

class FakeController : public LifecycleController {
public:
    QStringList calls;
    void stop(bool refreshIcon) override { calls << QStringLiteral("stop(%1)").arg(refreshIcon); }
    void start() override { calls << QStringLiteral("start"); }
    void unsync(bool bClear) override { calls << QStringLiteral("unsync(%1)").arg(bClear); }
    void onProgress(int, QString, qint64, qint64, int) override {}
};

// The disk as the folder steps see it: every volume fixed or none, the write
// probe (".check" folders) refused on request, every folder made recorded.
class WizardDisk : public FileSystem, public VolumeInfo {
public:
    bool fixed = true;
    bool refuseProbe = false;
    QStringList made; // the paths of the folders made, in order

    WizardDisk()
    {
        FileSystem::setInstance(this);
        VolumeInfo::setInstance(this);
    }
    ~WizardDisk() override
    {
        FileSystem::setInstance(nullptr);
        VolumeInfo::setInstance(nullptr);
    }
    bool makeDirectory(const QString& path) override
    {
        if (refuseProbe && QFileInfo(path).fileName().startsWith(QLatin1String(".check")))
            return false;
        if (!FileSystem::makeDirectory(path))
            return false;
        if (!QFileInfo(path).fileName().startsWith(QLatin1String(".check")))
            made << path;
        return true;
    }
    bool freeBytes(const QString&, qint64* bytes) override
    {
        *bytes = qint64(1) << 40;
        return true;
    }
    bool isFixed(const QString&) override { return fixed; }
};

// The folder chooser as a user answers it: one scripted answer, and where it
// was opened.
class ScriptedChooser : public FolderChooser {
public:
    QString answer;          // empty: cancelled
    QStringList openedAt;

    ScriptedChooser() { setInstance(this); }
    ~ScriptedChooser() override { setInstance(nullptr); }
    QString choose(QWidget*, const QString& current) override
    {
        openedAt << current;
        return answer;
    }
};

class WizardFixture : public ServiceFixture {
protected:
    FakeController controller;
    UrlCatcher browser;
    QString memberServer = QStringLiteral("member.test");

    // Once per test program.
    bool startWizardService()
    {
        if (!startService() || !signIn())
            return false;
        ConfigStore::instance()->setValue(QStringLiteral("MemberServer"), memberServer);
        return true;
    }

    // Before each test: a database file of its own with no account rows,
    // and nothing recorded or scripted yet.
    void freshStart()
    {
        static int counter = 0;
        LocalDatabase::reopenForTests(testTempDir() + QStringLiteral("/wizard-%1.sqlite").arg(++counter));
        controller.calls.clear();
        browser.opened.clear();
        service->clearFaults();
        service->clearRequests();
    }

    // A wizard on the completion page for name and folder, signed in as the
    // login page leaves it.
    static SyncWizardBaseDialog* wizardAtPage3(const QString& name, const QString& folder)
    {
        SyncWizardBaseDialog* wizard = SyncWizardBaseDialog::instance();
        wizard->showWizard();
        wizard->loginPage().findChild<QLineEdit*>("lineEdit_state_0_id")->setText("tester");
        wizard->loginPage().findChild<QLineEdit*>("lineEdit_state_0_password")->setText("secret");
        wizard->m_sSyncName = name;
        wizard->m_sSyncPath = folder;
        wizard->gotoPage(2);
        return wizard;
    }

    // The set-up the settings window shows: the tester's PC registered as
    // name, its account row syncing syncRoot. The device's id; empty on a
    // failure.
    QString registerPc(const QString& name, const QString& syncRoot)
    {
        const QString id = drive().addDevice(me, name);
        if (!LocalDatabase::instance()->addUser("disk-1", "tester", id, syncRoot))
            return QString();
        return id;
    }

    // Closes every frame still open (wizards, message boxes) and waits until
    // they and their dialogs are gone.
    static bool closeAllWindows()
    {
        QList<QPointer<QWidget>> open;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<BaseFrame*>(w)) {
                open << w;
                w->close();
            }
        return QTest::qWaitFor([&] {
            for (const QPointer<QWidget>& w : open)
                if (w)
                    return false;
            return true;
        }, OutcomeWaitMs);
    }

    // The text a message box of this type (and argument) shows.
    static QString messageOf(int type, const QString& arg = QString())
    {
        auto* dialog = new UserNotiDialog(nullptr);
        dialog->setMessage(type, arg);
        const QString text = dialog->text();
        delete dialog;
        return text;
    }

    // The message boxes on screen.
    static QList<UserNotiDialog*> shownNotices()
    {
        QList<UserNotiDialog*> shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<BaseFrame*>(w) && w->isVisible())
                if (auto* notice = w->findChild<UserNotiDialog*>())
                    shown << notice;
        return shown;
    }

    // The address a page of the web site gets opened with, through the
    // signed-in hand-off.
    QString handOffTarget(const QUrl& opened) const
    {
        if (opened.path() != QLatin1String("/accounts/cookielogin.do"))
            return QString();
        const QString query = opened.query(QUrl::FullyEncoded);
        const QString value = query.section(QLatin1Char('&'), 0, 0).section(QLatin1Char('='), 1);
        return QUrl::fromPercentEncoding(value.toUtf8());
    }
};
