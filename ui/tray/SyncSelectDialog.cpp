/*
 * Deletes itself when it closes. showDialog only records a trace, and closeDialog closes the
 * dialog, which deletes it.
 */
#include "ui/tray/SyncSelectDialog.h"

#include "app/SeamTrace.h"

SyncSelectDialog::SyncSelectDialog(QWidget* parent) : QDialog(parent)
{
  setAttribute(Qt::WA_DeleteOnClose);
}

void SyncSelectDialog::showDialog()
{
  traceSeam(QStringLiteral("SyncSelectDialog::showDialog"));
}

void SyncSelectDialog::closeDialog()
{
  close();
}
