#include "ui/desktop/FolderChooser.h"
#include "ui/desktop/LocalisedFileColumns.h"

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QPointer>
#include <QTreeView>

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
    const QPointer<QFileDialog> chooser = dialog(parent, current);
    const bool accepted = chooser->exec() == QDialog::Accepted;
    if (!chooser)
        return QString();
    const QString chosen = accepted ? chooser->selectedFiles().value(0) : QString();
    delete chooser.data();
    return QDir::fromNativeSeparators(chosen);
}

QFileDialog* FolderChooser::dialog(QWidget* parent, const QString& current)
{
    auto* chooser = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("싱크할폴더선택"),
                                    QDir::toNativeSeparators(current));
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // The dialog takes it over.
    chooser->setProxyModel(new LocalisedFileColumns(chooser));
    // A Korean date ("26. 12. 15. 오후 2:15") is wider than the column Qt
    // sizes for its own.
    if (auto* list = chooser->findChild<QTreeView*>(QStringLiteral("treeView")))
        list->header()->setSectionResizeMode(LocalisedFileColumns::DateColumn, QHeaderView::ResizeToContents);
    return chooser;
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
