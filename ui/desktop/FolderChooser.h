#pragma once
#include <QString>

class FolderChooserDialog;
class QWidget;

// Lets the user pick the sync folder, starting at current; the chosen folder
// with "/" separators, empty when cancelled. GUI thread only.
QString chooseFolder(QWidget* parent, const QString& current);

// What chooseFolder asks. The class itself shows the program's modal folder
// dialog (FolderChooserDialog); a modal dialog cannot be driven from a test,
// so tests derive from it and install the subclass with setInstance().
class FolderChooser {
public:
    // The longest a look at a folder the user picks or types holds the
    // window that asks it (the chooser, the settings, the wizard): each runs
    // on a thread of its own, and one that does not answer in this time (a
    // network mount whose server went away) is told as a folder that cannot
    // be read.
    static constexpr int LookWaitMs = 2000;
    // The same for the checks the settings and the wizard make of a folder
    // that answered those first looks (a write test that may try many
    // names, whether it holds anything), which take longer than one look.
    static constexpr int CheckWaitMs = 30000;

    virtual ~FolderChooser() = default;
    virtual QString choose(QWidget* parent, const QString& current);
    // The dialog choose() shows, built and not shown; the caller owns it.
    static FolderChooserDialog* dialog(QWidget* parent, const QString& current);

    static FolderChooser* instance();
    // Test seam: nullptr restores the desktop's dialog.
    static void setInstance(FolderChooser* chooser);
};
