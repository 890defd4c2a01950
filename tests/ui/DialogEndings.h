#pragma once
// Ends a framed dialog the way a user (or the program) would.
#include "ui/widgets/BaseFrame.h"

#include <QPushButton>
#include <QtTest>

// how: "escape", "keypad" (the keypad's Enter), "close" (the frame's close
// button), "closeDialog"; any other word clicks the dialog's button of that
// object name.
template <typename Dialog> void endDialog(const QString& how, Dialog* dialog, BaseFrame* frame)
{
    if (how == QLatin1String("escape"))
        QTest::keyClick(dialog, Qt::Key_Escape);
    else if (how == QLatin1String("keypad"))
        QTest::keyClick(dialog, Qt::Key_Enter, Qt::KeypadModifier);
    else if (how == QLatin1String("close"))
        QTest::mouseClick(&frame->btnClose, Qt::LeftButton);
    else if (how == QLatin1String("closeDialog"))
        dialog->closeDialog();
    else
        QTest::mouseClick(dialog->template findChild<QPushButton*>(how), Qt::LeftButton);
}
