#pragma once
#include <QString>

// Ties the sync folder to the desktop: the look of the sync folder and of
// shared folders, the file manager's shortcut to the sync folder, redraw
// notices and the web browser. Stateless; any thread.

// Hands a changed item to the file-manager notifier, which announces it
// shortly after.
void notifyShellPathChanged(const QString& path);
// Writes the folder's desktop.ini (iconIndex 0 removes it); notifies only
// when something changed.
void setFolderDesktopIni(const QString& folder, int iconIndex, const QString& infoTip);
// The looks setFolderIcon gives a folder; other numbers are ignored.
enum FolderIconKind {
    FolderIconPlain = 0,
    FolderIconShared = 1,
    FolderIconSyncFolder = 2,
};
void setFolderIcon(const QString& folder, int kind);
// The "Nimbrel" shortcut to target in the file manager; false when one is
// already there or it cannot be written.
bool createLinksShortcut(const QString& target);
bool removeLinksShortcut();
bool openUrlInBrowser(const QString& url);
