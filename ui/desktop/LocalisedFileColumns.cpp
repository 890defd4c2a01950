/*
 * Passes every value of the file model through unchanged, except the display text of the size and
 * date columns, which it writes with a default QLocale.
 */
#include "ui/desktop/LocalisedFileColumns.h"

#include <QFileSystemModel>
#include <QLocale>

QVariant LocalisedFileColumns::data(const QModelIndex& index, int role) const
{
  const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
  if (!files || role != Qt::DisplayRole || (index.column() != SizeColumn && index.column() != DateColumn))
    return QIdentityProxyModel::data(index, role);
  const QModelIndex source = mapToSource(index);
  if (index.column() == DateColumn)
    return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
  // Folders have no size shown.
  return files->isDir(source) ? QString() : QLocale().formattedDataSize(files->size(source));
}
