/*
 * A push button drawn from three pictures, with its text painted over the picture at offsets the
 * host sets through place. Its own event filter picks the hover or normal picture and the cursor;
 * the pressed picture shows while the button is held down.
 */
#include "ui/widgets/ImageButton.h"

#include "ui/widgets/ButtonImages.h"

#include <QEvent>
#include <QPainter>

ImageButton::ImageButton(const QString& normal, const QString& hover, const QString& pressed)
    : QPushButton(nullptr), m_pCurrent(&m_normal)
{
    m_normal.load(normal);
    m_hover.load(hover);
    m_pressed.load(pressed);
    // Without it Qt sends no enter or leave, and the picture never changes.
    setAttribute(Qt::WA_Hover);
    installEventFilter(this);
}

ImageButton::~ImageButton() = default;

void ImageButton::place(QWidget* parent, const char* objectName, QPoint at, const QString& text,
                        const QString& styleSheet, int textLeft, int textBottom)
{
    setObjectName(QLatin1String(objectName));
    setParent(parent);
    // The button takes the size of its normal picture.
    setGeometry(QRect(at, m_normal.size()));
    setText(text);
    setStyleSheet(styleSheet);
    m_nTextLeft = textLeft;
    m_nTextBottom = textBottom;
}

bool ImageButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this && followHover(this, event, m_normal, m_hover, m_pCurrent)) {
        // Shows a pointing hand on hover enter and restores the cursor on leave.
        if (event->type() == QEvent::HoverEnter)
            setCursor(Qt::PointingHandCursor);
        else
            unsetCursor();
    }
    // The event is never filtered out.
    return QObject::eventFilter(watched, event);
}

void ImageButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPixmap& picture = buttonPicture(this, m_pressed, m_pCurrent);
    paintButtonPicture(painter, this, picture);
    // The style sheet's font and colour reach the widget's font and palette.
    painter.setPen(palette().brush(QPalette::WindowText).color());
    painter.setFont(font());
    // The baseline is measured up from the bottom of the picture shown: a picture 30 high with
    // m_nTextBottom 10 puts the text's baseline at y 20.
    painter.drawText(QPoint(m_nTextLeft, picture.height() - m_nTextBottom), text());
}
