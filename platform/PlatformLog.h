#pragma once
#include <QLoggingCategory>

// The platform layer's log lines ("nimbrel.platform"); they reach the program's one log
// file through its message handler like every other line.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
