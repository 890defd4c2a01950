#pragma once
#include <QLoggingCategory>

// The sync engine's log lines ("nimbrel.sync"), through the program's one
// message handler into the day's log file.
Q_DECLARE_LOGGING_CATEGORY(lcSync)
