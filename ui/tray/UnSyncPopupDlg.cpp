/*
 * A dialog that deletes itself when closed and emits closed from its destructor. showDialog and
 * closeDialog record a trace, and closeDialog then closes it.
 */
#include "ui/tray/UnSyncPopupDlg.h"

#include "app/SeamTrace.h"

UnSyncPopupDlg::UnSyncPopupDlg(QWidget* parent) : QDialog(parent)
{
  setAttribute(Qt::WA_DeleteOnClose);
}

UnSyncPopupDlg::~UnSyncPopupDlg()
{
  emit closed();
}

void UnSyncPopupDlg::showDialog()
{
  traceSeam(QStringLiteral("UnSyncPopupDlg::showDialog"));
}

void UnSyncPopupDlg::closeDialog()
{
  traceSeam(QStringLiteral("UnSyncPopupDlg::closeDialog"));
  close();
}
