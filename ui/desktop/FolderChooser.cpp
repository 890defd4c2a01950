#include "ui/desktop/FolderChooser.h"

#include <QDir>
#include <QFileDialog>

namespace {

FolderChooser* g_chooser = nullptr;

} // namespace

QString chooseFolder(QWidget* parent, const QString& current)
{
    return FolderChooser::instance()->choose(parent, current);
}

QString FolderChooser::choose(QWidget* parent, const QString& current)
{
    const QString chosen = QFileDialog::getExistingDirectory(
        parent ? parent->window() : nullptr, QStringLiteral("싱크할폴더선택"), QDir::toNativeSeparators(current),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    return QDir::fromNativeSeparators(chosen);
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
