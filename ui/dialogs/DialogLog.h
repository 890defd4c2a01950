#pragma once
#include <QLoggingCategory>

// The dialogs' log lines ("nimbrel.dialogs").
Q_DECLARE_LOGGING_CATEGORY(lcDialogs)
