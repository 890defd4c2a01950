#pragma once
#include <QStringList>

class QApplication;

// The program once its log handler and application object stand: answers the
// installation's switches, keeps to one instance per user, then builds the
// controller and the tray and runs the event loop. arguments come without
// the program path. Returns the exit code.
int nimbrelMain(QApplication& app, const QStringList& arguments);

// The file whose lock the running instance holds for its whole life, beside
// the database it protects.
QString instanceLockPath();

// The program's last step, once nimbrelMain() returned and the threads of the
// program were told to end: returns code, or, when a sync pass, hash check or
// walk of the sync folder held in a look the system does not return kept its
// thread running, ends the process here with code. Everything a later start or the file manager looks at went with
// nimbrelMain(); the engine's state is as after a kill at that point, which
// it survives, and its thread cannot be waited for.
int endProgram(int code);
