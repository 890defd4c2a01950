#pragma once
#include <QString>
#include <QtGlobal>

// The program's Qt message handler: appends one line per message to the day's
// log file in the data directory ("log_<version>_<yyyyMMdd>.txt"). It never
// reads the settings store (a database error is logged while the store's lock
// is held), only the threshold below.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Lowest message type written (0 debug, 1 info and warning, 2 critical,
// 3 fatal); 1 until main() sets it from the "LogLevel" setting. The file does
// not tell info from warning lines: both are labelled " Info: ", nor does it
// name the layer's logging category.
void setLogThreshold(int threshold);
// The setting's text in base 10; text that is no number counts as 0.
void setLogThreshold(const QString& logLevel);

// Today's log file.
QString logFilePath();
