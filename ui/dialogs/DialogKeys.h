#pragma once
#include <QKeyEvent>

// Escape and the keypad's Enter close the small dialogs (the message box,
// the program information); Return does not.
inline bool closesDialog(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Escape
           || (event->key() == Qt::Key_Enter && (event->modifiers() & Qt::KeypadModifier));
}
