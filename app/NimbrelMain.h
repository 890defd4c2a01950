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
