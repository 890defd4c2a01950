#pragma once
#include <QLoggingCategory>

// The net layer's log lines ("nimbrel.net"); they reach the program's one log
// file through its message handler like every other line.
Q_DECLARE_LOGGING_CATEGORY(lcNet)
