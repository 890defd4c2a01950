/*
 * Declares two label functions, one defined in ui and one in ui/panel.
 */
#pragma once
#include <QString>
QString parentLayerLabel();
QString panelLabel();
