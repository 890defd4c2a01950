/*
 * Defines the ui layer's label; panelLabel is defined in ui/panel/Panel.cpp.
 */
#include "ui/Labels.h"
QString parentLayerLabel()
{
    return QStringLiteral("ui");
}
