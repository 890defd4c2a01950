#pragma once
// A folder that does not answer (a network mount whose server went away),
// in place of the disk for one test, and the event loop's turns counted
// meanwhile: a window that waits on a look of it must keep them coming.
#include "app/FolderWalk.h"
#include "support/GuiHoldBreaker.h"
#include "support/HungFolder.h"
#include "support/QtTestDefaults.h"

#include <QTest>
#include <QTimer>

class HeldLook {
public:
    // restore: the disk the test had installed before, if any.
    explicit HeldLook(const QString& folder, FileSystem* restore = nullptr)
        : HeldLook(QStringList{folder}, restore)
    {
    }
    // Several such folders, each a mount of its own.
    explicit HeldLook(const QStringList& folders, FileSystem* restore = nullptr)
        : hung(folders), breaker(hung, 5000), restore(restore)
    {
        FileSystem::setInstance(&hung);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start(TickMs);
    }
    // The looks let go end before the folder they look through goes.
    ~HeldLook()
    {
        hung.release();
        QTest::qWaitFor([] { return FolderWalk::running() == 0; }, OutcomeWaitMs);
        FileSystem::setInstance(restore);
    }
    static constexpr int TickMs = 20;
    HungFolder hung;
    GuiHoldBreaker breaker;
    int ticks = 0;

private:
    FileSystem* const restore;
    QTimer timer;
};
