#pragma once
#include <QString>

// Moves a file or folder to the user's trash; false when it could not.
bool moveToTrash(const QString& path);
