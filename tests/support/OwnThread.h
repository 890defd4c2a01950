#pragma once
#include <QMetaObject>
#include <QObject>
#include <QThread>

// Ends a test server that runs on a thread of its own: shutdown runs on that
// thread, the object comes back to the caller's thread, the thread ends.
template <typename Shutdown> void endOwnThread(QObject* object, QThread* ownThread, Shutdown shutdown)
{
    QThread* home = QThread::currentThread();
    QMetaObject::invokeMethod(
        object,
        [object, home, shutdown] {
            shutdown();
            object->moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    ownThread->quit();
    ownThread->wait();
}
