#pragma once
#include <QLoggingCategory>

// The tray's log lines ("nimbrel.tray").
Q_DECLARE_LOGGING_CATEGORY(lcTray)
