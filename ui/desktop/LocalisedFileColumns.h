#pragma once
#include <QIdentityProxyModel>

// The folder dialog's file list with its sizes and dates written in the
// program's default locale. Qt's file model writes them in the desktop's
// locale (the environment's LANG), which the program's Korean default does
// not reach. Its source must be a QFileSystemModel, as the dialog gives it.
class LocalisedFileColumns : public QIdentityProxyModel {
public:
  // The file model's columns this one writes anew.
  static constexpr int SizeColumn = 1;
  static constexpr int DateColumn = 3;

  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
