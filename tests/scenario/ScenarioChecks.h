#pragma once
// What the two-device run looks at from outside the programs: their log
// files and databases, the service's tree, the X screen, the file manager's
// status protocol.
#include "support/NothingLostOracle.h"

#include <QColor>
#include <QImage>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

// Every log file of the program whose data folder is dataDir, in day order.
QString programLog(const QString& dataDir);
// The lines of text that contain one of the markers, in order.
QStringList linesWith(const QString& text, const QStringList& markers);
// True when the needles occur in haystack in this order (others between
// them allowed); on false, why names the first needle missing in turn.
bool inOrder(const QStringList& haystack, const QStringList& needles, QString* why = nullptr);

// A saved setting of the program whose database is dbFile; "<unset>" when
// there is no row.
QString savedSetting(const QString& dbFile, const QString& key);
// The state letter of the one DISKUSER row; "<none>" without a row.
QString diskStatus(const QString& dbFile);

// The server id of the item at path ("/Docs"); empty when there is none.
QString serviceItemId(const QByteArray& baseUrl, const QString& id, const QString& password, const QString& path);

// How many pixels of image inside area are within tolerance of colour.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance);

// The file manager's status question for path through the Qt-free test
// client, in environment's runtime folder: the letter, or the client's word
// for a failure ("not-syncing", "timeout", ...).
QString statusAnswer(const QProcessEnvironment& environment, const QString& path);

// Runs a program to its end (at most timeoutMs) in environment; the exit
// code, -1 when it did not end in time, -2 when it crashed. Its output goes
// to output when given.
int runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
             int timeoutMs, QByteArray* output = nullptr);
