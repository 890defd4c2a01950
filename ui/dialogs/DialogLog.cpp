/*
 * Defines the category the dialogs log under, named "nimbrel.dialogs".
 */
#include "ui/dialogs/DialogLog.h"

Q_LOGGING_CATEGORY(lcDialogs, "nimbrel.dialogs")
