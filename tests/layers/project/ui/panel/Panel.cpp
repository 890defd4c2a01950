/*
 * Defines panelLabel for the ui/panel layer and builds Panel from its own Ui::Panel form.
 */
#include "ui/panel/Panel.h"
#include "ui/Labels.h"
#include "ui_Panel.h"

QString panelLabel()
{
    return QStringLiteral("panel");
}

Panel::Panel(QWidget* parent) : QWidget(parent)
{
    Ui::Panel form;
    form.setupUi(this);
}
