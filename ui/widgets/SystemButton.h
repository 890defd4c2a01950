#pragma once
#include <QPixmap>
#include <QPushButton>

// A frame's minimise or close button: three pictures, no text, no frame.
class SystemButton : public QPushButton {
    Q_OBJECT
public:
    SystemButton(const QString& normal, const QString& hover, const QString& pressed);
    ~SystemButton() override;

    // Loads three new pictures and shows the normal one.
    void setImages(const QString& normal, const QString& hover, const QString& pressed);

    QPixmap m_normal;
    QPixmap m_hover;
    QPixmap m_pressed;
    QPixmap* m_pCurrent; // &m_normal or &m_hover: what shows while not held down

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
