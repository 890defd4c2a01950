/*
 * A frameless top-level window that wraps a content dialog. Construction loads three pictures for
 * each of the minimise and close buttons and wires their clicks. setContentWidget watches the
 * content: when the content hides itself the frame hides, and when it is destroyed the frame
 * closes. updateLayout places the title strip, title, buttons and content from the public fields,
 * and showFrame lays out before showing. A build flag picks what the close button does: the
 * updater quits the program, other builds emit baseClosed and close the frame.
 */
#include "ui/widgets/BaseFrame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPalette>

BaseFrame::BaseFrame(QWidget* parent, Qt::WindowFlags f)
    : QFrame(parent, f),
      btnMin(QStringLiteral(":/image/res/ic_down01.png"), QStringLiteral(":/image/res/ic_down02.png"),
             QStringLiteral(":/image/res/ic_down03.png")),
      btnClose(QStringLiteral(":/image/res/ic_close01.png"), QStringLiteral(":/image/res/ic_close02.png"),
               QStringLiteral(":/image/res/ic_close03.png"))
{
#ifdef NIMBREL_UPDATER_FRAME
    connect(&btnClose, &QPushButton::clicked, this, &BaseFrame::Close);
#else
    connect(&btnClose, &QPushButton::clicked, this, &BaseFrame::onClosed);
#endif
    connect(&btnMin, &QPushButton::clicked, this, &QWidget::showMinimized);
}

BaseFrame::~BaseFrame()
{
    // The content dies with the frame's children, after this destructor:
    // it must not call back into a frame that is half gone.
    if (m_pContent)
        disconnect(m_pContent, nullptr, this, nullptr);
}

void BaseFrame::setBackgroundImage(const QString& path)
{
    const QPixmap picture(path);
    resize(picture.width(), picture.height());
    QPalette palette;
    palette.setBrush(backgroundRole(), QBrush(picture));
    setPalette(palette);
}

void BaseFrame::setContentWidget(QWidget* w)
{
    if (m_pContent)
        disconnect(m_pContent, nullptr, this, nullptr);
    m_pContent = w;
    if (!w)
        return;
    // The filter lets eventFilter see the content hide.
    w->installEventFilter(this);
    // Qt deletes a dialog that ends with done() and WA_DeleteOnClose, but
    // not the hidden frame around it: the frame goes with its content.
    connect(w, &QObject::destroyed, this, &BaseFrame::onContentDestroyed);
}

void BaseFrame::setCloseButtonImages(const QString& normal, const QString& hover, const QString& pressed)
{
    btnClose.setImages(normal, hover, pressed);
}

void BaseFrame::updateLayout()
{
    const int w = m_nTitleBarWidth;
    const int h = m_nTitleBarHeight;
    // Changing the flags of a shown window hides it; a frame laid out again
    // keeps what it has.
    if (!(windowFlags() & Qt::FramelessWindowHint))
        setWindowFlags(Qt::FramelessWindowHint);
    setObjectName(QStringLiteral("BaseFrame"));

    // setParent hides a widget, so it is called only when the parent differs; a second layout
    // leaves shown parts visible.
    if (m_titleBar.parentWidget() != this)
        m_titleBar.setParent(this, Qt::FramelessWindowHint);
    m_titleBar.setGeometry(0, 0, w, h);
    // A translucent strip lets the background picture show through.
    m_titleBar.setAttribute(Qt::WA_TranslucentBackground);

    if (m_nFlags & ShowTitle) {
        if (m_titleLabel.parentWidget() != &m_titleBar)
            m_titleLabel.setParent(&m_titleBar);
        QFont font = m_titleLabel.font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, -1);
        m_titleLabel.setFont(font);
        m_titleLabel.setText(m_sTitle);
        // The title sits at x 13, y 8, half the strip's width wide and 8 less than its height
        // tall.
        m_titleLabel.setGeometry(13, 8, w / 2, h - 8);
        m_titleLabel.setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_titleLabel.setStyleSheet(m_sTitleStyle);
        QPalette palette(m_titleColor);
        palette.setBrush(QPalette::WindowText, QBrush(m_titleColor));
        m_titleLabel.setPalette(palette);
    }
    if (m_nFlags & ShowMinimize) {
        btnMin.setObjectName(QStringLiteral("btnMin"));
        if (btnMin.parentWidget() != this)
            btnMin.setParent(this);
        btnMin.setFlat(true);
        // The minimise button sits left of the close button with a 10-pixel gap. With w 400,
        // m_nButtonRight 5 and both pictures 20 wide, minimise is at 400-10-5-20-20 = 345 and ends
        // at 365, while close is at 400-5-20 = 375.
        btnMin.setGeometry(w - 10 - m_nButtonRight - btnMin.m_pCurrent->width() - btnClose.m_pCurrent->width(),
                           m_nButtonTop, btnMin.m_pCurrent->width(), btnMin.m_pCurrent->height());
    }
    if (m_nFlags & ShowClose) {
        btnClose.setObjectName(QStringLiteral("btnClose"));
        if (btnClose.parentWidget() != this)
            btnClose.setParent(this);
        btnClose.setFlat(true);
        btnClose.setGeometry(w - m_nButtonRight - btnClose.m_pCurrent->width(), m_nButtonTop,
                             btnClose.m_pCurrent->width(), btnClose.m_pCurrent->height());
    }
    if (m_pContent->parentWidget() != this)
        m_pContent->setParent(this);
    // The content sits just below the strip, m_nContentLeft pixels in from the left.
    m_pContent->move(m_nContentLeft, h);
}

void BaseFrame::showFrame()
{
    updateLayout();
    if (m_pContent)
        m_pContent->setVisible(true);
    setVisible(true);
}

#ifdef NIMBREL_UPDATER_FRAME
void BaseFrame::Close()
{
    if (m_pContent)
        m_pContent->close();
    QCoreApplication::quit();
}
#else
void BaseFrame::onClosed()
{
    // Emitted before the frame closes.
    emit baseClosed();
    close();
}
#endif

bool BaseFrame::eventFilter(QObject* watched, QEvent* event)
{
    // A minimised window hides its children by itself (a spontaneous hide):
    // only the dialog's own hiding takes the frame along.
    if (watched == m_pContent && event->type() == QEvent::Hide && !event->spontaneous())
        hide();
    // The event is never filtered out; the content still gets its hide.
    return QObject::eventFilter(watched, event);
}

void BaseFrame::onContentDestroyed()
{
    // Cleared before close so nothing later reaches the destroyed content.
    m_pContent = nullptr;
    close();
}
