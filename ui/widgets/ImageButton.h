#pragma once
#include <QPixmap>
#include <QPushButton>

// The push button of every dialog: three pictures (normal, hover, pressed)
// with the button's text drawn on top, and a pointing hand under the mouse.
class ImageButton : public QPushButton {
    Q_OBJECT
public:
    ImageButton(const QString& normal, const QString& hover, const QString& pressed);
    ~ImageButton() override;

    // What every host does after construction: names the button, puts it on
    // parent at at with the size of its normal picture, and gives it its
    // text, style sheet and text offsets.
    void place(QWidget* parent, const char* objectName, QPoint at, const QString& text, const QString& styleSheet,
               int textLeft, int textBottom);

    QPixmap m_normal;
    QPixmap m_hover;
    QPixmap m_pressed;
    QPixmap* m_pCurrent; // &m_normal or &m_hover: what shows while not held down
    // Where the text goes: x, and its baseline's distance above the bottom
    // of the picture shown. Hosts set both after construction.
    int m_nTextLeft = 0;
    int m_nTextBottom = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
