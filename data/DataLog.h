#pragma once
#include <QLoggingCategory>

// The data layer's log lines ("nimbrel.data"); they reach the program's one log
// file through its message handler like every other line.
Q_DECLARE_LOGGING_CATEGORY(lcData)
