#pragma once
#include <QKeyEvent>

// How the wizard and each of its pages take the keys that reach them (not
// those a focused field or button uses itself): Escape goes on to the parent,
// so nothing closes the wizard, and every other key stops here, so no
// default-button handling runs.
inline void takeWizardKey(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        event->ignore();
    else
        event->accept();
}
