#pragma once
#include <QString>

class QFileDialog;
class QWidget;

// Lets the user pick the sync folder, starting at current; the chosen folder
// with "/" separators, empty when cancelled. GUI thread only.
QString chooseFolder(QWidget* parent, const QString& current);

// What chooseFolder asks. The class itself is the desktop's modal folder
// dialog; a modal dialog cannot be driven from a test, so tests derive from
// it and install the subclass with setInstance().
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    virtual QString choose(QWidget* parent, const QString& current);
    // The dialog choose() shows, built and not shown; the caller owns it.
    static QFileDialog* dialog(QWidget* parent, const QString& current);

    static FolderChooser* instance();
    // Test seam: nullptr restores the desktop's dialog.
    static void setInstance(FolderChooser* chooser);
};
