#pragma once
#include <QEventLoop>
#include <QObject>
#include <functional>

// A walk of the sync folder, or a look at a folder the user picks, that a
// thread others wait on (the GUI thread, the quit path) must not make
// itself: on a thread of its own, so that a look the system does not return
// (a network mount whose server stopped answering) holds that walk alone. A walk still running when the program
// ends is abandoned with it, as a sync thread left running is.
class FolderWalk {
public:
    // Runs walk and waits at most waitMs for it: true when it ended in time;
    // else it is left to end by itself, and the log says so.
    static bool run(const char* what, std::function<void()> walk, int waitMs);
    // Runs walk without waiting; then, once it has ended, done on context's
    // thread (dropped when context is gone by then).
    static void start(const char* what, std::function<void()> walk, QObject* context, std::function<void()> done);
    // Runs walk on a thread of its own while this thread's events go on
    // (timers, replies, a quit; user input only with flags saying so),
    // at most waitMs: true when it ended in time. A quit ends the wait at
    // once; a walk not ended is left to end by itself.
    static bool await(const char* what, std::function<void()> walk, int waitMs,
                      QEventLoop::ProcessEventsFlags flags = QEventLoop::ExcludeUserInputEvents);
    // Walks started and not yet ended.
    static int running();
};
