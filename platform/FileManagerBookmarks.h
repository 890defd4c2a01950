#pragma once
#include <QString>

// Folder shortcuts in the file manager's side panel: lines of the user's GTK
// bookmarks file ("$XDG_CONFIG_HOME/gtk-3.0/bookmarks"), one "URL label" per
// line. Every line these functions do not own is kept as it is.

// Adds a line for folder with this label. False when a line with the label is
// already there (it is left as it is) or the file cannot be written.
bool addFileManagerBookmark(const QString& label, const QString& folder);
// Removes every line with this label; false when there was none or the file
// cannot be written.
bool removeFileManagerBookmark(const QString& label);
