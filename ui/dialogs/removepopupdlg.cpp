/*
 * Builds the removal question from its designer form and relabels the two standard buttons
 * according to their roles. On acceptance, it copies the state of the checkbox into deleteFolder,
 * which the caller reads after exec().
 */
#include "ui/dialogs/removepopupdlg.h"

#include "ui_removepopupdlg.h"

#include <QPushButton>

removepopupdlg::removepopupdlg(QWidget* parent) : QDialog(parent), deleteFolder(false), ui(new Ui_removepopupdlg)
{
    ui->setupUi(this);
    // The style decides the buttons' order; the accepting one reads "예"
    // wherever it ends up.
    const QList<QAbstractButton*> buttons = ui->buttonBox->buttons();
    // Relabels only when the box holds exactly two buttons; otherwise the labels stay as the form
    // sets them.
    if (buttons.size() == 2) {
        const bool firstAccepts = ui->buttonBox->buttonRole(buttons.at(0)) == QDialogButtonBox::AcceptRole;
        buttons.at(0)->setText(firstAccepts ? QStringLiteral("예") : QStringLiteral("아니오"));
        buttons.at(1)->setText(firstAccepts ? QStringLiteral("아니오") : QStringLiteral("예"));
    }
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

removepopupdlg::~removepopupdlg()
{
    delete ui;
}

void removepopupdlg::on_buttonBox_rejected() {}

void removepopupdlg::on_buttonBox_accepted()
{
    // Rejection never reaches here, so deleteFolder keeps its earlier value.
    if (ui->checkBox->isChecked())
        deleteFolder = true;
}
