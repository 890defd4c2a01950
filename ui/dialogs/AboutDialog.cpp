/*
 * instance() makes one parentless window on its first call. A close deletes it and the destructor
 * clears the pointer, so the next call makes a new one.
 */
#include "ui/dialogs/AboutDialog.h"

namespace {

AboutDialog* current = nullptr;

} // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Nimbrel"));
}

AboutDialog::~AboutDialog()
{
  if (current == this)
    current = nullptr;
}

AboutDialog* AboutDialog::instance()
{
  if (!current)
    current = new AboutDialog;
  return current;
}

void AboutDialog::showDialog()
{
  show();
}

void AboutDialog::closeDialog()
{
  close();
}
