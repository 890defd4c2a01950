#pragma once
#include <QLoggingCategory>

// The app layer's log lines ("nimbrel.app"); they reach the program's one log
// file through its message handler like every other line.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
