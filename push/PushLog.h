#pragma once
#include <QLoggingCategory>

// The push layer's log lines ("nimbrel.push"); they reach the program's one
// log file through its message handler like every other line.
Q_DECLARE_LOGGING_CATEGORY(lcPush)
