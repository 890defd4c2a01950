/*
 * Defines the category that NetLog.h declares, once for the program.
 */
#include "net/NetLog.h"

Q_LOGGING_CATEGORY(lcNet, "nimbrel.net")
