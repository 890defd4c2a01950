#pragma once
#include <QDateTime>
#include <QFileInfo>
#include <QString>

// Path, version and small file helpers shared by every layer. Stateless and
// safe on any thread.
QString joinPath(const QString& a, const QString& b);
QString dataDirectory();
QString userAgent();
int compareVersions(const QString& a, const QString& b);
bool readTextFile(const QString& path, QString& text);
bool writeTextFile(const QString& path, const QString& text);
bool hasFreeSpace(QString path, qint64 bytes);
bool isFixedDrive(const QString& path);
bool pathExists(const QString& path);
bool fileExists(const QFileInfo& info);
bool setFileModifiedTime(const QString& path, const QDateTime& time);
QString utf8ToString(const QString& text);
void sleepMs(int ms);
