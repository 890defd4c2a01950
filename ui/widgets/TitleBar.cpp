#include "ui/widgets/TitleBar.h"

#include <QMouseEvent>

TitleBar::TitleBar() : QWidget(nullptr) {}

TitleBar::~TitleBar() = default;

void TitleBar::mousePressEvent(QMouseEvent* event)
{
    m_pressPos = mapToParent(event->position().toPoint());
}

void TitleBar::mouseMoveEvent(QMouseEvent* event)
{
    // Moves arrive only while a button is held (no mouse tracking); the
    // grabbed point stays under the mouse, wherever that takes the frame.
    if (QWidget* frame = parentWidget())
        frame->move(event->globalPosition().toPoint() - m_pressPos);
}
