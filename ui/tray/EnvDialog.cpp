/*
 * Keeps one process-wide settings dialog, created on the first call to instance(). Its show and
 * close calls only record a trace.
 */
#include "ui/tray/EnvDialog.h"

#include "app/SeamTrace.h"

namespace {

EnvDialog* current = nullptr;

} // namespace

EnvDialog::EnvDialog(QWidget* parent) : QDialog(parent) {}

EnvDialog::~EnvDialog()
{
  // Clearing the pointer makes the next call to instance() build a new dialog instead of returning
  // a deleted one.
  if (current == this)
    current = nullptr;
}

EnvDialog* EnvDialog::instance()
{
  if (!current)
    current = new EnvDialog;
  return current;
}

void EnvDialog::showDialog()
{
  traceSeam(QStringLiteral("EnvDialog::showDialog"));
}

void EnvDialog::closeDialog()
{
  traceSeam(QStringLiteral("EnvDialog::closeDialog"));
}

void EnvDialog::closeUnSyncPopup()
{
  traceSeam(QStringLiteral("EnvDialog::closeUnSyncPopup"));
}

void EnvDialog::closeEvent(QCloseEvent* event)
{
  traceSeam(QStringLiteral("EnvDialog::close"));
  QDialog::closeEvent(event);
}
