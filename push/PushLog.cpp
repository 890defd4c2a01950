/*
 * Defines the lcPush logging category, named nimbrel.push, that the header declares.
 */
#include "push/PushLog.h"

Q_LOGGING_CATEGORY(lcPush, "nimbrel.push")
