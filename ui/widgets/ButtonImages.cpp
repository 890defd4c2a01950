/*
 * Helpers shared by the picture buttons. They choose the picture to draw (the pressed one wins
 * while held), draw it or fall back to the palette colour, and swap the current pointer on hover
 * enter or leave, followed by a repaint.
 */
#include "ui/widgets/ButtonImages.h"

#include <QEvent>
#include <QPainter>

const QPixmap& buttonPicture(const QPushButton* button, const QPixmap& pressed, const QPixmap* current)
{
    return button->isDown() ? pressed : *current;
}

void paintButtonPicture(QPainter& painter, const QPushButton* button, const QPixmap& picture)
{
    if (picture.isNull())
        painter.fillRect(button->rect(), button->palette().brush(QPalette::Button));
    else
        painter.drawPixmap(0, 0, picture);
}

bool followHover(QPushButton* button, const QEvent* event, QPixmap& normal, QPixmap& hover, QPixmap*& current)
{
    if (event->type() == QEvent::HoverEnter)
        current = &hover;
    else if (event->type() == QEvent::HoverLeave)
        current = &normal;
    else
        return false;
    button->update();
    return true;
}
