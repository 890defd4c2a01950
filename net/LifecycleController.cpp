#include "net/LifecycleController.h"

#include <QAtomicPointer>

namespace {
// Written on the GUI thread, read from any thread.
QAtomicPointer<LifecycleController> current;
} // namespace

LifecycleController::LifecycleController(QObject* parent) : QObject(parent)
{
    current.storeRelease(this);
}

LifecycleController::~LifecycleController()
{
    current.testAndSetOrdered(this, nullptr);
}

LifecycleController* LifecycleController::instance()
{
    return current.loadAcquire();
}
