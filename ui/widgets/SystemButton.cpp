/*
 * Shows a button as one of three pictures instead of text. The constructor and setImages load the
 * normal, hover and pressed pixmaps. An event filter on the button itself passes its events and
 * m_pCurrent to followHover, and paintEvent draws the picture that buttonPicture picks from
 * m_pressed and m_pCurrent.
 */
#include "ui/widgets/SystemButton.h"

#include "ui/widgets/ButtonImages.h"

#include <QPainter>

SystemButton::SystemButton(const QString& normal, const QString& hover, const QString& pressed)
    : QPushButton(nullptr), m_pCurrent(&m_normal)
{
    setImages(normal, hover, pressed);
    // Without this attribute the widget gets no hover enter or leave events for the filter to see.
    setAttribute(Qt::WA_Hover);
    installEventFilter(this);
}

SystemButton::~SystemButton() = default;

void SystemButton::setImages(const QString& normal, const QString& hover, const QString& pressed)
{
    m_normal.load(normal);
    m_hover.load(hover);
    m_pressed.load(pressed);
    // Each new set starts from its normal picture, whatever the hover state was before.
    m_pCurrent = &m_normal;
    update();
}

bool SystemButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this)
        followHover(this, event, m_normal, m_hover, m_pCurrent);
    return QObject::eventFilter(watched, event);
}

void SystemButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintButtonPicture(painter, this, buttonPicture(this, m_pressed, m_pCurrent));
}
