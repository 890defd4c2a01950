#include "ui/desktop/FolderChooser.h"

#include <QDir>
#include <QFileDialog>

QString chooseFolder(QWidget* parent, const QString& current)
{
    const QString chosen = QFileDialog::getExistingDirectory(
        parent ? parent->window() : nullptr, QStringLiteral("싱크할폴더선택"), QDir::toNativeSeparators(current),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    return QDir::fromNativeSeparators(chosen);
}
