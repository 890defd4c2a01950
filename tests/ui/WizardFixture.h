#pragma once
// What the wizard's tests start from: the stand-in service in process with
// the client's hosts pointed at it, a fake life-cycle controller that counts
// its calls, a catcher in place of the browser, and a database of each
// test's own.
#include "data/ConfigStore.h"
#include "data/LocalDatabase.h"
#include "net/LifecycleController.h"
#include "service/ServiceFixture.h"
#include "support/TestSupport.h"
#include "support/UrlCatcher.h"
#include "ui/dialogs/SyncWizardBaseDialog.h"
#include "ui/widgets/BaseFrame.h"

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTest>

class FakeController : public LifecycleController {
public:
    QStringList calls;
    void stop(bool refreshIcon) override { calls << QStringLiteral("stop(%1)").arg(refreshIcon); }
    void start() override { calls << QStringLiteral("start"); }
    void onProgress(int, QString, qint64, qint64, int) override {}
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
        });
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
