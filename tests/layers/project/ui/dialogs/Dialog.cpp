/*
 * Builds the dialog from the Ui::SharedForm form class.
 */
#include "ui/dialogs/Dialog.h"
#include "ui_SharedForm.h"

Dialog::Dialog(QWidget* parent) : QDialog(parent)
{
    // The form object can be local because setupUi creates the widgets as children of this dialog.
    Ui::SharedForm form;
    form.setupUi(this);
}
