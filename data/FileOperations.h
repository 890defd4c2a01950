#pragma once
#include <QFileInfo>
#include <QString>

// File-system operations the program uses instead of plain Qt calls wherever
// links, files in use, write protection or whole trees matter. Names resolve
// without regard to case. Stateless; any thread.

bool isReparsePoint(const QFileInfo& info);   // a symbolic link
bool isDirectoryPath(const QString& path);    // a folder or a link to one
bool isDirectory(const QFileInfo& info);
bool canOpenExclusively(const QString& path); // no other process has it open
QString reparseTarget(const QFileInfo& info); // absolute, "/" separators; empty if none
bool removeFile(const QString& path);         // one file, link or empty folder
bool removeAllFiles(const QString& path, bool withFolder);
void refreshShellIcons(const QString& folder, int startTick, int budgetMs);
bool isEmptyForSync(const QString& folder);
bool canCreateFolderIn(const QString& path);
bool isSafePath(QString& path);
bool moveToRecycleBin(const QString& path);
bool copyFile(const QString& source, const QString& target);
bool moveFile(const QString& source, const QString& target);
bool copyDirectory(const QString& source, const QString& target);
bool renameByEngine(const QString& path, const QString& newPath);
