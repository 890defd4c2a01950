#pragma once
#include <QString>

class QWidget;

// Lets the user pick the sync folder, starting at current; the chosen folder
// with "/" separators, empty when cancelled. GUI thread only.
QString chooseFolder(QWidget* parent, const QString& current);
