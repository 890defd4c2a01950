/*
 * Defines the tray's logging category, named "nimbrel.tray".
 */
#include "ui/tray/TrayLog.h"

Q_LOGGING_CATEGORY(lcTray, "nimbrel.tray")
