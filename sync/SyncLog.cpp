/*
 * Defines the lcSync logging category that the header declares for sync code.
 */
#include "sync/SyncLog.h"

Q_LOGGING_CATEGORY(lcSync, "nimbrel.sync")
