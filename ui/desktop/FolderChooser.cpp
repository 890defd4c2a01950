/*
 * Routes chooseFolder() through a replaceable FolderChooser. instance() returns the chooser
 * installed by setInstance(), or else a function-static default whose choose() builds a
 * FolderChooserDialog on the parent's top-level window, runs it modally, deletes it, and returns
 * the chosen path or an empty string.
 */
#include "ui/desktop/FolderChooser.h"
#include "ui/desktop/FolderChooserDialog.h"

#include <QPointer>

namespace {

FolderChooser* g_chooser = nullptr;

} // namespace

QString chooseFolder(QWidget* parent, const QString& current)
{
    return FolderChooser::instance()->choose(parent, current);
}

QString FolderChooser::choose(QWidget* parent, const QString& current)
{
    // The parent may go while the dialog is open, and take the dialog along.
    const QPointer<FolderChooserDialog> chooser = dialog(parent, current);
    const bool accepted = chooser->exec() == QDialog::Accepted;
    // A null pointer here means the dialog was deleted during exec(), so it is neither read nor
    // deleted again.
    if (!chooser)
        return QString();
    const QString chosen = accepted ? chooser->chosen() : QString();
    delete chooser.data();
    return chosen;
}

FolderChooserDialog* FolderChooser::dialog(QWidget* parent, const QString& current)
{
    return new FolderChooserDialog(parent ? parent->window() : nullptr, current);
}

FolderChooser* FolderChooser::instance()
{
    static FolderChooser desktop;
    return g_chooser ? g_chooser : &desktop;
}

void FolderChooser::setInstance(FolderChooser* chooser)
{
    g_chooser = chooser;
}
