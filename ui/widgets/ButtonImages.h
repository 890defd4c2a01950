#pragma once
#include <QPixmap>
#include <QPushButton>

class QEvent;
class QPainter;

// What SystemButton and ImageButton share: each holds three pictures
// (normal, hover, pressed) and points at the one the mouse selects.

// The picture a button shows: pressed while it is held down, else current.
const QPixmap& buttonPicture(const QPushButton* button, const QPixmap& pressed, const QPixmap* current);

// Draws picture at the button's top-left, unscaled; a picture that did not
// load leaves the button in its palette's button colour.
void paintButtonPicture(QPainter& painter, const QPushButton* button, const QPixmap& picture);

// Follows the mouse: current becomes &hover on enter and &normal on leave.
// True when event was one of the two.
bool followHover(QPushButton* button, const QEvent* event, QPixmap& normal, QPixmap& hover, QPixmap*& current);
